/*
 * Reports which member node this device is in its users' networks, one post per user. LocalNodes
 * finds the entries by matching this device's channel public key against each network's member
 * list, and SendHeartbeats looks up credentials for each user with entries and posts through a
 * fresh worker, whose overridden getters hand the chosen account id and token to the request path.
 * A static mutex is held for the whole round, posts included.
 */
#include "v1/http_worker_heartbeats.h"

#include "local_data.h"
#include "log.h"
#include "session.h"

namespace zelvor {

std::mutex HttpWorkerHeartbeats::sendHeartbeatsLock_;

json HttpWorkerHeartbeats::LocalNodes(const std::string &userId) {
    json entries = json::array();
    auto data = Session::GetSessionDataAll();
    auto it = data.find(userId);
    if (it == data.end() || !it->second) return entries;
    std::vector<std::shared_ptr<Network>> networks;
    {
        // The list is copied under the lock and walked after it is released; the shared pointers
        // keep the networks alive meanwhile.
        auto lock = Session::SessionLock();
        networks = it->second->GetNetworks();
    }
    for (const auto &network : networks) {
        if (!network) continue;
        std::string networkId;
        std::vector<NetworkNode> members;
        {
            auto lock = Session::SessionLock();
            networkId = network->networkId;
            members = network->memberConf;
        }
        const NodeKeys keys = LocalData::GetNodeKeys(userId, networkId);
        if (keys.channelPublicKey.empty()) {
            log_debug("Heartbeats: No nodeKeys for userId = " + userId);
            continue;
        }
        for (const auto &member : members) {
            if (member.channelPublicKey != keys.channelPublicKey) continue;
            const int64_t vynid = Session::GetConnectedVynid(member.networkId, userId);
            const bool connected = Session::IsConnected(std::to_string(vynid), userId);
            // A network that is not connected is still reported, with status 4, rather than left
            // out.
            entries.push_back({{"networkId", member.networkId},
                               {"memberId", member.memberId},
                               {"nodeId", member.nodeId},
                               {"connectionStatus", connected ? 1 : 4}});
        }
    }
    return entries;
}

json HttpWorkerHeartbeats::SendHeartbeats(const std::vector<UserCredentials> &known) {
    std::lock_guard<std::mutex> guard(sendHeartbeatsLock_);
    const auto all = Session::GetSessionDataAll();
    if (all.empty()) {
        log_debug("Heartbeats: No session");
        return InitResponse("Heartbeats: No session");
    }
    const User current = Session::GetUser();
    json result;
    bool anyEntry = false;
    for (const auto &[userId, data] : all) {
        json entries = LocalNodes(userId);
        if (entries.empty()) continue;
        anyEntry = true;
        HttpWorkerHeartbeats worker;
        worker.accountId_ = Session::GetAccountId(userId);
        worker.token_ = Session::GetToken(userId);
        // Credentials are tried in order: the user's session, the signed-in user if it is the same
        // one, then `known`. The empty-token test inside that loop makes the first usable match
        // win.
        if (worker.token_.empty() && userId == current.userId) {
            worker.accountId_ = current.accountId;
            worker.token_ = current.token;
        }
        for (const auto &credentials : known)
            if (worker.token_.empty() && credentials.userId == userId) {
                worker.accountId_ = credentials.accountId;
                worker.token_ = credentials.token;
            }
        if (worker.token_.empty() || worker.accountId_.empty()) {
            // Another user's token is never borrowed: the cloud would file the entries under
            // the wrong account.
            log_debug("Heartbeats: No token for userId = " + userId);
            continue;
        }
        json answer = worker.HttpWorker::Request(
            json{{"localNodes", std::move(entries)}, {"forwardByCli", "placeholder"}});
        // Keeps the first answer until a post fails, then the latest failure: success, failure,
        // success returns the failure.
        if (result.is_null() || !IsResponseOK(answer)) result = answer;
    }
    if (!anyEntry) {
        log_debug("Heartbeats: No local node found");
        return InitResponse("Heartbeats: No local node found");
    }
    // Still null here means that users had entries but none had both a token and an account id.
    return result.is_null() ? InitResponse("Heartbeats: No token") : result;
}

}  // namespace zelvor
