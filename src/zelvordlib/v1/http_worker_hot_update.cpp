#include "v1/http_worker_hot_update.h"

#include <algorithm>
#include <functional>
#include <set>

#include "engine_calls.h"
#include "engine_config.h"
#include "local_data.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_get_tun_conf.h"
#include "v1/http_worker_list.h"

namespace zelvor {

namespace {

using EngineUpdate = int32_t (*)(char *, uint64_t);

// The engine configuration text of a network for one hot update: public halves only (the
// engine reads just the section of its command).
std::string EngineText(const std::shared_ptr<Network> &network, const std::string &publicKey,
                       const NetworkLogOptions &networkLog, const NetworkLogOptions &confLog) {
    std::string userId;
    return Network2SdwanJson(userId, publicKey, "", "", "", network, networkLog, false, confLog,
                             Session::GetLocalNodeId());
}

bool Contains(const std::vector<std::string> &list, const std::string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void Record(std::vector<std::string> &recorded, const std::string &key) {
    if (!Contains(recorded, key)) recorded.push_back(key);
}

// Reads every network of the reply before anything changes, so a reply that does not parse
// leaves the session and the engines as they were. False for a reply that names no network
// list at all.
bool ReadPulled(const json &data, std::vector<Network> &pulled, std::string &error) {
    if (!data.is_array()) {
        error = "Bad response format: no networkConf";
        return false;
    }
    try {
        for (const auto &element : data) {
            Network network;
            from_json(element, network);
            pulled.push_back(std::move(network));
        }
    } catch (const std::exception &e) {
        error = std::string("Bad response format: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace

std::string HttpWorkerHotUpdate::GetUserId(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetUserId(request) : userId;
}

std::string HttpWorkerHotUpdate::GetAccountId(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetAccountId(request) : Session::GetAccountId(userId);
}

std::string HttpWorkerHotUpdate::GetUserToken(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetUserToken(request) : Session::GetToken(userId);
}

json HttpWorkerHotUpdate::Request(const std::string &userId,
                                  const std::vector<std::shared_ptr<Network>> &networks,
                                  const std::vector<std::string> &exParams) {
    if (networks.empty()) return InitResponse("Connected networks cannot be emtpty");
    json body;
    {
        // The session's records, which request threads may change meanwhile.
        auto lock = Session::SessionLock();
        body = HttpWorkerList::MakeNetworkListRequest(userId, networks);
    }
    body["forwardByCli"] = "placeholder";
    std::map<std::string, std::string> keyMap;
    std::map<std::string, std::shared_ptr<Network>> connectedById;
    {
        auto lock = Session::SessionLock();
        for (const auto &network : networks) {
            if (!network) continue;
            keyMap[network->networkId] = network->ownNode.channelPublicKey;
            connectedById[network->networkId] = network;
        }
    }
    if (!exParams.empty()) {
        json extra = json::array({userId});
        for (const auto &text : exParams) extra.push_back(text);
        body["exParams"] = std::move(extra);
    }

    WorkerPtr cloud = GetWorker();
    if (!cloud) return InitResponse("No worker in workersServers_ which url = " + url_);
    json reply = cloud->Request(body);
    if (!IsResponseOK(reply)) return reply;

    json data = GetJson(reply, "data");
    json proxyRules = json::array(), dnsRules = json::array();
    if (data.is_object()) {
        // The rule lists travel beside the networks; a reply without the networks is a bad
        // reply, not a cloud that dropped every network.
        if (!data.contains("networkConf"))
            return InitResponse("Bad response format: no networkConf");
        proxyRules = GetJson(data, "proxyConf");
        dnsRules = GetJson(data, "dnsConf");
        data = GetJson(data, "networkConf");
        reply = InitResponseOK();
        reply["data"] = data;
    }
    std::vector<Network> pulled;
    std::string error;
    if (!ReadPulled(data, pulled, error)) return InitResponse(error);

    std::vector<std::string> recorded, returnedIds;
    DoSyncConnected(userId, pulled, keyMap, recorded, returnedIds, connectedById);
    DoParameterConfUpdate(userId, pulled, recorded);
    for (const auto &key : recorded) reply[key] = "placeholder";

    // Networks the cloud no longer lists for this user are disconnected, by the vyn id the
    // user's own session records (never by name through whoever is signed in).
    for (const auto &[networkId, network] : connectedById) {
        if (Contains(returnedIds, networkId)) continue;
        const int64_t vynid = Session::GetConnectedVynid(networkId, userId);
        if (vynid == Session::GetUnExistsVynid()) continue;
        log_debug("Disconnect the network the cloud no longer lists, networkId = %s", networkId);
        HttpWorkerDisconnectNoLoginD::DisconnectJson(Session::GetNetworkHolder(), vynid, userId);
    }
    if (reply.contains("needResetTunnel")) {
        std::vector<ProxyConfItem> proxies, dns;
        json rules{{"proxyConf", proxyRules}, {"dnsConf", dnsRules}};
        try {
            ReadList(rules, "proxyConf", proxies);
            ReadList(rules, "dnsConf", dns);
        } catch (const std::exception &e) {
            return InitResponse(std::string("Bad response format: ") + e.what());
        }
        auto all = Session::GetNetworks(userId);
        const auto connected = Session::GetConnectedNetworks(userId);
        all.insert(all.end(), connected.begin(), connected.end());
        auto lock = Session::SessionLock();
        for (const auto &network : all) {
            if (!network) continue;
            network->proxyConfItems = proxies;
            network->dnsConfItems = dns;
        }
    }
    return reply;
}

void HttpWorkerHotUpdate::DoSyncConnected(
    const std::string &userId, const std::vector<Network> &pulled,
    const std::map<std::string, std::string> &keyMap, std::vector<std::string> &recorded,
    std::vector<std::string> &returnedIds,
    const std::map<std::string, std::shared_ptr<Network>> &connectedById) {
    returnedIds.clear();
    log_debug("Return Node Count: %d", static_cast<int>(pulled.size()));
    const NetworkLogOptions confLog = GetNetworkLogOptionsFromConf();
    bool resetMark = false;
    for (const Network &record : pulled) {
        const std::string networkId = record.networkId;
        returnedIds.push_back(networkId);
        auto key = keyMap.find(networkId);
        auto passed = connectedById.find(networkId);
        // A network the pull did not ask about is not this user's connected network.
        if (key == keyMap.end() || passed == connectedById.end()) {
            log_debug("Skip the network the pull did not ask about, networkId = %s", networkId);
            continue;
        }
        auto q = std::make_shared<Network>(record);
        q->ownNode.channelPublicKey = key->second;
        const ConfUpdate flags = record.confUpdate;

        bool ipFilter = flags.updateIpFilterConf || flags.updateNetworkIpFilterConf ||
                        flags.updateNodeIpFilterConf;
        bool route = flags.nodeStatus == 4 || flags.updateMemberConf;
        bool index = flags.updateIndexConf, forward = flags.updateForwardConf;
        bool logConf = flags.updateLogOptionConf, subnet = flags.updateSubnetConf;
        bool mds = flags.updateMdsConf;

        // Versions the running instance holds: a section the engine lags behind on is re-sent
        // from the session's copy.
        json versions = HttpWorkerGetTunConfD::GetTunConfVersion(userId, networkId);
        if (IsResponseOK(versions)) {
            const json native = GetJson(GetJson(versions, "data"), "conf-version");
            const std::shared_ptr<Network> p = passed->second;
            auto lock = Session::SessionLock();
            auto differs = [&](const std::string &mine, const char *engineKey, const char *name) {
                const std::string theirs = GetStr(native, engineKey, "");
                if (mine == theirs) return false;
                log_debug("%sVersion = %s, %sVersionNative = %s", name, mine, name, theirs);
                return true;
            };
            auto compare = [&](bool &selected, const std::function<bool()> &changed) {
                if (selected || !changed()) return;
                selected = true;
                q = std::make_shared<Network>(*p);
            };
            compare(ipFilter, [&] {
                bool any =
                    differs(p->ipFilterConfVersion, "ip-filter-conf-version", "ipFilterConf");
                any |= differs(p->networkIpFilterConfVersion, "network-ip-filter-conf-version",
                               "networkIpFilterConf");
                any |= differs(p->nodeIpFilterConfVersion, "node-ip-filter-conf-version",
                               "nodeIpFilterConf");
                return any;
            });
            compare(route, [&] {
                return differs(p->memberConfVersion, "route-conf-version", "memberConf");
            });
            compare(index, [&] {
                return differs(p->indexConfVersion, "index-conf-version", "indexConf");
            });
            compare(forward, [&] {
                return differs(p->forwardConfVersion, "forward-conf-version", "forwardConf");
            });
            compare(logConf, [&] {
                return differs(p->logOptionConfVersion, "log-conf-version", "logOptionConf");
            });
            compare(subnet, [&] {
                return differs(p->subnetConfVersion, "subnet-conf-version", "subnetConf");
            });
            compare(mds, [&] { return differs(p->mdsConfVersion, "mds-conf-version", "mdsConf"); });
        }

        const int64_t vynid = Session::GetConnectedVynid(networkId, userId);
        if (flags.updateProxyConf) {
            Session::ReplaceProxyConfVersion(userId, q);
            log_debug("Proxy Updated, networkId = %s", networkId);
        } else {
            log_debug("No Proxy Update");
        }
        if (flags.updateDnsConf) {
            Session::ReplaceProxyConfVersion(userId, q);
            log_debug("Dns Updated, networkId = %s", networkId);
        } else {
            log_debug("No Dns Update");
        }
        if (resetMark) {
            Record(recorded, "needResetTunnel");
        } else {
            resetMark = flags.updateProxyConf || flags.updateDnsConf;
            bool tunnelOn = true;
            {
                auto lock = Session::SessionLock();
                tunnelOn = !q->parameterConf || q->parameterConf->isZelvorTunnelOn();
            }
            if (resetMark && !tunnelOn) {
                log_debug("netZelvorTunnel = off");
                resetMark = false;
            }
            if (resetMark) Record(recorded, "needResetTunnel");
        }

        // An instance that is gone by now gets nothing.
        if (vynid == Session::GetUnExistsVynid()) continue;
        const EngineCommands engine = GetEngineCommands();
        const NetworkLogOptions ownLog = q->logOptionConf.networkLogOptions;
        auto step = [&](bool selected, const char *command, EngineUpdate update,
                        const std::function<std::string()> &text, const char *done,
                        const char *none, bool reportToStderr) {
            if (!selected) {
                log_debug(none);
                return;
            }
            std::string body = text();
            log_debug(command);
            const int32_t result = update(body.data(), static_cast<uint64_t>(vynid));
            log_debug("updateResult = %d", result);
            if (result != 0) {
                if (reportToStderr)
                    log_error("%s failed: %d, networkId = %s", command, result, networkId);
                else
                    log_error("Failed to %s: %d", command, result);
                return;
            }
            Record(recorded, command);
            Session::ReplaceConnected(userId, q);
            log_debug("%s, networkId = %s", done, networkId);
        };
        const std::string publicKey = key->second;
        auto textA = [&] { return EngineText(q, publicKey, ownLog, confLog); };
        auto textB = [&] {
            return EngineText(q, publicKey, NetworkLogOptions(), NetworkLogOptions());
        };
        auto textC = [&] { return EngineText(q, publicKey, ownLog, NetworkLogOptions()); };
        step(ipFilter, "update_ip_filter_conf", engine.updateIpFilterConf, textA,
             "Ip Filter Updated", "No Ip Filter Update", true);
        step(mds, "update_mds_server_config", engine.updateMdsServerConfig, textA, "Mds Updated",
             "No Mds Update", true);
        if (route) {
            const bool reset = flags.nodeStatus == 4;
            std::string body = MakeUpdateRouteJson(q, reset, confLog, Session::GetLocalNodeId());
            log_debug("update_route_conf");
            const int32_t result =
                engine.updateRouteConf(body.data(), static_cast<uint64_t>(vynid));
            log_debug("updateResult = %d", result);
            if (result == 0) {
                if (reset) {
                    // After a reset the member list holds only this device's own entry.
                    std::vector<NetworkNode> own;
                    auto lock = Session::SessionLock();
                    for (const auto &connected : Session::GetConnectedNetworks(userId))
                        if (connected->networkId == networkId) own.push_back(connected->ownNode);
                    q->memberConf = own;
                }
                Record(recorded, "update_route_conf");
                Session::ReplaceConnected(userId, q);
                log_debug("Route Updated, Node Count = %d, networkId = %s",
                          static_cast<int>(q->memberConf.size()), networkId);
            } else {
                log_error("Failed to update route conf: %d", result);
            }
        } else {
            log_debug("No Route Update");
        }
        step(index, "update_index_conf", engine.updateIndexConf, textA, "Node Index Updated",
             "No Index Update", false);
        step(forward, "update_std_forward_node", engine.updateStdForwardNode, textB,
             "Node Forward Updated", "No Forward Update", false);
        step(logConf, "update_log_conf", engine.updateLogConf, textC, "Node Log Updated",
             "No Log Update", false);
        step(subnet, "update_subnet_conf", engine.updateSubnetConf, textC, "Subnets Updated",
             "No Subnets Update", true);
    }
}

void HttpWorkerHotUpdate::DoParameterConfUpdate(const std::string &userId,
                                                const std::vector<Network> &pulled,
                                                std::vector<std::string> &recorded) {
    const auto connected = Session::GetConnectedNetworksMap(userId);
    auto lock = Session::SessionLock();
    for (const Network &record : pulled) {
        auto it = connected.find(record.networkId);
        if (it == connected.end() || !it->second) continue;
        Network &s = *it->second;
        if (!s.parameterConf || !record.parameterConf) continue;
        const std::pair<bool, const char *> sections[] = {
            {record.confUpdate.updateCommonParameterConf, "CommonParameterConf"},
            {record.confUpdate.updateNetworkParameterConf, "NetworkParameterConf"},
            {record.confUpdate.updateNodeParameterConf, "NodeParameterConf"},
        };
        for (const auto &[update, name] : sections) {
            if (!update) continue;
            std::string section = name;
            section[0] = static_cast<char>(section[0] - 'A' + 'a');
            s.parameterConf->updateParameterConf(true, record.networkId, section,
                                                 record.parameterConf);
            Record(recorded, "update" + std::string(name));
            s.CopyVersions(record);
        }
    }
}

}  // namespace zelvor
