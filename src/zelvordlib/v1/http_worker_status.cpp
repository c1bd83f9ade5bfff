/*
 * Answers local queries about connections, the signed-in user and this machine, mostly from
 * Session. Each Response checks its own input where it needs any and reports a missing field as an
 * error response. The connected check accepts either a vynid or a network id and turns the latter
 * into the former, so both end in the same Session test.
 */
#include "v1/http_worker_status.h"

#include "session.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_list.h"

namespace zelvor {

json HttpWorkerIsConnectedNologinD::Response(const json &request) {
    // Adds isConnected to error responses as well, so a caller finds the field whatever the
    // outcome.
    auto answer = [](json response, bool connected) {
        response["isConnected"] = connected;
        return response;
    };
    const std::string userId = GetStr(request, "userId", "");
    if (userId.empty()) return answer(InitResponse("UserId required"), false);
    const std::string vynid = GetStr(request, "vydid", "");
    // A given vydid wins and networkId is then not looked at, even if the two name different
    // networks.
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
    // When nobody is signed in the list stays empty, but the key is still set.
    if (Session::IsLogin())
        for (const auto &network : Session::GetConnectedNetworks(""))
            if (network) names.push_back(network->networkName);
    reply["connectedNetworks"] = names;
}

json HttpWorkerStatusD::Response(const json &) {
    // A non-null result replaces the whole status reply, so neither the email nor the connected
    // networks are reported then.
    json pending = CheckMfaRequiredAnyway();
    if (!pending.is_null()) return pending;
    json reply = InitResponseOK();
    reply["email"] = Session::IsLogin() ? Session::GetUser().email : std::string();
    MarkConnectedNetworks(reply);
    return reply;
}

json HttpWorkerSysInfoD::Response(const json &) {
    // The device report of this machine, stripped to the device and its operating system.
    json report = HttpWorkerDevices::fillSysInfo(
        HttpWorkerDevices::MakeRequest(1, "sysinfo", "sysinfo", -1, ""));
    // These keys describe the client and the user rather than the machine, and are taken out
    // before the report is returned.
    for (const char *key : {"clientVersion", "status", "userId", "token"})
        RemoveJsonKey(report, key);
    json answer = InitResponseOK();
    answer["sysInfo"] = report;
    return answer;
}

json HttpWorkerNetworkQueryParamsD::Response(const json &request) {
    json answer = InitResponseOK();
    // Returns the list request itself as data; this method does not send it.
    answer["data"] = HttpWorkerList::MakeNetworkListRequest(GetStr(request, "userId", ""), {});
    return answer;
}

}  // namespace zelvor
