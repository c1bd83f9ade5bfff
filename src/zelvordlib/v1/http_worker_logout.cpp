#include "v1/http_worker_logout.h"

#include "log.h"
#include "session.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_login.h"

namespace zelvor {

json HttpWorkerLogout::RequestVector(const std::vector<std::string> &params) {
    const std::string email = params.empty() ? std::string() : params[0];
    if (email.empty()) return InitResponse("Email required");
    return Request(json{{"email", email}});
}

json HttpWorkerLogoutD::RequestVector(const std::vector<std::string> &) {
    return Request(json(nullptr));
}

json HttpWorkerLogoutD::Response(const json &) {
    std::lock_guard<std::recursive_mutex> flow(AccountFlowMutex());
    if (Session::IsLogout()) return InitResponse("No account login now");
    const User user = Session::GetUser();
    if (user.IsUnfulfilledMfaWhenLogin()) {
        // Its codes were never completed: the cloud never saw a whole sign-in to end.
        Session::DoLogout();
        return InitResponseOK();
    }

    json device = json::object();
    json saved = HttpWorkerDevices::CliSaveDevices(4, device);
    if (!IsResponseOK(saved))
        log_error("Error saving devices when logout:%s", GetStr(saved, "message", ""));

    json reply = HttpWorker::Response(json{{"email", user.email}});
    if (!IsResponseOK(reply)) return reply;

    HttpWorkerDisconnectNoLoginD::DisconnectAll();
    // With other users signed in the session stays on this one until the caller switches.
    if (Session::GetLoginUsers().size() > 1)
        Session::RemoveLoginUser(user.email);
    else
        Session::DoLogout();
    // Only a report that reached the cloud is named.
    if (device.contains("deviceStatus")) reply["deviceStatus"] = device["deviceStatus"];
    return reply;
}

}  // namespace zelvor
