/*
 * Keeps each user's key sets per network, plus the log options, in memory and in a JSON config
 * file. InitLocalData creates the one store, clears leftovers and loads the file into a record and
 * an index of keys by user and network. New key sets go into the record only; the index sees them
 * after UseUnsavedKeys or a new Init. Sets made for a registration stay marked, and are left out
 * of saves, until TakeKeys accepts them or DiscardKeys drops them. The shared state is static and
 * guarded by one recursive mutex.
 */
#include "local_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine_calls.h"
#include "json_util.h"
#include "log.h"
#include "misc_util.h"

namespace zelvor {

namespace {

constexpr const char *kConfigFileName = "zelvord.conf";
constexpr const char *kPqcSignAlgorithm = "ml-dsa-44";
// Room for the largest signature scheme the engine knows (ML-DSA-87), terminating zero included.
constexpr size_t kPqcPrivateKeyText = 9800;
constexpr size_t kPqcPublicKeyText = 5200;
// MakeLocalKeys waits this long after each set it makes, so three missing networks take at least
// 600 ms, during which its locking callers keep storeMutex.
constexpr auto kPauseAfterKeySet = std::chrono::milliseconds(200);

// The one list behind both to_json and from_json of LocalDataNetwork: a field added here is
// written and read. The member's name is also its key in the file, so renaming a member makes
// values in existing files read as empty.
#define ZELVOR_LOCAL_NETWORK_FIELDS(X) \
    X(networkId)                       \
    X(channelPrivateKey)               \
    X(channelPublicKey)                \
    X(ckcPublicKey)                    \
    X(ckcPrivateKey)                   \
    X(pqcSignPublicKey) X(pqcSignPrivateKey) X(memberId) X(accountId) X(nodeId) X(deviceId)

// -1 marks a level as not given, which keeps it apart from a configured 0.
void SetLevelsNotGiven(NetworkLogOptions &o) {
    for (int32_t *level :
         {&o.udpLogLevel, &o.consoleLogLevel, &o.fileLogLevel, &o.nodeLogLevel, &o.pfLogLevel,
          &o.coreLogLevel, &o.mainLogLevel, &o.indexLogLevel, &o.indexWorkerLogLevel,
          &o.apiLogLevel, &o.nodeDetectLogLevel, &o.indexServiceLogLevel, &o.wsClientLogLevel,
          &o.wsServerLogLevel, &o.mdsClientLogLevel, &o.pktTracerLogLevel, &o.noiseLogLevel,
          &o.discoverInLanLogLevel, &o.logNumDays})
        *level = -1;
}

bool HasGivenFlag(const ZelvordLogOptions &o) {
    return o.commonLogLevelGiven || o.keepLogDaysGiven || o.noConsoleLogForCliGiven;
}

// Copies the network id and the six key texts only; memberId, accountId, nodeId and deviceId stay
// in the record and are not reachable through the index.
NodeKeys KeysOf(const LocalDataNetwork &n) {
    NodeKeys keys;
    keys.networkId = n.networkId;
    keys.channelPrivateKey = n.channelPrivateKey;
    keys.channelPublicKey = n.channelPublicKey;
    keys.ckcPublicKey = n.ckcPublicKey;
    keys.ckcPrivateKey = n.ckcPrivateKey;
    keys.pqcSignPublicKey = n.pqcSignPublicKey;
    keys.pqcSignPrivateKey = n.pqcSignPrivateKey;
    return keys;
}

// Adds to keyMap without clearing it, so callers clear it first. If one user lists a network
// twice, the later entry wins.
void FillKeyMap(const LocalDataAll &record, std::map<std::string, NodeKeys> &keyMap) {
    for (const auto &user : record.users)
        for (const auto &network : user.networks)
            keyMap[LocalData::MakeMapKey(user.userId, network.networkId)] = KeysOf(network);
}

// "zelvord.conf." and the six letters or digits that the temporary file of a save gets.
bool IsSaveTemporary(const std::string &name) {
    // The prefix has 13 characters, so a match has exactly 19: "zelvord.conf.aB3xYz" matches,
    // "zelvord.conf" and "zelvord.conf.old" do not.
    const std::string prefix = std::string(kConfigFileName) + ".";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    // The cast matters: isalnum is undefined for a negative char, which a name with non-ASCII
    // bytes can hold.
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Guards only the creation of the store object; its contents are guarded by storeMutex.
std::mutex mutexLocalData;
std::shared_ptr<LocalData> localData;  // published with the atomic shared_ptr operations

}  // namespace

// The parameters do not follow the order of the members: private comes before public in each pair,
// and networkId is third. All are strings, so swapped arguments compile without a warning.
NodeKeys::NodeKeys(std::string channelPrivateKey_, std::string channelPublicKey_,
                   std::string networkId_, std::string ckcPrivateKey_, std::string ckcPublicKey_,
                   std::string pqcSignPrivateKey_, std::string pqcSignPublicKey_)
    : networkId(std::move(networkId_)),
      channelPrivateKey(std::move(channelPrivateKey_)),
      channelPublicKey(std::move(channelPublicKey_)),
      ckcPublicKey(std::move(ckcPublicKey_)),
      ckcPrivateKey(std::move(ckcPrivateKey_)),
      pqcSignPublicKey(std::move(pqcSignPublicKey_)),
      pqcSignPrivateKey(std::move(pqcSignPrivateKey_)) {}

LocalDataAll::LocalDataAll() {
    SetLevelsNotGiven(networkLogOptions);
}

void to_json(json &j, const LocalDataNetwork &r) {
    j = json::object();
#define ZELVOR_WRITE(field) j[#field] = r.field;
    ZELVOR_LOCAL_NETWORK_FIELDS(ZELVOR_WRITE)
#undef ZELVOR_WRITE
}

// Every listed field is overwritten: a key that is missing or not a string leaves an empty text,
// not the old value.
void from_json(const json &j, LocalDataNetwork &r) {
#define ZELVOR_READ(field) r.field = GetStr(j, #field, "");
    ZELVOR_LOCAL_NETWORK_FIELDS(ZELVOR_READ)
#undef ZELVOR_READ
}

void to_json(json &j, const LocalDataUser &r) {
    j = json{{"userId", r.userId}, {"networks", r.networks}};
}

// A "networks" member that is a text or a number raises the JSON library's type error, which
// LocalDataFile::Init turns into a LocalDataError.
void from_json(const json &j, LocalDataUser &r) {
    r.userId = GetStr(j, "userId", "");
    ReadList(j, "networks", r.networks);
}

// The network log options are written from the JSON that was read, not from the parsed struct, so
// members this program does not know survive a load and save. Changing networkLogOptions alone
// therefore does not reach the file.
void to_json(json &j, const LocalDataAll &r) {
    j = json{{"users", r.users}};
    if (HasGivenFlag(r.zelvordLogOptions)) j["zelvordLogOptions"] = r.zelvordLogOptions;
    if (!r.networkLogOptionsJson.is_null()) j["networkLogOptions"] = r.networkLogOptionsJson;
}

void from_json(const json &j, LocalDataAll &r) {
    ReadList(j, "users", r.users);
    from_json(GetJson(j, "zelvordLogOptions"), r.zelvordLogOptions);
    r.networkLogOptionsJson = GetJson(j, "networkLogOptions");
    // Anything but an object is dropped to null here, and to_json then leaves the member out of
    // the next save.
    if (!r.networkLogOptionsJson.is_object()) r.networkLogOptionsJson = nullptr;
    from_json(r.networkLogOptionsJson, r.networkLogOptions);
    r.networkLogOptions.logUDPType = NetworkLogOptions::kLogUdpTypeFromConf;
}

// The record that saves are made from. It may hold key sets that are still marked in notTaken.
LocalDataAll LocalData::localDataAll;
// Index from MakeMapKey to the keys, derived from a record. Changes to localDataAll do not update
// it by themselves.
std::map<std::string, NodeKeys> LocalData::nodeKeysMap;
json LocalData::parameterConf;
// Tells whether the last SaveData() failed. Changing the record in memory does not set it.
bool LocalData::unsaved = false;
// Key sets made for a registration that is not settled, as user id, network id and channel public
// key. The public key is part of the mark so that another set for the same network is not
// affected.
std::set<std::tuple<std::string, std::string, std::string>> LocalData::notTaken;
// Recursive because locked methods call each other: SaveData() holds it while SavedRecord and the
// other SaveData lock it again.
std::recursive_mutex LocalData::storeMutex;
std::string LocalDataFile::appPath_;

json LocalData::MakeDefaultLocalData2Save() {
    return json(LocalDataAll());
}

void LocalData::InitByJson(const std::string &text) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    localDataAll = InitByJson(text, nodeKeysMap);
}

// The map is cleared before parsing, so it is empty if the parser throws. LocalDataFile::Init()
// passes a map of its own for that reason and replaces the live one only after success.
LocalDataAll LocalData::InitByJson(const std::string &text,
                                   std::map<std::string, NodeKeys> &keyMap) {
    LocalDataAll record;
    // Set here as well as in from_json, because the return for an empty text skips from_json.
    record.networkLogOptions.logUDPType = NetworkLogOptions::kLogUdpTypeFromConf;
    keyMap.clear();
    // An empty file is a valid record without users, not a parse error.
    if (text.empty()) return record;
    from_json(json::parse(text), record);
    FillKeyMap(record, keyMap);
    return record;
}

// Makes the three key pairs of one set through the engine, which writes them as text into the
// buffers below. The two arguments are not used; the caller fills in networkId.
NodeKeys LocalData::MakeKeys(const std::string &, const std::string &) {
    const EngineCalls engine = GetEngineCalls();
    NodeKeys keys;
    // Each size includes the terminating zero: 129 leaves room for 128 characters, 65 for 64. The
    // engine gets no length, so a buffer must not be made smaller than what its maker writes.
    std::string channelPrivate(129, '\0'), channelPublic(65, '\0');
    std::string ckcPrivate(65, '\0'), ckcPublic(65, '\0');
    std::string pqcPrivate(kPqcPrivateKeyText, '\0'), pqcPublic(kPqcPublicKeyText, '\0');
    // Zeroes the buffers that hold private keys. It runs when a maker fails and again after the
    // texts were copied out; the copies in the returned NodeKeys are not touched.
    auto wipe = [&] {
        for (std::string *secret : {&channelPrivate, &ckcPrivate, &pqcPrivate})
            std::fill(secret->begin(), secret->end(), '\0');
    };
    // A key set with an empty or half-made key would be registered with the cloud and then be
    // unusable, so every maker's failure is an error.
    if (engine.makeKeys(channelPrivate.data(), channelPublic.data()) != 0 ||
        engine.makeKeysNoise(ckcPrivate.data(), ckcPublic.data()) != 0 ||
        engine.makeKeysPqcDs(kPqcSignAlgorithm, pqcPrivate.data(), pqcPublic.data()) != 0) {
        wipe();
        throw std::runtime_error("Make keys failed");
    }
    // Copying through c_str() stops at the first zero byte, so the stored text has the key's real
    // length and not the buffer's.
    keys.channelPrivateKey = channelPrivate.c_str();
    keys.channelPublicKey = channelPublic.c_str();
    keys.ckcPrivateKey = ckcPrivate.c_str();
    keys.ckcPublicKey = ckcPublic.c_str();
    keys.pqcSignPrivateKey = pqcPrivate.c_str();
    keys.pqcSignPublicKey = pqcPublic.c_str();
    wipe();
    // Catches a maker that reported success but wrote nothing.
    if (keys.channelPrivateKey.empty() || keys.channelPublicKey.empty() ||
        keys.ckcPrivateKey.empty() || keys.ckcPublicKey.empty() || keys.pqcSignPrivateKey.empty() ||
        keys.pqcSignPublicKey.empty())
        throw std::runtime_error("Make keys failed");
    return keys;
}

std::vector<NodeKeys> LocalData::MakeLocalKeys(const std::string &userId,
                                               const std::vector<std::string> &networkIds) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return MakeLocalKeys(userId, networkIds, nodeKeysMap, localDataAll);
}

