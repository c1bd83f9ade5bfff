// Two engine instances that know no address of each other find each other through a third,
// an index node, and then carry traffic between their tun devices directly.
//
//   [ns 0] node 1, UDP 9101          [ns 1] node 2, UDP 9102          [ns 2] node 3, UDP 9103
//   zs_tun0 10.77.0.1/24             zs_tun1 10.77.0.2/24             index service worker
//   eth0 10.99.0.1                   eth0 10.99.0.2                   eth0 10.99.0.3
//      |                                |                                |
//      +------------------------- bridge br0 (hub) ----------------------+
//
// Nodes 1 and 2 are configured with the index address only. They post to it, request each
// other, get each other's address pushed, probe it with signed detect frames and confirm the
// path; then ping crosses the tunnel. The instances speak without encryption
// ("crypto": "none").
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine_e2e.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::Keys;
using engine_e2e::new_keys;
using engine_e2e::ping;
using engine_e2e::route;
using zelvor::test::NetnsTopology;

namespace {

// Node `self` of three; node 3 is the index.
std::string config(int self, const Keys keys[3], const std::string &index_ip,
                   const std::string &folder) {
    const bool index = self == 3;
    std::string text =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
        std::to_string(self) + "\", \"crypto\": \"none\", \"ctl-block\": \"" + folder + "/vyn" +
        std::to_string(self) + ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" +
        std::to_string(self - 1) + "\", \"channel-private-key\": \"" + keys[self - 1].priv +
        "\", \"channel-public-key\": \"" + keys[self - 1].pub + "\", \"index-worker\": \"" +
        (index ? "off" : "on") + "\", \"index-service-worker\": \"" + (index ? "on" : "off") +
        "\", \"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
        "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
        route(1, keys) + ", " + route(2, keys) + ", " + route(3, keys) + "]";
    if (index) {
        text += ", \"address-conf\": []";
    } else {
        text +=
            ", \"address-conf\": [{\"attribute\": \"i\", \"node-id\": \"3\", "
            "\"address-v4\": \"" +
            index_ip + "\", \"port\": \"9103\"}]";
    }
    return text + "}";
}

class EngineIndex : public engine_e2e::Instances {};

TEST_F(EngineIndex, NodesWithoutEachOthersAddressMeetThroughTheIndex) {
    m_topo = std::make_unique<NetnsTopology>(3);
    const Keys keys[3] = {new_keys(), new_keys(), new_keys()};
    const auto began = std::chrono::steady_clock::now();
    for (int self : {3, 1, 2}) {
        NetnsTopology::Enter enter(*m_topo, self - 1);
        const std::string text = config(self, keys, m_topo->host(2).ipv4, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
        m_index[self - 1] = index;
    }
    // Requests are repeated every ten seconds and the first may come before the other node's
    // post: a minute is plenty on a quiet machine; the bound is a guard for a loaded one.
    bool reached = false;
    const auto until = began + std::chrono::seconds(180);
    while (!reached && std::chrono::steady_clock::now() < until) {
        reached = ping(*m_topo, 0, "10.77.0.2");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(reached) << "node 1 never reached node 2 through the index";
    std::cout << "[ figures  ] start to first ping through the index: " << seconds << " s\n";
    EXPECT_TRUE(engine_e2e::ping_within(*m_topo, 1, "10.77.0.1", 60));
}

}  // namespace
