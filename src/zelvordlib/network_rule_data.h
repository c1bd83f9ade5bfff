// Per-network rules the cloud sends: IP filter rules, and the proxy and DNS rules that the
// tunnel companion applies, with their cloud JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

struct NetworkIpFilterConfItem {
    int64_t ruleId = 0;
    std::string action;
    std::string protocol;
    std::string srcSubnetV4;
    std::string srcSubnetV4Netmask;
    std::string srcSubnetV6;
    int32_t srcSubnetV6PrefixLen = 0;
    int32_t srcPort = 0;
    std::string dstSubnetV4;
    std::string dstSubnetV4Netmask;
    std::string dstSubnetV6;
    int32_t dstSubnetV6PrefixLen = 0;
    int32_t dstPort = 0;
};

struct IpFilterConf {
    std::vector<NetworkIpFilterConfItem> networkIpFilterConf;  // rules for the whole network
    std::vector<NetworkIpFilterConfItem> nodeIpFilterConf;     // rules for this node
};

struct TargetHost {
    std::vector<std::string> domain;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

struct ProxyHostNode {
    std::string networkId;
    std::string nodeId;
};

struct ProxyDnsHostItem {
    int32_t type = 0;  // the cloud's kind code, carried through uninterpreted
    std::string ipv4;
    std::string ipv6;
    std::string domain;  // preferred over the addresses when not empty
    std::vector<ProxyHostNode> nodes;
};

// One proxy rule (proxyHost used) or DNS rule (dnsHost used).
struct ProxyConfItem {
    TargetHost targetHost;
    std::vector<ProxyDnsHostItem> proxyHost;
    std::vector<ProxyDnsHostItem> dnsHost;
};

struct ProxyHost {
    std::string host;
    std::vector<ProxyHostNode> nodes;
};

struct ProxyConf {
    std::vector<std::string> targetHost;
    std::vector<ProxyHost> proxyHost;
};

void to_json(nlohmann::json &j, const NetworkIpFilterConfItem &r);
void from_json(const nlohmann::json &j, NetworkIpFilterConfItem &r);
void to_json(nlohmann::json &j, const IpFilterConf &r);
void from_json(const nlohmann::json &j, IpFilterConf &r);
void to_json(nlohmann::json &j, const TargetHost &r);
void from_json(const nlohmann::json &j, TargetHost &r);
void to_json(nlohmann::json &j, const ProxyHostNode &r);
void from_json(const nlohmann::json &j, ProxyHostNode &r);
void to_json(nlohmann::json &j, const ProxyDnsHostItem &r);
void from_json(const nlohmann::json &j, ProxyDnsHostItem &r);
void to_json(nlohmann::json &j, const ProxyConfItem &r);
void from_json(const nlohmann::json &j, ProxyConfItem &r);
void to_json(nlohmann::json &j, const ProxyHost &r);
void from_json(const nlohmann::json &j, ProxyHost &r);
void to_json(nlohmann::json &j, const ProxyConf &r);
void from_json(const nlohmann::json &j, ProxyConf &r);

}  // namespace zelvor
