/*
 * Keeps preferences, the signed-in users and the current session in one process-wide pair of store
 * and cipher, opened on first use. Ordinary values pass through saveData and readData, which
 * encipher both name and text, while the two lists keep a plain name and travel as one enciphered
 * JSON text through readList and writeList. Signing in writes the session keys and the user's list
 * entry. Switching users, or signing out while others remain, copies a remaining entry back into
 * those keys. Code that needs the current user's ids, such as the network cache, reads the session
 * keys and not the list.
 */
#include "presentation/common/storage_manager.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaType>
#include <QStandardPaths>
#include <algorithm>
#include <memory>

#include "domain/config/settings.h"
#include "presentation/common/preference_store.h"
#include "presentation/common/secret.h"

Q_DECLARE_LOGGING_CATEGORY(lcStore)

namespace {

// Names stored as they are; every other name is enciphered.
const QString kCurrentUser = QStringLiteral("currentUser");
const QString kMultiUsers = QStringLiteral("multiUsers");
const QString kMultiLogoutRequests = QStringLiteral("multiLogoutRequests");
// Begins the name before it is enciphered, so these entries can be found only by deciphering the
// stored names, as clearUserSession does.
const QString kCachedNetworksPrefix = QStringLiteral("cached_networks_");

// The two belong together: enciphered names and values can be read back only with the key they
// were written with, so open() replaces both.
struct OpenStore {
    std::unique_ptr<PreferenceStore> store;
    std::unique_ptr<Secret> secret;
};

// One instance for the whole process, built on the first call. open() must use this and not
// ensureOpen(), which would call open() again while the store is still unset.
OpenStore &current() {
    static OpenStore s;
    return s;
}

OpenStore &ensureOpen() {
    OpenStore &s = current();
    // Testing the store alone is enough, because open() sets the secret before the store on each
    // of its paths.
    if (!s.store) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        const QString file = AppSettings::text(QStringLiteral("store/file"),
                                               folder + QStringLiteral("/shared_preferences.json"));
        // The default key file follows the store file, not the application folder: with
        // "store/file" set to /data/a/prefs.json the key is looked for in /data/a/preferences.key.
        const QString keyFile =
            AppSettings::text(QStringLiteral("store/keyFile"),
                              QFileInfo(file).absolutePath() + QStringLiteral("/preferences.key"));
        StorageManager::open(file, keyFile);
    }
    return s;
}

// The reference lasts only until the next open(), which destroys the object behind it, so callers
// fetch it anew and do not keep it.
PreferenceStore &store() {
    return *ensureOpen().store;
}
const Secret &secret() {
    return *ensureOpen().secret;
}

QString fromUtf8(const std::string &s) {
    return QString::fromStdString(s);
}

