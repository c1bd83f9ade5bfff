// A node behind a router that gives every destination its own port is found by the detect
// worker's sweep over a small configured port range, and the tunnel then carries traffic.
//
//   [ns 0] node 1, UDP 9101      [ns 1] node 3, UDP 9103      [ns 2] router              [ns 3]
//   node 2 zs_tun0 10.77.0.1/24         index service worker         eth0 10.99.0.3
//   zs_tun1 10.77.0.2/24 eth0 10.99.0.1               eth0 10.99.0.2               in0 10.98.0.1
//   ---- veth ---- in1 10.98.0.2 nft: UDP from 10.99.0.3      | nft: 10.98.0.2:9102 leaves   UDP
//   9102 only as a reply              |                            as 10.99.0.3:50000 to the (eth0
//   down,
//      |                         |                            index, as 10.99.0.3:40001    default
//      route |                         |                            to everyone else via 10.98.0.1)
//      +------------------------ bridge br0 (hub) -----------+
//
// The index node sees node 2 at port 50000 and pushes that address to node 1, where nothing
// answers: the router passes back only what matches a mapping. Node 2's own probes of node 1
// open the mapping 40001, which node 1 drops until it has sent there itself, as a router with
// a filter would. Node 1 sweeps ports 40000 to 40002 ("port-detect-start", "port-detect-end")
// of the pushed address, hits 40001, and node 2's answer comes back through it. The instances
// speak Noise ("crypto": "noise").
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>

#include "engine_e2e.h"
#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::new_noise_keys;
using engine_e2e::noise_node_conf;
using engine_e2e::noise_route;
using engine_e2e::NoiseKeys;
using engine_e2e::ping;
using engine_e2e::ping_within;
using zelvor::test::NetnsTopology;

