// The local configuration file "zelvord.conf" and the node key store behind it: per user and
// network this machine's three key pairs and the ids the cloud gave it, plus the daemon's log
// options. The file is the only home of the private keys, so it is created with mode 0600,
// always replaced whole (temporary file, fsync, rename, folder fsync), and never overwritten
// when it exists but cannot be read or parsed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_options.h"

namespace zelvor {

// The local node's keys in one network, lower-case hexadecimal.
struct NodeKeys {
    NodeKeys() = default;
    // Note the argument order, which differs from the field order.
    NodeKeys(std::string channelPrivateKey, std::string channelPublicKey, std::string networkId,
             std::string ckcPrivateKey, std::string ckcPublicKey, std::string pqcSignPrivateKey,
             std::string pqcSignPublicKey);

    std::string networkId;
    std::string channelPrivateKey;  // Ed25519, 64 bytes
    std::string channelPublicKey;   // Ed25519, 32 bytes
    std::string ckcPublicKey;       // Curve25519
    std::string ckcPrivateKey;
    std::string pqcSignPublicKey;  // "ml-dsa-44"
    std::string pqcSignPrivateKey;
};

struct LocalDataNetwork {
    std::string networkId;
    std::string channelPrivateKey;
    std::string channelPublicKey;
    std::string ckcPublicKey;
    std::string ckcPrivateKey;
    std::string pqcSignPublicKey;
    std::string pqcSignPrivateKey;
    std::string memberId;
    std::string accountId;
    std::string nodeId;
    std::string deviceId;
};

struct LocalDataUser {
    std::string userId;
    std::vector<LocalDataNetwork> networks;
};

struct LocalDataAll {
    LocalDataAll();

    NetworkLogOptions networkLogOptions;  // every level -1 ("not given") unless the file sets it
    // The "networkLogOptions" object as the file had it (null when absent), written back
    // unchanged so that a save never drops the engine log settings an administrator put there.
    nlohmann::json networkLogOptionsJson;
    ZelvordLogOptions zelvordLogOptions;
    std::vector<LocalDataUser> users;
};

void to_json(nlohmann::json &j, const LocalDataNetwork &r);
void from_json(const nlohmann::json &j, LocalDataNetwork &r);
void to_json(nlohmann::json &j, const LocalDataUser &r);
void from_json(const nlohmann::json &j, LocalDataUser &r);
void to_json(nlohmann::json &j, const LocalDataAll &r);
// Raises the JSON library's type error for a "users" or "networks" member that is not a list.
void from_json(const nlohmann::json &j, LocalDataAll &r);

// A configuration file that exists but cannot be used; the daemon's start stops on it and the
// file is left as it is.
class LocalDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LocalData {
  public:
    // Writes the record to the configuration file: "" on success, else "Could not save
    // zelvord.conf: " and the reason. After a failure the record is still to be saved
    // (HasUnsavedData) until a save succeeds.
    virtual std::string SaveData() = 0;
    // Loads the configuration file (creating it when it does not exist) and rebuilds the key
    // map from it. Raises LocalDataError when the file exists but cannot be read or parsed.
    virtual void Init() = 0;

    static nlohmann::json MakeDefaultLocalData2Save();
    static void InitByJson(const std::string &text);
    static LocalDataAll InitByJson(const std::string &text,
                                   std::map<std::string, NodeKeys> &keyMap);

