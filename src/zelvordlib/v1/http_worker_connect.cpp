/*
 * Connects a network and records the running engine in the session. HttpWorkerConnectD looks the
 * network up in the signed-in user's list and takes account and token from the session;
 * HttpWorkerConnectNologinD takes them all from the request. Both fetch the node keys from local
 * data and meet in ConnectJson, which validates, finds the member that owns the public key, and
 * then, under a lock per network, starts the engine unless it already runs. The session is written
 * only after the engine has started.
 */
#include "v1/http_worker_connect.h"

#include <map>
#include <mutex>

#include "log.h"
#include "session.h"
#include "zelvor_task.h"

namespace zelvor {

namespace {

// A token with this value makes ConnectJson run its checks up to the lock and answer with the vyn
// id on record, without starting an engine or storing anything.
const char *const kDryRunToken = "CanConnect";

// Connects of one network are made one at a time from the check to the records, so two
// requests that arrive together start one engine and the second answers the running vyn id.
std::mutex &NetworkConnectLock(const std::string &networkId) {
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> guard(mapMutex);
    // The first request for a network creates its mutex. Entries are never erased, so the returned
    // reference stays valid after the map's own guard is released.
    auto &slot = locks[networkId];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Parses a request value that carries JSON text; false on a parse error or a text nested too
// deep.
bool ParseText(const std::string &text, json &out) {
    // A failed parse shows as a discarded value here, not as an exception.
    out = ParseJson(text);
    return !out.is_discarded();
}

}  // namespace

json HttpWorkerConnectD::MakeRequest(const std::vector<std::string> &params) {
    // A missing parameter becomes an empty key, which the lookup answers with "Network required".
    json body{{"networkKey", params.empty() ? std::string() : params[0]}};
    if (params.size() > 1 && params[1] == "isReconnecting") body["isReconnecting"] = params[1];
    return body;
}

// Tries the key as a name, then as an id, then as a position counted from 1, each over the whole
// list. With a third network named "2", the key "2" therefore finds that one, with hitIndex 3, and
// not the second in the list. Null entries are skipped but still count as positions. The network
// argument is set only on a hit.
json HttpWorkerConnectD::GetNetworkByNetworkKey(const json &request,
                                                std::shared_ptr<Network> &network,
                                                const std::string &userId) {
    const std::string key = GetStr(request, "networkKey", "");
    if (key.empty()) return InitResponse("Network required");
    const auto networks = Session::GetNetworks(userId);
    auto answer = [&](size_t index) {
        network = networks[index];
        json response = InitResponseOK();
        response["hitIndex"] = static_cast<int64_t>(index + 1);
        return response;
    };
    for (size_t i = 0; i < networks.size(); ++i)
        if (networks[i] && networks[i]->networkName == key) return answer(i);
    for (size_t i = 0; i < networks.size(); ++i)
        if (networks[i] && networks[i]->networkId == key) return answer(i);
    for (size_t i = 0; i < networks.size(); ++i)
        if (networks[i] && std::to_string(i + 1) == key) return answer(i);
    return InitResponse("Network nonexist");
}

json HttpWorkerConnectD::Response(const json &request) {
    std::shared_ptr<Network> network;
    json found = GetNetworkByNetworkKey(request, network, "");
    if (!IsResponseOK(found)) return found;
    const User user = Session::GetUser();
    const NodeKeys keys = LocalData::GetNodeKeys(user.userId, network->networkId);
    // The session's own network object, so that the selfNode the connect sets shows in the list.
    json reply = HttpWorkerConnectNologinD::ConnectJson(Session::GetNetworkHolder(), keys, network,
                                                        user.accountId, user.token);
    // A reply that reports a tunnel error gets no hitIndex, although its engine runs and its vyn
    // id is filled in.
    if (IsResponseOK(reply)) reply["hitIndex"] = found["hitIndex"];
    return reply;
}

json HttpWorkerConnectNologinD::Response(const json &request) {
    Network network;
    const std::string networkJson = GetStr(request, "networkJson", "");
    // Without this text the network stays blank and is refused below for its empty networkId.
    if (!networkJson.empty()) {
        json parsed;
        if (!ParseText(networkJson, parsed) || !parsed.is_object())
            return InitResponse("Network JSON error");
        // Only presence is checked, so that a version left out is reported while one of 0 is
        // accepted.
        for (const char *key : {"indexConfVersion", "forwardConfVersion", "memberConfVersion",
                                "logOptionConfVersion"}) {
            if (!parsed.contains(key)) return InitResponse(std::string(key) + " required");
        }
        from_json(parsed, network);
        // Proxy and DNS rules are taken from proxyDnsConf alone; those inside the network's own
        // JSON are dropped, even when no rules are sent.
        network.proxyConfItems.clear();
        network.dnsConfItems.clear();
        const std::string rules = GetStr(request, "proxyDnsConf", "");
        if (!rules.empty()) {
            json parsedRules;
            if (!ParseText(rules, parsedRules)) return InitResponse("Network JSON error");
            ReadList(parsedRules, "proxyConf", network.proxyConfItems);
            ReadList(parsedRules, "dnsConf", network.dnsConfItems);
        }
    }
    const std::string userId = GetStr(request, "userId", "");
    const std::string accountId = GetStr(request, "accountId", "");
    const std::string token = GetStr(request, "token", "");
    if (userId.empty()) return InitResponse("userId required");
    if (network.networkId.empty()) return InitResponse("networkId is empty");
    const NodeKeys keys = LocalData::GetNodeKeys(userId, network.networkId);
    return ConnectJson(Session::GetNetworkHolder(), keys, std::make_shared<Network>(network),
                       accountId, token);
}

json HttpWorkerConnectNologinD::ConnectJson(const std::shared_ptr<NetworkHolder> &holder,
                                            const NodeKeys &keys,
                                            const std::shared_ptr<Network> &network,
                                            const std::string &accountId,
                                            const std::string &token) {
    if (accountId.empty()) return InitResponse("accountId required");
    if (token.empty()) return InitResponse("token required");
    if (keys.channelPublicKey.empty()) return InitResponse("PublicKey required");
    if (keys.channelPrivateKey.empty()) return InitResponse("PrivateKey required");
    if (!network) return InitResponse("Network is null");
    if (network->networkId.empty()) return InitResponse("Network required");
    if (!holder) return InitResponse("Failed to connect: -1");

    // The user is the member whose public key matches ours, not one named by the caller. The scan
    // does not stop at a hit, so the last match counts, and a match with an empty userId is
    // treated as none.
    std::string memberUserId;
    for (const auto &member : network->memberConf)
        if (member.channelPublicKey == keys.channelPublicKey) memberUserId = member.userId;
    if (memberUserId.empty()) return InitResponse("No userId for the connecting network");

    // Held until the return, so a waiting request sees the finished records and not a half-made
    // connection.
    std::lock_guard<std::mutex> serial(NetworkConnectLock(network->networkId));
    int64_t vynid = Session::GetConnectedVynid(network->networkId, memberUserId);
    json reply = InitResponseOK();
    // When the engine already runs, everything in this block is skipped and the reply below
    // carries its existing vyn id.
    if (token != kDryRunToken && !Session::IsConnected(std::to_string(vynid), memberUserId)) {
        if (Session::IsConnectedPort(network, keys)) return InitResponse("Duplicate port");
        holder->SetNetworkLogOptionsConf(GetNetworkLogOptionsFromConf());
        std::string cause;
        // Connect gets pointers to the vyn id and the user id and may change both, so the records
        // below must use the values as they stand after the call.
        const int32_t result = holder->Connect(keys, network, &vynid, &memberUserId, &cause);
        // Returns before anything is recorded. A result of -3 with the cause "timeout" would read
        // "Failed to connect: -3 (timeout)".
        if (result != 0)
            return InitResponse("Failed to connect: " + std::to_string(result) +
                                (cause.empty() ? "" : " (" + cause + ")"));
        Session::SetConnectedVynid(memberUserId, network->networkId, vynid);
        Session::SetConnectedNetwork(memberUserId, network, keys);
        Session::SetAccountToken(memberUserId, accountId, token);
        // The network keeps its own account: the user may connect networks of another team
        // later, and this one's configuration is still pulled under its own.
        Session::SetConnectedAccount(memberUserId, network->networkId, accountId, token);
        // Makes the checker's next cycle upload the node map instead of waiting for its turn.
        ZelvorTask::ResetSaveNodeCounter();
        // Comes after the records, so the new connection is already in the session when the tunnel
        // is reset.
        const std::string tunnelError = Session::ResetTunnel(memberUserId);
        // The engine runs and is recorded: the caller still gets the vyn id to stop it with.
        if (!tunnelError.empty()) reply = InitResponse(tunnelError);
    }
    // Filled in for a new engine, a running one, a dry run and a tunnel error alike; callers must
    // look at the reply's status and not at the presence of the id.
    reply["vynid"] = std::to_string(vynid);
    reply["userId"] = memberUserId;
    reply["needSwitchProxy"] = false;
    reply["networkId"] = network->networkId;
    reply["networkName"] = network->networkName;
    return reply;
}

}  // namespace zelvor
