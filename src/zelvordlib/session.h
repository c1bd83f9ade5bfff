// The daemon's process-wide session: the signed-in users, each user's networks and connected
// engine instances, the one network holder, the proxies, system information and the log file.
//
// One recursive lock serialises every operation; callers that keep a SessionData or Network
// record obtained here read or change it under that lock (SessionLock) or work on a copy.
// An empty user id means the current user when reading; the operations that record a
// connection use the id as given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_data.h"
#include "network_data.h"
#include "network_holder.h"
#include "session_data.h"
#include "sys_info.h"
#include "user_data.h"
#include "zelvor_tunnel_config.h"

namespace zelvor {

class ZelvorProxy;

class Session {
  public:
    Session();
    virtual ~Session();

    // Holds the session lock for a caller that works on shared records.
    static std::unique_lock<std::recursive_mutex> SessionLock();

    // The engine node id fixed by the daemon's command line ("node-id"), used in every network;
    // empty when none was given. Set once at start-up, before any request is served.
    static std::string GetLocalNodeId();
    static void SetLocalNodeId(const std::string &nodeId);
    // Sets object[key] to the fixed node id (as text) when one is set; otherwise leaves the
    // object as it is.
    static void SetLocalNodeIdIf(nlohmann::json &object, const std::string &key);

    // Users and status.
    static bool IsLogin();
    static bool IsLogout();
    static int32_t GetSessionStatus();
    static User GetUser();
    static void SetUser(const User &user);
    static void DoLogin(const nlohmann::json &answer);
    static void DoLogin(const User &user);
    static void DoLogout();
    // Ends the daemon session of the signed-in user (the current one or another) who holds
    // `token`, after the cloud refused it; nothing when no signed-in user holds it.
    static void ResetSession(const std::string &token);
    static void ClearSessionData();
    static bool HasLoginUser(const std::string &email);
    static void AddLoginUser(const User &user);
    static void RemoveLoginUser(const std::string &email);
    static void ClearLoginUsers();
    static std::map<std::string, User> GetLoginUsers();
    static User GetLoginUser(const std::string &key);

    // Per-user data.
    static std::string GetUserIdIf(const std::string &userId);
    static std::shared_ptr<SessionData> MakeSessionDataIf(const std::string &userId);
    static std::shared_ptr<SessionData> GetSessionData(const std::string &userId);
    static std::map<std::string, std::shared_ptr<SessionData>> GetSessionDataAll();
    static std::vector<std::shared_ptr<Network>> GetNetworks(const std::string &userId);
    static void ResetNetworks(const nlohmann::json &networks, const nlohmann::json &proxyRules,
                              const nlohmann::json &dnsRules);
    // Replaces the current user's network list; the account, token and connected networks stay,
    // since their engine instances still run.
    static void ResetNetworks(const std::vector<std::shared_ptr<Network>> &networks);
    static bool RefreshSuppressJsonLog(const std::string &userId);
    static nlohmann::json GetListCache(const std::string &userId);
    static void SetListCache(const nlohmann::json &cache, const std::string &userId);
    static std::string GetExData(const std::string &key, const std::string &userId);
    static void AddExData(const std::string &key, const std::string &value,
                          const std::string &userId);
    static std::string GetAccountId(const std::string &userId);
    static std::string GetToken(const std::string &userId);
    static void SetAccountToken(const std::string &userId, const std::string &accountId,
                                const std::string &token);
    // The account a network of the user was connected under (made with the user's record),
    // and the account of a connected network with its token: the user's account and token
    // when the network has no account of its own; empty texts when the user has no record.
    static void SetConnectedAccount(const std::string &userId, const std::string &networkId,
                                    const std::string &accountId, const std::string &token);
    static AccountToken GetConnectedAccount(const std::string &userId,
                                            const std::string &networkId);
    static std::vector<std::shared_ptr<Network>> GetNetworksAll();

