// Engine instances that know no address of each other find each other by LAN announcements,
// answer them with signed LAN pings, and then carry traffic directly over the Noise channel.
//
//   [ns 0] node 1, UDP 9101, zs_tun0 10.77.0.1/24     [ns 1] node 2, UDP 9102, zs_tun1 10.77.0.2
//          node 4, UDP 9104, zs_tun3 10.77.0.4/24     [ns 2] node 3, UDP 9103, zs_tun2 10.77.0.3
//          both bind UDP 8998 for announcements
//   eth0 10.99.0.1                   eth0 10.99.0.2                   eth0 10.99.0.3
//      |                                |                                |
//      +------------------------- bridge br0 (hub) ----------------------+
//
// Every node has every other in its route list with its keys but no address ("address-conf"
// is empty), and announces itself every 2 seconds to UDP 8998 on its broadcast interfaces.
// Nodes 1 and 4 share namespace 0: both must hear node 2's announcement, not only the one that
// bound port 8998 first; their log files show each answering it with a LAN ping.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "engine_clock.h"
#include "engine_e2e.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::new_noise_keys;
using engine_e2e::ping;
using engine_e2e::ping_within;
using zelvor::test::NetnsTopology;
using Keys = engine_e2e::NoiseKeys;

namespace {

constexpr int kNodes = 4;

// The namespace each node runs in.
int host_of(int node) {
    return node == 4 ? 0 : node - 1;
}

std::string config(int self, const Keys keys[kNodes], const std::string &folder) {
    std::string routes;
    for (int n = 1; n <= kNodes; n++) {
        if (n > 1) routes += ", ";
        routes += "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
                  std::to_string(n) +
                  "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"channel-public-key\": \"" +
                  keys[n - 1].pub + "\", \"ckc-public-key\": \"" + keys[n - 1].noise_pub + "\"}";
    }
    const std::string id = std::to_string(self);
    return "{\"node-conf\": {\"nodeid\": \"" + id + "\", \"listen\": \"910" + id +
           "\", \"crypto\": \"noise\", \"ctl-block\": \"" + folder + "/vyn" + id +
           ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" + std::to_string(self - 1) +
           "\", \"channel-private-key\": \"" + keys[self - 1].priv +
           "\", \"channel-public-key\": \"" + keys[self - 1].pub + "\", \"ckc-private-key\": \"" +
           keys[self - 1].noise_priv + "\", \"ckc-public-key\": \"" + keys[self - 1].noise_pub +
           "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
           "\"pkt-tracer-worker\": \"off\", \"reassembly-worker\": \"off\", "
           "\"discover-in-lan-worker\": \"on\", \"discover-in-lan-interval\": \"2\", "
           "\"log-file-path\": \"" +
           folder + "/log" + id +
           "\", \"file-log-level\": \"3\", \"discover-in-lan-log-level\": \"3\"}, "
           "\"route-conf\": [" +
           routes + "], \"address-conf\": []}";
}

// Every log line node n wrote so far.
std::string log_of(const std::string &folder, int n) {
    std::string all;
    const std::filesystem::path dir = folder + "/log" + std::to_string(n);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

class EngineLan : public engine_e2e::Instances {
  protected:
    void StartAll() {
        m_topo = std::make_unique<NetnsTopology>(3);
        for (Keys &k : m_keys) k = new_noise_keys();
        for (int self = 1; self <= kNodes; self++) {
            std::filesystem::create_directories(m_folder.path() + "/log" + std::to_string(self));
            Start(self);
        }
    }
    void Start(int self) {
        NetnsTopology::Enter enter(*m_topo, host_of(self));
        const std::string text = config(self, m_keys, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << "node " << self;
        m_index[self - 1] = index;
    }

    Keys m_keys[kNodes];
};

TEST_F(EngineLan, AnnouncementsLeadToSignedLanPingsAndDirectPaths) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartAll());
    // Announcements repeat every 2 seconds; pings, pongs and the handshake follow within a few.
    // The bounds of these waits are guards for a loaded machine.
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 120))
        << "node 1 never reached node 2; node 1 log:\n"
        << log_of(m_folder.path(), 1).substr(0, 3000) << "\nnode 2 log:\n"
        << log_of(m_folder.path(), 2).substr(0, 3000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "[ figures  ] start to first ping over a LAN-discovered path: " << seconds
              << " s\n";
    EXPECT_TRUE(ping_within(*m_topo, 1, "10.77.0.3", 120))
        << "node 2 never reached node 3; node 2 log:\n"
        << log_of(m_folder.path(), 2) << "\nnode 3 log:\n"
        << log_of(m_folder.path(), 3);
    EXPECT_TRUE(ping_within(*m_topo, 2, "10.77.0.1", 120))
        << "node 3 never reached node 1; node 3 log:\n"
        << log_of(m_folder.path(), 3) << "\nnode 1 log:\n"
        << log_of(m_folder.path(), 1);

    // Both instances of namespace 0 heard node 2 and answered it, each with its own ping.
    const std::string folder = m_folder.path();
    bool both = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!both && std::chrono::steady_clock::now() < until) {
        both = log_of(folder, 1).find("handle_discover_lan_in_frame send (LAN)1 --PING-> 2") !=
                   std::string::npos &&
               log_of(folder, 4).find("handle_discover_lan_in_frame send (LAN)4 --PING-> 2") !=
                   std::string::npos;
        if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(both) << "node 1 log:\n"
                      << log_of(folder, 1).substr(0, 2000) << "\nnode 4 log:\n"
                      << log_of(folder, 4).substr(0, 2000);
    // An instance never answers its own announcement, heard back from the network.
    EXPECT_EQ(log_of(folder, 1).find("(LAN)1 --PING-> 1"), std::string::npos);
}

// A node whose engine stops and starts again knows no address and no keys; the other side
// still holds both. The restarted node and node 1 are each restarted in turn: the link must
// come back from the next announcements, within seconds, whichever end restarted. The seconds
// are the engine's own: its clock stands still and moves on with each try, so that a loaded
// machine neither hides a link that waits for the next minute's ping nor fails a quick one.
TEST_F(EngineLan, ANodeThatStartsAgainIsFoundAndReachedWithinSeconds) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.3", 120));
    engine_e2e::SteppedClock clock;
    for (int node : {3, 1, 3, 1}) {
        ASSERT_EQ(stop_vyn(static_cast<uint64_t>(m_index[node - 1])), 0);
        m_index[node - 1] = -1;
        ASSERT_NO_FATAL_FAILURE(Start(node));
        clock.advance(std::chrono::seconds(1));
        const auto began = std::chrono::steady_clock::now();
        const bool back =
            engine_e2e::ping_within_engine_seconds(*m_topo, 0, "10.77.0.3", clock, 20) &&
            engine_e2e::ping_within_engine_seconds(*m_topo, 2, "10.77.0.1", clock, 5);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_TRUE(back) << "node " << node << " restarted; node 1 log:\n"
                          << log_of(m_folder.path(), 1).substr(0, 3000);
        std::cout << "[ figures  ] node " << node << " started again, both ways after " << seconds
                  << " s\n";
    }
}

}  // namespace
