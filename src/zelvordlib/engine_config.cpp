/*
 * Turns a Network into the JSON text the engine is configured with. Network2SdwanJson finds the
 * local member by its channel public key, settles the node id, fills the node section in layers
 * (fixed values, log levels, then node parameters) and adds routes, addresses, subnets, cache
 * servers, websocket and filter rules from the helpers. Later layers overwrite earlier ones, so
 * their order matters. Building also records the engine node id in the network and creates its log
 * folder. MakeUpdateRouteJson goes through the same build and keeps just the routes.
 */
#include "engine_config.h"

#include <utility>

#include "json_util.h"
#include "log.h"
#include "misc_util.h"

namespace zelvor {

namespace {

// The engine's own reading of the 19 log levels, in the order they are set.
constexpr const char *kLogLevelKeys[] = {
    "api-log-level",         "file-log-level",          "udp-log-level",
    "console-log-level",     "core-log-level",          "pf-log-level",
    "main-log-level",        "node-log-level",          "index-log-level",
    "node-detect-log-level", "index-service-log-level", "index-worker-log-level",
    "ws-client-log-level",   "ws-server-log-level",     "mds-client-log-level",
    "pkt-tracer-log-level",  "noise-log-level",         "discover-in-lan-log-level",
    "log-num-days"};

// Placeholders for the route update, which never carries private keys.
constexpr const char *kPlaceholderChannelPrivateKey = "channel-private-key-placeholder";
constexpr const char *kPlaceholderCkcPrivateKey = "ckc-private-key-placeholder";

// Takes the place of the network's own options as a whole while the daemon logs at trace or debug
// level, so fields not set here keep the defaults of NetworkLogOptions, the UDP log target
// included.
NetworkLogOptions DebugLogPreset() {
    NetworkLogOptions o;
    o.udpLogLevel = 5;
    o.consoleLogLevel = 5;
    o.fileLogLevel = 5;
    o.nodeLogLevel = 3;
    o.pfLogLevel = 1;
    o.coreLogLevel = 3;
    o.mainLogLevel = 3;
    o.indexLogLevel = 3;
    o.indexWorkerLogLevel = 3;
    o.apiLogLevel = 3;
    o.nodeDetectLogLevel = 3;
    o.indexServiceLogLevel = 3;
    return o;
}

// An address the node has not got is left out: the engine refuses an empty one.
void AddAddresses(json &entry, const std::string &ipv4, const std::string &ipv6) {
    if (!ipv4.empty()) entry["address-v4"] = ipv4;
    if (!ipv6.empty()) entry["address-v6"] = ipv6;
}

// Here localNodeId is the id the local member has in the network, while nodeId is the one the
// engine runs under. If the member is "12" and the engine runs as "900", the entry for "12" is
// written as "900"; without an override both are the same.
json RouteEntry(const NetworkNode &member, const std::string &nodeId,
                const std::string &localNodeId, bool local, bool overridden) {
    json entry = json::object();
    entry["node-id"] = member.nodeId == localNodeId ? nodeId : member.nodeId;
    entry["tun-ipv4"] = member.ipv4;
    entry["tun-ipv4-netmask"] = member.ipv4Netmask;
    entry["tun-ipv6"] = member.ipv6;
    entry["tun-ipv6-prefix-len"] = member.ipv6PrefixLen;
    // The local entry goes without public keys. MakeUpdateRouteJson relies on this: it recognises
    // local entries by the absent or empty channel-public-key.
    if (!local) {
        entry["channel-public-key"] = member.channelPublicKey;
        entry["ckc-public-key"] = member.ckcPublicKey;
        if (!member.pqcSignPublicKey.empty())
            entry["pqc-sign-public-key"] = member.pqcSignPublicKey;
    }
    // A value given for the member wins. Without one the answer depends on the run: "false" when
    // the node id is overridden, "true" otherwise.
    entry["enterprise-crypto-enabled"] = member.enterpriseCryptoEnabledGiven
                                             ? bool2str(member.enterpriseCryptoEnabled)
                                             : bool2str(!overridden);
    return entry;
}

// With neither index nor forward servers the result is JSON null, not an empty array, and
// address-conf is written as null. Index servers come first, marked "i", then forward servers,
// marked "f".
json AddressEntries(const Network &network) {
    if (network.indexConf.empty() && network.forwardConf.empty()) return nullptr;
    json entries = json::array();
    auto add = [&entries](const NetworkIndex &n, const char *attribute) {
        json entry =
            json{{"attribute", attribute}, {"node-id", n.nodeId}, {"port", std::to_string(n.port)}};
        AddAddresses(entry, n.ipv4, n.ipv6);
        entries.push_back(std::move(entry));
    };
    for (const auto &n : network.indexConf) add(n, "i");
    for (const auto &n : network.forwardConf) add(n, "f");
    return entries;
}

// Appends to entries, so the IPv4 and IPv6 subnets end up in one array; v4 selects the key names,
// a netmask for IPv4 and a prefix length for IPv6.
void AddSubnets(json &entries, const std::vector<SubnetIp> &subnets, bool v4,
                const std::string &localSubnetId, const std::string &nodeId) {
    for (const auto &subnet : subnets) {
        // A subnet routed by this node alone is reached without the engine's help.
        if (subnet.viaNodeIds.size() == 1 && subnet.viaNodeIds[0] == nodeId) continue;
        json entry = json::object();
        entry["subnet-id"] = str2long(subnet.subnetId, 0);
        if (v4) {
            entry["subnet-v4"] = subnet.networkAddress;
            entry["subnet-v4-netmask"] = subnet.netmask;
        } else {
            entry["subnet-v6"] = subnet.networkAddress;
            entry["subnet-v6-prefix-len"] = subnet.prefixLength;
        }
        entry["local-subnet"] = subnet.subnetId == localSubnetId;
        // This node is left out of its own via list: on node "5", a subnet via "5" and "7" lists
        // just "7". A subnet with no via nodes at all is still written, without the via-node-id
        // key.
        json via = json::array();
        for (const auto &id : subnet.viaNodeIds)
            if (id != nodeId) via.push_back(id);
        if (!via.empty()) entry["via-node-id"] = via;
        entries.push_back(std::move(entry));
    }
}

// An overridden node id makes this node the websocket server, listening on the local member's
// port. Otherwise it is a client that gets the list of websocket nodes, which is written even when
// empty.
json WebsocketSection(const Network &network, const NetworkNode &local, const std::string &nodeId,
                      bool overridden) {
    json section = json::object();
    if (overridden) {
        json server = json{{"node-id", nodeId}, {"listen", std::to_string(local.port)}};
        if (network.parameterConf &&
            network.parameterConf->IsNodeContains("nodeWebsocketMaxConnections"))
            server["max-connections"] =
                network.parameterConf->GetNodeLong("nodeWebsocketMaxConnections");
        section["websocket-server"] = server;
        return section;
    }
    section["websocket-client"] = json{{"node-id", nodeId}};
    json nodes = json::array();
    for (const auto &n : network.websocketConf.websocketNodes) {
        json entry = json{{"node-id", n.nodeId}, {"port", std::to_string(n.port)}};
        AddAddresses(entry, n.ipv4, n.ipv6);
        nodes.push_back(std::move(entry));
    }
    section["websocket-nodes"] = nodes;
    return section;
}

// The route version is taken from memberConfVersion because the routes are built from the member
// list.
json ConfVersion(const Network &n) {
    return json{{"forward-conf-version", n.forwardConfVersion},
                {"index-conf-version", n.indexConfVersion},
                {"log-conf-version", n.logOptionConfVersion},
                {"mds-conf-version", n.mdsConfVersion},
                {"route-conf-version", n.memberConfVersion},
                {"subnet-conf-version", n.subnetConfVersion},
                {"websocket-conf-version", n.websocketConfVersion},
                {"proxy-conf-version", n.proxyConfVersion},
                {"dns-conf-version", n.dnsConfVersion},
                {"ip-filter-conf-version", n.ipFilterConfVersion},
                {"network-ip-filter-conf-version", n.networkIpFilterConfVersion},
                {"node-ip-filter-conf-version", n.nodeIpFilterConfVersion},
                {"common-parameter-conf-version", n.commonParameterConfVersion}};
}

// The engine reads some settings under other names than the tabled keys; each is written only
// when it carries a value, since an empty address or a zero would not mean "default" to it.
void AddEngineReaderKeys(json &nodeConf) {
    // The tabled key stays in place and the second name is added beside it. With
    // mds-client-log-level at 3, mds-log-level becomes 3 as well; at 0 it is not written.
    const std::string udp4 = GetStr(nodeConf, "log-udp-address-v4", "");
    if (!udp4.empty()) nodeConf["log-udp4"] = udp4;
    const int32_t days = GetInt(nodeConf, "log-num-days", 0);
    if (days > 0) nodeConf["log-retain-num-days"] = days;
    const int32_t mds = GetInt(nodeConf, "mds-client-log-level", 0);
    if (mds > 0) nodeConf["mds-log-level"] = mds;
    const int32_t ws = GetInt(nodeConf, "ws-client-log-level", 0);
    if (ws > 0) nodeConf["websocket-log-level"] = ws;
}

}  // namespace

// Accepts what fits an unsigned 64-bit number, whose largest value has 20 digits. Shorter texts
// always fit, and at equal length comparing digit strings as text gives the same order as
// comparing numbers, so "18446744073709551616" is refused. Leading zeros are accepted. Since only
// digits pass, the id cannot bring a path separator into the file and folder names built from it.
bool IsDecimalNodeId(const std::string &text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return text.size() < 20 || text <= "18446744073709551615";
}

// The level names must match kLogLevelKeys letter by letter: Network2SdwanJson looks them up here
// with 0 as the fallback, so a name changed on one side would not be noticed by the compiler.
json ToLogConfig(const NetworkLogOptions &o) {
    return json{{"log-udp-type", o.logUDPType},
                {"log-udp-address-v4", o.logUDPAddressV4},
                {"log-udp-address-v6", o.logUDPAddressV6},
                {"udp-log-level", o.udpLogLevel},
                {"console-log-level", o.consoleLogLevel},
                {"file-log-level", o.fileLogLevel},
                {"node-log-level", o.nodeLogLevel},
                {"pf-log-level", o.pfLogLevel},
                {"core-log-level", o.coreLogLevel},
                {"main-log-level", o.mainLogLevel},
                {"index-log-level", o.indexLogLevel},
                {"index-worker-log-level", o.indexWorkerLogLevel},
                {"api-log-level", o.apiLogLevel},
                {"node-detect-log-level", o.nodeDetectLogLevel},
                {"index-service-log-level", o.indexServiceLogLevel},
                {"ws-client-log-level", o.wsClientLogLevel},
                {"ws-server-log-level", o.wsServerLogLevel},
                {"mds-client-log-level", o.mdsClientLogLevel},
                {"pkt-tracer-log-level", o.pktTracerLogLevel},
                {"noise-log-level", o.noiseLogLevel},
                {"discover-in-lan-log-level", o.discoverInLanLogLevel},
                {"log-num-days", o.logNumDays}};
}

// An overridden node id turns the worker off whatever the parameters say. Otherwise it is on
// unless the parameter is exactly "off"; a missing value or another spelling such as "OFF" gives
// "on".
std::string GetDiscoverInLanWorker(const std::shared_ptr<Network> &network,
                                   const std::string &localNodeId) {
    if (!localNodeId.empty()) return "off";
    if (!network || !network->parameterConf) return "on";
    const std::string value = network->parameterConf->GetNetworkStr("netDiscoverInLanWorker");
    return value == "on" || value == "off" ? value : "on";
}

// Copies just the parameters the node really has, so an absent one leaves the value already in
// nodeConf. A present one replaces it: nodeTypeFwd, for example, overwrites the node-type-fwd that
// an overridden node id has set.
void HandleParemeterConf(const std::shared_ptr<Network> &network, json &nodeConf) {
    if (!network || !network->parameterConf) return;
    const ParameterConf &p = *network->parameterConf;
    static const std::pair<const char *, const char *> kText[] = {
        {"nodeAddressSecure", "address-secure"},
        {"nodeIfDump", "if-dump"},
        {"nodeMultiIndexType", "multi-index-type"},
        {"nodeMultiSocket", "multi-socket"},
        {"nodePfFilter", "pf-filter"},
        {"nodeTrace", "trace"},
        {"nodeVerbose", "verbose"}};
    static const std::pair<const char *, const char *> kLong[] = {
        {"nodeDiscoverInLanIntervalSec", "discover-in-lan-interval"},
        {"nodeIpFilterConnectionTrackSize", "ip-conntrack-length"},
        {"nodeMaxRoutes", "max-routes"},
        {"nodeMtu", "mtu"}};
    for (const auto &[key, engineKey] : kText)
        if (p.IsNodeContains(key)) nodeConf[engineKey] = p.GetNodeStr(key);
    // Kept out of the text table because the value is read as a boolean and then written as text.
    if (p.IsNodeContains("nodeTypeFwd"))
        nodeConf["node-type-fwd"] = p.GetNodeBoolAsStr("nodeTypeFwd");
    for (const auto &[key, engineKey] : kLong)
        if (p.IsNodeContains(key)) nodeConf[engineKey] = p.GetNodeLong(key);
}

// In the three overloads zero or an empty text counts as not given, and the key is left out
// instead of being written with that value.
void SetIpFilterConfIfNotEmpty(json &object, const std::string &key, int32_t value) {
    if (value != 0) object[key] = value;
}

void SetIpFilterConfIfNotEmpty(json &object, const std::string &key, int64_t value) {
    if (value != 0) object[key] = value;
}

void SetIpFilterConfIfNotEmpty(json &object, const std::string &key, const std::string &value) {
    if (!value.empty()) object[key] = value;
}

// Appends the rules in their given order, so two calls on one array put the first list ahead of
// the second.
void SetIpFilterConf(json &entries, const std::vector<NetworkIpFilterConfItem> &rules) {
    for (const auto &rule : rules) {
        json entry;  // null until a key is set
        // The network configuration says "allow" where the engine's entry says "accept"; other
        // actions pass through unchanged.
        const std::string action = rule.action == "allow" ? "accept" : rule.action;
        SetIpFilterConfIfNotEmpty(entry, "ruleId", rule.ruleId);
        SetIpFilterConfIfNotEmpty(entry, "action", action);
        SetIpFilterConfIfNotEmpty(entry, "protocol", rule.protocol);
        SetIpFilterConfIfNotEmpty(entry, "src-subnet-v4", rule.srcSubnetV4);
        SetIpFilterConfIfNotEmpty(entry, "src-subnet-v4-netmask", rule.srcSubnetV4Netmask);
        SetIpFilterConfIfNotEmpty(entry, "src-subnet-v6", rule.srcSubnetV6);
        SetIpFilterConfIfNotEmpty(entry, "src-subnet-v6-prefix-len", rule.srcSubnetV6PrefixLen);
        SetIpFilterConfIfNotEmpty(entry, "src-port", rule.srcPort);
        SetIpFilterConfIfNotEmpty(entry, "dst-subnet-v4", rule.dstSubnetV4);
        SetIpFilterConfIfNotEmpty(entry, "dst-subnet-v4-netmask", rule.dstSubnetV4Netmask);
        SetIpFilterConfIfNotEmpty(entry, "dst-subnet-v6", rule.dstSubnetV6);
        SetIpFilterConfIfNotEmpty(entry, "dst-subnet-v6-prefix-len", rule.dstSubnetV6PrefixLen);
        SetIpFilterConfIfNotEmpty(entry, "dst-port", rule.dstPort);
        // The engine reads the IPv6 prefix lengths under these names.
        SetIpFilterConfIfNotEmpty(entry, "src-subnet-v6-prefixlen", rule.srcSubnetV6PrefixLen);
        SetIpFilterConfIfNotEmpty(entry, "dst-subnet-v6-prefixlen", rule.dstSubnetV6PrefixLen);
        // A rule with no value set never became an object and is dropped, so it does not count
        // when the caller checks whether there are filters.
        if (!entry.is_null() && !entry.empty()) entries.push_back(std::move(entry));
    }
}

// Takes one more integer, which is ignored, and forwards the rest to the overload below.
std::string Network2SdwanJson(
    std::string &userId, const std::string &channelPublicKey, const std::string &channelPrivateKey,
    const std::string &ckcPrivateKey, const std::string &pqcSignPrivateKey,
    const std::shared_ptr<Network> &network, int, const NetworkLogOptions &networkLogOptions,
    bool withoutSubnetAndWebsocket, const NetworkLogOptions &confLogOptions,
    const std::string &localNodeId) {
    return Network2SdwanJson(userId, channelPublicKey, channelPrivateKey, ckcPrivateKey,
                             pqcSignPrivateKey, network, networkLogOptions,
                             withoutSubnetAndWebsocket, confLogOptions, localNodeId);
}

// Returns an empty text when there is no network, no member with this channel public key, no user
// id on that member, or a node id that is not decimal. These checks come before userId, the
// network and the disk are touched, so a refused call changes nothing. After them userId receives
// the local member's user. A non-empty localNodeId replaces the member's node id and switches to
// the overridden form of the routes, the websocket section and several node settings.
std::string Network2SdwanJson(
    std::string &userId, const std::string &channelPublicKey, const std::string &channelPrivateKey,
    const std::string &ckcPrivateKey, const std::string &pqcSignPrivateKey,
    const std::shared_ptr<Network> &network, const NetworkLogOptions &networkLogOptions,
    bool withoutSubnetAndWebsocket, const NetworkLogOptions &confLogOptions,
    const std::string &localNodeId) {
    if (!network) return "";
    // 1. The local member (the last match) and the others in order.
    NetworkNode local;
    bool found = false;
    // Points into network->memberConf, so that list must stay unchanged until the routes are
    // built; the local member is a copy.
    std::vector<const NetworkNode *> others;
    for (const auto &member : network->memberConf) {
        if (member.channelPublicKey == channelPublicKey) {
            // If several members share the key, each match overwrites the one before, and the
            // earlier ones appear in neither local nor others.
            local = member;
            found = true;
        } else {
            others.push_back(&member);
        }
    }
    if (!found || local.userId.empty()) return "";

    const bool overridden = !localNodeId.empty();
    const std::string nodeId = overridden ? localNodeId : local.nodeId;
    // The node id names the engine's files and log folder.
    if (!IsDecimalNodeId(nodeId)) {
        log_error("Refused engine configuration of network %s: node id is not a number",
                  network->networkId);
        return "";
    }
    userId = local.userId;

    const json logObject =
        ToLogConfig(is_trace_or_debug_log() ? DebugLogPreset() : networkLogOptions);
    json overrideObject;
    // The configured log options take part only when their type says they come from the
    // configuration. Otherwise overrideObject stays null, and the level loop below tests for that.
    if (confLogOptions.logUDPType == NetworkLogOptions::kLogUdpTypeFromConf)
        overrideObject = ToLogConfig(confLogOptions);

    // Leaves the id the engine runs under in the shared network object, where it can differ from
    // the member's node id.
    network->engineNodeId = nodeId;
    const std::string logFolder = GetLogPath() + "/" + nodeId;
    Mkdir(logFolder);

    json nodeConf = json::object();
    nodeConf["nodeid"] = nodeId;
    nodeConf["listen"] = std::to_string(local.port);
    // Node id 42 gives node42.map and node42.pid, and a log folder named 42 under the log path.
    nodeConf["ctl-block"] = "node" + nodeId + ".map";
    nodeConf["pid-file"] = "node" + nodeId + ".pid";
    nodeConf["log-file-path"] = logFolder;
    nodeConf["crypto"] = "noise";
    nodeConf["channel-public-key"] = local.channelPublicKey;
    nodeConf["channel-private-key"] = channelPrivateKey;
    nodeConf["ckc-public-key"] = local.ckcPublicKey;
    nodeConf["ckc-private-key"] = ckcPrivateKey;
    // From here on, optional keys are written only when the member has a value; an empty text or a
    // zero leaves the key out.
    if (!local.pqcSignPublicKey.empty()) nodeConf["pqc-sign-public-key"] = local.pqcSignPublicKey;
    if (!pqcSignPrivateKey.empty()) nodeConf["pqc-sign-private-key"] = pqcSignPrivateKey;
    if (!local.pqcDsAlgoType.empty()) nodeConf["pqc-ds-algo-type"] = local.pqcDsAlgoType;
    if (!local.pqcKemAlgoType.empty()) nodeConf["pqc-kem-algo-type"] = local.pqcKemAlgoType;
    if (!local.pqcRekeyMode.empty()) nodeConf["pqc-rekey-mode"] = local.pqcRekeyMode;
    if (local.pqcRekeyIntervalSec > 0)
        nodeConf["pqc-rekey-interval-sec"] = local.pqcRekeyIntervalSec;
    if (local.pqcRekeyBytes > 0) nodeConf["pqc-rekey-bytes"] = local.pqcRekeyBytes;
    if (local.pqcRekeyGraceSec > 0) nodeConf["pqc-rekey-grace-sec"] = local.pqcRekeyGraceSec;
    nodeConf["non-pqc-fallback-enabled"] = bool2str(local.nonPqcFallbackEnabled);
    nodeConf["index-service-worker"] = "off";
    nodeConf["discover-in-lan-worker"] = GetDiscoverInLanWorker(network, localNodeId);
    nodeConf["log-udp-type"] = GetStr(logObject, "log-udp-type", "");
    nodeConf["log-udp-address-v4"] = GetStr(logObject, "log-udp-address-v4", "");
    nodeConf["log-udp-address-v6"] = GetStr(logObject, "log-udp-address-v6", "");
    const std::string ctlBlock =
        network->parameterConf ? network->parameterConf->GetNodeStr("nodeMmapControl") : "";
    nodeConf["create-ctl-block"] = ctlBlock.empty() ? "off" : ctlBlock;
    nodeConf["enterprise-crypto-fallback-enabled"] =
        bool2str(local.enterpriseCryptoFallbackEnabled);
    nodeConf["enterprise-crypto-enabled"] =
        overridden ? "true" : bool2str(local.enterpriseCryptoEnabled);
    if (overridden) nodeConf["node-type-fwd"] = "true";
    const std::string routerMode =
        network->parameterConf ? network->parameterConf->GetNetworkStr("netSubnetRouterMode") : "";
    if (!routerMode.empty()) nodeConf["subnet-router-mode"] = routerMode;

    // A configured level wins only when it is above zero: with 1 in the log options, a configured
    // 3 gives 3, and a configured 0 leaves 1. The configuration can therefore raise or lower a
    // level but not switch it off.
    for (const char *key : kLogLevelKeys) {
        nodeConf[key] = GetInt(logObject, key, 0);
        if (!overrideObject.is_null()) {
            const int32_t fromConf = GetInt(overrideObject, key, 0);
            if (fromConf > 0) nodeConf[key] = fromConf;
        }
    }
    // Has to follow the level loop, because it copies the final levels to their second names.
    AddEngineReaderKeys(nodeConf);
    // Comes after the fixed values so that the node's own parameters replace them.
    HandleParemeterConf(network, nodeConf);

    json routes = json::array();
    // The local node is the first route, and the others follow in member order.
    routes.push_back(RouteEntry(local, nodeId, local.nodeId, true, overridden));
    for (const NetworkNode *member : others)
        routes.push_back(RouteEntry(*member, nodeId, local.nodeId, false, overridden));

    // Built in either case, but placed in the document only when withoutSubnetAndWebsocket is
    // false.
    json subnets = json::array();
    AddSubnets(subnets, network->subnetConf.ipv4, true, local.ipv4SubnetId, nodeId);
    AddSubnets(subnets, network->subnetConf.ipv6, false, local.ipv6SubnetId, nodeId);

    json mds = json::array();
    for (const auto &m : network->mdsConf.cacheConf) {
        json entry = json{
            {"address-url", m.host}, {"port", std::to_string(m.port)}, {"password", m.password}};
        AddAddresses(entry, m.ipv4, m.ipv6);
        mds.push_back(std::move(entry));
    }

    json filters = json::array();
    // Network rules go ahead of the node's own rules in the one list the engine gets.
    SetIpFilterConf(filters, network->ipFilterConf.networkIpFilterConf);
    SetIpFilterConf(filters, network->ipFilterConf.nodeIpFilterConf);
    // Set after HandleParemeterConf, so the presence of rules decides, whatever nodePfFilter put
    // there. It must also be read before the rules are moved into the document.
    nodeConf["pf-filter"] = filters.empty() ? "off" : "on";

    json document = json::object();
    document["node-conf"] = std::move(nodeConf);
    document["route-conf"] = std::move(routes);
    document["address-conf"] = AddressEntries(*network);
    document["mds-conf"] = std::move(mds);
    document["conf-version"] = ConfVersion(*network);
    // Leaving out the two sections does not touch conf-version, which still lists their versions.
    if (!withoutSubnetAndWebsocket) {
        document["subnet-conf"] = std::move(subnets);
        document["websocket-conf"] = WebsocketSection(*network, local, nodeId, overridden);
    }
    if (!filters.empty()) document["ip-filter-conf"] = std::move(filters);
    // Names and addresses come from outside; with the replace handler an invalid UTF-8 byte
    // becomes the replacement character, where the default handler would throw. The -1 gives
    // compact text on one line.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The local member is the one carrying the network's own channel public key. As this runs the full
// build, it also sets engineNodeId and creates the log folder, like a start does; the user id it
// yields is dropped.
std::string MakeUpdateRouteJson(const std::shared_ptr<Network> &network, bool localEntriesOnly,
                                const NetworkLogOptions &confLogOptions,
                                const std::string &localNodeId) {
    std::string userId;
    const std::string text =
        Network2SdwanJson(userId, network ? network->ownNode.channelPublicKey : std::string(),
                          kPlaceholderChannelPrivateKey, kPlaceholderCkcPrivateKey, "", network,
                          NetworkLogOptions(), false, confLogOptions, localNodeId);
    // Only the routes are taken over, and they hold public keys alone, so the placeholder private
    // keys do not reach the result.
    const json routes = GetJson(json::parse(text), "route-conf");
    json list = routes;
    // Keeps the entries without a channel public key. With a local member and two others that have
    // keys, three routes shrink to one.
    if (localEntriesOnly) {
        list = json::array();
        for (size_t i = 0; i < routes.size(); ++i)
            if (GetStr(routes[i], "channel-public-key", "").empty()) list.push_back(routes[i]);
    }
    // The default dump throws on invalid UTF-8, but the routes come from text in which such bytes
    // were already replaced.
    return json{{"route-conf", list}}.dump();
}

}  // namespace zelvor