// Makes a set for each network that has no channel public key in keyMap and returns only the new
// ones. The record changes after the loop, so if MakeKeys throws at the third network, the first
// two sets are dropped and the record is as before. keyMap is not updated: a second call before
// the index is rebuilt would make new sets for the same networks.
std::vector<NodeKeys> LocalData::MakeLocalKeys(const std::string &userId,
                                               const std::vector<std::string> &networkIds,
                                               const std::map<std::string, NodeKeys> &keyMap,
                                               LocalDataAll &record) {
    std::vector<NodeKeys> made;
    for (const auto &networkId : networkIds) {
        if (!GetNodeKeys(userId, networkId, keyMap).channelPublicKey.empty()) continue;
        NodeKeys keys = MakeKeys(userId, networkId);
        std::this_thread::sleep_for(kPauseAfterKeySet);
        keys.networkId = networkId;
        made.push_back(std::move(keys));
    }
    // Leaving early keeps the record untouched; AddUser would otherwise move the user to the end
    // of the list.
    if (made.empty()) return made;
    // GetUser returns a copy, or an empty user for an unknown id, which is why the id is set again
    // and the result has to go back through AddUser.
    LocalDataUser user = GetUser(userId, record);
    user.userId = userId;
    for (const auto &keys : made) {
        LocalDataNetwork network;
        network.networkId = keys.networkId;
        network.channelPrivateKey = keys.channelPrivateKey;
        network.channelPublicKey = keys.channelPublicKey;
        network.ckcPublicKey = keys.ckcPublicKey;
        network.ckcPrivateKey = keys.ckcPrivateKey;
        network.pqcSignPublicKey = keys.pqcSignPublicKey;
        network.pqcSignPrivateKey = keys.pqcSignPrivateKey;
        user.networks.push_back(std::move(network));
    }
    AddUser(user, record);
    return made;
}

