// A running node checks relay-by-address frames against this host's addresses as they are
// now, not as they were when it read them first: addresses come and go while it runs. It reads
// them again at most once a reload interval; the test lets one pass after each change.
//
//   [ns 0] stranger 127.0.0.1 --type 3--> node 1 (any address, port P)
//          eth0 10.99.0.1/24; 10.98.0.1/24 added, later removed
//   [ns 1] eth0 10.99.0.2/24: node 2's receiver
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core_fixture.h"
#include "netns.h"
#include "packet_util.h"
#include "vyn_local_routes.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_wire.h"

using zelvor::test::NetnsTopology;

namespace {

sockaddr_in at(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

Packet ip_frame() {
    Packet f(64, 0x5a);
    f[0] = 0;
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = VYN_PAYLOAD_IP_FRAME;
    f[3] = 0;
    return f;
}

// Long enough after the last read of the routes, which came before the answer the test saw
// last, for the next to be due.
void reload_interval_passes() {
    std::this_thread::sleep_for(std::chrono::microseconds(VYN_LOCAL_ROUTES_RELOAD_USEC) +
                                std::chrono::milliseconds(20));
}

TEST(RelayRoutes, AddressesAddedAndRemovedWhileTheNodeRunsAreCheckedOnceTheIntervalPasses) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topo(2);
    Receiver node2;  // bound in ns 1 below
    {
        NetnsTopology::Enter in(topo, 1);
        node2.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        node2.v4 = at(topo.host(1).ipv4.c_str(), 0);
        ASSERT_EQ(bind(node2.fd, reinterpret_cast<sockaddr *>(&node2.v4), sizeof(node2.v4)), 0);
        socklen_t len = sizeof(node2.v4);
        getsockname(node2.fd, reinterpret_cast<sockaddr *>(&node2.v4), &len);
    }
    NetnsTopology::Enter in(topo, 0);
    vyn_conf conf;
    fixture::default_conf(&conf, "");
    conf.address_families = 1;
    conf.node_worker = 0;  // no pings: every peer stays where the test puts it
    fixture::Options opt;
    for (uint64_t id = 1; id <= 3; id++) {
        fixture::Peer p;
        p.id = id;
        p.tun4 = "10.1.0." + std::to_string(id);
        if (id == 2)
            p.endpoint = topo.host(1).ipv4 + ":" + std::to_string(ntohs(node2.v4.sin_port));
        opt.nodes.push_back(p);
    }
    vyn_core *core = fixture::create(conf, opt);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(vyn_core_start(core), 0);
    fixture::start_loop(core);
    const uint16_t port = core->conf->bound4_ports[0];
    const sockaddr_in node1 = at("127.0.0.1", port);
    Receiver stranger(false);
    const uint8_t *pass = core->conf->passcode;
    const Packet inner = ip_frame();
    auto relay = [&](const sockaddr_in &to) {
        const Packet f = relay_by_address_frame(pass, to, inner);
        sendto(stranger.fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&node1),
               sizeof(node1));
    };
    auto drops = [&](vyn_drop_reason r) { return vyn_core_drops(core, r); };
    vyn_node *third = vyn_node_find(core, 3);
    ASSERT_NE(third, nullptr);
    auto seen_at = [&](const sockaddr_in &a) {
        third->addr4 = a;
        vyn_node_address_enter(core, third, &third->addr4);
    };

    // The first frame has the routes read.
    relay(node2.v4);
    EXPECT_EQ(node2.take(), inner);

    // A new subnet: its broadcast address and the new address at node 1's port are refused.
    ASSERT_EQ(topo.run(0, {"ip", "addr", "add", "10.98.0.1/24", "dev", "eth0"}), 0);
    reload_interval_passes();
    seen_at(at("10.98.0.255", 9001));
    relay(third->addr4);
    EXPECT_TRUE(eventually([&] { return drops(VYN_DROP_RELAY_TO_BROADCAST) == 1; }, 10000));
    seen_at(at("10.98.0.1", port));
    relay(third->addr4);
    EXPECT_TRUE(eventually([&] { return drops(VYN_DROP_RELAY_TO_SELF) == 1; }, 10000));

    // Gone again: the address is no longer this host's, and the frame leaves for it (there
    // is no route to it now, which the send says).
    ASSERT_EQ(topo.run(0, {"ip", "addr", "del", "10.98.0.1/24", "dev", "eth0"}), 0);
    reload_interval_passes();
    const uint64_t unreachable = drops(VYN_DROP_SEND_UNREACHABLE);
    relay(third->addr4);
    EXPECT_TRUE(eventually([&] { return drops(VYN_DROP_SEND_UNREACHABLE) > unreachable; }, 10000));
    EXPECT_EQ(drops(VYN_DROP_RELAY_TO_SELF), 1u);
    EXPECT_EQ(drops(VYN_DROP_RELAY_TO_BROADCAST), 1u);
    EXPECT_EQ(drops(VYN_DROP_RELAY_UNCHECKED), 0u);
    fixture::destroy(core);
}

}  // namespace
