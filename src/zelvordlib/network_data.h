// One network as the cloud describes it and as the daemon keeps it, with its change flags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_options.h"
#include "network_node.h"
#include "network_route_data.h"
#include "network_rule_data.h"
#include "parameter_conf.h"

namespace zelvor {

// The sixteen configuration kinds of a network: (field prefix, getter infix).
#define ZELVOR_CONF_KINDS(X)              \
    X(index, Index)                       \
    X(forward, Forward)                   \
    X(member, Member)                     \
    X(logOption, LogOption)               \
    X(subnet, Subnet)                     \
    X(websocket, Websocket)               \
    X(proxy, Proxy)                       \
    X(dns, Dns)                           \
    X(mds, Mds)                           \
    X(parameter, Parameter)               \
    X(commonParameter, CommonParameter)   \
    X(networkParameter, NetworkParameter) \
    X(nodeParameter, NodeParameter)       \
    X(ipFilter, IpFilter)                 \
    X(networkIpFilter, NetworkIpFilter)   \
    X(nodeIpFilter, NodeIpFilter)

// The cloud marks the sections of a network that changed.
struct ConfUpdate {
    int32_t nodeStatus = 1;
    bool updateMemberConf = false;
    bool updateIndexConf = false;
    bool updateForwardConf = false;
    bool updateLogOptionConf = false;
    bool updateSubnetConf = false;
    bool updateWebsocketConf = false;
    bool updateProxyConf = false;
    bool updateDnsConf = false;
    bool updateMdsConf = false;
    bool updateParameterConf = false;
    bool updateCommonParameterConf = false;
    bool updateNetworkParameterConf = false;
    bool updateNodeParameterConf = false;
    bool updateIpFilterConf = false;
    bool updateNetworkIpFilterConf = false;
    bool updateNodeIpFilterConf = false;
};

class Network {
  public:
    // The version a getter reports for a kind: the one last pulled, or the cloud's when none.
#define ZELVOR_PULL_GETTER(lower, Upper) std::string GetPull##Upper##ConfVersion() const;
    ZELVOR_CONF_KINDS(ZELVOR_PULL_GETTER)
#undef ZELVOR_PULL_GETTER

    // Copies both sets of versions of `other`; nothing else changes.
    void CopyVersions(const Network &other);
    // Whether this device's own member serves as a proxy host of this network.
    bool IsTunnelServer() const;

    std::string engineNodeId;  // node id the engine instance was started with; not in JSON
    std::string rawJson;       // compact text of the object last read; written masked only
    std::string networkId;
    std::string networkName;
    std::string accountId;
    std::string networkDescription;
    int32_t networkType = 0;

    // Versions as the cloud's latest answer states them.
#define ZELVOR_CLOUD_VERSION(lower, Upper) std::string lower##ConfVersion;
    ZELVOR_CONF_KINDS(ZELVOR_CLOUD_VERSION)
#undef ZELVOR_CLOUD_VERSION
    // Versions last pulled by the daemon; never read from JSON.
#define ZELVOR_PULL_VERSION(lower, Upper) std::string pull##Upper##ConfVersion;
    ZELVOR_CONF_KINDS(ZELVOR_PULL_VERSION)
#undef ZELVOR_PULL_VERSION

    ConfUpdate confUpdate;
    LogOptions logOptionConf;
    NetworkNode localNode;  // this device's member as a network dump shows it; written only
    NetworkNode ownNode;    // this device's member while connected; not in JSON
    std::vector<NetworkIndex> indexConf;
    std::vector<NetworkIndex> forwardConf;
    std::vector<NetworkNode> memberConf;
    Subnets subnetConf;
    WebsocketConf websocketConf;
    MdsConf mdsConf;
    IpFilterConf ipFilterConf;
    std::shared_ptr<ParameterConf> parameterConf;  // shared by the copies of a record
    std::vector<ProxyConfItem> proxyConfItems;     // from the answer's "proxyConf"; not in JSON
    std::vector<ProxyConfItem> dnsConfItems;       // from the answer's "dnsConf"; not in JSON
};

void to_json(nlohmann::json &j, const ConfUpdate &r);
void from_json(const nlohmann::json &j, ConfUpdate &r);
void to_json(nlohmann::json &j, const Network &r);
// Missing and mistyped scalar keys give defaults; a list member that is neither an array, null
// nor {} raises the JSON library's type error. Read into a freshly made record.
void from_json(const nlohmann::json &j, Network &r);

// The networks of the answer's "data" array, in order.
std::vector<Network> fromListNetworks(const nlohmann::json &answer);
// The node id of the last member whose channel public key is `channelPublicKey`, or "".
std::string GetNodeId(const std::string &channelPublicKey, const std::shared_ptr<Network> &network);

}  // namespace zelvor
