// The client facade: one plain function per API operation. Each makes a worker object of the
// operation's class, hands it the arguments and returns the answer; the ...D forms ask the
// daemon, the others the cloud. Every result is a response envelope, never an exception of the
// facade's own. The facade keeps no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud_calls.h"
#include "json_util.h"
#include "network_data.h"

namespace zelvor {

std::string GetZelvorVersion();

json LoginJson(const std::string &email, const std::string &password);
std::string Login(const std::string &email, const std::string &password);
json LoginJsonD(const std::string &email, const std::string &password, const std::string &flag);
std::string LoginD(const std::string &email, const std::string &password);
json AddUserD(const std::string &email, const std::string &password);
json LoginByAccessKeyId(const std::string &accessKeyId);
json LogoutJson(const std::string &email);
std::string Logout(const std::string &email);
json LogoutJsonD();
std::string LogoutD();
json ListJson(const std::string &email);
std::string List(const std::string &email);
json ListJsonD(const std::vector<std::string> &params);
std::string ListD();
json ListJsonDCache(const std::string &flag);

json ConnectJsonD(const std::string &networkKey);
std::string ConnectD(const std::string &networkKey);
json ConnectNoLoginJsonD(const std::string &connectJson, const std::string &userId,
                         const std::string &accountId, const std::string &token);
std::string ConnectNoLoginD(const std::string &connectJson, const std::string &userId,
                            const std::string &accountId, const std::string &token);
json DisconnectJsonD(const std::string &networkKey);
std::string DisconnectD(const std::string &networkKey);
json ReconnectJsonD(const std::string &networkKey);
json DisconnectNoLoginJsonD(int vynid, const std::string &userId);
std::string DisconnectNoLoginD(int vynid, const std::string &userId);
json IsConnectedJsonD(const std::string &networkId, const std::string &vynid,
                      const std::string &userId);
std::string IsConnectedD(const std::string &networkId, const std::string &vynid,
                         const std::string &userId);
json IsConnectedJsonD(const std::string &networkId, const std::string &userId);
std::string IsConnectedD(const std::string &networkId, const std::string &userId);
json IsConnectedJsonD(int vynid, const std::string &userId);
std::string IsConnectedD(int vynid, const std::string &userId);
std::string StatusD();
json ListConnectedJsonD(const std::string &userId);
// The calling process's own connected networks of the user, without asking the daemon.
json GetConnectedData(const std::string &userId);

json GetProxyConfD();
json GetDnsConfD();
json DumpNetworkD(const std::string &networkId, const std::string &parameterConf);
json DumpNodeD(const std::string &nodeId);
json DumpNative(const std::string &networkKey, const std::string &parameterConf);
json GetNodeStatsD(const std::string &networkKey);
json TracePacket(const std::string &networkKey, const std::string &nodeId, const std::string &ipv4,
                 const std::string &ipv6);
json GetLoginUserD();
json SwitchAccountD(const std::string &accountKey);
json ListUserD();
json SwitchUserD(const std::string &emailKey);
json CheckEmailCodeD(const std::string &code);
json CheckSmsCodeD(const std::string &code);
json CheckAppCodeD(const std::string &code);
json SendEmailD();
json SendSmsD();
json SendAuthCodeD();
json GetConfPath();
json GetTunnelJson();
std::vector<std::string> IsNetworkVersionExpired(const std::string &userId, const json &networks);

// The background checker's cloud calls.
json SyncConnectedNetworks(const std::string &userId,
                           const std::vector<std::shared_ptr<Network>> &networks,
                           const std::vector<std::string> &exParams);
json SaveNodeMap(const std::string &userId, const std::string &networkKey);
json SendHeartbeats(const std::vector<UserCredentials> &known);

}  // namespace zelvor
