/*
 * Checks how the engine's JSON answers turn into records and back into JSON. Read parses a text
 * into a fresh record; the tests then look at its fields, write it out again and compare. Node ids
 * get the most attention, as they may arrive as number or text and are too large for a double.
 * Reading into a used record must replace its old content.
 */
#include "native_data.h"

#include <gtest/gtest.h>

namespace {

using namespace zelvor;
using nlohmann::json;

// Starts from a default record, so a key missing from the text shows up as the field's default.
// Text that is not valid JSON throws and fails the test.
template <typename Record>
Record Read(const char *text) {
    Record r;
    from_json(json::parse(text), r);
    return r;
}

// A record with nothing set becomes null, not an empty object. Once an address is set, its port is
// written too, even when it is 0.
TEST(NodeInfoAnswer, WritesOnlyWhatIsSet) {
    EXPECT_TRUE(json(NodeInfo{}).is_null());
    NodeInfo v4;
    v4.publicIpv4Address = "198.51.100.7";
    EXPECT_EQ(json(v4),
              json::parse(R"({"public-ipv4-address":"198.51.100.7","public-ipv4-port":0})"));

    NodeInfo index = Read<NodeInfo>(R"({"node-id":"12","status":"active"})");
    EXPECT_EQ(index.nodeId, "12");
    // Id 0 means no id: it reads as empty text and is left out when written.
    NodeInfo zero = Read<NodeInfo>(R"({"node-id":0})");
    EXPECT_EQ(zero.nodeId, "");
    EXPECT_EQ(json(zero).count("node-id"), 0u);

    FwdNodeInfo fwd = Read<FwdNodeInfo>(R"({"node-id":42,"fwd-node-type":"both"})");
    EXPECT_EQ(fwd.nodeId, "42");
    EXPECT_EQ(json(fwd)["node-id"], "42");  // written back as text
}

TEST(NodeInfoAnswer, ReadsAWholeAnswer) {
    const char *answer = R"({
        "local-node-id": 18446744073709551615,
        "local-node-net-info": {"local-node-id": 7205759403792793601,
                                "public-ipv4-address": "198.51.100.7", "public-ipv4-port": 40001,
                                "public-ipv6-address": "2001:db8::7", "public-ipv6-port": 40002},
        "fwd-node-net-info": [{"node-id": 101, "fwd-node-type": "websocket",
                               "connection-status": "connected", "handshake-status": "done"}],
        "index-node-net-info": [{"node-id": "1", "status": "active",
                                 "public-ipv4-address": "203.0.113.10", "public-ipv4-port": 9002}]})";
    NativeNodeInfo info = Read<NativeNodeInfo>(answer);
    // 18446744073709551615 is 2^64 - 1, which is -1 when the same bits are read as a signed
    // number.
    EXPECT_EQ(info.localNodeId, -1);  // the same 64 bits
    EXPECT_EQ(info.localNodeNetInfo.localNodeId, 7205759403792793601);
    EXPECT_EQ(info.localNodeNetInfo.publicIpv6Port, 40002);
    ASSERT_EQ(info.fwdNodeNetInfo.size(), 1u);
    EXPECT_EQ(info.fwdNodeNetInfo[0].nodeId, "101");
    ASSERT_EQ(info.indexNodeNetInfo.size(), 1u);
    EXPECT_EQ(info.indexNodeNetInfo[0].publicIpv4Port, 9002);

    json written = info;
    // The IPv6 fields were absent from the input and are not invented on the way out.
    EXPECT_EQ(written["index-node-net-info"][0],
              json::parse(R"({"node-id":"1","status":"active","public-ipv4-address":"203.0.113.10",
                              "public-ipv4-port":9002})"));

    // Reading again replaces the lists; non-arrays read as empty.
    from_json(json::parse(R"({"fwd-node-net-info":{"a":1},"index-node-net-info":"x"})"), info);
    // The second text has no ids either, so localNodeId returns to 0 and the local record to null
    // instead of keeping the earlier values.
    EXPECT_TRUE(info.fwdNodeNetInfo.empty());
    EXPECT_TRUE(info.indexNodeNetInfo.empty());
    EXPECT_EQ(info.localNodeId, 0);
    EXPECT_TRUE(json(info)["local-node-net-info"].is_null());
}

// Route entries ignore an id given as text: "7" reads as "0", while the number 9 reads as "9". A
// missing stats object counts as all zeros.
TEST(RouteInfoAnswer, NodeIdsAreNumbersOnly) {
    RouteInfoItem textId = Read<RouteInfoItem>(R"({"remote-node-id":"7","fwd-node-id":9})");
    EXPECT_EQ(textId.remoteNodeId, "0");
    EXPECT_EQ(textId.fwdNodeId, "9");
    EXPECT_EQ(textId.stats.inBytes, 0);
    json written = textId;
    EXPECT_EQ(written["stats"], json::parse(R"({"in-packets":0,"in-bytes":0,"out-packets":0,
                                                "out-bytes":0})"));

    // The id is held as text but written as a number. All ten keys are written, although the input
    // had only one.
    RouteInfoItem seven = Read<RouteInfoItem>(R"({"remote-node-id":7})");
    EXPECT_EQ(json(seven)["remote-node-id"], 7);
    EXPECT_EQ(json(seven).size(), 10u);
}

TEST(RouteInfoAnswer, ReadsAWholeAnswer) {
    RouteInfo info = Read<RouteInfo>(R"({
        "local-node-id": 7205759403792793601,
        "route-info": [{"remote-node-id": 7205759403792793602, "connection-status": "direct",
                        "connection-type": "udp4", "handshake-status": "done",
                        "fwd-node-id": 0, "handshake-mode": "pqc", "addr4-ping-latency": 12,
                        "addr6-ping-latency": 0, "last-request-age": 1718012345678,
                        "stats": {"in-packets": 10, "in-bytes": 6000000000,
                                  "out-packets": 11, "out-bytes": 7000}}]})");
    // A double would round this id to 7205759403792793600, so the exact last digit shows that it
    // stayed an integer throughout.
    EXPECT_EQ(info.localNodeId, "7205759403792793601");
    ASSERT_EQ(info.routeInfo.size(), 1u);
    EXPECT_EQ(info.routeInfo[0].remoteNodeId, "7205759403792793602");
    // Larger than 2^32 = 4294967296, so the counter needs 64 bits.
    EXPECT_EQ(info.routeInfo[0].stats.inBytes, 6000000000);
    EXPECT_EQ(info.routeInfo[0].lastRequestAge, 1718012345678);
    json written = info;
    EXPECT_EQ(written["local-node-id"], 7205759403792793601);
    EXPECT_EQ(written["route-info"][0]["remote-node-id"], 7205759403792793602);

    RouteInfo empty = Read<RouteInfo>("{}");
    EXPECT_EQ(empty.localNodeId, "0");
    EXPECT_TRUE(empty.routeInfo.empty());
    // Reading an empty object into the filled record has to clear its routes.
    from_json(json::object(), info);
    EXPECT_TRUE(info.routeInfo.empty());
}

}  // namespace