// The value of a user-entry key as saveData takes it.
QVariant entryValue(const Json &value) {
    // The type chosen here decides the text that saveData writes: JSON true becomes "true", 42
    // becomes "42". A null, a fraction, an array or an object gives an invalid QVariant, which
    // saveData does not store.
    if (value.is_string()) return fromUtf8(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return QVariant::fromValue(value.get<qint64>());
    return {};
}

std::optional<QString> entryUserId(const Json &entry) {
    // A missing, null or non-text id gives nothing, and nothing compares unequal to any QString,
    // even an empty one. Such an entry is therefore never matched by a search for an id.
    auto it = entry.find("userId");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return fromUtf8(it->get<std::string>());
}

// A list stored under a plain name: enciphered, or (from older versions) a plain JSON array.
std::vector<Json> readList(const QString &name) {
    const auto stored = store().get(name);
    if (!stored) return {};
    QString text = *stored;
    try {
        // The first character tells the two forms apart: '[' goes straight to the parser, anything
        // else is deciphered first. A plain list becomes enciphered the next time writeList stores
        // it.
        if (!text.startsWith(u'[')) text = secret().decrypted(text);
        Json list = Json::parse(text.toStdString());
        // Neither handler below catches this type, so it leaves unchanged, and callers get a
        // StorageError whether the cipher, the syntax or the shape was at fault.
        if (!list.is_array()) throw StorageError("not a list");
        return {list.begin(), list.end()};
    } catch (const SecretError &e) {
        throw StorageError(std::string("stored list ") + name.toStdString() + ": " + e.what());
    } catch (const Json::exception &) {
        throw StorageError("stored list " + name.toStdString() + " is not JSON");
    }
}

void writeList(const QString &name, const std::vector<Json> &entries) {
    Json list = Json::array();
    for (const auto &e : entries) list.push_back(e);
    // Only the value is enciphered. The plain name lets initialize() test for the list without
    // deciphering anything.
    store().set(name, secret().encrypted(fromUtf8(json_record::dump(list))));
}

Json userEntry(const User &user, bool remember) {
    Json entry = Json::object();
    // An absent text becomes a JSON null and not a missing member, so the entry has all six
    // members and the loops that copy it into the session keys can skip the nulls.
    auto text = [](const JText &t) { return t ? Json(*t) : Json(); };
    entry["userId"] = text(user.userId);
    entry["userEmail"] = text(user.email);
    entry["userToken"] = text(user.accessToken());
    entry["accountId"] = text(user.accountId);
    entry["userRemember"] = remember;
    // accountModelToJson returns JSON text, so this member is a string holding a list, not an
    // array. entryValue passes it on as text, and getUserAccounts parses it.
    entry["userAccounts"] = accountModelToJson(user.accounts);
    return entry;
}

// Writes "currentUser" and copies the user's entry into the session keys. A value the user did
// not have (null) leaves the key's previous value, as saving it would, without a line about a
// value of no known type.
void makeCurrent(const QString &userId) {
    // Written before the search, so the id is set even when no entry matches; switchUser sets it
    // only after finding the entry.
    store().set(kCurrentUser, userId);
    for (const Json &entry : StorageManager::getMultiUsers()) {
        if (entryUserId(entry) != userId) continue;
        for (const auto &[key, value] : entry.items())
            if (!value.is_null()) StorageManager::saveData(fromUtf8(key), entryValue(value));
        return;
    }
}

// Adds or replaces the user's entry and makes him current.
void addToMultiUsers(const User &user, bool remember) {
    std::vector<Json> entries = StorageManager::getMultiUsers();
    Json entry = userEntry(user, remember);
    // Compares the JSON values themselves, so a user without an id matches an entry whose id is
    // null or missing.
    auto same = std::find_if(entries.begin(), entries.end(), [&](const Json &e) {
        return e.value("userId", Json()) == entry["userId"];
    });
    // Replacing in place keeps the user's position and a new user goes to the end. The order
    // matters, because clearUserSession makes the first remaining entry current.
    if (same != entries.end()) {
        *same = entry;
    } else {
        entries.push_back(entry);
    }
    writeList(kMultiUsers, entries);
    // Must follow writeList: makeCurrent reads the entry back from the stored list.
    makeCurrent(user.userId ? fromUtf8(*user.userId) : QString());
}

// An absent value stores nothing and leaves the key's previous value in place; saving it
// would only add a line about a value of no known type.
void saveIfPresent(const QString &key, const JText &value) {
    if (value) StorageManager::saveData(key, fromUtf8(*value));
}

// Operations that their callers start without waiting report failures only to the log.
template <class F>
void unawaited(const char *what, F step) {
    // The exception ends the step where it stands; what the step had already saved stays saved.
    try {
        step();
    } catch (const std::exception &e) {
        qCWarning(lcStore) << what << "failed:" << e.what();
    }
}

}  // namespace

void StorageManager::open(const QString &storeFile, const QString &keyFile) {
    OpenStore &s = current();
    s.store.reset();  // writes out what is pending
    s.secret.reset();
    if (storeFile.isEmpty() || keyFile.isEmpty()) {
        // A throwaway key is enough, since nothing in this store outlives the process.
        s.secret = std::make_unique<Secret>(Secret::newKey());
        s.store = std::make_unique<PreferenceStore>(QString());
        return;
    }
    try {
        // The key comes first, so that a SecretError is thrown before the store file is opened.
        s.secret = std::make_unique<Secret>(Secret::loadOrCreateKey(keyFile));
        s.store = std::make_unique<PreferenceStore>(storeFile);
    } catch (const SecretError &e) {
        // Without the key nothing in the file can be read, and nothing may be written over it.
        qCWarning(lcStore) << "preferences kept in memory only:" << e.what();
        s.secret = std::make_unique<Secret>(Secret::newKey());
        s.store = std::make_unique<PreferenceStore>(QString());
    }
}

void StorageManager::flush() {
    store().flush();
}

std::optional<QString> StorageManager::readData(const QString &key) {
    // The lookup works only because enciphering the same name with the same key gives the same
    // text each time; a cipher salted at random per call would never find a key again.
    const auto stored = store().get(secret().encrypted(key));
    if (!stored) return std::nullopt;
    try {
        return secret().decrypted(*stored);
    } catch (const SecretError &e) {
        throw StorageError("stored value does not decipher: " + std::string(e.what()));
    }
}

