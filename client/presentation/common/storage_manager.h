#pragma once
#include <QString>
#include <QVariant>
#include <optional>
#include <stdexcept>
#include <vector>

#include "domain/auth/logout_request.h"
#include "domain/core/json_record.h"
#include "domain/core/response_model/account.h"
#include "domain/core/response_model/user.h"
#include "domain/network/network_response.h"
#include "domain/service/preferences.h"

// A stored value that does not decipher, or a stored list that is not a list.
class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program's only persistent store: preferences under enciphered names and values, the users
// signed in on this device ("multiUsers"), the current one ("currentUser") and the session keys
// that always describe the current user ("userId", "accountId", "userToken", "userEmail", ...).
//
// Everything runs on the user-interface thread and completes in memory at once; the file is
// written behind (PreferenceStore). The store is opened on first use from the settings
// "store/file" and "store/keyFile"; the cipher key is made at random on first use and kept in
// the key file, beside the store, with mode 0600.
class StorageManager {
  public:
    // (Re)opens the process-wide store on these files, writing out the previous one first. When
    // the key cannot be had, the store runs in memory only and the file is left alone; empty
    // names give a store in memory only.
    static void open(const QString &storeFile, const QString &keyFile);
    // Writes pending changes to the file and waits for that.
    static void flush();

    // Nothing when the key was never written; throws StorageError when the value does not
    // decipher.
    static std::optional<QString> readData(const QString &key);
    // Stores an integer as its decimal text, a boolean as "true"/"false", a text as it is; any
    // other value (a fraction, nothing) stores nothing.
    static void saveData(const QString &key, const QVariant &value);
    static void deleteData(const QString &key);

    static std::optional<QString> getCurrentUser();
    // The user entries: {"userId", "userEmail", "userToken", "accountId", "userRemember",
    // "userAccounts"}. Throws StorageError when the stored list cannot be read.
    static std::vector<Json> getMultiUsers();

    // Stores a freshly signed-in user and makes him current.
    static void saveUserSession(const User &user);
    static void saveUserAccounts(const std::vector<Account> &accounts);
    // Throws StorageError when the stored list does not decipher or is not an account list.
    static std::vector<Account> getUserAccounts();
    // Makes another stored user current; an unknown id changes nothing.
    static void switchUser(const QString &userId);
    static void saveLogoutSession(const LogoutRequest &request);
    // Signs the current user out of the store; the next stored user becomes current, and the
    // store is emptied when none is left. Network caches of every user go.
    static void clearUserSession();
    // Signs out `userId` only, however often it runs: the ordinary clear while that user is
    // current; once that user is gone (a 401 reply on the way cleared the session already) the
    // user now current stays signed in, and only a leftover entry of `userId` goes.
    static void clearUserSessionOf(const QString &userId);
    // The start-up move of a single-user store into the multi-user list.
    static void initialize();

    // The network list of the stored user in the stored account, as last cached: nothing when
    // either id is missing, nothing is cached, or the cached text does not read.
    static std::optional<NetworkResponse> readCachedNetworks();
    // Caches the list under "cached_networks_" + user id + "_" + account id; does nothing when
    // either id is missing.
    static void cacheNetworks(const NetworkResponse &response);

    // The stored sign-in as the domain asks for it (cloud logging's label).
    static const SessionValues &sessionValues();
    // The store as the state machines and facades use it.
    static Preferences &preferences();
};