    // Connections.
    static int64_t GetUnExistsVynid() { return SessionData::GetUnExistsVynid(); }
    static void SetConnectedVynid(const std::string &userId, const std::string &networkId,
                                  int64_t vynid);
    static void RemoveConnectedVynid(int64_t vynid, const std::string &userId);
    static int64_t GetConnectedVynid(const std::string &networkId, const std::string &userId);
    static std::vector<int64_t> GetConnectedVynids();
    static std::string GetNetworkId(int64_t vynid, const std::string &userId);
    static bool IsConnected(const std::string &vynidText, const std::string &userId);
    static bool IsConnectedPort(const std::shared_ptr<Network> &network, const NodeKeys &keys);
    static void SetConnectedNetwork(const std::string &userId,
                                    const std::shared_ptr<Network> &network, const NodeKeys &keys);
    static void ReplaceConnected(const std::string &userId,
                                 const std::shared_ptr<Network> &network);
    static void ReplaceProxyConfVersion(const std::string &userId,
                                        const std::shared_ptr<Network> &network);
    static std::vector<std::shared_ptr<Network>> GetConnectedNetworks(const std::string &userId);
    static std::map<std::string, std::shared_ptr<Network>> GetConnectedNetworksMap(
        const std::string &userId);
    static void ResetConnectedNetworksMap(
        const std::map<std::string, std::shared_ptr<Network>> &map, const std::string &userId);
    static std::vector<std::shared_ptr<Network>> GetConnectedNetworksAll();
    static nlohmann::json GetConnectedData(const std::string &userId);
    static std::vector<NetworkNode> GetLocalProxyData(const std::string &userId);
    static std::shared_ptr<NetworkHolder> GetNetworkHolder();

    // Process-wide services.
    static std::shared_ptr<SysInfo> GetSysInfo(bool noDevicePriming);
    static std::shared_ptr<SysInfo> GetSysInfoNoDeviceInit();
    // Opens the daemon log in the log folder; false (and a message on standard output) when
    // the file cannot be opened.
    static bool InitLog(int32_t level);
    static void ShutdownLog();
    static int GetLogFileFd();
    static int32_t GetLogLevel();

    // Tunnel companion members.
    static TunnelMeta MakeMeta(const std::string &server, const NetworkNode &node);
    static std::vector<TunnelMeta> MakeMetasServer(const std::string &userId);
    static std::vector<TunnelMeta> MakeMetasClient(const std::string &userId, bool &allowDualStack);
    static std::vector<TunnelMeta> MakeMetasDns(const std::string &userId);
    static std::vector<TunnelMeta> GetTunnelMeta(const std::string &userId, bool &allowDualStack);
    static bool GetTunnelMetaAndMetaDns(const std::string &userId, bool &allowDualStack,
                                        std::vector<TunnelMeta> &proxyMetas,
                                        std::vector<TunnelMeta> &dnsMetas);
    static nlohmann::json GetTunnelJson(const std::string &userId, std::string &error);
    static std::string ResetTunnel(const std::string &userId);

    // Proxy members.
    static void AddProxyServer(const std::string &key, const std::shared_ptr<ZelvorProxy> &proxy);
    static std::shared_ptr<ZelvorProxy> GetProxyServer(const std::string &key);
    static void StartProxyServer(const std::shared_ptr<Network> &network, const NetworkNode &node);
    static void StopProxyServer(const std::string &key);
    static void StopProxyServerByNetwork(const std::string &networkId);
    static void StopProxyServerAll();
    static void RestartProxyIfNeed();
    static std::map<std::string, std::shared_ptr<ZelvorProxy>> GetProxiesServer();
    static bool ResetProxyClient(int32_t httpPort, int32_t socksPort, const std::string &userId);
    static std::shared_ptr<ZelvorProxy> GetProxyClient();

  private:
    static std::vector<int64_t> GetConnectedVynidsLocked();
    static std::vector<int64_t> GetConnectedVynidsOf(const std::string &userId);
    // Stops the user's engine instances that still run; those that stopped are forgotten.
    static void StopConnectionsOf(const std::string &userId);
    static void DropSessionDataIfIdle(const std::string &userId);
    static void ResetCurrentUser();
    static void ResetOtherUser(const User &user);
    // Stops each instance of the current user and forgets the vyn ids whose engines stopped.
    static void DisconnectAllOfCurrentUser();
    // Forgets the server proxies and the client proxy without stopping them.
    static void ClearProxyRecords();
};

}  // namespace zelvor
