/*
 * Converts users and accounts to and from JSON and answers questions about a user's second-factor
 * flags. Reading gives a missing key a default instead of failing, then repairs two gaps: the
 * phone number's other key and an absent user id. Writing produces the full record with its token
 * and access code, and PublicUserJson strips those two for answers that leave the daemon.
 */
#include "user_data.h"

#include "json_util.h"

namespace zelvor {

// Looks at the Required flags alone, which are not in the JSON: a user just read into a new record
// counts as done until a worker sets one.
bool User::IsMfaDone() const {
    return !emailAuthRequired && !smsAuthRequired && !appAuthRequired;
}

// The two halves need not concern the same factor: app enabled with SMS pending is true as well.
// E-mail plays no part here.
bool User::IsMfaAuthPending() const {
    return (appAuthEnabled || smsAuthEnabled) && (appAuthPending || smsAuthPending);
}

// One enabled or pending factor is enough. The Required flags are not consulted, so this can be
// true while IsMfaDone is true too.
bool User::IsUnfulfilledMfaWhenLogin() const {
    return emailAuthEnabled || appAuthEnabled || smsAuthEnabled || appAuthPending || smsAuthPending;
}

void to_json(json &j, const Account &r) {
    j = json{{"accountId", r.accountId},
             {"userId", r.userId},
             {"email", r.email},
             {"accountName", r.accountName},
             {"createdTime", r.createdTime},
             {"rootAccount", r.rootAccount}};
}

void from_json(const json &j, Account &r) {
    r.accountId = GetStr(j, "accountId", "");
    r.userId = GetStr(j, "userId", "");
    r.email = GetStr(j, "email", "");
    r.accountName = GetStr(j, "accountName", "");
    r.createdTime = GetLong(j, "createdTime", 0);
    r.rootAccount = GetBool(j, "rootAccount", false);
}

// The password, the Required flags and the entered codes are left out, so a round trip through
// JSON loses them.
void to_json(json &j, const User &r) {
    j = json::object();
    j["accountId"] = r.accountId;
    j["userId"] = r.userId;
    j["email"] = r.email;
    j["firstName"] = r.firstName;
    j["lastName"] = r.lastName;
    j["secondaryEmail"] = r.secondaryEmail;
    j["phoneNumber"] = r.phoneNumber;
    j["status"] = r.status;
    j["lastLoginTime"] = r.lastLoginTime;
    j["organizationId"] = r.organizationId;
    j["organizationName"] = r.organizationName;
    j["createdTime"] = r.createdTime;
    j["token"] = r.token;
    j["accessCode"] = r.accessCode;
    j["emailAuthEnabled"] = r.emailAuthEnabled;
    j["appAuthEnabled"] = r.appAuthEnabled;
    j["smsAuthEnabled"] = r.smsAuthEnabled;
    j["appAuthPending"] = r.appAuthPending;
    j["smsAuthPending"] = r.smsAuthPending;
    // Set before the loop so that a user without accounts gets an empty array rather than no key.
    j["accounts"] = json::array();
    for (const auto &account : r.accounts) j["accounts"].push_back(account);
}

void from_json(const json &j, User &r) {
    r.accountId = GetStr(j, "accountId", "");
    r.userId = GetStr(j, "userId", "");
    r.email = GetStr(j, "email", "");
    r.firstName = GetStr(j, "firstName", "");
    r.lastName = GetStr(j, "lastName", "");
    r.secondaryEmail = GetStr(j, "secondaryEmail", "");
    r.phoneNumber = GetStr(j, "phoneNumber", "");
    r.status = GetInt(j, "status", 0);
    r.lastLoginTime = GetLong(j, "lastLoginTime", 0);
    r.createdTime = GetLong(j, "createdTime", 0);
    r.organizationId = GetStr(j, "organizationId", "");
    r.organizationName = GetStr(j, "organizationName", "");
    r.token = GetStr(j, "token", "");
    r.accessCode = GetStr(j, "accessCode", "");
    r.emailAuthEnabled = GetBool(j, "emailAuthEnabled", false);
    r.appAuthEnabled = GetBool(j, "appAuthEnabled", false);
    r.smsAuthEnabled = GetBool(j, "smsAuthEnabled", false);
    r.appAuthPending = GetBool(j, "appAuthPending", false);
    r.smsAuthPending = GetBool(j, "smsAuthPending", false);
    // The second key is tried when the first is missing or empty. Writing uses phoneNumber only.
    if (r.phoneNumber.empty()) r.phoneNumber = GetStr(j, "smsPhoneNumber", "");
    // The cloud's multi-factor challenge carries no user id.
    if (r.userId.empty()) r.userId = "MFA-userId";
    json accounts = GetJson(j, "accounts");
    if (accounts.is_array()) {
        for (const auto &element : accounts) {
            Account account;
            from_json(element, account);
            // Appends without clearing first: reading twice into one record would list its
            // accounts twice.
            r.accounts.push_back(std::move(account));
        }
    }
}

// Works by removal, so a new secret added to the user's to_json shows up here until it is erased
// as well.
json PublicUserJson(const User &user) {
    json j = user;
    j.erase("token");
    j.erase("accessCode");
    return j;
}

}  // namespace zelvor
