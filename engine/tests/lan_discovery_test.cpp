// The LAN discovery worker: the announcement it builds, which interfaces and times get one, and
// its answer to a received announcement: one signed LAN ping to the announced address and port,
// or nothing for a datagram that is malformed, our own, from a stranger, or that lies about
// its sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "ed25519/ed25519.h"
#include "vyn_binary.h"
#include "vyn_discover_in_lan_worker.h"
#include "vyn_node.h"
#include "vyn_payload16.h"

namespace {

// Apart from the interface check, the tests run the worker in a small core with node 1 as the
// local node and node 2 as its one peer. Announcements go to the handler as plain bytes with the
// sender's address as an argument, so nothing is broadcast. The reply is real: it travels over
// loopback, where target stands for the announced port and source for the port the datagram came
// from. The fixture's ctx carries the clock, the frame buffer and the last sweep time, and the
// tests set these by hand.
constexpr uint16_t kListenPort = 9101;

class LanDiscovery : public ::testing::Test {
  protected:
    // A failed ASSERT only leaves SetUp, but gtest then skips the test body, so no test runs with
    // a null core.
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.listen4_ports[0] = kListenPort;
        // The sweep test's 300 and 301 second rows depend on this value.
        conf.discover_in_lan_interval = 300;
        fixture::Options opt;
        for (uint64_t i = 1; i <= 2; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
        ctx.core = core;
        // The frame lives in the vector's storage, so buffer must not be resized while ctx is in
        // use.
        ctx.frame = reinterpret_cast<vyn_payload16 *>(buffer.data());
        // Both clock fields name the same instant, and the build test expects exactly now_usec in
        // the announcement's time field.
        ctx.now_sec = 1700000000;
        ctx.now_usec = ctx.now_sec * 1000000;
    }
    void TearDown() override { fixture::destroy(core); }

    // An announcement of node `id` carrying `key`, announcing 127.0.0.1 and the target's port.
    std::vector<uint8_t> announcement(uint64_t id, const uint8_t key[64]) const {
        // Zeroed first, so the subtype, time and text stay 0. The handler answers such a frame,
        // which shows that it does not insist on them.
        vyn_lan_discover a{};
        // The total size goes in high byte first: 560 is 0x0230, so the bytes are 0x02 and 0x30.
        a.head[0] = static_cast<uint8_t>(sizeof(a) >> 8);
        a.head[1] = static_cast<uint8_t>(sizeof(a));
        a.head[2] = VYN_PAYLOAD_LAN_DISCOVERY;
        memcpy(a.key512, key, 64);
        vyn_put_be64(a.node_id, id);
        // Address and port are already in network order in the sockaddr, so they are copied raw,
        // while the id needs the big-endian helper.
        memcpy(a.addr4, &target.v4.sin_addr, 4);
        memcpy(a.port, &target.v4.sin_port, 2);
        const auto *p = reinterpret_cast<const uint8_t *>(&a);
        return {p, p + sizeof(a)};
    }
    // The id must be a configured node, since the lookup result is used unchecked. The pointer
    // refers to the core's own node record.
    const uint8_t *key_of(uint64_t id) const { return vyn_node_find(core, id)->key512; }

