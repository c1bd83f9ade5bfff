/*
 * Translates between the engine's kebab-case status answers and the daemon's records, in both
 * directions. Reading starts at the outer record, NativeNodeInfo or RouteInfo, and passes each
 * nested object or list element to the from_json of its own type; writing mirrors this through
 * to_json and the Array helper. Each scalar is read with a fallback, so a key left out yields an
 * empty text or a zero. Node ids are kept as text in most records, though the JSON may carry them
 * as numbers, so the readers and writers convert them.
 */
#include "native_data.h"

#include "json_util.h"

namespace zelvor {

namespace {

// Index nodes come with their id as text, every other node id as a number.
std::string ReadNodeId(const json &j) {
    // The text form is tried first. When it yields nothing the id is read as a number, where 0
    // counts as no id and gives "": a numeric 7 comes back as "7".
    std::string id = GetStr(j, "node-id", "");
    if (!id.empty()) return id;
    int64_t number = GetLong(j, "node-id", 0);
    return number != 0 ? std::to_string(number) : "";
}

// Lists of the status answers are never an error: anything but an array reads as empty.
template <typename Record>
void ReadStatusList(const json &j, const std::string &key, std::vector<Record> &list) {
    // Cleared before the type check, so a reused record does not keep old entries when the answer
    // holds no array.
    list.clear();
    json value = GetJson(j, key);
    if (!value.is_array()) return;
    for (const auto &element : value) {
        // A fresh record for each element, so no field carries over from the element before.
        Record record;
        from_json(element, record);
        list.push_back(std::move(record));
    }
}

template <typename Record>
json Array(const std::vector<Record> &list) {
    // Starting from an explicit array makes an empty list come out as []; a plain json value would
    // stay null.
    json out = json::array();
    for (const auto &record : list) out.push_back(record);
    return out;
}

}  // namespace

void to_json(json &j, const NodeInfo &r) {
    // Starts as null and turns into an object at the first key set, so a record with nothing to
    // report is written as null, not {}.
    j = json();
    if (!r.publicIpv4Address.empty()) {
        j["public-ipv4-address"] = r.publicIpv4Address;
        // A port goes out only together with its address; a port whose address is empty is
        // dropped.
        j["public-ipv4-port"] = r.publicIpv4Port;
    }
    if (!r.publicIpv6Address.empty()) {
        j["public-ipv6-address"] = r.publicIpv6Address;
        j["public-ipv6-port"] = r.publicIpv6Port;
    }
    // Both "" and the struct's default "0" mean that no id is known, and neither is written.
    if (!r.nodeId.empty() && r.nodeId != "0") j["node-id"] = r.nodeId;
    if (r.localNodeId != 0) j["local-node-id"] = r.localNodeId;
    if (!r.status.empty()) j["status"] = r.status;
}

void from_json(const json &j, NodeInfo &r) {
    r.localNodeId = GetLong(j, "local-node-id", 0);
    // Gives "" rather than "0" when the answer has no id; to_json treats the two alike.
    r.nodeId = ReadNodeId(j);
    r.status = GetStr(j, "status", "");
    r.publicIpv4Address = GetStr(j, "public-ipv4-address", "");
    r.publicIpv6Address = GetStr(j, "public-ipv6-address", "");
    r.publicIpv4Port = GetInt(j, "public-ipv4-port", 0);
    r.publicIpv6Port = GetInt(j, "public-ipv6-port", 0);
}

void to_json(json &j, const FwdNodeInfo &r) {
    // All four keys are written even when empty, and the id goes out as text: an id read as the
    // number 12 is written as "12".
    j = json{{"node-id", r.nodeId},
             {"fwd-node-type", r.fwdNodeType},
             {"connection-status", r.connectionStatus},
             {"handshake-status", r.handshakeStatus}};
}

void from_json(const json &j, FwdNodeInfo &r) {
    r.nodeId = ReadNodeId(j);
    r.fwdNodeType = GetStr(j, "fwd-node-type", "");
    r.connectionStatus = GetStr(j, "connection-status", "");
    r.handshakeStatus = GetStr(j, "handshake-status", "");
}

void to_json(json &j, const NativeNodeInfo &r) {
    j = json{{"local-node-id", r.localNodeId},
             {"local-node-net-info", r.localNodeNetInfo},
             {"fwd-node-net-info", Array(r.fwdNodeNetInfo)},
             {"index-node-net-info", Array(r.indexNodeNetInfo)}};
}

void from_json(const json &j, NativeNodeInfo &r) {
    r.localNodeId = GetLong(j, "local-node-id", 0);
    NodeInfo local;
    from_json(GetJson(j, "local-node-net-info"), local);
    r.localNodeNetInfo = std::move(local);
    ReadStatusList(j, "fwd-node-net-info", r.fwdNodeNetInfo);
    ReadStatusList(j, "index-node-net-info", r.indexNodeNetInfo);
}

void to_json(json &j, const RouteStats &r) {
    j = json{{"in-packets", r.inPackets},
             {"in-bytes", r.inBytes},
             {"out-packets", r.outPackets},
             {"out-bytes", r.outBytes}};
}

void from_json(const json &j, RouteStats &r) {
    // A counter missing from the answer reads as 0 and cannot be told from a real zero.
    r.inPackets = GetLong(j, "in-packets", 0);
    r.inBytes = GetLong(j, "in-bytes", 0);
    r.outPackets = GetLong(j, "out-packets", 0);
    r.outBytes = GetLong(j, "out-bytes", 0);
}

void to_json(json &j, const RouteInfoItem &r) {
    // Both node ids are decimal text in the record but numbers in the JSON, so "42" is written as
    // 42.
    j = json{
        {"remote-node-id", str2long(r.remoteNodeId, 0)}, {"connection-status", r.connectionStatus},
        {"connection-type", r.connectionType},           {"handshake-status", r.handshakeStatus},
        {"fwd-node-id", str2long(r.fwdNodeId, 0)},       {"handshake-mode", r.handshakeMode},
        {"last-request-age", r.lastRequestAge},          {"addr4-ping-latency", r.addr4PingLatency},
        {"addr6-ping-latency", r.addr6PingLatency},      {"stats", r.stats}};
}

void from_json(const json &j, RouteInfoItem &r) {
    // The reverse of to_json: the number becomes decimal text. A missing id gives "0" here, not
    // the "" that ReadNodeId returns.
    r.remoteNodeId = std::to_string(GetLong(j, "remote-node-id", 0));
    r.fwdNodeId = std::to_string(GetLong(j, "fwd-node-id", 0));
    r.connectionStatus = GetStr(j, "connection-status", "");
    r.connectionType = GetStr(j, "connection-type", "");
    r.handshakeStatus = GetStr(j, "handshake-status", "");
    r.handshakeMode = GetStr(j, "handshake-mode", "");
    r.addr4PingLatency = GetLong(j, "addr4-ping-latency", 0);
    r.addr6PingLatency = GetLong(j, "addr6-ping-latency", 0);
    r.lastRequestAge = GetLong(j, "last-request-age", 0);
    RouteStats stats;
    from_json(GetJson(j, "stats"), stats);
    r.stats = stats;
}

void to_json(json &j, const RouteInfo &r) {
    j = json{{"local-node-id", str2long(r.localNodeId, 0)}, {"route-info", Array(r.routeInfo)}};
}

void from_json(const json &j, RouteInfo &r) {
    // Held as text like the ids of the items, with "0" when the key is missing.
    r.localNodeId = std::to_string(GetLong(j, "local-node-id", 0));
    ReadStatusList(j, "route-info", r.routeInfo);
}

}  // namespace zelvor
