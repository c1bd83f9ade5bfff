/*
 * Converts the filter, proxy and DNS rules of a network between their structs and the cloud's
 * JSON. Outer records delegate to the converters of the records they hold: Array writes a vector
 * element by element, and ReadList fills one on the way in. Most keys are independent of each
 * other; the exception is ProxyConfItem, where the content of "proxyHost" decides whether
 * "dnsHost" is read.
 */
#include "network_rule_data.h"

#include "json_util.h"

namespace zelvor {

namespace {

// Starts from an array value, so a list without records is written as [] and not as null.
template <typename Record>
json Array(const std::vector<Record> &list) {
    json out = json::array();
    for (const auto &record : list) out.push_back(record);
    return out;
}

// Null, [] and {} count as empty. A scalar does not, not even "" or 0.
bool IsEmptyList(const json &value) {
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

}  // namespace

void to_json(json &j, const NetworkIpFilterConfItem &r) {
    // Starting from an object makes the result {} and not null should no field be added below.
    j = json::object();
    SetJsonIf(j, "ruleId", r.ruleId);
    SetJsonIf(j, "action", r.action);
    SetJsonIf(j, "protocol", r.protocol);
    SetJsonIf(j, "srcSubnetV4", r.srcSubnetV4);
    SetJsonIf(j, "srcSubnetV4Netmask", r.srcSubnetV4Netmask);
    SetJsonIf(j, "srcSubnetV6", r.srcSubnetV6);
    SetJsonIf(j, "srcSubnetV6PrefixLen", r.srcSubnetV6PrefixLen);
    SetJsonIf(j, "srcPort", r.srcPort);
    SetJsonIf(j, "dstSubnetV4", r.dstSubnetV4);
    SetJsonIf(j, "dstSubnetV4Netmask", r.dstSubnetV4Netmask);
    SetJsonIf(j, "dstSubnetV6", r.dstSubnetV6);
    SetJsonIf(j, "dstSubnetV6PrefixLen", r.dstSubnetV6PrefixLen);
    SetJsonIf(j, "dstPort", r.dstPort);
}

void from_json(const json &j, NetworkIpFilterConfItem &r) {
    r.ruleId = GetLong(j, "ruleId", 0);
    r.action = GetStr(j, "action", "");
    r.protocol = GetStr(j, "protocol", "");
    r.srcSubnetV4 = GetStr(j, "srcSubnetV4", "");
    r.srcSubnetV4Netmask = GetStr(j, "srcSubnetV4Netmask", "");
    r.srcSubnetV6 = GetStr(j, "srcSubnetV6", "");
    r.srcSubnetV6PrefixLen = GetInt(j, "srcSubnetV6PrefixLen", 0);
    r.srcPort = GetInt(j, "srcPort", 0);
    r.dstSubnetV4 = GetStr(j, "dstSubnetV4", "");
    r.dstSubnetV4Netmask = GetStr(j, "dstSubnetV4Netmask", "");
    r.dstSubnetV6 = GetStr(j, "dstSubnetV6", "");
    r.dstSubnetV6PrefixLen = GetInt(j, "dstSubnetV6PrefixLen", 0);
    r.dstPort = GetInt(j, "dstPort", 0);
}

void to_json(json &j, const IpFilterConf &r) {
    j = json{{"networkIpFilterConf", Array(r.networkIpFilterConf)},
             {"nodeIpFilterConf", Array(r.nodeIpFilterConf)}};
}

void from_json(const json &j, IpFilterConf &r) {
    ReadList(j, "networkIpFilterConf", r.networkIpFilterConf);
    ReadList(j, "nodeIpFilterConf", r.nodeIpFilterConf);
}

void to_json(json &j, const TargetHost &r) {
    j = json{{"domain", r.domain}, {"ipv4", r.ipv4}, {"ipv6", r.ipv6}};
}

void from_json(const json &j, TargetHost &r) {
    ReadTexts(j, "domain", r.domain);
    ReadTexts(j, "ipv4", r.ipv4);
    ReadTexts(j, "ipv6", r.ipv6);
}

void to_json(json &j, const ProxyHostNode &r) {
    j = json{{"networkId", r.networkId}, {"nodeId", r.nodeId}};
}

void from_json(const json &j, ProxyHostNode &r) {
    r.networkId = GetStr(j, "networkId", "");
    r.nodeId = GetStr(j, "nodeId", "");
}

void to_json(json &j, const ProxyDnsHostItem &r) {
    j = json{{"type", r.type},
             {"ipv4", r.ipv4},
             {"ipv6", r.ipv6},
             {"domain", r.domain},
             {"nodes", Array(r.nodes)}};
}

void from_json(const json &j, ProxyDnsHostItem &r) {
    r.type = GetInt(j, "type", 0);
    r.ipv4 = GetStr(j, "ipv4", "");
    r.ipv6 = GetStr(j, "ipv6", "");
    r.domain = GetStr(j, "domain", "");
    ReadList(j, "nodes", r.nodes);
}

void to_json(json &j, const ProxyConfItem &r) {
    // The target is written in any case, the two host lists only when filled, so the keys present
    // show which kind of rule it is.
    j = json{{"targetHost", r.targetHost}};
    if (!r.proxyHost.empty()) j["proxyHost"] = Array(r.proxyHost);
    if (!r.dnsHost.empty()) j["dnsHost"] = Array(r.dnsHost);
}

void from_json(const json &j, ProxyConfItem &r) {
    // Read into a fresh object and moved in afterwards, so an error raised while reading leaves
    // the old target in place.
    TargetHost target;
    from_json(GetJson(j, "targetHost"), target);
    r.targetHost = std::move(target);
    // Both lists are emptied first because "dnsHost" may not be read at all; a reused record would
    // otherwise keep its old DNS hosts beside new proxy hosts.
    r.proxyHost.clear();
    r.dnsHost.clear();
    // The test below looks at the JSON value and not at r.proxyHost. With "proxyHost" [] and one
    // entry in "dnsHost" the rule becomes a DNS rule; with one entry in each, dnsHost stays empty.
    ReadList(j, "proxyHost", r.proxyHost);
    // A rule is either a proxy rule or a DNS rule; proxy hosts win when both are given.
    if (IsEmptyList(GetJson(j, "proxyHost"))) ReadList(j, "dnsHost", r.dnsHost);
}

void to_json(json &j, const ProxyHost &r) {
    j = json{{"host", r.host}, {"nodes", Array(r.nodes)}};
}

void from_json(const json &j, ProxyHost &r) {
    r.host = GetStr(j, "host", "");
    ReadList(j, "nodes", r.nodes);
}

void to_json(json &j, const ProxyConf &r) {
    j = json{{"targetHost", r.targetHost}, {"proxyHost", Array(r.proxyHost)}};
}

void from_json(const json &j, ProxyConf &r) {
    // The callback below only appends, so old entries have to go first. Elements that are not
    // strings are passed over: ["a", 5, "b"] gives "a" and "b".
    r.targetHost.clear();
    ForEachElement(GetJson(j, "targetHost"), [&r](const json &element) {
        if (element.is_string()) r.targetHost.push_back(element.get<std::string>());
    });
    ReadList(j, "proxyHost", r.proxyHost);
}

}  // namespace zelvor
