// Two forward nodes publish their latency to a peer in an MDS store (a real redis-server that
// requires a password), and a third node, cut off from that peer, reads the store and sends
// through the forward node with the best report.
//
//   [ns 0] node 1 (C), UDP 9101      [ns 1] node 2 (P), UDP 9102
//   nft: drop UDP 10.99.0.1 <-> 10.99.0.2
//   eth0 10.99.0.1                   eth0 10.99.0.2
//      |                                |
//      +---------------- bridge br0 (hub) ----------------+
//      |                                                  |
//   eth0 10.99.0.3                   eth0 10.99.0.4, redis-server 10.99.0.4:6379
//   [ns 2] node 3 (F1), UDP 9103     [ns 3] node 4 (F2), UDP 9104
//
// Every node knows every address, runs the MDS client ("node-type-fwd" with "mds-conf") and
// speaks over the Noise channel ("crypto": "noise"). Nodes 1 and 2 know 3 and 4 as forward
// nodes. Nodes 2, 3 and 4 start first; once the store holds the reports of 3 and 4 on node 2,
// node 1 starts: its first cycle finds node 2 unreachable and takes the report with the lower
// latency, and from then on its traffic to node 2 always goes through that node (without the
// store, the load-balancing choice would alternate between the two).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine_e2e.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::new_noise_keys;
using engine_e2e::ping;
using nlohmann::json;
using zelvor::test::NetnsTopology;
using Keys = engine_e2e::NoiseKeys;

namespace {

constexpr int kNodes = 4;
constexpr const char *kPassword = "e2e-mds-secret";
constexpr const char *kHash = "NODES_AND_THEIR_FORWARD_NODES_WITH_LATENCY";

std::string config(int self, const Keys keys[kNodes], const NetnsTopology &topo,
                   const std::string &folder) {
    std::string routes, addresses;
    for (int n = 1; n <= kNodes; n++) {
        if (n > 1) routes += ", ";
        routes += "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
                  std::to_string(n) +
                  "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"channel-public-key\": \"" +
                  keys[n - 1].pub + "\", \"ckc-public-key\": \"" + keys[n - 1].noise_pub + "\"}";
        if (n == self) continue;
        const bool forward = (self == 1 || self == 2) && (n == 3 || n == 4);
        if (!addresses.empty()) addresses += ", ";
        addresses += "{\"attribute\": \"" + std::string(forward ? "f" : "n") +
                     "\", \"node-id\": \"" + std::to_string(n) + "\", \"address-v4\": \"" +
                     topo.host(n - 1).ipv4 + "\", \"port\": \"910" + std::to_string(n) + "\"}";
    }
    const std::string id = std::to_string(self);
    return "{\"node-conf\": {\"nodeid\": \"" + id + "\", \"listen\": \"910" + id +
           "\", \"crypto\": \"noise\", \"ctl-block\": \"" + folder + "/vyn" + id +
           ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" + std::to_string(self - 1) +
           "\", \"channel-private-key\": \"" + keys[self - 1].priv +
           "\", \"channel-public-key\": \"" + keys[self - 1].pub + "\", \"ckc-private-key\": \"" +
           keys[self - 1].noise_priv + "\", \"ckc-public-key\": \"" + keys[self - 1].noise_pub +
           "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
           "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
           "\"reassembly-worker\": \"off\", \"node-type-fwd\": \"true\"}, \"route-conf\": [" +
           routes + "], \"address-conf\": [" + addresses + "], \"mds-conf\": [{\"address-v4\": \"" +
           topo.host(3).ipv4 + "\", \"port\": \"6379\", \"password\": \"" + kPassword + "\"}]}";
}

// Drops UDP between host and the other address in both directions.
int drop_udp(const NetnsTopology &topo, int host, const std::string &other) {
    int rc = topo.run(host, {"nft", "add", "table", "inet", "vyn_e2e"});
    for (const char *hook : {"input", "output"}) {
        rc |= topo.run(host, {"nft", "add", "chain", "inet", "vyn_e2e", hook, "{", "type", "filter",
                              "hook", hook, "priority", "0", ";", "}"});
        rc |= topo.run(host, {"nft", "add", "rule", "inet", "vyn_e2e", hook, "ip",
                              std::string(hook) == "input" ? "saddr" : "daddr", other, "meta",
                              "l4proto", "udp", "drop"});
    }
    return rc;
}

// The store's value for a peer, read from inside the redis namespace; null when absent.
json stored(const NetnsTopology &topo, uint64_t peer) {
    NetnsTopology::Enter enter(topo, 3);
    timeval tv{2, 0};
    redisContext *c = redisConnectWithTimeout(topo.host(3).ipv4.c_str(), 6379, tv);
    json out;
    if (c != nullptr && c->err == 0) {
        auto *auth = static_cast<redisReply *>(redisCommand(c, "AUTH %s", kPassword));
        if (auth != nullptr) freeReplyObject(auth);
        const std::string field = std::to_string(peer);
        auto *r = static_cast<redisReply *>(redisCommand(c, "HGET %s %s", kHash, field.c_str()));
        if (r != nullptr && r->type == REDIS_REPLY_STRING) {
            out = json::parse(std::string(r->str, r->len), nullptr, false);
        }
        if (r != nullptr) freeReplyObject(r);
    }
    if (c != nullptr) redisFree(c);
    return out;
}

// The reporter with the lowest latency in a stored array.
uint64_t best_reporter(const json &reports) {
    uint64_t best = 0, best_latency = UINT64_MAX;
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
        const uint64_t latency = (*it)["latency"].get<uint64_t>();
        if (latency < best_latency) {
            best_latency = latency;
            best = (*it)["fwd-node-uuid"].get<uint64_t>();
        }
    }
    return best;
}