    vyn_core *core = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(VYN_LAN_FRAME_BUFFER);
    vyn_discover_in_lan_ctx ctx{};
    Receiver target{false};  // the address and port the announcements name
    Receiver source{false};  // where the announcements come from
};

TEST_F(LanDiscovery, AnnouncementFromAPeerDrawsOneSignedLanPingToTheAnnouncedPort) {
    // The same frame is handled twice, so a repeated announcement must draw a fresh ping. With
    // last_stamp at 0, the first round only asks for a nonzero stamp.
    const std::vector<uint8_t> frame = announcement(2, key_of(2));
    uint64_t last_stamp = 0;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(vyn_discover_in_lan_handle(&ctx, frame.data(), frame.size(), &source.v4),
                  VYN_LAN_PINGED);
        const Packet p = target.take();
        ASSERT_EQ(p.size(), VYN_PAYLOAD16_HEADER_LEN + sizeof(vyn_node_ping));
        EXPECT_EQ(p[2], VYN_PAYLOAD_NODE);
        EXPECT_EQ(p[3], VYN_PAYLOAD_SUB_TYPE_LAN_PING);
        // The body follows four header bytes: the size in 0 and 1, the type in 2 and the subtype
        // in 3.
        const auto *ping = reinterpret_cast<const vyn_node_ping *>(p.data() + 4);
        EXPECT_EQ(vyn_get_be64(ping->src), 1u);
        EXPECT_EQ(vyn_get_be64(ping->dst), 2u);
        EXPECT_EQ(ntohs(ping->lan_port), kListenPort);
        EXPECT_STREQ(ping->text, "(LAN)1 --PING-> 2");
        uint8_t pub[32], priv[64];
        fixture::node_keys(1, pub, priv);
        // The signature covers the ping from its first field up to sig itself, without the payload
        // header, and verifies under node 1's key because node 1 is the sender.
        EXPECT_EQ(ed25519_verify(ping->sig, p.data() + 4, offsetof(vyn_node_ping, sig), pub), 1);
        // Stamps only grow, even within one microsecond: the peer refuses a repeated one.
        const uint64_t stamp = vyn_get_be64(ping->ts);
        EXPECT_GT(stamp, last_stamp);
        last_stamp = stamp;
        EXPECT_TRUE(target.take(50).empty()) << "one announcement, one ping";
        EXPECT_TRUE(source.take(50).empty()) << "the datagram's own port is not the announced one";
    }
}

TEST_F(LanDiscovery, DatagramsThatAreNotAPeersTrueAnnouncementDrawNothing) {
    const std::vector<uint8_t> good = announcement(2, key_of(2));
    // Only the IP differs from source, the port stays the same, so the verdict must come from
    // comparing addresses.
    sockaddr_in elsewhere = source.v4;
    elsewhere.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        const sockaddr_in *from;
        vyn_lan_verdict verdict;
    };
    std::vector<uint8_t> type = good;
    type[2] = VYN_PAYLOAD_NODE;
    // Each row spoils one thing, so its verdict names the check that caught it. Our own
    // announcement carries our real key, and node 9 borrows node 2's key because it has no record
    // to take one from.
    const Case cases[] = {
        {"559 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), &source.v4,
         VYN_LAN_BAD_SIZE},
        {"561 bytes",
         [&] {
             // The header still says 560 here, as it does in the 559 byte row; only the received
             // length is off.
             std::vector<uint8_t> f = good;
             f.push_back(0);
             return f;
         }(),
         &source.v4, VYN_LAN_BAD_SIZE},
        {"another payload type", type, &source.v4, VYN_LAN_BAD_TYPE},
        {"our own announcement heard back", announcement(1, key_of(1)), &source.v4, VYN_LAN_OWN},
        {"a node that is no peer", announcement(9, key_of(2)), &source.v4, VYN_LAN_UNKNOWN_PEER},
        {"sent from another address than announced", good, &elsewhere, VYN_LAN_SPOOFED_SOURCE},
        {"the key512 of another node", announcement(2, key_of(1)), &source.v4,
         VYN_LAN_KEY_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vyn_discover_in_lan_handle(&ctx, c.frame.data(), c.frame.size(), c.from),
                  c.verdict);
        // The verdict alone would not show that nothing was sent, so the announced port is checked
        // for silence too.
        EXPECT_TRUE(target.take(50).empty());
    }
}

