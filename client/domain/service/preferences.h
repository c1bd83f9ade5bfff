#pragma once
// The preference store as the state machines and facades use it. The store itself is an outer
// service (the program's enciphered preference file); it provides this window on it.
#include <QVariant>
#include <optional>
#include <vector>

#include "domain/core/response_model/account.h"
#include "domain/network/network_response.h"
#include "domain/service/session_values.h"

class Preferences : public SessionValues {
  public:
    // Stores an integer as its decimal text, a boolean as "true"/"false", a text as it is; any
    // other value stores nothing.
    virtual void save(const QString &key, const QVariant &value) = 0;
    // The current user's account list, kept for the account screens.
    virtual void saveUserAccounts(const std::vector<Account> &accounts) = 0;
    // The network list of the stored user in the stored account, as last cached; nothing when
    // either id is missing, nothing is cached, or the cached text does not read.
    virtual std::optional<NetworkResponse> cachedNetworks() const = 0;
    // Caches the list for the stored user and account; does nothing when either id is missing.
    virtual void cacheNetworks(const NetworkResponse &response) = 0;
};
