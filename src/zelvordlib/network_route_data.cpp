/*
 * Converts the routing records of a network between their structs and the cloud's JSON.
 * nlohmann::json finds each to_json and from_json pair by the argument's type, so writing an outer
 * record such as MdsConf calls the writer of each element it holds. Reading names a default for
 * every scalar key, and the list readers refill the vectors of the record passed in.
 */
#include "network_route_data.h"

#include "json_util.h"

namespace zelvor {

namespace {

// A default-constructed json is null, so a list without subnets is written as null and not as [].
json ListOrNull(const std::vector<SubnetIp> &list) {
    return list.empty() ? json() : json(list);
}

}  // namespace

// With this constructor declared there is no default one, so json's get<NetworkIndex>() can't
// build a record; a caller constructs one first and hands it to from_json.
NetworkIndex::NetworkIndex(std::string nodeId_, std::string ipv4_, std::string ipv6_, int32_t port_)
    : nodeId(std::move(nodeId_)), ipv4(std::move(ipv4_)), ipv6(std::move(ipv6_)), port(port_) {}

void to_json(json &j, const NetworkIndex &r) {
    j = json{{"nodeId", r.nodeId}, {"ipv4", r.ipv4}, {"ipv6", r.ipv6}, {"port", r.port}};
}

void from_json(const json &j, NetworkIndex &r) {
    r.nodeId = GetStr(j, "nodeId", "");
    r.ipv4 = GetStr(j, "ipv4", "");
    r.ipv6 = GetStr(j, "ipv6", "");
    r.port = GetInt(j, "port", 0);
}

void to_json(json &j, const SubnetIp &r) {
    j = json{{"subnetId", r.subnetId},
             {"networkAddress", r.networkAddress},
             {"netmask", r.netmask},
             {"prefixLength", r.prefixLength},
             {"viaNodeIds", json::array()}};
    for (const auto &id : r.viaNodeIds) j["viaNodeIds"].push_back(id);
}

void from_json(const json &j, SubnetIp &r) {
    r.subnetId = GetStr(j, "subnetId", "");
    r.networkAddress = GetStr(j, "networkAddress", "");
    r.netmask = GetStr(j, "netmask", "");
    r.prefixLength = GetInt(j, "prefixLength", 0);
    // Emptied before the check below, so a reused record ends with no via nodes when the key holds
    // no array.
    r.viaNodeIds.clear();
    json via = GetJson(j, "viaNodeIds");
    if (!via.is_array()) return;
    // An element that is not a string raises json's type error to the caller.
    for (const auto &id : via) r.viaNodeIds.push_back(id.get<std::string>());
}

void to_json(json &j, const Subnets &r) {
    j = json{{"ipv4", ListOrNull(r.ipv4)}, {"ipv6", ListOrNull(r.ipv6)}};
}

void from_json(const json &j, Subnets &r) {
    ReadList(j, "ipv4", r.ipv4);
    ReadList(j, "ipv6", r.ipv6);
}

void to_json(json &j, const ForwardNode &r) {
    j = json{{"nodeId", r.nodeId}, {"ipv4", r.ipv4}, {"ipv6", r.ipv6}, {"port", r.port}};
}

void from_json(const json &j, ForwardNode &r) {
    r.nodeId = GetStr(j, "nodeId", "");
    r.ipv4 = GetStr(j, "ipv4", "");
    r.ipv6 = GetStr(j, "ipv6", "");
    r.port = GetInt(j, "port", 0);
}

void to_json(json &j, const WebsocketConf &r) {
    j = json{{"websocketNodes", json::array()}};
    for (const auto &node : r.websocketNodes) j["websocketNodes"].push_back(node);
}

void from_json(const json &j, WebsocketConf &r) {
    ReadList(j, "websocketNodes", r.websocketNodes);
}

void to_json(json &j, const Mds &r) {
    // Because of the mask, this JSON can't serve as stored configuration: from_json would take
    // "***" as the password.
    j = json{{"host", r.host},
             {"ipv4", r.ipv4},
             {"ipv6", r.ipv6},
             {"port", r.port},
             {"password", "***"}};
}

void from_json(const json &j, Mds &r) {
    r.host = GetStr(j, "host", "");
    r.ipv4 = GetStr(j, "ipv4", "");
    r.ipv6 = GetStr(j, "ipv6", "");
    r.port = GetInt(j, "port", 0);
    r.password = GetStr(j, "password", "");
}

void to_json(json &j, const MdsConf &r) {
    j = json{{"cacheConf", json::array()}};
    for (const auto &mds : r.cacheConf) j["cacheConf"].push_back(mds);
}

void from_json(const json &j, MdsConf &r) {
    ReadList(j, "cacheConf", r.cacheConf);
}

}  // namespace zelvor
