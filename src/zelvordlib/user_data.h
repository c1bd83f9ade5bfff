// A signed-in user as the cloud's sign-in answer describes it, and the user's accounts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

struct Account {
    std::string accountId;
    std::string userId;
    std::string email;
    std::string accountName;
    int64_t createdTime = 0;
    bool rootAccount = false;
};

struct User {
    // No multi-factor step is still owed.
    bool IsMfaDone() const;
    bool IsMfaAuthPending() const;
    bool IsUnfulfilledMfaWhenLogin() const;

    std::string accountId;
    std::string userId;
    std::string email;
    std::string password;  // given at sign-in; kept in memory only, never in JSON
    std::string firstName;
    std::string lastName;
    std::string secondaryEmail;
    std::string phoneNumber;
    int32_t status = 0;
    int64_t lastLoginTime = 0;  // milliseconds; 32 bits would cut them off
    int64_t createdTime = 0;
    std::string organizationId;
    std::string organizationName;
    std::string token;
    std::vector<Account> accounts;
    std::string accessCode;
    bool emailAuthEnabled = false;
    bool appAuthEnabled = false;
    bool smsAuthEnabled = false;
    bool appAuthPending = false;
    bool smsAuthPending = false;
    // Set by the sign-in and code-check workers; not in the user's JSON.
    bool emailAuthRequired = false;
    bool smsAuthRequired = false;
    bool appAuthRequired = false;
    std::string emailAuthCode;
    std::string smsAuthCode;
    std::string appAuthCode;
};

void to_json(nlohmann::json &j, const Account &r);
void from_json(const nlohmann::json &j, Account &r);
void to_json(nlohmann::json &j, const User &r);
// Read into a freshly made record; the fields without a JSON key keep their values.
void from_json(const nlohmann::json &j, User &r);
// The user as the local API's answers show it: the JSON form without the token and the access
// code, which stay in the daemon.
nlohmann::json PublicUserJson(const User &user);

}  // namespace zelvor