// First step of a registration; the caller must finish with TakeKeys or DiscardKeys for the sets
// returned. Making and marking happen under one lock, so no save from another thread can write a
// new set before it is marked.
std::vector<NodeKeys> LocalData::MakeKeysToRegister(const std::string &userId,
                                                    const std::vector<std::string> &networkIds) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    std::vector<NodeKeys> made = MakeLocalKeys(userId, networkIds, nodeKeysMap, localDataAll);
    for (const auto &keys : made) notTaken.emplace(userId, keys.networkId, keys.channelPublicKey);
    return made;
}

// Only removes the marks. The sets are in the record already and reach the file with the next
// SaveData().
void LocalData::TakeKeys(const std::string &userId, const std::vector<NodeKeys> &made) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    for (const auto &keys : made) notTaken.erase({userId, keys.networkId, keys.channelPublicKey});
}

// The record as the file may hold it: a copy without the marked sets. With network A settled and B
// still marked, the copy has A only, while localDataAll keeps both.
LocalDataAll LocalData::SavedRecord() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    if (notTaken.empty()) return localDataAll;
    LocalDataAll record = localDataAll;
    for (auto user = record.users.begin(); user != record.users.end();) {
        auto &networks = user->networks;
        // The size before the removal tells a user whose networks were all marked, who is left
        // out, from one who had none to begin with, who stays.
        const size_t before = networks.size();
        networks.erase(
            std::remove_if(
                networks.begin(), networks.end(),
                [&](const LocalDataNetwork &n) {
                    return notTaken.count({user->userId, n.networkId, n.channelPublicKey}) != 0;
                }),
            networks.end());
        // A user that only the registration in flight brought in is not written either.
        user = before > 0 && networks.empty() ? record.users.erase(user) : std::next(user);
    }
    return record;
}

