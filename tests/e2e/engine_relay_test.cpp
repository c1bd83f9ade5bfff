// Two engine instances that cannot send each other a single UDP datagram reach each other
// through a websocket relay (a third instance running the websocket server), trace their path
// through it, carry 100 MB over TCP intact, and find the relay again after it went away, at the
// reconnect back-off.
//
//   [ns 0] node 1, relay client       [ns 1] node 2, relay client      [ns 2] node 3, relay
//   zs_tun0 10.77.0.1/24              zs_tun1 10.77.0.2/24             zs_tun2 10.77.0.3/24
//   eth0 10.99.0.1                    eth0 10.99.0.2                   eth0 10.99.0.3
//   nft: drop all UDP                 nft: drop all UDP                websocket server TCP 9300
//      |                                 |                                 |
//      +----------------------------- bridge br0 (hub) --------------------+
//
// Nodes 1 and 2 know node 3 only as a websocket relay ("websocket-nodes") and each other's
// address, which UDP never reaches. The instances speak Noise ("crypto": "noise").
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
using engine_e2e::noise_node_conf;
using engine_e2e::noise_route;
using Keys = engine_e2e::NoiseKeys;
using engine_e2e::ping;
using engine_e2e::ping_within;
using engine_e2e::Transfer;
using engine_e2e::transfer;
using zelvor::test::NetnsTopology;

namespace {

constexpr int kRelay = 3;
constexpr const char *kRelayPort = "9300";

std::string config(int self, const Keys keys[3], const NetnsTopology &topo,
                   const std::string &folder) {
    const Keys &k = keys[self - 1];
    std::string text = "{\"node-conf\": {" + noise_node_conf(self, k, folder) +
                       ", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
                       "\"pkt-tracer-worker\": \"on\", \"discover-in-lan-worker\": \"off\", "
                       "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
                       noise_route(1, keys) + ", " + noise_route(2, keys) + ", " +
                       noise_route(3, keys) + "], \"address-conf\": [";
    bool first = true;
    for (int n = 1; n <= 2; n++) {
        if (n == self) continue;
        if (!first) text += ", ";
        first = false;
        text += "{\"attribute\": \"n\", \"node-id\": \"" + std::to_string(n) +
                "\", \"address-v4\": \"" + topo.host(n - 1).ipv4 + "\", \"port\": \"910" +
                std::to_string(n) + "\"}";
    }
    text += "], \"websocket-conf\": {";
    if (self == kRelay) {
        text += "\"websocket-server\": {\"node-id\": \"3\", \"listen\": \"" +
                std::string(kRelayPort) + "\"}";
    } else {
        text += "\"websocket-client\": {\"node-id\": \"" + std::to_string(self) +
                "\"}, \"websocket-nodes\": [{\"node-id\": \"3\", \"address-v4\": \"" +
                topo.host(kRelay - 1).ipv4 + "\", \"port\": \"" + kRelayPort + "\"}]";
    }
    return text + "}}";
}

// Drops every UDP datagram in and out of the host.
int drop_all_udp(const NetnsTopology &topo, int host) {
    int rc = topo.run(host, {"nft", "add", "table", "inet", "vyn_e2e"});
    for (const char *hook : {"input", "output"}) {
        rc |= topo.run(host, {"nft", "add", "chain", "inet", "vyn_e2e", hook, "{", "type", "filter",
                              "hook", hook, "priority", "0", ";", "}"});
        rc |= topo.run(host, {"nft", "add", "rule", "inet", "vyn_e2e", hook, "meta", "l4proto",
                              "udp", "drop"});
    }
    return rc;
}

class EngineRelay : public engine_e2e::Instances {
  protected:
    void start(int self) {
        NetnsTopology::Enter enter(*m_topo, self - 1);
        const std::string text = config(self, m_keys, *m_topo, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
        m_index[self - 1] = index;
    }

    Keys m_keys[3];
};

TEST_F(EngineRelay, PeersWithoutUdpMeetThroughTheRelayAndFindItAgainAfterItLeft) {
    m_topo = std::make_unique<NetnsTopology>(3);
    ASSERT_EQ(drop_all_udp(*m_topo, 0), 0) << "nft is needed";
    ASSERT_EQ(drop_all_udp(*m_topo, 1), 0);
    for (Keys &k : m_keys) k = new_noise_keys();
    for (int self : {3, 1, 2}) start(self);

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 60)) << "no path through the relay";
    std::cout << "[ figures  ] first ping through the websocket relay after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s\n";
    EXPECT_TRUE(ping(*m_topo, 1, "10.77.0.1"));

    // A trace from node 1 to node 2 crosses the relay both ways: the relay answers as a hop
    // and passes the request on, node 2's answer comes back through it.
    uint64_t code = 0;
    ASSERT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 2}", &code, m_index[0]), 0);
    const std::string q = "{\"requestor-uniq-code\": " + std::to_string(code) + "}";
    nlohmann::json trace;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        char out[4096];
        if (get_trace_node_data(const_cast<char *>(q.c_str()), out, sizeof out, m_index[0]) == 0) {
            trace = nlohmann::json::parse(out);
            if (trace["trace-status"] == "Completed") break;
        }
        usleep(200000);
    }
    ASSERT_EQ(trace["trace-status"], "Completed") << trace.dump();
    EXPECT_EQ(trace["hop-list"].back()["dst-node-id"], 2u);

    constexpr uint64_t kTotal = 100ull << 20;
    const Transfer t = transfer(*m_topo, kTotal);
    ASSERT_EQ(t.failure, "");
    std::cout << "[ figures  ] 100 MB through the websocket relay in " << t.seconds << " s ("
              << engine_e2e::mbit_per_s(t, kTotal) << " Mbit/s)\n";
    engine_e2e::expect_intact(t, kTotal);

    // The relay goes away for two seconds. Its clients try again after their first back-off
    // step (5 s), not at once, and then carry traffic again.
    ASSERT_EQ(stop_vyn(static_cast<uint64_t>(m_index[kRelay - 1])), 0);
    m_index[kRelay - 1] = -1;
    const auto lost = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    start(kRelay);
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.2")) << "traffic flowed before any reconnect";
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 60)) << "the relay was not found again";
    const double back =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
    std::cout << "[ figures  ] traffic through the relay again " << back
              << " s after it went away\n";
    EXPECT_GE(back, 5.0);
}

}  // namespace
