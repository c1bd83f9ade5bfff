#pragma once
#include <string>
#include <vector>

#include "domain/core/response_model/account.h"
#include "domain/core/response_model/user_tokens.h"

// The signed-in user as the cloud's sign-in, sign-up, single sign-on, switch-account and
// access-code replies carry it.
struct User {
    JText accountId;
    JText userId;
    JText email;
    JBool appAuthEnabled;
    JBool smsAuthEnabled;
    JBool emailAuthEnabled;
    JText firstName;
    JText lastName;
    JText secondaryEmail;
    JText phoneNumber;
    JInt status;
    JInt lastLoginTime;
    JInt createdTime;
    JText organizationId;
    JText organizationName;
    JBool rootAccount;
    JBool changedPassword;
    JText token;
    JText refreshToken;
    std::optional<UserTokens> tokens;
    std::vector<Account> accounts;

    ZELVOR_JSON_FIELDS(User) {
        v("accountId", s.accountId);
        v("userId", s.userId);
        v("email", s.email);
        v("appAuthEnabled", s.appAuthEnabled);
        v("smsAuthEnabled", s.smsAuthEnabled);
        v("emailAuthEnabled", s.emailAuthEnabled);
        v("firstName", s.firstName);
        v("lastName", s.lastName);
        v("secondaryEmail", s.secondaryEmail);
        v("phoneNumber", s.phoneNumber);
        v("status", s.status);
        v("lastLoginTime", s.lastLoginTime);
        v("createdTime", s.createdTime);
        v("organizationId", s.organizationId);
        v("organizationName", s.organizationName);
        v("rootAccount", s.rootAccount);
        v("changedPassword", s.changedPassword);
        v("token", s.token);
        v("refreshToken", s.refreshToken);
        v.omitWhenAbsent("tokens", s.tokens);
        v("accounts", s.accounts);
    }
    static User fromJson(const Json &j) { return json_record::read<User>(j); }
    Json toJson() const { return json_record::write(*this); }

    // tokens.accessToken when the cloud sent one, else the older "token".
    JText accessToken() const {
        if (tokens && tokens->accessToken) return tokens->accessToken;
        return token;
    }

    // Whether the user carries what a stored session needs: a user id, an account id and a
    // token, none of them empty.
    bool hasSession() const {
        auto present = [](const JText &t) { return t && !t->empty(); };
        return present(userId) && present(accountId) && present(accessToken());
    }
};