// Undoes MakeKeysToRegister in the record. An entry must match in both network id and channel
// public key, so an older set for the same network stays.
void LocalData::DiscardKeys(const std::string &userId, const std::vector<NodeKeys> &made) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    for (const auto &keys : made) notTaken.erase({userId, keys.networkId, keys.channelPublicKey});
    for (auto &user : localDataAll.users) {
        if (user.userId != userId) continue;
        auto &networks = user.networks;
        for (const auto &keys : made) {
            for (auto it = networks.begin(); it != networks.end(); ++it) {
                if (it->networkId == keys.networkId &&
                    it->channelPublicKey == keys.channelPublicKey) {
                    networks.erase(it);
                    // The erase invalidated the iterator, so the loop has to end here.
                    break;
                }
            }
        }
    }
}

// Merges the ids and public keys of a successful answer into the record, finding each entry by
// user id and channel public key. Items that match nothing are ignored, and an answer that is not
// a success changes nothing.
void LocalData::FillNetworkDetail(const json &answer) {
    if (!IsResponseOK(answer)) return;
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    ForEachElement(GetJson(answer, "data"), [](const json &item) {
        const std::string userId = GetStr(item, "userId", "");
        const std::string channelPublicKey = GetStr(item, "channelPublicKey", "");
        for (auto &user : localDataAll.users) {
            if (user.userId != userId) continue;
            for (auto &network : user.networks) {
                if (network.channelPublicKey != channelPublicKey) continue;
                LocalDataNetwork filled;
                from_json(item, filled);
                // The entry is replaced as a whole, so the private keys are carried over from the
                // local one, whatever the item holds. Any other field missing from the item
                // becomes empty.
                filled.channelPrivateKey = network.channelPrivateKey;
                filled.ckcPrivateKey = network.ckcPrivateKey;
                filled.pqcSignPrivateKey = network.pqcSignPrivateKey;
                network = std::move(filled);
                break;
            }
            break;
        }
    });
}