void StorageManager::saveData(const QString &key, const QVariant &value) {
    QString text;
    switch (value.typeId()) {
        case QMetaType::QString:
            text = value.toString();
            break;
        case QMetaType::Bool:
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            text = value.toString();
            break;
        default:
            // Returns before anything is set, so a value of another type leaves the key's previous
            // value in place.
            qCInfo(lcStore) << "Invalid Type";
            return;
    }
    store().set(secret().encrypted(key), secret().encrypted(text));
}

void StorageManager::deleteData(const QString &key) {
    store().remove(secret().encrypted(key));
}

std::optional<QString> StorageManager::getCurrentUser() {
    // Both name and value are plain here, so the id can be read whatever the cipher key is.
    return store().get(kCurrentUser);
}

std::vector<Json> StorageManager::getMultiUsers() {
    return readList(kMultiUsers);
}

void StorageManager::saveUserSession(const User &user) {
    unawaited("saving the signed-in user", [&] {
        saveIfPresent(QStringLiteral("userToken"), user.accessToken());
        saveData(QStringLiteral("userRemember"), false);
        saveIfPresent(QStringLiteral("userEmail"), user.email);
        saveIfPresent(QStringLiteral("userId"), user.userId);
        saveIfPresent(QStringLiteral("accountId"), user.accountId);
        if (!user.accounts.empty()) saveUserAccounts(user.accounts);
        addToMultiUsers(user, false);
    });
}

void StorageManager::saveUserAccounts(const std::vector<Account> &accounts) {
    saveData(QStringLiteral("userAccounts"), fromUtf8(accountModelToJson(accounts)));
}

std::vector<Account> StorageManager::getUserAccounts() {
    const auto text = readData(QStringLiteral("userAccounts"));
    // A key never written and an empty text both mean no accounts; only a text that is there but
    // does not parse is an error.
    if (!text || text->isEmpty()) return {};
    try {
        return accountModelFromJson(text->toStdString());
    } catch (const JsonTypeError &e) {
        throw StorageError(std::string("stored account list: ") + e.what());
    }
}

void StorageManager::switchUser(const QString &userId) {
    for (const Json &entry : getMultiUsers()) {
        if (entryUserId(entry) != userId) continue;
        store().set(kCurrentUser, userId);
        // A value the user does not have leaves the key as it is.
        for (const char *key :
             {"userEmail", "userToken", "userId", "userRemember", "accountId", "userAccounts"})
            if (const Json value = entry.value(key, Json()); !value.is_null())
                saveData(QString::fromLatin1(key), entryValue(value));
        return;
    }
}

void StorageManager::saveLogoutSession(const LogoutRequest &request) {
    unawaited("saving the sign-out request", [&] {
        // The single sign-on completion hands an empty request: its absent values leave the
        // three keys as they were.
        saveIfPresent(QStringLiteral("clientId"), request.clientId);
        saveIfPresent(QStringLiteral("clientSecret"), request.clientSecret);
        saveIfPresent(QStringLiteral("ssoToken"), request.refreshToken);
        // The three keys above hold only the latest values, while this list gains an entry per
        // request, with null for an absent value.
        std::vector<Json> entries = readList(kMultiLogoutRequests);
        Json entry = Json::object();
        entry["clientId"] = request.clientId ? Json(*request.clientId) : Json();
        entry["clientSecret"] = request.clientSecret ? Json(*request.clientSecret) : Json();
        entry["ssoToken"] = request.refreshToken ? Json(*request.refreshToken) : Json();
        entries.push_back(entry);
        writeList(kMultiLogoutRequests, entries);
    });
}

void StorageManager::clearUserSession() {
    const auto currentUser = getCurrentUser();
    if (!currentUser) {
        store().clear();
        return;
    }
    // Read before anything is deleted, so an unreadable list throws while the store is still
    // untouched.
    std::vector<Json> entries = getMultiUsers();
    std::erase_if(entries, [&](const Json &e) { return entryUserId(e) == *currentUser; });
    writeList(kMultiUsers, entries);
    // These keys must go before makeCurrent runs below: it skips null values, so a next user
    // without an email would otherwise keep the email of the one signing out.
    for (const char *key : {"userEmail", "userToken", "userId", "userRemember", "accountId",
                            "userAccounts", "clientId", "clientSecret", "ssoToken"})
        deleteData(QString::fromLatin1(key));
    // Every user's network caches go, not only the current user's.
    for (const QString &name : store().keys()) {
        try {
            if (secret().decrypted(name).startsWith(kCachedNetworksPrefix)) store().remove(name);
        } catch (const SecretError &) {
            // a plain name, or one written with another key
        }
    }
    if (!entries.empty()) {
        // With u1, u2 and u3 stored and u2 signing out, u1 becomes current, as the first entry
        // left.
        makeCurrent(entryUserId(entries.front()).value_or(QString()));
    } else {
        store().remove(kCurrentUser);
        store().clear();
    }
}

