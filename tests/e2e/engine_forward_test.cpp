// Two engine instances whose direct UDP path is dropped reach each other through a forward
// node, and go direct again once the drop is lifted.
//
//   [ns 0] node 1, UDP 9101          [ns 1] node 2, UDP 9102          [ns 2] node 3, UDP 9103
//   zs_tun0 10.77.0.1/24             zs_tun1 10.77.0.2/24             forward node ("f")
//   eth0 10.99.0.1                   eth0 10.99.0.2                   eth0 10.99.0.3
//      |   nft: drop UDP 10.99.0.1 <-> 10.99.0.2   |                     |
//      +------------------------- bridge br0 (hub) ----------------------+
//
// Every node knows every other's address; nodes 1 and 2 know node 3 as a forward node. The
// instances speak without encryption ("crypto": "none").
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "engine_e2e.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::Keys;
using engine_e2e::new_keys;
using engine_e2e::ping;
using engine_e2e::ping_within;
using engine_e2e::route;
using zelvor::test::NetnsTopology;

namespace {

std::string config(int self, const Keys keys[3], const NetnsTopology &topo,
                   const std::string &folder) {
    std::string text =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
        std::to_string(self) + "\", \"crypto\": \"none\", \"ctl-block\": \"" + folder + "/vyn" +
        std::to_string(self) + ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" +
        std::to_string(self - 1) + "\", \"channel-private-key\": \"" + keys[self - 1].priv +
        "\", \"channel-public-key\": \"" + keys[self - 1].pub +
        "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
        "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
        "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
        route(1, keys) + ", " + route(2, keys) + ", " + route(3, keys) + "], \"address-conf\": [";
    bool first = true;
    for (int n = 1; n <= 3; n++) {
        if (n == self) continue;
        if (!first) text += ", ";
        first = false;
        const char *attribute = n == 3 && self != 3 ? "f" : "n";
        text += "{\"attribute\": \"" + std::string(attribute) + "\", \"node-id\": \"" +
                std::to_string(n) + "\", \"address-v4\": \"" + topo.host(n - 1).ipv4 +
                "\", \"port\": \"910" + std::to_string(n) + "\"}";
    }
    return text + "]}";
}

// Drops UDP between host and the other address in both directions, or lifts every drop.
int drop_udp(const NetnsTopology &topo, int host, const std::string &other) {
    topo.run(host, {"nft", "delete", "table", "inet", "vyn_e2e"});
    if (other.empty()) return 0;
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

class EngineForward : public engine_e2e::Instances {};

TEST_F(EngineForward, BlockedPeersMeetThroughTheForwardNodeAndGoDirectAgain) {
    m_topo = std::make_unique<NetnsTopology>(3);
    ASSERT_EQ(drop_udp(*m_topo, 0, m_topo->host(1).ipv4), 0) << "nft is needed";
    const Keys keys[3] = {new_keys(), new_keys(), new_keys()};
    for (int self : {3, 1, 2}) {
        NetnsTopology::Enter enter(*m_topo, self - 1);
        const std::string text = config(self, keys, *m_topo, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
        m_index[self - 1] = index;
    }
    const auto began = std::chrono::steady_clock::now();
    // The bounds of the waits are guards for a loaded machine.
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 120)) << "no path through the forward node";
    std::cout << "[ figures  ] first ping through the forward node after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s\n";
    EXPECT_TRUE(ping_within(*m_topo, 1, "10.77.0.1", 60));

    // Lift the drop and cut the forward node off: only the direct path is left.
    drop_udp(*m_topo, 0, "");
    ASSERT_EQ(drop_udp(*m_topo, 2, m_topo->host(0).ipv4), 0);
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 120)) << "never went direct again";
}

}  // namespace
