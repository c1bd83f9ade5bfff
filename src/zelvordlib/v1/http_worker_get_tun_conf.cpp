#include "v1/http_worker_get_tun_conf.h"

#include <memory>

#include "engine_calls.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_connect.h"

namespace zelvor {

namespace {

constexpr size_t kLengthBuffer = 10240;
// The engine's status for a buffer too short for its answer.
constexpr int32_t kShortBuffer = -1;
// How many times the configuration is measured and read before its change is reported.
constexpr int kConfigReads = 3;

std::string At(const std::vector<std::string> &params, size_t i) {
    return i < params.size() ? params[i] : std::string();
}

bool KnownKind(const std::string &kind) {
    return kind == HttpWorkerGetTunConfD::kConfAll || kind == HttpWorkerGetTunConfD::kConfVersion;
}

json UnknownKind() {
    return InitResponse("Just GetTunConfAll and GetTunConfVersion are supported");
}

}  // namespace

json HttpWorkerGetTunConfD::RequestVector(const std::vector<std::string> &params) {
    const std::string userId = At(params, 0), networkId = At(params, 1), kind = At(params, 2);
    if (userId.empty()) return InitResponse("userId required");
    if (networkId.empty()) return InitResponse("networkId required");
    if (kind.empty()) return InitResponse("confType required");
    if (!KnownKind(kind)) return UnknownKind();
    return Request(json{{"userId", userId}, {"networkId", networkId}, {"confType", kind}});
}

json HttpWorkerGetTunConfD::RequestVectorEx(const std::vector<std::string> &params) {
    json answer = Request(json{{"networkKey", At(params, 0)},
                               {"parameterConf", At(params, 1)},
                               {"dumpNativeByCli", "YES"}});
    // The daemon already masks; masking again here keeps a caller of an older daemon safe.
    if (IsResponseOK(answer)) maskJson(answer);
    return answer;
}

json HttpWorkerGetTunConfD::GetTunConfVersion(const std::string &userId,
                                              const std::string &networkId) {
    HttpWorkerGetTunConfD worker;
    return worker.RequestVector({userId, networkId, kConfVersion});
}

json HttpWorkerGetTunConfD::Response(const json &request) {
    json copy = request.is_object() ? request : json::object();
    const bool dump = GetStr(copy, "dumpNativeByCli", "") == "YES";
    if (dump) {
        const User user = Session::GetUser();
        if (user.userId.empty()) return InitResponse("Login required");
        std::shared_ptr<Network> network;
        json found = HttpWorkerConnectD::GetNetworkByNetworkKey(copy, network, "");
        if (!IsResponseOK(found)) return found;
        // A caller's switches decide nothing and are never stored: the dump is judged by the
        // switches the cloud gave the network.
        bool forbidden = false;
        {
            auto lock = Session::SessionLock();
            forbidden = network->parameterConf &&
                        network->parameterConf->GetNetworkStr("netDumpNativeConf") == "off";
        }
        if (forbidden) return InitResponse("Forbidden");
        copy["userId"] = user.userId;
        copy["networkId"] = network->networkId;
        copy["confType"] = kConfAll;
    }
    const std::string userId = GetStr(copy, "userId", "");
    const std::string networkId = GetStr(copy, "networkId", "");
    const std::string kind = GetStr(copy, "confType", "");
    if (!KnownKind(kind)) return UnknownKind();

    const int64_t vynid = Session::GetConnectedVynid(networkId, userId);
    if (vynid == Session::GetUnExistsVynid()) return InitResponse("Not a connected network");
    const EngineCommands engine = GetEngineCommands();
    const bool all = kind == kConfAll;
    std::string text;
    // The engine makes its document anew for the length and for the text, so a change in
    // between (a peer's new address) can outgrow the measured buffer: that read fails with the
    // engine's status for a short buffer and is measured and read again.
    for (int attempt = 1;; ++attempt) {
        std::string lengthText(kLengthBuffer, '\0');
        const int32_t lengthStatus = engine.getJsonConfigLength(lengthText.data(), kLengthBuffer,
                                                                static_cast<uint64_t>(vynid));
        if (lengthStatus != 0)
            return InitResponse("Error get_json_config_length: " + std::to_string(lengthStatus));
        const json lengthAnswer = json::parse(lengthText.c_str(), nullptr, false);
        const int64_t length = GetLong(lengthAnswer, "json-conf-length", 0);
        if (length < 1) return InitResponse("Error json-conf-length: " + std::to_string(length));

        // Sized by the engine's answer, so on the heap rather than the request thread's stack.
        text.assign(static_cast<size_t>(length), '\0');
        const int32_t status = all ? engine.getJsonConfig(text.data(), text.size(), vynid)
                                   : engine.getVersionConfig(text.data(), text.size(), vynid);
        if (status == 0) break;
        if (status != kShortBuffer || attempt == kConfigReads)
            return InitResponse(
                std::string(all ? "Error get_json_config: " : "Error get_version_config: ") +
                std::to_string(status));
    }
    json data = json::parse(text.c_str(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
        return InitResponse("Error engine answer: not a JSON object");
    json answer = InitResponseOK();
    // The engine already leaves secrets out; masking here keeps any key it adds out of the
    // answer too, whoever the caller is.
    if (all) maskJson(data);
    answer["data"] = std::move(data);
    return answer;
}

}  // namespace zelvor