json route_info(int64_t index) {
    std::string any = "{}";
    std::string out(65536, '\0');
    if (get_route_info(any.data(), out.data(), out.size(), static_cast<uint64_t>(index)) != 0) {
        return {};
    }
    return json::parse(out.c_str(), nullptr, false);
}

class EngineMds : public engine_e2e::Instances {
  protected:
    void start(int self, const Keys keys[kNodes]) {
        NetnsTopology::Enter enter(*m_topo, self - 1);
        const std::string text = config(self, keys, *m_topo, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << "node " << self;
        m_index[self - 1] = index;
    }
};

TEST_F(EngineMds, ACutOffNodeSendsThroughTheForwardNodeWithTheBestReport) {
    m_topo = std::make_unique<NetnsTopology>(kNodes);
    m_topo->spawn(
        3,
        {"redis-server", "--bind", m_topo->host(3).ipv4, "--port", "6379", "--requirepass",
         kPassword, "--save", "", "--appendonly", "no", "--dir", m_folder.path()},
        [](const char *, size_t) {}, [](const char *, size_t) {});
    ASSERT_EQ(drop_udp(*m_topo, 0, m_topo->host(1).ipv4), 0);
    Keys keys[kNodes];
    for (Keys &k : keys) k = new_noise_keys();
    for (int self : {2, 3, 4}) {
        start(self, keys);
        if (HasFatalFailure()) return;
    }
    // The first cycle runs at start, before any channel is up; the next, a minute later,
    // publishes.
    json reports;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);  // a guard
    while (std::chrono::steady_clock::now() < until) {
        reports = stored(*m_topo, 2);
        if (reports.is_array() && reports.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(reports.is_array() && reports.size() == 2) << reports.dump();
    for (const json &r : reports) {
        EXPECT_TRUE(r["fwd-node-uuid"] == 3 || r["fwd-node-uuid"] == 4) << r.dump();
        EXPECT_GT(r["latency"].get<uint64_t>(), 0u);
    }
    start(1, keys);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t best = best_reporter(stored(*m_topo, 2));
    std::cout << "[ figures  ] reports on node 2: " << reports.dump() << ", best " << best << "\n";

    ASSERT_TRUE([&] {
        for (int i = 0; i < 120; i++) {  // a guard: two minutes of one-second tries at most
            if (ping(*m_topo, 0, "10.77.0.2")) return true;
        }
        return false;
    }()) << "node 1 never reached node 2 through a forward node";
    // Every look at the route goes through the store's choice.
    for (int i = 0; i < 6; i++) {
        const json info = route_info(m_index[0]);
        ASSERT_TRUE(info.contains("route-info")) << info.dump();
        bool seen = false;
        for (const json &e : info["route-info"]) {
            if (e["remote-node-id"] != 2) continue;
            seen = true;
            EXPECT_EQ(e["connection-status"], "via-forward") << e.dump();
            EXPECT_EQ(e["fwd-node-id"].get<uint64_t>(), best) << e.dump();
        }
        EXPECT_TRUE(seen);
    }
}

}  // namespace
