#include "v1/http_worker_status.h"

#include "session.h"

namespace zelvor {

json HttpWorkerIsConnectedNologinD::Response(const json &request) {
    auto answer = [](json response, bool connected) {
        response["isConnected"] = connected;
        return response;
    };
    const std::string userId = GetStr(request, "userId", "");
    if (userId.empty()) return answer(InitResponse("UserId required"), false);
    const std::string vynid = GetStr(request, "vydid", "");
    if (!vynid.empty()) return answer(InitResponseOK(), Session::IsConnected(vynid, userId));
    const std::string networkId = GetStr(request, "networkId", "");
    if (networkId.empty()) return answer(InitResponse("vydid or networkId is required"), false);
    const int64_t found = Session::GetConnectedVynid(networkId, userId);
    return answer(InitResponseOK(), Session::IsConnected(std::to_string(found), userId));
}

json HttpWorkerListConnectedD::Response(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    if (userId.empty()) return InitResponse("UserId required");
    return Session::GetConnectedData(userId);
}

void HttpWorkerStatusD::MarkConnectedNetworks(json &reply) {
    json names = json::array();
    if (Session::IsLogin())
        for (const auto &network : Session::GetConnectedNetworks(""))
            if (network) names.push_back(network->networkName);
    reply["connectedNetworks"] = names;
}

json HttpWorkerStatusD::Response(const json &) {
    json pending = CheckMfaRequiredAnyway();
    if (!pending.is_null()) return pending;
    json reply = InitResponseOK();
    reply["email"] = Session::IsLogin() ? Session::GetUser().email : std::string();
    MarkConnectedNetworks(reply);
    return reply;
}

}  // namespace zelvor
