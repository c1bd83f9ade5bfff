// The engine's status answers as the daemon reads them: the node information answer
// (NativeNodeInfo) and the route information answer (RouteInfo), in the engine's kebab-case keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

// The local node or one index node.
struct NodeInfo {
    // 0 means not known; to_json then leaves the key out.
    int64_t localNodeId = 0;
    // Before a read this is "0"; after reading an answer without an id it is "". Code that tests
    // for a missing id must accept both.
    std::string nodeId = "0";
    std::string status;
    std::string publicIpv4Address;
    std::string publicIpv6Address;
    // Written to JSON only when the matching address is not empty.
    int32_t publicIpv4Port = 0;
    int32_t publicIpv6Port = 0;
};

struct FwdNodeInfo {
    std::string nodeId = "0";
    std::string fwdNodeType;
    std::string connectionStatus;
    std::string handshakeStatus;
};

struct NativeNodeInfo {
    int64_t localNodeId = 0;
    NodeInfo localNodeNetInfo;
    // Both lists end up empty, without an error, when the answer holds something other than an
    // array for them.
    std::vector<FwdNodeInfo> fwdNodeNetInfo;
    std::vector<NodeInfo> indexNodeNetInfo;
};

struct RouteStats {
    int64_t inPackets = 0;
    int64_t inBytes = 0;
    int64_t outPackets = 0;
    int64_t outBytes = 0;
};

struct RouteInfoItem {
    // Text in memory but a number in the JSON, as are fwdNodeId below and RouteInfo's localNodeId.
    std::string remoteNodeId = "0";  // decimal
    std::string connectionStatus;
    std::string connectionType;
    std::string handshakeStatus;
    std::string fwdNodeId = "0";  // decimal
    std::string handshakeMode;
    int64_t lastRequestAge = 0;
    int64_t addr4PingLatency = 0;
    int64_t addr6PingLatency = 0;
    RouteStats stats;
};

struct RouteInfo {
    std::string localNodeId = "0";  // decimal
    std::vector<RouteInfoItem> routeInfo;
};

// The JSON library finds these pairs by argument-dependent lookup, so they must stay in the
// namespace of their records for conversions such as pushing a record into a json array to
// compile.
void to_json(nlohmann::json &j, const NodeInfo &r);
void from_json(const nlohmann::json &j, NodeInfo &r);
void to_json(nlohmann::json &j, const FwdNodeInfo &r);
void from_json(const nlohmann::json &j, FwdNodeInfo &r);
void to_json(nlohmann::json &j, const NativeNodeInfo &r);
void from_json(const nlohmann::json &j, NativeNodeInfo &r);
void to_json(nlohmann::json &j, const RouteStats &r);
void from_json(const nlohmann::json &j, RouteStats &r);
void to_json(nlohmann::json &j, const RouteInfoItem &r);
void from_json(const nlohmann::json &j, RouteInfoItem &r);
void to_json(nlohmann::json &j, const RouteInfo &r);
void from_json(const nlohmann::json &j, RouteInfo &r);

}  // namespace zelvor