// Rebuilds the index from memory instead of the file, so new sets can be used even when saving
// them failed. Sets still marked in notTaken stay out of the index.
void LocalData::UseUnsavedKeys() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    nodeKeysMap.clear();
    FillKeyMap(SavedRecord(), nodeKeysMap);
}

bool LocalData::HasUnsavedData() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return unsaved;
}

void LocalData::AddUser(const LocalDataUser &user) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    AddUser(user, localDataAll);
}

// Replaces the whole user, networks included, and moves it to the end of the list. To change one
// field, start from GetUser, or the other fields are lost. A user without an id is ignored.
void LocalData::AddUser(const LocalDataUser &user, LocalDataAll &record) {
    if (user.userId.empty()) return;
    for (auto it = record.users.begin(); it != record.users.end(); ++it) {
        if (it->userId == user.userId) {
            record.users.erase(it);
            break;
        }
    }
    record.users.push_back(user);
}

LocalDataUser LocalData::GetUser(const std::string &userId) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return GetUser(userId, localDataAll);
}

LocalDataUser LocalData::GetUser(const std::string &userId, const LocalDataAll &record) {
    for (const auto &user : record.users)
        if (user.userId == userId) return user;
    return {};
}

// Filling and looking up the index both build the key here, so the format can change in this one
// place: "u1" and "n7" give "u1_n7".
std::string LocalData::MakeMapKey(const std::string &userId, const std::string &networkId) {
    return userId + "_" + networkId;
}

NodeKeys LocalData::GetNodeKeys(const std::string &userId, const std::string &networkId) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return GetNodeKeys(userId, networkId, nodeKeysMap);
}

// An unknown pair gives a set with empty texts instead of an error; MakeLocalKeys tests
// channelPublicKey for that.
NodeKeys LocalData::GetNodeKeys(const std::string &userId, const std::string &networkId,
                                const std::map<std::string, NodeKeys> &keyMap) {
    auto it = keyMap.find(MakeMapKey(userId, networkId));
    return it == keyMap.end() ? NodeKeys() : it->second;
}

NetworkLogOptions LocalData::GetNetworkLogOptions() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return localDataAll.networkLogOptions;
}

ZelvordLogOptions LocalData::GetZelvordLogOptions() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return localDataAll.zelvordLogOptions;
}

// Changes memory only. The options reach the file with the next SaveData(), and only if one of
// their "given" flags is set.
void LocalData::SetZelvordLogOptions(const ZelvordLogOptions &options) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    localDataAll.zelvordLogOptions = options;
}

json LocalData::GetParameterConf() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return parameterConf;
}

void LocalData::SetParameterConf(const json &) {}

// Returns a full copy, private keys and still marked sets included; SavedRecord is the one that
// leaves the marked sets out.
LocalDataAll LocalData::GetLocalDataAll() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    return localDataAll;
}

// No separator is added, so the working directory has to end with one.
std::string LocalDataFile::GetConfigFilePath() {
    return GetWorkingDirectory() + kConfigFileName;
}

void LocalDataFile::SetAppPath(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    appPath_ = path;
    SetLogPath(path);
}

// Loads into local variables first and replaces the shared state only after success, so a file
// that cannot be read or parsed leaves the store as it was.
void LocalDataFile::Init() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    std::map<std::string, NodeKeys> keyMap;
    LocalDataAll record = Init(GetConfigFilePath(), keyMap);
    localDataAll = std::move(record);
    nodeKeysMap = std::move(keyMap);
    unsaved = false;
    // The record is the file's now, which holds no key set that was not taken.
    notTaken.clear();
}

