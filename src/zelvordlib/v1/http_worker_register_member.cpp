#include "v1/http_worker_register_member.h"

#include <map>
#include <mutex>

#include "api_session.h"
#include "local_data.h"
#include "log.h"
#include "network_node.h"
#include "session.h"

namespace zelvor {

namespace {

// Registrations run one at a time from making keys to reloading the store, so a registration
// of the desktop program and one after a list fetch never make keys for the same network.
std::mutex registerMutex_;

// The channel key each returned member must carry: the one just made for its network, else
// the one already stored.
std::string ExpectedChannelKey(const std::map<std::string, std::string> &made,
                               const std::string &userId, const std::string &networkId) {
    auto it = made.find(networkId);
    if (it != made.end()) return it->second;
    return LocalData::GetNodeKeys(userId, networkId).channelPublicKey;
}

json MismatchCheck(const json &reply, const std::map<std::string, std::string> &made,
                   const std::string &userId) {
    const json data = GetJson(reply, "data");
    for (size_t i = 0; i < data.size(); ++i) {
        const std::string networkId = GetStr(data[i], "networkId", "");
        if (ExpectedChannelKey(made, userId, networkId) != GetStr(data[i], "channelPublicKey", ""))
            return InitResponse("Member's publicKey mismatch");
        try {
            NetworkNode node;
            from_json(data[i], node);
        } catch (const json::exception &e) {
            return InitResponse(std::string("Bad member record: ") + e.what());
        }
    }
    return InitResponseOK();
}

}  // namespace

json HttpWorkerRegisterMember::checkResponse(const std::string &reply, bool) {
    json parsed = HttpWorker::checkResponse(reply, false);
    if (!IsResponseOK(parsed) || !parsed.is_object()) return parsed;
    if (GetBool(parsed, "NoEmptyKeys", false) && parsed["NoEmptyKeys"].is_boolean()) return parsed;
    parsed["NoEmptyKeys"] = false;
    json response = InitResponseOK();
    CheckJsonArrayCannotEmpty(parsed, response, "data");
    if (!IsResponseOK(response)) return response;
    for (const json &member : parsed["data"]) {
        for (const char *key : {"networkId", "userId", "nodeId", "ipv4", "ipv4Netmask"})
            CheckJsonFieldCannotEmpty(member, response, key);
        CheckJsonFieldMustInteger(member, response, "ipv6PrefixLen");
        CheckJsonFieldMustInteger(member, response, "port");
        CheckJsonFieldCannotEmpty(member, response, "channelPublicKey");
        CheckJsonFieldCannotEmpty(member, response, "ckcPublicKey");
        if (!IsResponseOK(response)) return response;
    }
    return parsed;
}

json HttpWorkerRegisterMember::Request(const json &request) {
    if (zelvordWorker_) return HttpWorker::Request(request);
    json canned = ReturnStaticResponse(request);
    if (!canned.is_null()) return canned;

    const std::string userId = GetStr(request, "userId", "");
    const std::string token = GetStr(request, "token", "");
    const std::string deviceId = GetStr(request, "deviceId", "");
    // The network list can be some hundred megabytes: read in place, not copied.
    static const json kNone;
    const auto found = request.is_object() ? request.find("data") : request.end();
    const json &data = found != request.end() ? *found : kNone;
    if (!data.is_null() && !data.is_array()) return InitResponse("Field must be array: data");

    std::vector<std::shared_ptr<Network>> networks;
    auto connected = Session::GetConnectedNetworksMap("");
    try {
        SessionData::GetNetworksFromResponse(networks, data, connected);
    } catch (const json::exception &e) {
        // A network record of the wrong shape: nothing of the session has changed yet.
        return InitResponse(std::string("Bad network list: ") + e.what());
    }
    Session::ResetConnectedNetworksMap(connected, "");
    return Request(userId, networks, token, deviceId);
}

json HttpWorkerRegisterMember::RequestVector(const std::vector<std::string> &) {
    const User user = Session::GetUser();
    return Request(user.userId, Session::GetNetworks(""), user.token, std::string());
}

std::string HttpWorkerRegisterMember::GetUserId(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetUserId(request) : userId;
}

std::string HttpWorkerRegisterMember::GetUserToken(const json &request) {
    return GetStr(request, "token", "");
}

json HttpWorkerRegisterMember::Request(std::string userId,
                                       const std::vector<std::shared_ptr<Network>> &networks,
                                       std::string token, std::string deviceId) {
    if (userId.empty()) return InitResponse("userId required");
    if (token.empty()) return InitResponse("token required");
    json result = InitResponseOK();
    result["NoEmptyKeys"] = true;

    std::vector<std::string> ids;
    for (const auto &network : networks)
        if (network) ids.push_back(network->networkId);

    std::lock_guard<std::mutex> guard(registerMutex_);
    std::shared_ptr<LocalData> store = GetLocalDataPtr();
    // Keys of an earlier registration whose save failed are saved at this next chance.
    if (LocalData::HasUnsavedData()) store->SaveData();
    const std::vector<NodeKeys> made = LocalData::MakeKeysToRegister(userId, ids);
    if (made.empty()) return result;

    json body = json::object();
    body["userId"] = userId;
    body["deviceId"] = deviceId.empty() ? api_session::GetSysInfo()->GetDeviceId() : deviceId;
    body["keys"] = json::array();
    std::map<std::string, std::string> madeKeys;
    for (const auto &keys : made) {
        body["keys"].push_back(json{{"networkId", keys.networkId},
                                    {"channelPublicKey", keys.channelPublicKey},
                                    {"ckcPublicKey", keys.ckcPublicKey},
                                    {"pqcSignPublicKey", keys.pqcSignPublicKey},
                                    {"pqcDsAlgoType", "ml-dsa-44"}});
        madeKeys[keys.networkId] = keys.channelPublicKey;
    }
    Session::SetLocalNodeIdIf(body, "nodeId");
    body["token"] = token;
    body = WrapRequestForwardByCli(body);

    json reply = HttpWorker::Request(body);
    // A refused or contradicting reply leaves the store as it was: the new keys were never
    // registered, and keeping them unsaved would add a second entry at the next attempt.
    json mismatch = IsResponseOK(reply) ? MismatchCheck(reply, madeKeys, userId) : reply;
    if (!IsResponseOK(mismatch)) {
        LocalData::DiscardKeys(userId, made);
        return reply.is_object() && !IsResponseOK(reply) ? reply : mismatch;
    }

    LocalData::TakeKeys(userId, made);
    LocalData::FillNetworkDetail(reply);
    // The cloud holds the new keys now: they stay in use also when the file cannot take them
    // (a full disk), and are saved again at the next registration or checker cycle.
    const std::string saveError = store->SaveData();
    if (saveError.empty())
        store->Init();
    else
        LocalData::UseUnsavedKeys();
    json added = AddNodeToSessionNetworksAfterRegister(userId, reply);
    if (!IsResponseOK(added)) return added;
    if (!saveError.empty()) return InitResponse(saveError);
    return reply;
}

json HttpWorkerRegisterMember::AddNodeToSessionNetworksAfterRegister(const std::string &userId,
                                                                     const json &reply) {
    std::map<std::string, NetworkNode> nodes;
    const json data = GetJson(reply, "data");
    for (size_t i = 0; i < data.size(); ++i) {
        const std::string networkId = GetStr(data[i], "networkId", "");
        NetworkNode node;
        from_json(data[i], node);
        if (LocalData::GetNodeKeys(userId, networkId).channelPublicKey !=
            GetStr(data[i], "channelPublicKey", ""))
            return InitResponse("Member's publicKey mismatch");
        nodes[networkId] = node;
    }
    auto lock = Session::SessionLock();
    for (const auto &network : Session::GetNetworks("")) {
        auto it = nodes.find(network->networkId);
        if (it != nodes.end()) network->memberConf.push_back(it->second);
    }
    return InitResponseOK();
}

}  // namespace zelvor