namespace {

constexpr int kNode1 = 0, kIndex = 1, kRouter = 2, kNode2 = 3;
constexpr const char *kMappedPort = "40001";

// The namespace host of node n (1 to 3).
int host_of(int n) {
    return n == 1 ? kNode1 : n == 2 ? kNode2 : kIndex;
}

std::string config(int self, const NoiseKeys keys[3], const NetnsTopology &topo,
                   const std::string &folder) {
    const bool index = self == 3;
    std::string text = "{\"node-conf\": {" + noise_node_conf(self, keys[self - 1], folder) +
                       ", \"index-worker\": \"" + (index ? "off" : "on") +
                       "\", \"index-service-worker\": \"" + (index ? "on" : "off") +
                       "\", \"node-detect-worker\": \"" + (index ? "off" : "on") +
                       "\", \"port-detect-start\": \"40000\", \"port-detect-end\": \"40002\", "
                       "\"full-detect-interval-sec\": \"1\", \"pkt-tracer-worker\": \"off\", "
                       "\"discover-in-lan-worker\": \"off\", \"reassembly-worker\": \"off\"}, "
                       "\"route-conf\": [" +
                       noise_route(1, keys) + ", " + noise_route(2, keys) + ", " +
                       noise_route(3, keys) + "], \"address-conf\": [";
    if (!index) {
        text += "{\"attribute\": \"i\", \"node-id\": \"3\", \"address-v4\": \"" +
                topo.host(kIndex).ipv4 + "\", \"port\": \"9103\"}";
    }
    return text + "]}";
}

// Puts node 2's namespace behind the router namespace (see the drawing).
int build_router(const NetnsTopology &topo) {
    const std::string outside = topo.host(kRouter).ipv4;
    const std::string index = topo.host(kIndex).ipv4;
    int rc = topo.run(kRouter, {"ip", "link", "add", "in0", "type", "veth", "peer", "name", "in1",
                                "netns", topo.host(kNode2).ns});
    rc |= topo.run(kRouter, {"ip", "addr", "add", "10.98.0.1/24", "dev", "in0"});
    rc |= topo.run(kRouter, {"ip", "link", "set", "in0", "up"});
    rc |= topo.run(kRouter, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    rc |= topo.run(kNode2, {"ip", "addr", "flush", "dev", "eth0"});
    rc |= topo.run(kNode2, {"ip", "link", "set", "eth0", "down"});
    rc |= topo.run(kNode2, {"ip", "addr", "add", "10.98.0.2/24", "dev", "in1"});
    rc |= topo.run(kNode2, {"ip", "link", "set", "in1", "up"});
    rc |= topo.run(kNode2, {"ip", "route", "add", "default", "via", "10.98.0.1"});
    rc |= topo.run(kRouter, {"nft", "add", "table", "ip", "vyn_nat"});
    rc |= topo.run(kRouter, {"nft", "add", "chain", "ip", "vyn_nat", "post", "{", "type", "nat",
                             "hook", "postrouting", "priority", "100", ";", "}"});
    rc |= topo.run(kRouter,
                   {"nft", "add", "rule", "ip", "vyn_nat", "post", "ip", "saddr", "10.98.0.2", "ip",
                    "daddr", index, "udp", "sport", "9102", "snat", "to", outside + ":50000"});
    rc |= topo.run(
        kRouter, {"nft", "add", "rule", "ip", "vyn_nat", "post", "ip", "saddr", "10.98.0.2", "udp",
                  "sport", "9102", "snat", "to", outside + ":" + kMappedPort});
    return rc;
}

// Node 1 takes UDP from the router's address only as a reply to what it sent there; the
// replies through the mapped port are counted.
int guard_node1(const NetnsTopology &topo) {
    const std::string router = topo.host(kRouter).ipv4;
    int rc = topo.run(kNode1, {"nft", "add", "table", "inet", "vyn_e2e"});
    rc |= topo.run(kNode1, {"nft", "add", "chain", "inet", "vyn_e2e", "input", "{", "type",
                            "filter", "hook", "input", "priority", "0", ";", "}"});
    rc |= topo.run(kNode1,
                   {"nft", "add", "rule", "inet", "vyn_e2e", "input", "ip", "saddr", router, "udp",
                    "sport", kMappedPort, "ct", "state", "established", "counter", "accept"});
    rc |= topo.run(kNode1, {"nft", "add", "rule", "inet", "vyn_e2e", "input", "ip", "saddr", router,
                            "meta", "l4proto", "udp", "drop"});
    return rc;
}

// Datagrams node 1 took as replies from the mapped port, or -1.
long replies_through_mapping(const NetnsTopology &topo) {
    std::string out;
    if (topo.run(kNode1, {"nft", "list", "chain", "inet", "vyn_e2e", "input"}, &out) != 0)
        return -1;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("counter packets ([0-9]+)"))) return -1;
    return std::stol(m[1]);
}

class EngineDetect : public engine_e2e::Instances {};

TEST_F(EngineDetect, ASweepOfTheConfiguredPortsFindsAPeerBehindAPortMappingRouter) {
    m_topo = std::make_unique<NetnsTopology>(4);
    ASSERT_EQ(build_router(*m_topo), 0) << "ip, sysctl and nft (with NAT) are needed";
    ASSERT_EQ(guard_node1(*m_topo), 0);
    const NoiseKeys keys[3] = {new_noise_keys(), new_noise_keys(), new_noise_keys()};
    const auto began = std::chrono::steady_clock::now();
    for (int self : {3, 1, 2}) {
        NetnsTopology::Enter enter(*m_topo, host_of(self));
        const std::string text = config(self, keys, *m_topo, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
        m_index[self - 1] = index;
    }
    // Requests to the index repeat every ten seconds, each sweep step waits a pass of the
    // detect worker, and node 2 confirms the path at its next probe of node 1.
    ASSERT_TRUE(ping_within(*m_topo, kNode1, "10.77.0.2", 90)) << "the sweep never found node 2";
    std::cout << "[ figures  ] start to first ping through the swept port: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s\n";
    EXPECT_GT(replies_through_mapping(*m_topo), 0)
        << "the path does not run through the port only the sweep reaches";
    EXPECT_TRUE(ping(*m_topo, kNode2, "10.77.0.1"));
}

}  // namespace
