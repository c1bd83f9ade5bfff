// How the nodes of one network find and reach each other: index and forward nodes, routed
// subnets, websocket relays and MDS cache servers, with their cloud JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

// An index node (in "indexConf") or a forward node (in "forwardConf").
struct NetworkIndex {
    NetworkIndex(std::string nodeId, std::string ipv4, std::string ipv6, int32_t port);

    std::string nodeId;
    std::string ipv4;
    std::string ipv6;
    int32_t port;
};

struct SubnetIp {
    std::string subnetId;
    std::string networkAddress;
    std::string netmask;
    int32_t prefixLength = 0;
    std::vector<std::string> viaNodeIds;
};

struct Subnets {
    std::vector<SubnetIp> ipv4;
    std::vector<SubnetIp> ipv6;
};

// A websocket relay node.
struct ForwardNode {
    std::string nodeId;
    std::string ipv4;
    std::string ipv6;
    int32_t port = 0;
};

struct WebsocketConf {
    std::vector<ForwardNode> websocketNodes;
};

// An MDS cache server (a Redis server the engine queries). The password is never written out.
struct Mds {
    std::string host;
    std::string ipv4;
    std::string ipv6;
    int32_t port = 0;
    std::string password;
};

struct MdsConf {
    std::vector<Mds> cacheConf;
};

void to_json(nlohmann::json &j, const NetworkIndex &r);
void from_json(const nlohmann::json &j, NetworkIndex &r);
void to_json(nlohmann::json &j, const SubnetIp &r);
void from_json(const nlohmann::json &j, SubnetIp &r);
void to_json(nlohmann::json &j, const Subnets &r);
void from_json(const nlohmann::json &j, Subnets &r);
void to_json(nlohmann::json &j, const ForwardNode &r);
void from_json(const nlohmann::json &j, ForwardNode &r);
void to_json(nlohmann::json &j, const WebsocketConf &r);
void from_json(const nlohmann::json &j, WebsocketConf &r);
void to_json(nlohmann::json &j, const Mds &r);
void from_json(const nlohmann::json &j, Mds &r);
void to_json(nlohmann::json &j, const MdsConf &r);
void from_json(const nlohmann::json &j, MdsConf &r);

}  // namespace zelvor