LocalDataAll LocalDataFile::Init(const std::string &path, std::map<std::string, NodeKeys> &keyMap) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that is not there is made anew: one that is there but cannot be opened
        // holds keys we must not destroy.
        if (errno != ENOENT) {
            throw LocalDataError("Cannot read config " + path + ": " + std::strerror(errno) +
                                 "; the file is left as it is");
        }
        std::cout << "Create new config: " << path << std::endl;
        json document = MakeDefaultLocalData2Save();
        // A new file is written without this member, whatever the defaults of the options are.
        RemoveJsonKey(document, "zelvordLogOptions");
        const std::string error = SaveData(path, document);
        // Failing to write the new file is printed but is not an error: the program goes on with
        // the default record in memory.
        if (!error.empty()) std::cout << error << std::endl;
        std::map<std::string, NodeKeys> unused;
        // Reading the document back gives the same record that a later start would get from the
        // file. It has no users, so there is nothing to index.
        return InitByJson(document.dump(), unused);
    }
    std::string text;
    struct stat st {};
    // A directory or device at this path is refused like a read error.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[65536];
    // A read may return less than asked for, so the loop runs until it returns 0. A read
    // interrupted by a signal falls through every branch and is tried again; any other error ends
    // the loop with ok false, so a partial text is never parsed.
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            ok = false;
    }
    ::close(fd);
    if (!ok) throw LocalDataError("Cannot read config " + path + "; the file is left as it is");
    try {
        return InitByJson(text, keyMap);
    } catch (const json::exception &e) {
        keyMap.clear();
        throw LocalDataError("Config " + path + " is not valid: " + e.what() +
                             "; the file is left as it is");
    }
}

// Saves what SavedRecord allows and returns "" on success or the error text, which is also logged.
// After a failure HasUnsavedData stays true until a later save or Init succeeds.
std::string LocalDataFile::SaveData() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    const std::string error = SaveData(GetConfigFilePath(), json(SavedRecord()));
    unsaved = !error.empty();
    if (unsaved) log_error(error);
    return error;
}

std::string LocalDataFile::SaveData(const std::string &path, const json &document) {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    // The file holds private keys: mode 0600 from its creation, whatever the installation.
    int error = 0;
    if (WriteFileAtomically(path, document.dump(2) + "\n", 0600, false, -1, &error).empty())
        return "";
    // The message names only the file, not its folder.
    return "Could not save " + std::filesystem::path(path).filename().string() + ": " +
           std::strerror(error);
}

// Deletes temporaries that an interrupted save left in the working directory. Holding storeMutex
// keeps a save of this process from running meanwhile, so its temporary is not taken for a
// leftover. A folder that cannot be opened is skipped silently.
void LocalDataFile::RemoveLeftoverTemporaries() {
    std::lock_guard<std::recursive_mutex> guard(storeMutex);
    const std::string folder = GetWorkingDirectory();
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsSaveTemporary(name)) continue;
        // Only a plain file of ours: never through a link, never someone else's.
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0)
            std::cout << "Removed a leftover of an unfinished save: " << folder + name << std::endl;
    }
    ::closedir(dir);
}

namespace CommonTool {
std::shared_ptr<LocalData> MakeLocalDataPtr() {
    return std::make_shared<LocalDataFile>();
}
}  // namespace CommonTool

// The first load avoids the lock once the store exists. The second, under the mutex, keeps two
// threads that both saw null from creating two stores. The store returned may not be loaded yet;
// InitLocalData does that.
std::shared_ptr<LocalData> GetLocalDataPtr() {
    std::shared_ptr<LocalData> store = std::atomic_load(&localData);
    if (store) return store;
    std::lock_guard<std::mutex> guard(mutexLocalData);
    store = std::atomic_load(&localData);
    if (!store) {
        store = CommonTool::MakeLocalDataPtr();
        std::atomic_store(&localData, store);
    }
    return store;
}

// Leftovers are removed before loading, because loading may itself save a new file. Throws
// LocalDataError when the config exists but cannot be read or is not valid, so callers have to
// catch it.
std::shared_ptr<LocalData> InitLocalData() {
    std::shared_ptr<LocalData> store = GetLocalDataPtr();
    LocalDataFile::RemoveLeftoverTemporaries();
    store->Init();
    return store;
}

NetworkLogOptions GetNetworkLogOptionsFromConf() {
    return GetLocalDataPtr()->GetNetworkLogOptions();
}

}  // namespace zelvor
