// Unified forwarding over two forward nodes: nodes 1 and 2 send every frame directly and
// through both relaying peers at once ("hyper"), the receiver keeps the first copy of each and
// counts the others, and a 50 MB transfer keeps every byte.
//
//   [ns 0] node 1 "hyper"      [ns 1] node 2 "hyper"     [ns 2] node 3 "auto"   [ns 3] node 4
//   "auto" zs_tun0 10.77.0.1/24       zs_tun1 10.77.0.2/24      relaying peer          relaying
//   peer eth0 10.99.0.1             eth0 10.99.0.2            eth0 10.99.0.3         eth0 10.99.0.4
//      |                          |                         |                      |
//      +------------------------------ bridge br0 (hub) ----------------------------+
//
// Every node knows every other's address. The relaying peers learn of nodes 1 and 2 through
// their pings and tell each of them, in signed notices, that they reach the other; nodes 1 and
// 2 take them as relay candidates. The instances speak Noise ("crypto": "noise").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::new_noise_keys;
using engine_e2e::ping;
using engine_e2e::ping_within;
using engine_e2e::Transfer;
using engine_e2e::transfer;
using zelvor::test::NetnsTopology;
using Keys = engine_e2e::NoiseKeys;

namespace {

constexpr int kNodes = 4;

std::string config(int self, const Keys keys[kNodes], const NetnsTopology &topo,
                   const std::string &folder) {
    const Keys &k = keys[self - 1];
    std::string text =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
        std::to_string(self) + "\", \"crypto\": \"noise\", \"unified-forwarding\": \"" +
        (self <= 2 ? "hyper" : "auto") + "\", \"ctl-block\": \"" + folder + "/vyn" +
        std::to_string(self) + ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" +
        std::to_string(self - 1) + "\", \"channel-private-key\": \"" + k.priv +
        "\", \"channel-public-key\": \"" + k.pub + "\", \"ckc-private-key\": \"" + k.noise_priv +
        "\", \"ckc-public-key\": \"" + k.noise_pub +
        "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
        "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
        "\"reassembly-worker\": \"off\"}, \"route-conf\": [";
    for (int n = 1; n <= kNodes; n++) {
        if (n > 1) text += ", ";
        text += "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
                std::to_string(n) + "\", \"tun-ipv4-netmask\": \"255.255.255.0\", " +
                "\"channel-public-key\": \"" + keys[n - 1].pub + "\", \"ckc-public-key\": \"" +
                keys[n - 1].noise_pub + "\"}";
    }
    text += "], \"address-conf\": [";
    bool first = true;
    for (int n = 1; n <= kNodes; n++) {
        if (n == self) continue;
        if (!first) text += ", ";
        first = false;
        text += "{\"attribute\": \"n\", \"node-id\": \"" + std::to_string(n) +
                "\", \"address-v4\": \"" + topo.host(n - 1).ipv4 + "\", \"port\": \"910" +
                std::to_string(n) + "\"}";
    }
    return text + "]}";
}

// A counter of node `peer` in instance `index`'s statistics answer.
uint64_t peer_counter(int64_t index, int peer, const char *key) {
    char out[4096] = {0};
    std::string query = "{\"nodeid\": " + std::to_string(peer) + "}";
    if (get_node_stats(query.data(), out, static_cast<uint64_t>(index)) != 0) return 0;
    const auto stats = nlohmann::json::parse(out, nullptr, false);
    if (!stats.is_object() || !stats.contains(key)) return 0;
    return stats[key].get<uint64_t>();
}

class EngineUnified : public engine_e2e::Instances {};

TEST_F(EngineUnified, EveryByteArrivesOnceWhileCopiesTakeThreePaths) {
    m_topo = std::make_unique<NetnsTopology>(kNodes);
    Keys keys[kNodes];
    for (Keys &k : keys) k = new_noise_keys();
    for (int self : {3, 4, 1, 2}) {
        NetnsTopology::Enter enter(*m_topo, self - 1);
        const std::string text = config(self, keys, *m_topo, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
        m_index[self - 1] = index;
    }
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 60)) << "no path between nodes 1 and 2";
    // Node 2 counts the copies from node 1 it already had as dropped once the relaying peers
    // are node 1's candidates (their notices come every 30 seconds).
    const int64_t receiver = m_index[1];
    const auto began = std::chrono::steady_clock::now();
    bool copies = false;
    while (!copies && std::chrono::steady_clock::now() - began < std::chrono::seconds(90)) {
        ping(*m_topo, 0, "10.77.0.2");
        copies = peer_counter(receiver, 1, "udp-packets-drop") > 0;
    }
    ASSERT_TRUE(copies) << "no frame of node 1 arrived more than once";
    std::cout << "[ figures  ] relayed copies seen after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s\n";

    const uint64_t drops_before = peer_counter(receiver, 1, "udp-packets-drop");
    const uint64_t in_before = peer_counter(receiver, 1, "in-packets");
    constexpr uint64_t kTotal = 50ull << 20;
    const Transfer t = transfer(*m_topo, kTotal);
    ASSERT_EQ(t.failure, "");
    const uint64_t dups = peer_counter(receiver, 1, "udp-packets-drop") - drops_before;
    const uint64_t delivered = peer_counter(receiver, 1, "in-packets") - in_before;
    std::cout << "[ figures  ] 50 MB over three paths in " << t.seconds << " s ("
              << engine_e2e::mbit_per_s(t, kTotal) << " Mbit/s); " << delivered
              << " frames delivered, " << dups << " copies dropped\n";
    engine_e2e::expect_intact(t, kTotal);
    // Each frame came up to three times: most copies beyond the first were dropped.
    EXPECT_GT(dups, delivered / 2);
}

}  // namespace
