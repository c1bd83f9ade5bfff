/*
 * Runs the sign-in by password, access key or access code and checks what the cloud returns. The
 * daemon workers' Response methods go through doResponse, which holds the account lock and calls
 * doResponseInner for the duplicate test, the cloud call, the session change, the second-factor
 * steps, the network list and the device report. When a second factor is owed, the flow stops
 * after signing the session in and sending a code; the access-code sign-in later runs the same
 * flow past that stop. The signedIn flag links the two methods, so that a failure undoes no
 * sign-in made by an earlier request.
 */
#include "v1/http_worker_login.h"

#include "api_session.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_devices.h"

namespace zelvor {

namespace {

// Has to equal the URL given in HttpWorkerList's constructor, because the worker is looked up by
// it.
constexpr const char *kListPath = "/accounts/accountId/users/userId/network-conf";

// Copies the pending-step envelope's texts into a successful send's answer.
json MarkPending(HttpWorker &worker, json result, bool withNoErrorLog) {
    if (!IsResponseOK(result)) return result;
    json pending = worker.CheckMfaRequiredAnyway();
    if (pending.is_null()) return result;
    result["message"] = pending["message"];
    // doResponse reads this field: an answer that carries "YES" here is not undone, even if its
    // message is not a success.
    if (withNoErrorLog) result["isNoErrorLog"] = pending["isNoErrorLog"];
    return result;
}

}  // namespace

std::recursive_mutex &AccountFlowMutex() {
    // A function-local static is initialised once, even with several threads. Being recursive, it
    // lets a flow that already holds it start another on the same thread.
    static std::recursive_mutex mutex;
    return mutex;
}

json HttpWorkerLoginBase::CheckLoginData(const json &reply) {
    json response = InitResponseOK();
    CheckJsonFieldMustObject(reply, response, "data");
    if (!IsResponseOK(response)) return response;
    // Taken after the object check, because the const operator[] requires "data" to exist.
    const json &data = reply["data"];
    for (const char *key : {"userId", "email", "createdTime", "token"})
        CheckJsonNoField(data, response, key);
    for (const char *key : {"userId", "email", "token"})
        CheckJsonFieldCannotEmpty(data, response, key);
    CheckJsonFieldMustInteger(data, response, "createdTime");
    return IsResponseOK(response) ? reply : response;
}

json HttpWorkerLoginBase::checkResponse(const std::string &reply, bool) {
    json parsed = HttpWorker::checkResponse(reply, false);
    if (!IsResponseOK(parsed)) return parsed;
    return CheckLoginData(parsed);
}

json HttpWorkerLoginBase::doResponseInner(const json &request, bool saveDevices, bool &signedIn) {
    // Cleared first, because the early returns below must report that nothing was signed in.
    signedIn = false;
    const bool switchUser = GetBool(request, "isSwitchUser", false);
    const std::string email = GetStr(request, "email", "");
    // A switch signs in a known user again, so it skips the duplicate test, as does a body without
    // an e-mail, such as the access-code one.
    if (!switchUser && !email.empty() && !Session::GetLoginUser(email).email.empty())
        return InitResponse("User login already");

    const bool byAccessCode = GetBool(request, "isLoginByAccessCode", false);
    // Qualified to reach the base class; a plain call would enter the derived Response, which
    // leads back here.
    json reply = HttpWorker::Response(request);
    if (!byAccessCode) {
        json data = GetJson(reply, "data");
        if (!data.is_null() && !data.empty()) {
            User cloudUser;
            from_json(data, cloudUser);
            // Returned before the session is changed, so signedIn is still false and doResponse
            // has nothing to undo.
            if (cloudUser.IsMfaAuthPending()) return InitResponse("Please complete MFA on APP");
            if (cloudUser.IsUnfulfilledMfaWhenLogin()) {
                // The cloud's "codes still owed" answer goes on as a sign-in with pending
                // steps; it must carry a whole user like any successful reply.
                reply["message"] = "success";
                json checked = CheckLoginData(reply);
                if (!IsResponseOK(checked)) return checked;
            }
        }
    }
    if (!IsResponseOK(reply)) return reply;

    Session::DoLogin(reply);
    signedIn = true;
    User u = Session::GetUser();
    // The codes went along with the access-code request. The flags are cleared and the user is
    // stored again, so that the session no longer counts these steps as owed.
    if (byAccessCode && u.IsUnfulfilledMfaWhenLogin()) {
        u.emailAuthEnabled = u.appAuthEnabled = u.smsAuthEnabled = false;
        u.appAuthPending = u.smsAuthPending = false;
        Session::DoLogin(u);
    }
    Session::AddLoginUser(u);

    // One step per answer, in the order e-mail, SMS, app. With e-mail and app both enabled, the
    // mail is sent and the method returns; the list and the device report wait for the access-code
    // sign-in, which skips this block.
    if (!byAccessCode && !switchUser) {
        u.emailAuthRequired = u.emailAuthEnabled;
        u.smsAuthRequired = u.smsAuthEnabled;
        u.appAuthRequired = u.appAuthEnabled;
        Session::SetUser(u);
        if (u.emailAuthRequired)
            return MarkPending(*this, HttpWorkerEmailSend::SendMail(request, reply), true);
        if (u.smsAuthRequired)
            return MarkPending(*this, HttpWorkerSmsSend::SendSms(request, reply), true);
        if (u.appAuthRequired) return CheckMfaRequiredAnyway();
    }

    WorkerPtr list = GetWorker(false, kListPath);
    json listed =
        list ? list->RequestVector({u.email})
             : InitResponse(std::string("No worker in workersServers_ which url = ") + kListPath);
    if (!IsResponseOK(listed)) return listed;

    if (saveDevices) {
        // A failed device report is logged and the sign-in stands, unlike a failed list fetch,
        // which is returned as the answer.
        json device = HttpWorkerDevices::CliSaveDevices(2, reply);
        if (!IsResponseOK(device)) {
            log_error("CliSaveDevices error when doResponse");
            log_error(JsonObj2Str(device));
        } else {
            const std::string forward = GetStr(device, "forwardByCli", "");
            if (!forward.empty()) reply["forwardByCli"] = forward;
        }
    }
    reply["user"] = PublicUserJson(Session::GetUser());
    return reply;
}

json HttpWorkerLoginBase::doResponse(const json &request, bool saveDevices) {
    std::lock_guard<std::recursive_mutex> flow(AccountFlowMutex());
    bool signedIn = false;
    json answer = doResponseInner(request, saveDevices, signedIn);
    // Only a sign-in that this request made is undone: a refusal before it (such as "User login
    // already") leaves the users that were signed in as they were.
    if (signedIn && !IsResponseOK(answer) && Session::IsLogin() &&
        GetStr(answer, "isNoErrorLog", "") != "YES") {
        // The logout runs when no user is left or when the sole one is this request's. With user1
        // and user2 signed in, a failed sign-in of user2 does not call it.
        const auto users = Session::GetLoginUsers();
        const std::string email = GetStr(request, "email", "");
        if (users.empty() || (users.size() == 1 && users.count(email) != 0)) Session::DoLogout();
    }
    return answer;
}

json HttpWorkerLogin::RequestVector(const std::vector<std::string> &params) {
    // Gives "" for a missing parameter, so short lists get the messages below and no out-of-range
    // access.
    auto at = [&params](size_t i) { return i < params.size() ? params[i] : std::string(); };
    if (at(0).empty()) return InitResponse("Email required");
    if (at(1).empty()) return InitResponse("Password required");
    return Request(
        json{{"email", at(0)}, {"password", at(1)}, {"isSwitchUser", at(2) == "isSwitchUser"}});
}

json HttpWorkerLoginD::Response(const json &request) {
    // A second-factor step still owed by the session is answered first, before a new sign-in can
    // start.
    json pending = CheckMfaRequiredAnyway();
    if (!pending.is_null()) return pending;
    return doResponse(request, true);
}

json HttpWorkerLoginByAccessKeyIdD::Response(const json &request) {
    json pending = CheckMfaRequiredAnyway();
    if (!pending.is_null()) return pending;
    if (GetStr(request, "accessKeyId", "").empty()) return InitResponse("accessKeyId required");
    return doResponse(request, false);
}

json HttpWorkerLoginByAccessKeyIdD::Request(const std::string &accessKeyId) {
    return HttpWorker::Request(json{{"accessKeyId", accessKeyId}});
}

json HttpWorkerLoginByAccessCodeD::Response(const json &) {
    const User user = Session::GetUser();
    // No "email" is set, so the duplicate test is skipped for the user who is already in the
    // session.
    json body{{"accessCode", user.accessCode},
              {"appAuthCode", user.appAuthCode},
              {"smsAuthCode", user.smsAuthCode},
              {"emailAuthCode", user.emailAuthCode},
              {"isLoginByAccessCode", true}};
    return doResponse(body, true);
}

json HttpWorkerLoginByAccessCodeD::doLoginByAccessCodeAfterMfa(const json &checkAnswer) {
    // A failed check, or one with further steps left, hands back the check's own answer.
    if (!IsResponseOK(checkAnswer) || !api_session::GetUser().IsMfaDone()) return checkAnswer;
    WorkerPtr worker = GetWorker(true, "/accounts/users/login-by-access-code");
    if (!worker)
        return InitResponse(
            "No worker in workersZelvord_ which url = /accounts/users/login-by-access-code");
    return worker->RequestVector({});
}

}  // namespace zelvor
