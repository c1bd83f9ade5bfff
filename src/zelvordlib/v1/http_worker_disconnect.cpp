#include "v1/http_worker_disconnect.h"

#include <cctype>

#include "cloud_calls.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_connect.h"
#include "zelvor_task.h"

namespace zelvor {

namespace {

json Disconnected() {
    json response = InitResponseOK();
    response["needSwitchProxy"] = false;
    return response;
}

// A vyn id is a signed decimal integer and nothing else: a text that is not one must not stop
// whatever runs in slot 0.
bool ParseWholeVynid(const std::string &text, int64_t &vynid) {
    size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (at == text.size() || text.size() - at > 18) return false;
    for (size_t i = at; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    vynid = std::stoll(text);
    return true;
}

}  // namespace

json HttpWorkerDisconnectNoLoginD::Response(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    if (userId.empty()) return InitResponse("UserId required");
    const std::string vynidText = GetStr(request, "vynid", "");
    if (!vynidText.empty()) {
        int64_t vynid = 0;
        if (!ParseWholeVynid(vynidText, vynid)) return InitResponse("vynid must be a number");
        return DisconnectJson(Session::GetNetworkHolder(), vynid, userId);
    }
    const std::string networkId = GetStr(request, "networkId", "");
    if (networkId.empty()) return InitResponse("NetworkId required");
    return DisconnectJson(Session::GetNetworkHolder(), networkId, userId);
}

json HttpWorkerDisconnectNoLoginD::DisconnectJson(const std::shared_ptr<NetworkHolder> &holder,
                                                  const std::string &networkId,
                                                  const std::string &userId) {
    return DisconnectJson(holder, Session::GetConnectedVynid(networkId, ""), userId);
}

json HttpWorkerDisconnectNoLoginD::DisconnectJson(const std::shared_ptr<NetworkHolder> &holder,
                                                  int64_t vynid, const std::string &userId) {
    UserCredentials stopped;
    {
        // Stopped and forgotten in one step under the session lock, as sign-out does: a slot
        // freed here cannot be taken by another connect and then forgotten in its place, and
        // two disconnects of one vyn id stop it once.
        auto lock = Session::SessionLock();
        if (!Session::IsConnected(std::to_string(vynid), userId)) return Disconnected();
        stopped.userId = Session::GetUserIdIf(userId);
        stopped.accountId = Session::GetAccountId(stopped.userId);
        stopped.token = Session::GetToken(stopped.userId);
        // An instance the engine could not stop keeps its record, so it can still be stopped.
        if (holder && holder->Disconnect(vynid) == NetworkHolder::kStopFailed)
            return InitResponse("Failed to disconnect: " + std::to_string(vynid));
        Session::RemoveConnectedVynid(vynid, userId);
    }
    ZelvorTask::ResetSaveNodeCounter();
    // The cloud hears at once that the network stopped; the stopped user's credentials go
    // along, since the session drops them with the user's last network.
    GetCloudCalls()->SendHeartbeats({stopped});
    const std::string tunnelError = Session::ResetTunnel(userId);
    if (!tunnelError.empty()) return InitResponse(tunnelError);
    return Disconnected();
}

void HttpWorkerDisconnectNoLoginD::DisconnectAll() {
    if (!Session::IsLogin()) return;
    const std::string userId = Session::GetUser().userId;
    const auto vynids = Session::GetConnectedVynids();
    log_debug("DisconnectAll: ");
    log_debug(std::to_string(vynids.size()));
    for (int64_t vynid : vynids) DisconnectJson(Session::GetNetworkHolder(), vynid, userId);
}

json HttpWorkerDisconnectD::RequestVectorEx(const std::vector<std::string> &params) {
    return Request(HttpWorkerConnectD::MakeRequest(params));
}

json HttpWorkerDisconnectD::Response(const json &request) {
    std::shared_ptr<Network> network;
    json found = HttpWorkerConnectD::GetNetworkByNetworkKey(request, network, "");
    if (!IsResponseOK(found)) return found;
    const int64_t vynid = Session::GetConnectedVynid(network->networkId, "");
    if (!Session::IsConnected(std::to_string(vynid), "")) {
        if (GetStr(request, "isReconnecting", "") == "isReconnecting") return InitResponseOK();
        return InitResponse("Network not connected");
    }
    return HttpWorkerDisconnectNoLoginD::Response(
        json{{"userId", Session::GetUser().userId}, {"networkId", network->networkId}});
}

}  // namespace zelvor