    // A new key set from the engine's key makers; networkId stays empty. Raises
    // std::runtime_error when a key maker fails.
    static NodeKeys MakeKeys(const std::string &userId, const std::string &networkId);
    // Makes keys for each listed network that has none in the key map and adds them to the
    // user's record (not to the key map: that follows the next save and load). Every key set is
    // made before the record changes, so a key maker's failure (raised as above) changes
    // nothing.
    static std::vector<NodeKeys> MakeLocalKeys(const std::string &userId,
                                               const std::vector<std::string> &networkIds);
    static std::vector<NodeKeys> MakeLocalKeys(const std::string &userId,
                                               const std::vector<std::string> &networkIds,
                                               const std::map<std::string, NodeKeys> &keyMap,
                                               LocalDataAll &record);
    // MakeLocalKeys for a registration: the new key sets stay out of every save until the
    // cloud has taken them (TakeKeys) or refused them (DiscardKeys). A save in between (the
    // checker's, after a failed save or when the file has gone) must not put keys in the file
    // that no member at the cloud carries: after a restart they would be the network's keys,
    // and no registration would replace them.
    static std::vector<NodeKeys> MakeKeysToRegister(const std::string &userId,
                                                    const std::vector<std::string> &networkIds);
    // The cloud has taken these key sets: the next save writes them.
    static void TakeKeys(const std::string &userId, const std::vector<NodeKeys> &made);
    // Forgets key sets that MakeLocalKeys added to the user's record and that were never
    // saved (their registration was refused), so a later registration makes them anew instead
    // of adding a second entry for the same network.
    static void DiscardKeys(const std::string &userId, const std::vector<NodeKeys> &made);
    // Takes the ids of a successful registration answer into the stored networks.
    static void FillNetworkDetail(const nlohmann::json &answer);
    // When the record could not be saved after a registration the cloud accepted, its keys
    // are used all the same (the cloud holds them now): the key map is made from the record in
    // memory instead of the file, which a later save brings up to date.
    static void UseUnsavedKeys();
    static bool HasUnsavedData();

    static void AddUser(const LocalDataUser &user);
    static void AddUser(const LocalDataUser &user, LocalDataAll &record);
    static LocalDataUser GetUser(const std::string &userId);
    static LocalDataUser GetUser(const std::string &userId, const LocalDataAll &record);
    static std::string MakeMapKey(const std::string &userId, const std::string &networkId);
    static NodeKeys GetNodeKeys(const std::string &userId, const std::string &networkId);
    static NodeKeys GetNodeKeys(const std::string &userId, const std::string &networkId,
                                const std::map<std::string, NodeKeys> &keyMap);

    static NetworkLogOptions GetNetworkLogOptions();
    static ZelvordLogOptions GetZelvordLogOptions();
    static void SetZelvordLogOptions(const ZelvordLogOptions &options);
    static nlohmann::json GetParameterConf();
    // Keeps nothing: the switches are read from each network's own record.
    static void SetParameterConf(const nlohmann::json &conf);

    // A copy of the whole record (tests and dumps).
    static LocalDataAll GetLocalDataAll();

  protected:
    LocalData() = default;
    ~LocalData() = default;

    static LocalDataAll localDataAll;
    static std::map<std::string, NodeKeys> nodeKeysMap;
    static nlohmann::json parameterConf;
    static bool unsaved;
    // Key sets of the record that their registration has not yet had taken by the cloud, by
    // user id, network id and channel public key; no save writes them.
    static std::set<std::tuple<std::string, std::string, std::string>> notTaken;
    // The record as a save writes it: without the key sets not taken.
    static LocalDataAll SavedRecord();
    // Guards the five statics above and every read and write of the file.
    static std::recursive_mutex storeMutex;
};

class LocalDataFile final : public LocalData {
  public:
    LocalDataFile() = default;
    ~LocalDataFile() = default;

    std::string SaveData() override;
    void Init() override;

    static std::string GetConfigFilePath();
    // Removes what a save that was killed half way left in the working directory: the
    // temporary files of the configuration file (they hold private keys), and nothing else.
    static void RemoveLeftoverTemporaries();
    static void SetAppPath(const std::string &path);
    // Creates the file ("users" only) when it does not exist; else reads it. Raises
    // LocalDataError when it exists but cannot be read or parsed.
    static LocalDataAll Init(const std::string &path, std::map<std::string, NodeKeys> &keyMap);
    // Indented by two, then a newline; written atomically with mode 0600. "" or what failed
    // ("Could not save " and the file's name, ": " and the reason).
    static std::string SaveData(const std::string &path, const nlohmann::json &document);

  private:
    static std::string appPath_;
};

std::shared_ptr<LocalData> GetLocalDataPtr();
std::shared_ptr<LocalData> InitLocalData();
NetworkLogOptions GetNetworkLogOptionsFromConf();

namespace CommonTool {
std::shared_ptr<LocalData> MakeLocalDataPtr();
}

}  // namespace zelvor