TEST_F(LanDiscovery, AnnouncementCarriesTheLocalNodeAndInterface) {
    // The builder gets the addresses as arguments, so no interface needs to have them.
    in_addr addr{}, bcast{};
    inet_pton(AF_INET, "192.0.2.7", &addr);
    inet_pton(AF_INET, "192.0.2.255", &bcast);
    vyn_discover_in_lan_build(&ctx, addr, bcast);
    const auto *a = reinterpret_cast<const vyn_lan_discover *>(ctx.frame);
    EXPECT_EQ(vyn_payload16_size(ctx.frame), 560);
    EXPECT_EQ(ctx.frame->type, VYN_PAYLOAD_LAN_DISCOVERY);
    EXPECT_EQ(ctx.frame->sub_type, 0);
    EXPECT_EQ(memcmp(a->key512, key_of(1), 64), 0);
    EXPECT_EQ(vyn_get_be64(a->node_id), 1u);
    EXPECT_EQ(memcmp(a->addr4, &addr, 4), 0);
    // The port is stored high byte first: 9101 is 0x238D, so the bytes are 0x23 and 0x8D.
    EXPECT_EQ(a->port[0] << 8 | a->port[1], kListenPort);
    EXPECT_EQ(vyn_get_be64(a->time), ctx.now_usec);
    EXPECT_STREQ(a->text,
                 "LAN DISCOVER node=1 address=192.0.2.7,port=9101,broadcast_address=192.0.2.255");
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(a);
    // Everything from zero2 to the end of the struct must go out as zero; the ASSERT stops at the
    // first byte that does not.
    for (size_t i = offsetof(vyn_lan_discover, zero2); i < sizeof(*a); i++) {
        ASSERT_EQ(bytes[i], 0) << "offset " << i;
    }
    // Another node announcing the same way is answered by this worker.
    std::vector<uint8_t> frame(bytes, bytes + sizeof(*a));
    // Unchanged, this frame would be refused as our own. The id, key, address and port become
    // those of node 2 at target, while time and text stay as built.
    vyn_put_be64(frame.data() + offsetof(vyn_lan_discover, node_id), 2);
    memcpy(frame.data() + offsetof(vyn_lan_discover, key512), key_of(2), 64);
    memcpy(frame.data() + offsetof(vyn_lan_discover, addr4), &target.v4.sin_addr, 4);
    memcpy(frame.data() + offsetof(vyn_lan_discover, port), &target.v4.sin_port, 2);
    EXPECT_EQ(vyn_discover_in_lan_handle(&ctx, frame.data(), frame.size(), &source.v4),
              VYN_LAN_PINGED);
    EXPECT_FALSE(target.take().empty());
}

TEST(LanDiscoveryInterfaces, OnlyBroadcastInterfacesThatRunGetAnnouncements) {
    // Each refused row differs from this accepted set by one flag, so every flag is shown to
    // decide by itself.
    const unsigned base = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    const struct {
        const char *name;
        unsigned flags;
        bool eligible;
    } cases[] = {
        {"up, running, broadcast", base, true},
        {"with multicast too", base | IFF_MULTICAST, true},
        {"down", base & ~IFF_UP, false},
        {"not running", base & ~IFF_RUNNING, false},
        {"no broadcast", base & ~IFF_BROADCAST, false},
        {"loopback", base | IFF_LOOPBACK, false},
        {"point-to-point", base | IFF_POINTOPOINT, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vyn_discover_in_lan_interface_eligible(c.flags), c.eligible) << c.name;
    }
}

TEST_F(LanDiscovery, SweepsAtStartThenOnlyAfterMoreThanTheInterval) {
    const uint64_t start = ctx.now_sec;
    // last_sweep is still 0 from the fixture, far more than 300 seconds before now.
    EXPECT_TRUE(vyn_discover_in_lan_sweep_due(&ctx)) << "the first pass announces";
    ctx.last_sweep = start;
    // The comparison is strict: exactly 300 seconds is not yet due, 301 is.
    for (const auto &[later, due] : std::vector<std::pair<uint64_t, bool>>{
             {0, false}, {299, false}, {300, false}, {301, true}}) {
        ctx.now_sec = start + later;
        EXPECT_EQ(vyn_discover_in_lan_sweep_due(&ctx), due) << later << " s later";
    }
    // last_sweep is still start, so the clock now stands 5 seconds before it. The sweep counts as
    // due instead of waiting for the clock to catch up.
    ctx.now_sec = start - 5;
    EXPECT_TRUE(vyn_discover_in_lan_sweep_due(&ctx)) << "a clock that went back";
}

}  // namespace