void StorageManager::clearUserSessionOf(const QString &userId) {
    // With no current user the comparison is false, so the call only removes a matching entry and
    // does not reach the full clear.
    if (getCurrentUser() == userId) {
        clearUserSession();
        return;
    }
    std::vector<Json> entries = getMultiUsers();
    if (std::erase_if(entries, [&](const Json &e) { return entryUserId(e) == userId; }) > 0)
        writeList(kMultiUsers, entries);
}

void StorageManager::initialize() {
    // An existing list, even an empty one, means there is nothing to move, so later starts stop
    // here.
    if (store().contains(kMultiUsers)) return;
    const auto userId = readData(QStringLiteral("userId"));
    if (!userId) return;
    auto text = [](const std::optional<QString> &t) -> JText {
        if (!t) return std::nullopt;
        return t->toStdString();
    };
    User user;
    user.userId = userId->toStdString();
    user.email = text(readData(QStringLiteral("userEmail")));
    user.token = text(readData(QStringLiteral("userToken")));
    user.accountId = text(readData(QStringLiteral("accountId")));
    // The session key "ssoToken" holds the refresh token, as in saveLogoutSession.
    user.refreshToken = text(readData(QStringLiteral("ssoToken")));
    user.accounts = getUserAccounts();
    // An absent value compares unequal to "true" and so counts as not remembered.
    const bool remember = readData(QStringLiteral("userRemember")) == QStringLiteral("true");
    addToMultiUsers(user, remember);
    makeCurrent(*userId);
}

namespace {

std::optional<QString> readQuietly(const QString &key) {
    // Makes an undecipherable value look like one never written, for readers that can do without
    // it.
    try {
        return StorageManager::readData(key);
    } catch (const StorageError &) {
        return std::nullopt;
    }
}

std::optional<QString> networkCacheKey() {
    const auto userId = readQuietly(QStringLiteral("userId"));
    const auto accountId = readQuietly(QStringLiteral("accountId"));
    if (!userId || !accountId) return std::nullopt;
    // User u1 in account a7 gives "cached_networks_u1_a7", so each pair of ids has its own cache.
    // saveData enciphers this name like any other.
    return kCachedNetworksPrefix + *userId + QLatin1Char('_') + *accountId;
}

// Holds no state of its own and forwards to the static functions, so one shared instance serves
// every caller. Its value() does not throw on an undecipherable text, unlike readData.
class StoredPreferences final : public Preferences {
  public:
    std::optional<QString> value(const QString &key) const override { return readQuietly(key); }
    void save(const QString &key, const QVariant &value) override {
        StorageManager::saveData(key, value);
    }
    void saveUserAccounts(const std::vector<Account> &accounts) override {
        StorageManager::saveUserAccounts(accounts);
    }
    std::optional<NetworkResponse> cachedNetworks() const override {
        return StorageManager::readCachedNetworks();
    }
    void cacheNetworks(const NetworkResponse &response) override {
        StorageManager::cacheNetworks(response);
    }
};

}  // namespace

std::optional<NetworkResponse> StorageManager::readCachedNetworks() {
    const auto key = networkCacheKey();
    if (!key) return std::nullopt;
    const auto text = readQuietly(*key);
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        return NetworkResponse::fromJson(text->toStdString());
    } catch (const std::exception &e) {
        // A cache can be fetched again, so any parsing failure is logged and treated as an empty
        // cache.
        qCWarning(lcStore) << "cached network list unreadable:" << e.what();
        return std::nullopt;
    }
}

void StorageManager::cacheNetworks(const NetworkResponse &response) {
    const auto key = networkCacheKey();
    if (!key) return;
    saveData(*key, QString::fromStdString(response.toJson()));
}

const SessionValues &StorageManager::sessionValues() {
    return preferences();
}

Preferences &StorageManager::preferences() {
    static StoredPreferences values;
    return values;
}
