/*
 * Holds the daemon's sign-in state: the current user, the other signed-in users, and per user a
 * SessionData record with networks and connected instances. The state lives in variables of this
 * file, not in Session objects, and one recursive mutex guards it. A login sets user_ and makes
 * the record, and connecting adds vynids to it. Logging out or a refused token stops those
 * instances through networkHolder_ and then drops the record, unless an instance would not stop.
 * System information and the log file have locks of their own.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "json_util.h"
#include "local_node_id.h"
#include "log.h"
#include "misc_util.h"
#include "sys_info_linux.h"
#include "zelvor_proxy.h"

namespace zelvor {

namespace {

// A function-local static is built on first use, so the mutex is ready even for a call made while
// other files' globals are initialised. It has to be recursive because locked methods call each
// other: ResetSession leads to DoLogout, which locks again.
std::recursive_mutex &SessionMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// 0 means signed out and 1 signed in.
int32_t sessionStatus_ = 0;
User user_;
// Keyed by user id, while loginUsers_ is keyed by email. Ending a user therefore takes two
// erasures with two different keys.
std::map<std::string, std::shared_ptr<SessionData>> sessionData_;
std::map<std::string, User> loginUsers_;
// The pointer is const and never replaced, which is why GetNetworkHolder can return it without the
// session lock.
const std::shared_ptr<NetworkHolder> networkHolder_ = std::make_shared<NetworkHolder>();
std::shared_ptr<SysInfo> sysInfo_;
std::shared_ptr<SysInfo> sysInfoNoDeviceInit_;
std::mutex sysInfoMutex_;
FILE *logFile_ = nullptr;
// Atomic because GetLogLevel reads it without a lock.
std::atomic<int32_t> logLevel_{0};

// The record of a reading operation, or null (nothing is made).
std::shared_ptr<SessionData> Existing(const std::string &userId) {
    // An empty id stands for the current user. The map is searched without locking here, so the
    // caller must hold the session lock.
    auto it = sessionData_.find(Session::GetUserIdIf(userId));
    return it == sessionData_.end() ? nullptr : it->second;
}

std::shared_ptr<SysInfo> MakeSysInfo() {
#if defined(__linux__)
    return std::make_shared<SysInfoLinux>();
#else
    return std::make_shared<SysInfoEmpty>();
#endif
}

}  // namespace

Session::Session() {
    sessionStatus_ = 0;
}

Session::~Session() {
    StopProxyServerAll();
}

// Lets a caller join several Session calls into one step that no other thread can interrupt. The
// calls lock the same mutex again, which works only on the thread that holds it. The lock ends
// with the returned object.
std::unique_lock<std::recursive_mutex> Session::SessionLock() {
    return std::unique_lock<std::recursive_mutex>(SessionMutex());
}

std::string Session::GetLocalNodeId() {
    return FixedLocalNodeId();
}

void Session::SetLocalNodeId(const std::string &nodeId) {
    SetFixedLocalNodeId(nodeId);
}

void Session::SetLocalNodeIdIf(nlohmann::json &object, const std::string &key) {
    const std::string nodeId = FixedLocalNodeId();
    // Without a fixed node id the object keeps whatever it had under the key; with one, an
    // existing value is overwritten.
    if (!nodeId.empty()) object[key] = nodeId;
}

bool Session::IsLogin() {
    Guard g(SessionMutex());
    return sessionStatus_ == 1;
}

bool Session::IsLogout() {
    Guard g(SessionMutex());
    return sessionStatus_ == 0;
}

int32_t Session::GetSessionStatus() {
    Guard g(SessionMutex());
    return sessionStatus_;
}

User Session::GetUser() {
    Guard g(SessionMutex());
    return user_;
}

void Session::SetUser(const User &user) {
    Guard g(SessionMutex());
    user_ = user;
}

// The status becomes 1 even when the answer carries no data; user_ then stays as it was.
// loginUsers_ is not touched, since entries get there through AddLoginUser.
void Session::DoLogin(const json &answer) {
    Guard g(SessionMutex());
    sessionStatus_ = 1;
    const json data = GetJson(answer, "data");
    if (data.is_null() || data.empty()) return;
    // Filled separately, so an error raised while reading leaves the former user_ whole.
    User user;
    from_json(data, user);
    user_ = user;
    MakeSessionDataIf(user_.userId);
}

// Makes the given user the current one and leaves sessionStatus_ alone.
void Session::DoLogin(const User &user) {
    Guard g(SessionMutex());
    user_ = user;
    MakeSessionDataIf(user_.userId);
}

void Session::DisconnectAllOfCurrentUser() {
    // Has to run with the lock held and before user_ is cleared, because both the id and the list
    // of instances come from user_.
    const std::string userId = user_.userId;
    // The loop runs over a copy of the list, so removing vynids from the record inside it is
    // harmless.
    for (int64_t vynid : GetConnectedVynidsLocked()) {
        // An instance the engine could not stop keeps its record, so it can still be found
        // and stopped; the others are forgotten.
        if (networkHolder_->Disconnect(vynid) == NetworkHolder::kStopFailed) continue;
        auto data = Existing(userId);
        if (data) data->RemoveConnectedVynid(vynid);
    }
}

void Session::DoLogout() {
    Guard g(SessionMutex());
    // The id is saved because user_ is reset before the last step needs it. Order matters:
    // disconnecting and the erasure by email read user_, and the record can be dropped only after
    // the stopped vynids have been removed from it.
    const std::string userId = user_.userId;
    DisconnectAllOfCurrentUser();
    sessionStatus_ = 0;
    loginUsers_.erase(user_.email);
    user_ = User();
    DropSessionDataIfIdle(userId);
}

void Session::StopConnectionsOf(const std::string &userId) {
    // A snapshot of the list, hence the check that each vynid is still recorded as connected when
    // its turn comes.
    for (int64_t vynid : GetConnectedVynidsOf(userId)) {
        if (!IsConnected(std::to_string(vynid), userId)) continue;
        // Looked up before the instance is stopped and its vynid removed, since afterwards the
        // record no longer links the vynid to a network.
        const std::string networkId = GetNetworkId(vynid, userId);
        const auto connected = GetConnectedNetworks(userId);
        if (networkHolder_->Disconnect(vynid) == NetworkHolder::kStopFailed) continue;
        for (const auto &network : connected) {
            if (network->networkId != networkId) continue;
            if (network->parameterConf && network->parameterConf->isZelvorProxyOn())
                StopProxyServerByNetwork(networkId);
            break;
        }
        RemoveConnectedVynid(vynid, userId);
    }
}

void Session::DropSessionDataIfIdle(const std::string &userId) {
    auto it = sessionData_.find(userId);
    // A user whose engine would not stop keeps the record that still names it.
    if (it != sessionData_.end() && it->second->GetConnectedVynids().empty())
        sessionData_.erase(it);
}

void Session::ResetSession(const std::string &token) {
    Guard g(SessionMutex());
    // The cloud refused this token: only the user signed in to the daemon with it is ended. A
    // token no signed-in user holds (a desktop user's, the daemon's own request for a user who
    // is gone) ends nobody.
    if (sessionStatus_ == 0 || token.empty()) return;
    if (!user_.userId.empty() && user_.token == token) {
        ResetCurrentUser();
        return;
    }
    for (const auto &[email, user] : loginUsers_) {
        // An entry with the current user's id is skipped even if its token matches: loginUsers_
        // may hold a token for that user other than the one in user_, and ResetOtherUser must not
        // be used on the current user.
        if (user.token != token || user.userId.empty() || user.userId == user_.userId) continue;
        // The copy is needed: `user` refers into loginUsers_, and ResetOtherUser erases that entry
        // and reads the user id afterwards. The return must follow at once, because the erasure
        // also ends the validity of the loop's iterator.
        ResetOtherUser(User(user));
        return;
    }
}

void Session::ResetCurrentUser() {
    // A copy, because user_ is cleared before the steps below are done with it.
    const User user = user_;
    // A user still short of the second login factor gets a plain logout, without the tunnel reset.
    if (user.IsUnfulfilledMfaWhenLogin()) {
        DoLogout();
        return;
    }
    const std::string userId = user.userId;
    StopConnectionsOf(userId);
    ResetTunnel(userId);
    // With two entries, only the refused user goes: the other stays signed in, the status stays 1
    // and user_ is empty until another user is made current. With one entry DoLogout sets the
    // status to 0, and on its way tries once more to stop any instance that is still recorded.
    if (loginUsers_.size() > 1) {
        loginUsers_.erase(user.email);
        user_ = User();
        DropSessionDataIfIdle(userId);
    } else {
        DoLogout();
    }
}

void Session::ResetOtherUser(const User &user) {
    // The same steps for a signed-in user who is not the current one; the current user, and
    // with it the session's status, stays as it is.
    StopConnectionsOf(user.userId);
    ResetTunnel(user.userId);
    loginUsers_.erase(user.email);
    // Comes last, so that it sees which instances StopConnectionsOf had to leave in the record.
    DropSessionDataIfIdle(user.userId);
}

// Only forgets. Nothing is disconnected here, and an instance still running loses the record that
// names it, so stop connections first where that matters.
void Session::ClearSessionData() {
    Guard g(SessionMutex());
    user_ = User();
    sessionData_.clear();
    loginUsers_.clear();
    ClearProxyRecords();
    sessionStatus_ = 0;
}

bool Session::HasLoginUser(const std::string &email) {
    Guard g(SessionMutex());
    return loginUsers_.count(email) != 0;
}

void Session::AddLoginUser(const User &user) {
    Guard g(SessionMutex());
    // A second login with the same email replaces the earlier entry.
    loginUsers_[user.email] = user;
}

void Session::RemoveLoginUser(const std::string &email) {
    Guard g(SessionMutex());
    loginUsers_.erase(email);
}

void Session::ClearLoginUsers() {
    Guard g(SessionMutex());
    loginUsers_.clear();
}

std::map<std::string, User> Session::GetLoginUsers() {
    Guard g(SessionMutex());
    return loginUsers_;
}

// The key may be an email, a user id or a position counted from 1 in the order of the emails. With
// two users, "2" finds the one whose email sorts second; positions shift when users come or go. No
// match gives an empty User.
User Session::GetLoginUser(const std::string &key) {
    // Works on a copy of the map, so the loop needs no lock.
    const auto users = GetLoginUsers();
    int count = 0;
    for (const auto &[email, user] : users) {
        ++count;
        if (key == email || key == user.userId || key == std::to_string(count)) return user;
    }
    return User();
}

std::string Session::GetUserIdIf(const std::string &userId) {
    Guard g(SessionMutex());
    return userId.empty() ? user_.userId : userId;
}

// Takes the id as given: unlike in Existing, an empty one is not replaced by the current user's.
// The first call for an id creates its record, later calls return the same one.
std::shared_ptr<SessionData> Session::MakeSessionDataIf(const std::string &userId) {
    Guard g(SessionMutex());
    auto &slot = sessionData_[userId];
    if (!slot) slot = std::make_shared<SessionData>();
    return slot;
}

std::shared_ptr<SessionData> Session::GetSessionData(const std::string &userId) {
    return MakeSessionDataIf(userId);
}

// The map is a copy, but its pointers lead to the live records.
std::map<std::string, std::shared_ptr<SessionData>> Session::GetSessionDataAll() {
    Guard g(SessionMutex());
    return sessionData_;
}

std::vector<std::shared_ptr<Network>> Session::GetNetworks(const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetNetworks() : std::vector<std::shared_ptr<Network>>();
}

void Session::ResetNetworks(const json &networks, const json &proxyRules, const json &dnsRules) {
    Guard g(SessionMutex());
    // Networks belong to the current user, so without one there is nowhere to store them.
    if (user_.userId.empty()) return;
    MakeSessionDataIf(user_.userId)->ResetNetworks(networks);
    auto readRules = [](const json &rules) {
        std::vector<ProxyConfItem> items;
        ForEachElement(rules, [&items](const json &element) {
            ProxyConfItem item;
            from_json(element, item);
            items.push_back(std::move(item));
        });
        return items;
    };
    const auto proxyItems = readRules(proxyRules);
    const auto dnsItems = readRules(dnsRules);
    // Each network gets the same two rule lists. This has to follow the reset above, so that the
    // rules land on the networks just stored.
    for (const auto &network : sessionData_[user_.userId]->GetNetworks()) {
        network->proxyConfItems = proxyItems;
        network->dnsConfItems = dnsItems;
    }
}

void Session::ResetNetworks(const std::vector<std::shared_ptr<Network>> &networks) {
    Guard g(SessionMutex());
    if (user_.userId.empty()) return;
    // Builds a new record, hands it the connections of the old one, and only then puts it in the
    // map, so running instances stay known across a refresh. Anyone still holding the old pointer
    // keeps the former record, not this one.
    auto fresh = std::make_shared<SessionData>();
    fresh->ResetNetworks(networks);
    auto old = sessionData_.find(user_.userId);
    if (old != sessionData_.end()) fresh->TakeConnections(*old->second);
    sessionData_[user_.userId] = fresh;
}

bool Session::RefreshSuppressJsonLog(const std::string &userId) {
    Guard g(SessionMutex());
    // Cleared first, so the result depends on the present networks alone. One network with
    // "netDumpRawJson" set to "off" is enough to suppress the JSON log; a missing switch does not
    // suppress it.
    setSuppressJsonLog(false);
    for (const auto &network : GetNetworks(userId)) {
        if (network->parameterConf && network->parameterConf->IsNetworkOff("netDumpRawJson")) {
            setSuppressJsonLog(true);
            return true;
        }
    }
    return false;
}

json Session::GetListCache(const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetListCache() : json();
}

void Session::SetListCache(const json &cache, const std::string &userId) {
    Guard g(SessionMutex());
    // Without a record for the user the value is dropped; nothing is created. AddExData and
    // ResetConnectedNetworksMap behave alike.
    if (auto data = Existing(userId)) data->SetListCache(cache);
}

std::string Session::GetExData(const std::string &key, const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetExData(key) : "";
}

void Session::AddExData(const std::string &key, const std::string &value,
                        const std::string &userId) {
    Guard g(SessionMutex());
    if (auto data = Existing(userId)) data->AddExData(key, value);
}

std::string Session::GetAccountId(const std::string &userId) {
    Guard g(SessionMutex());
    // An empty id answers from user_, a given one from the session record, even if it names the
    // current user. The two sources are set separately and can differ; GetToken is split the same
    // way.
    if (userId.empty()) return user_.accountId;
    auto data = Existing(userId);
    return data ? data->GetAccountId() : "";
}

std::string Session::GetToken(const std::string &userId) {
    Guard g(SessionMutex());
    if (userId.empty()) return user_.token;
    auto data = Existing(userId);
    return data ? data->GetToken() : "";
}

void Session::SetAccountToken(const std::string &userId, const std::string &accountId,
                              const std::string &token) {
    Guard g(SessionMutex());
    // Writes the record only. user_.token, which ResetSession compares with the refused token,
    // stays as it is.
    auto data = MakeSessionDataIf(userId);
    data->SetAccountId(accountId);
    data->SetToken(token);
}

void Session::SetConnectedAccount(const std::string &userId, const std::string &networkId,
                                  const std::string &accountId, const std::string &token) {
    Guard g(SessionMutex());
    MakeSessionDataIf(userId)->SetConnectedAccount(networkId, accountId, token);
}

AccountToken Session::GetConnectedAccount(const std::string &userId, const std::string &networkId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetConnectedAccount(networkId) : AccountToken();
}

// The users' lists are simply joined, so a network that two users share appears twice.
std::vector<std::shared_ptr<Network>> Session::GetNetworksAll() {
    Guard g(SessionMutex());
    std::vector<std::shared_ptr<Network>> all;
    for (const auto &[userId, data] : sessionData_)
        for (const auto &n : data->GetNetworks()) all.push_back(n);
    return all;
}

void Session::SetConnectedVynid(const std::string &userId, const std::string &networkId,
                                int64_t vynid) {
    Guard g(SessionMutex());
    MakeSessionDataIf(userId)->SetConnectedVynid(networkId, vynid);
}

void Session::RemoveConnectedVynid(int64_t vynid, const std::string &userId) {
    Guard g(SessionMutex());
    if (auto data = Existing(userId)) data->RemoveConnectedVynid(vynid);
}

int64_t Session::GetConnectedVynid(const std::string &networkId, const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    // GetUnExistsVynid() stands for "not connected" when the user has no record.
    return data ? data->GetConnectedVynid(networkId) : GetUnExistsVynid();
}

// The caller must hold the session lock, here and in GetConnectedVynidsOf.
std::vector<int64_t> Session::GetConnectedVynidsLocked() {
    return GetConnectedVynidsOf(user_.userId);
}

std::vector<int64_t> Session::GetConnectedVynidsOf(const std::string &userId) {
    // Existing would turn an empty id into the current user; returning early keeps
    // StopConnectionsOf from stopping that user's instances by mistake.
    if (userId.empty()) return {};
    auto data = Existing(userId);
    return data ? data->GetConnectedVynids() : std::vector<int64_t>();
}

std::vector<int64_t> Session::GetConnectedVynids() {
    Guard g(SessionMutex());
    return GetConnectedVynidsLocked();
}

std::string Session::GetNetworkId(int64_t vynid, const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetNetworkId(vynid) : "";
}

bool Session::IsConnected(const std::string &vynidText, const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data && data->IsConnected(vynidText);
}

bool Session::IsConnectedPort(const std::shared_ptr<Network> &network, const NodeKeys &keys) {
    Guard g(SessionMutex());
    // Asks the records of all users until one says yes, so another user's connection counts too.
    for (const auto &[userId, data] : sessionData_)
        if (data->IsConnectedPort(network, keys)) return true;
    return false;
}

void Session::SetConnectedNetwork(const std::string &userId,
                                  const std::shared_ptr<Network> &network, const NodeKeys &keys) {
    Guard g(SessionMutex());
    MakeSessionDataIf(userId)->SetConnectedNetwork(network, keys);
}

void Session::ReplaceConnected(const std::string &userId, const std::shared_ptr<Network> &network) {
    Guard g(SessionMutex());
    MakeSessionDataIf(userId)->ReplaceConnected(network);
}

void Session::ReplaceProxyConfVersion(const std::string &userId,
                                      const std::shared_ptr<Network> &network) {
    Guard g(SessionMutex());
    MakeSessionDataIf(userId)->ReplaceProxyConfVersion(network);
}

std::vector<std::shared_ptr<Network>> Session::GetConnectedNetworks(const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetConnectedNetworks() : std::vector<std::shared_ptr<Network>>();
}

std::map<std::string, std::shared_ptr<Network>> Session::GetConnectedNetworksMap(
    const std::string &userId) {
    Guard g(SessionMutex());
    auto data = Existing(userId);
    return data ? data->GetConnectedNetworksMap()
                : std::map<std::string, std::shared_ptr<Network>>();
}

void Session::ResetConnectedNetworksMap(const std::map<std::string, std::shared_ptr<Network>> &map,
                                        const std::string &userId) {
    Guard g(SessionMutex());
    if (auto data = Existing(userId)) data->ResetConnectedNetworksMap(map);
}

std::vector<std::shared_ptr<Network>> Session::GetConnectedNetworksAll() {
    Guard g(SessionMutex());
    std::vector<std::shared_ptr<Network>> all;
    for (const auto &[userId, data] : sessionData_)
        for (const auto &n : data->GetConnectedNetworks()) all.push_back(n);
    return all;
}

json Session::GetConnectedData(const std::string &userId) {
    Guard g(SessionMutex());
    // Creates the record if needed, so a user without connections gets an empty list in "data".
    auto data = MakeSessionDataIf(userId);
    json list = json::array();
    // The vynid is written as text because JSON readers that keep numbers as doubles lose digits
    // above 2^53: 9007199254740993 would arrive as 9007199254740992.
    for (const auto &network : data->GetConnectedNetworks())
        list.push_back(
            json{{"networkId", network->networkId},
                 {"vynid", std::to_string(data->GetConnectedVynid(network->networkId))}});
    json answer = InitResponseOK();
    answer["data"] = list;
    return answer;
}

std::vector<NetworkNode> Session::GetLocalProxyData(const std::string &userId) {
    Guard g(SessionMutex());
    std::vector<NetworkNode> peers;
    const std::string id = GetUserIdIf(userId);
    for (const auto &network : GetConnectedNetworks(userId)) {
        if (!network->parameterConf || !network->parameterConf->isZelvorProxyOn()) continue;
        const NodeKeys keys = GetLocalDataPtr()->GetNodeKeys(id, network->networkId);
        for (const auto &member : network->memberConf)
            if (member.httpProxyPort > 0 && member.socksProxyPort > 0 &&
                !member.proxyDomains.empty() && member.channelPublicKey != keys.channelPublicKey)
                peers.push_back(member);
    }
    return peers;
}

std::shared_ptr<NetworkHolder> Session::GetNetworkHolder() {
    return networkHolder_;
}

// One shared object, made on the first call. The flag matters only then; later calls return the
// same object whatever they pass. It is stored after the device lookups, so if one of them throws,
// the next call starts over.
std::shared_ptr<SysInfo> Session::GetSysInfo(bool noDevicePriming) {
    std::lock_guard<std::mutex> guard(sysInfoMutex_);
    if (!sysInfo_) {
        auto made = MakeSysInfo();
        if (!noDevicePriming) {
            made->GetDeviceId();
            made->GetDeviceName();
            made->GetDeviceOSName();
            made->GetDeviceOSVersion();
        }
        sysInfo_ = made;
    }
    return sysInfo_;
}

// A separate object, so asking for it never triggers the four device lookups, whichever of the two
// methods runs first.
std::shared_ptr<SysInfo> Session::GetSysInfoNoDeviceInit() {
    std::lock_guard<std::mutex> guard(sysInfoMutex_);
    if (!sysInfoNoDeviceInit_) sysInfoNoDeviceInit_ = MakeSysInfo();
    return sysInfoNoDeviceInit_;
}

bool Session::InitLog(int32_t level) {
    // A log path set earlier is kept and no directory is made here. Otherwise "logs" is appended
    // directly, so a working directory "/w/" gives "/w/logs".
    if (GetLogPath().empty()) {
        SetLogPath(GetWorkingDirectory() + "logs");
        std::cout << "Create log path: " << GetLogPath() << std::endl;
        std::cout << "Create back log path: " << GetZelvorBackLogPath() << std::endl;
        Mkdir(GetLogPath());
        Mkdir(GetZelvorBackLogPath());
    }
    const std::string name = GetLogFullName();
    // Created private: the log may name users and networks.
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // On success the FILE owns the descriptor and closes it along with itself. On failure the
    // descriptor is still ours, hence the close below.
    FILE *file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file) {
        if (fd >= 0) ::close(fd);
        std::cout << "Can't open log file." << std::endl << name << std::endl;
        return false;
    }
    // The mode given to open applies only to a newly created file; this also narrows one that
    // already existed.
    if (!isUnitTest() && !IsSnapCommon()) ::fchmod(fd, 0600);
    logFile_ = file;
    logLevel_ = level;
    log_set_quiet(true);
    log_add_fp(file, level);
    return true;
}

void Session::ShutdownLog() {
    std::lock_guard<std::mutex> guard(log_lock_mutex_);
    if (!logFile_) return;
    close_log_file();
    // Cleared under the lock, so a second shutdown returns early and GetLogFileFd answers -1
    // instead of using a closed FILE.
    logFile_ = nullptr;
}

// The descriptor still belongs to the open log, so the caller must not close it.
int Session::GetLogFileFd() {
    std::lock_guard<std::mutex> guard(log_lock_mutex_);
    return logFile_ ? ::fileno(logFile_) : -1;
}

int32_t Session::GetLogLevel() {
    return logLevel_;
}

}  // namespace zelvor
