#pragma once
#include <string>
#include <vector>

#include "domain/core/json_record.h"

// One team account of a user.
struct Account {
    JText accountId;
    JText userId;
    JText email;
    JText accountName;
    JInt createdTime;
    JBool rootAccount;

    ZELVOR_JSON_FIELDS(Account) {
        v("accountId", s.accountId);
        v("userId", s.userId);
        v("email", s.email);
        v("accountName", s.accountName);
        v("createdTime", s.createdTime);
        v("rootAccount", s.rootAccount);
    }
    static Account fromJson(const Json &j) { return json_record::read<Account>(j); }
    Json toJson() const { return json_record::write(*this); }
};

// The JSON array text in which the preference store keeps account lists.
std::string accountModelToJson(const std::vector<Account> &accounts);
// Throws JsonTypeError when the text is not an array of account objects.
std::vector<Account> accountModelFromJson(const std::string &text);
