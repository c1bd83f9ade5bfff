/*
 * Changes which account or user the session works as, and reports the users it knows. Switching
 * the account asks the server for new login data, puts it into the session and then fetches the
 * network list for it. Switching the user only puts an already stored login back in place. Both
 * hold the account flow mutex for their whole run, so they cannot interleave, and users are
 * returned through PublicUserJson.
 */
#include "v1/http_worker_switch.h"

#include "session.h"
#include "v1/http_worker_login.h"

namespace zelvor {

namespace {

// Serves as the lookup key for the list worker below, so it has to stay equal to the path that
// worker is registered under.
constexpr const char *kListPath = "/accounts/accountId/users/userId/network-conf";

}  // namespace

json HttpWorkerSwitchAccountD::Request(const std::string &accountKey) {
    WorkerPtr worker = GetWorker();
    if (!worker) return InitResponse("No worker in workersZelvord_ which url = " + url_);
    return worker->Request(json{{"switchToAccountKey", accountKey}});
}

json HttpWorkerSwitchAccountD::Response(const json &request) {
    // Held from reading the current user to the end of the list fetch, so the account is chosen
    // from the same user that is then replaced. Being recursive, it can be taken again by a call
    // further down on this thread.
    std::lock_guard<std::recursive_mutex> flow(AccountFlowMutex());
    const std::string key = GetStr(request, "switchToAccountKey", "");
    if (key.empty()) return InitResponse("switchToAccountKey required");
    const User user = Session::GetUser();
    std::string chosen;
    bool found = false;
    for (size_t i = 0; i < user.accounts.size() && !found; ++i) {
        const Account &account = user.accounts[i];
        // The key may be a position counted from 1, an account id or an e-mail, and the first
        // account that matches in any way wins. Key "2" picks accounts[1], unless accounts[0] has
        // the id "2".
        if (key == std::to_string(i + 1) || key == account.accountId || key == account.email) {
            chosen = account.accountId;
            found = true;
        }
    }
    // Covers both no match and a matching account whose id is empty.
    if (chosen.empty()) return InitResponse("Can not find accountId");
    if (chosen == user.accountId) return InitResponse("Sorry, this is the current account");

    json reply = HttpWorker::Response(json{{"email", user.email}, {"switchToAccountId", chosen}});
    // A reply without a whole user would leave the session signed in as nobody in particular.
    if (IsResponseOK(reply)) reply = HttpWorkerLoginBase::CheckLoginData(reply);
    if (!IsResponseOK(reply))
        return InitResponse("[switch-account] " + GetStr(reply, "message", ""));

    Session::DoLogin(reply);
    const User switched = Session::GetUser();
    // The user is read back from the session to confirm the chosen account; only then is it added
    // to the login users.
    if (switched.accountId != chosen) return InitResponse("[switch-account] Incorrect AccountId");
    Session::AddLoginUser(switched);

    WorkerPtr list = GetWorker(false, kListPath);
    json result =
        list ? list->RequestVector({switched.email})
             : InitResponse(std::string("No worker in workersServers_ which url = ") + kListPath);
    // The lines below write keys into result, so anything but an object is replaced by an error
    // response first.
    if (!result.is_object()) result = InitResponse("No network list");
    // If only the list fails, its error is returned without "user", while the switch itself stays
    // in effect.
    if (IsResponseOK(result)) result["user"] = PublicUserJson(Session::GetUser());
    result["switchToAccountId"] = chosen;
    return result;
}

json HttpWorkerGetLoginUserD::RequestVector(const std::vector<std::string> &) {
    return Request(json(nullptr));
}

json HttpWorkerGetLoginUserD::Response(const json &) {
    json answer = InitResponseOK();
    answer["user"] = PublicUserJson(Session::GetUser());
    return answer;
}

json HttpWorkerUserListD::RequestVector(const std::vector<std::string> &) {
    return Request(json(nullptr));
}

json HttpWorkerUserListD::Response(const json &) {
    if (Session::IsLogout()) return InitResponse("No account login now");
    json users = json::array();
    // The map keeps its users in ascending order of e-mail.
    for (const auto &[email, user] : Session::GetLoginUsers())
        users.push_back(PublicUserJson(user));
    json answer = InitResponseOK();
    answer["users"] = users;
    answer["currentEmail"] = Session::GetUser().email;
    return answer;
}

json HttpWorkerUserSwitchCheckD::RequestVector(const std::vector<std::string> &params) {
    return Request(json{{"emailKey", params.empty() ? std::string() : params[0]}});
}

json HttpWorkerUserSwitchCheckD::Response(const json &request) {
    std::lock_guard<std::recursive_mutex> flow(AccountFlowMutex());
    const std::string key = GetStr(request, "emailKey", "");
    if (key.empty()) return InitResponse("Email or Index required");
    const User target = Session::GetLoginUser(key);
    // A user without an e-mail is taken to mean that the key matched nobody.
    if (target.email.empty()) return InitResponse("Email or Index is not available");
    if (target.email == Session::GetUser().email)
        return InitResponse("Current is " + target.email + " already");
    // Uses the stored login as it is; this method sends no request of its own.
    Session::DoLogin(target);
    json answer = InitResponseOK();
    answer["user"] = PublicUserJson(target);
    answer["email"] = target.email;
    return answer;
}

}  // namespace zelvor
