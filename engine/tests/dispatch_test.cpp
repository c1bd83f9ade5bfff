// The select thread's check and dispatch of received datagrams, and the two relay frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "fake_clock.h"
#include "vyn_address.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf_ctx.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_primary_worker.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"

namespace {

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        fixture::Options opt;
        for (uint64_t i = 1; i <= 3; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
        reach_at(core, vyn_node_find(core, 2), peer);
    }
    void TearDown() override { fixture::destroy(core); }

    // Dispatches a datagram of which n bytes arrived, from the stranger unless `from` names
    // another source; the slot holds all of data.
    int dispatch(const Packet &data, uint32_t n, const vyn_sockaddress *from = nullptr) {
        slot.assign(VYN_QUEUE_SLOT_HEADER_LEN + data.size() + 8, 0);
        auto *s = reinterpret_cast<vyn_queue_slot *>(slot.data());
        s->src.family = VYN_AF_INET;
        s->src.addr.v4 = stranger.v4;
        s->src.addr_len = sizeof(sockaddr_in);
        if (from != nullptr) s->src = *from;
        memcpy(s->frame, data.data(), data.size());
        return vyn_primary_dispatch(core, s, n);
    }
    int dispatch(const Packet &data) { return dispatch(data, static_cast<uint32_t>(data.size())); }
    uint64_t drops(vyn_drop_reason r) const { return vyn_core_drops(core, r); }

    vyn_core *core = nullptr;
    Receiver peer{false};      // where node 2 is reached
    Receiver stranger{false};  // an address of no peer
    std::vector<uint8_t> slot;
};

Packet frame(uint8_t type, uint8_t sub, size_t data_len) {
    Packet f(4 + data_len, 0x11);
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = type;
    f[3] = sub;
    return f;
}

void put64(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

TEST_F(Dispatch, DatagramsAreDroppedByNamedReason) {
    struct Case {
        const char *name;
        Packet data;
        uint32_t received;
        vyn_drop_reason reason;
    };
    Packet claims_12 = frame(VYN_PAYLOAD_NODE, 1, 8);
    const Case cases[] = {
        {"size field says 12, 10 arrived", claims_12, 10, VYN_DROP_SIZE_MISMATCH},
        {"shorter than a header", frame(9, 1, 0), 3, VYN_DROP_TRUNCATED},
        {"unknown type", frame(99, 0, 8), 12, VYN_DROP_UNKNOWN_TYPE},
        {"handshake without its worker", frame(VYN_PAYLOAD_HANDSHAKE, 2, 8), 12,
         VYN_DROP_DISABLED_TYPE},
        {"index sub type 0", frame(VYN_PAYLOAD_INDEX, 0, 8), 12, VYN_DROP_UNKNOWN_TYPE},
        {"index sub type 9", frame(VYN_PAYLOAD_INDEX, 9, 8), 12, VYN_DROP_UNKNOWN_TYPE},
        {"index sub type 3, no index service", frame(VYN_PAYLOAD_INDEX, 3, 8), 12,
         VYN_DROP_DISABLED_TYPE},
        {"index sub type 4, no index worker", frame(VYN_PAYLOAD_INDEX, 4, 8), 12,
         VYN_DROP_DISABLED_TYPE},
        {"trace frame, no tracer", frame(VYN_PAYLOAD_IP_FRAME, 0x20, 60), 64,
         VYN_DROP_DISABLED_TYPE},
    };
    for (const Case &c : cases) {
        const uint64_t before = drops(c.reason);
        EXPECT_EQ(dispatch(c.data, c.received), 0) << c.name;
        EXPECT_EQ(drops(c.reason), before + 1) << c.name;
    }
}

TEST_F(Dispatch, IpFramesGoToTheChainOnlyWithTheTunDevice) {
    const Packet ip = frame(VYN_PAYLOAD_IP_FRAME, 0, 60);
    EXPECT_EQ(dispatch(ip), 1);
    core->conf->activate_tun = 0;
    EXPECT_EQ(dispatch(ip), 0);
    EXPECT_EQ(drops(VYN_DROP_DISABLED_TYPE), 1u);
}

TEST_F(Dispatch, NodeFramesAreQueuedToTheNodeWorker) {
    EXPECT_EQ(dispatch(frame(VYN_PAYLOAD_NODE, 1, 432)), 0);
    auto *s =
        static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(core->node_worker->receive_queue));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frame[2], VYN_PAYLOAD_NODE);
    EXPECT_EQ(s->src.addr.v4.sin_port, stranger.v4.sin_port);
}

// Whether a datagram arrived at the socket (after a moment for one on its way); takes them all.
bool received(int fd) {
    bool any = false;
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, any ? 0 : 20) > 0;) {
        uint8_t buf[2048];
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
        any = true;
    }
    return any;
}

// A relay-by-address frame carries only an IP frame, and only to a peer's address that is none
// of multicast, broadcast and this node's own sockets: whatever else it carried or wherever else
// it went would leave from this node's own address, which proves the sender to the receiver.
TEST_F(Dispatch, RelayByAddressReachesOnlyPeers) {
    const Packet inner = frame(VYN_PAYLOAD_IP_FRAME, 0, 40);
    const uint8_t *pass = core->conf->passcode;
    const uint8_t wrong[4] = {static_cast<uint8_t>(pass[0] ^ 1), pass[1], pass[2], pass[3]};
    Packet overlong = relay_by_address_frame(pass, peer.v4, inner);
    overlong[15] = static_cast<uint8_t>(overlong[15] + 1);  // inner size beyond the frame

    dispatch(relay_by_address_frame(wrong, peer.v4, inner));
    EXPECT_EQ(drops(VYN_DROP_BAD_PASSCODE), 1u);
    dispatch(overlong);
    EXPECT_EQ(drops(VYN_DROP_TRUNCATED), 1u);

    // Every other inner frame, to a peer's address, goes nowhere, each under its own reason:
    // trace frames too, which the tracer would take from the relay's own address.
    const struct {
        const char *name;
        uint8_t type, sub;
        vyn_drop_reason reason;
        const char *named;  // the reason's name
    } types[] = {
        {"trace request", VYN_PAYLOAD_IP_FRAME, VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE,
         VYN_DROP_RELAY_TRACE, "relay-trace"},
        {"trace reply", VYN_PAYLOAD_IP_FRAME, VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY,
         VYN_DROP_RELAY_TRACE, "relay-trace"},
        {"handshake", VYN_PAYLOAD_HANDSHAKE, 1, VYN_DROP_RELAY_HANDSHAKE, "relay-handshake"},
        {"fragment", VYN_PAYLOAD_FRAGMENT, 1, VYN_DROP_RELAY_FRAGMENT, "relay-fragment"},
        {"index", VYN_PAYLOAD_INDEX, 1, VYN_DROP_RELAY_INDEX, "relay-index"},
        {"node", VYN_PAYLOAD_NODE, 1, VYN_DROP_RELAY_NODE, "relay-node"},
        {"relay by address", VYN_PAYLOAD_RELAY_BY_ADDRESS, 1, VYN_DROP_RELAY_BY_ADDRESS,
         "relay-by-address"},
        {"relay by node id", VYN_PAYLOAD_RELAY_BY_NODE_ID, 1, VYN_DROP_RELAY_BY_NODE_ID,
         "relay-by-node-id"},
        {"websocket auth", VYN_PAYLOAD_WS_AUTH, 1, VYN_DROP_RELAY_OTHER_TYPE, "relay-other-type"},
        {"LAN discovery", VYN_PAYLOAD_LAN_DISCOVERY, 1, VYN_DROP_RELAY_OTHER_TYPE,
         "relay-other-type"},
        {"unknown", 99, 1, VYN_DROP_RELAY_OTHER_TYPE, "relay-other-type"},
    };
    for (const auto &t : types) {
        SCOPED_TRACE(t.name);
        const uint64_t before = drops(t.reason);
        dispatch(relay_by_address_frame(pass, peer.v4, frame(t.type, t.sub, VYN_TRACE_DATA_LEN)));
        EXPECT_EQ(drops(t.reason), before + 1);
        EXPECT_STREQ(vyn_drop_reason_names[t.reason], t.named);
        EXPECT_TRUE(peer.take(20).empty());
    }

    // Refused destinations, each under its own reason, even where a peer holds the address.
    vyn_node *local = core->local_node;
    vyn_node *third = vyn_node_find(core, 3);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(third, nullptr);
    sockaddr_in own{};  // this node's listening socket
    socklen_t own_len = sizeof(own);
    ASSERT_EQ(getsockname(core->sock4[0], reinterpret_cast<sockaddr *>(&own), &own_len), 0);
    // A second listening socket bound to any address: any address of this host at its port
    // reaches it.
    core->sock4[1] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(core->sock4[1], reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    socklen_t any_len = sizeof(any);
    ASSERT_EQ(getsockname(core->sock4[1], reinterpret_cast<sockaddr *>(&any), &any_len), 0);
    const uint16_t any_port = any.sin_port;
    core->conf->socket4_count = 2;
    const auto at = [](const char *ip, uint16_t port_n) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        a.sin_port = port_n;
        return a;
    };
    const struct {
        const char *name;
        sockaddr_in to;
        vyn_node *holder;  // where the address is known (null: nowhere)
        vyn_drop_reason reason;
        const char *named;
    } destinations[] = {
        {"no peer's address", stranger.v4, nullptr, VYN_DROP_RELAY_NOT_PEER, "relay-not-peer"},
        {"this node's own socket, as its own address", own, local, VYN_DROP_RELAY_TO_SELF,
         "relay-to-self"},
        {"this node's own socket, where a peer was seen", own, third, VYN_DROP_RELAY_TO_SELF,
         "relay-to-self"},
        {"another loopback address at the port of the socket bound to any address",
         at("127.0.0.2", any_port), third, VYN_DROP_RELAY_TO_SELF, "relay-to-self"},
        {"multicast", at("224.0.0.1", htons(9001)), third, VYN_DROP_RELAY_TO_MULTICAST,
         "relay-to-multicast"},
        {"multicast, administratively scoped", at("239.1.2.3", htons(9001)), third,
         VYN_DROP_RELAY_TO_MULTICAST, "relay-to-multicast"},
        {"broadcast", at("255.255.255.255", htons(9001)), third, VYN_DROP_RELAY_TO_BROADCAST,
         "relay-to-broadcast"},
        {"the loopback subnet's broadcast", at("127.255.255.255", htons(9001)), third,
         VYN_DROP_RELAY_TO_BROADCAST, "relay-to-broadcast"},
    };
    for (const auto &d : destinations) {
        SCOPED_TRACE(d.name);
        if (d.holder != nullptr) {
            d.holder->addr4 = d.to;
            vyn_node_address_enter(core, d.holder, &d.holder->addr4);
            ASSERT_EQ(vyn_node_find_by_address(core, VYN_AF_INET,
                                               reinterpret_cast<const uint8_t *>(&d.to.sin_addr),
                                               d.to.sin_port),
                      d.holder);
        }
        const uint64_t before = drops(d.reason);
        dispatch(relay_by_address_frame(pass, d.to, inner));
        EXPECT_EQ(drops(d.reason), before + 1);
        EXPECT_STREQ(vyn_drop_reason_names[d.reason], d.named);
        EXPECT_FALSE(received(core->sock4[0]));
        EXPECT_FALSE(received(core->sock4[1]));
        EXPECT_TRUE(stranger.take(20).empty());
        EXPECT_TRUE(peer.take(0).empty());
    }

    // An IP frame of any other sub type reaches a peer's address, alone and unchanged,
    // loopback included (nodes on one host reach each other there).
    for (uint8_t sub : {0x00, 0x02, 0x04, 0x08, 0x21, 0x60}) {
        const Packet ip = frame(VYN_PAYLOAD_IP_FRAME, sub, 40);
        dispatch(relay_by_address_frame(pass, peer.v4, ip));
        EXPECT_EQ(peer.take(), ip) << "sub type " << static_cast<int>(sub);
    }
    // Switched off by "set-ur0".
    core->conf->accept_relay_by_address = 0;
    dispatch(relay_by_address_frame(pass, peer.v4, inner));
    EXPECT_TRUE(peer.take(50).empty());
}

// While it lives the process can open no descriptor: the soft limit is lowered to just above
// the highest one in use and every free number below it is taken by a copy of fd.
class NoFreeDescriptors {
  public:
    explicit NoFreeDescriptors(int fd) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(e.path().filename().string()));
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 8;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        for (int copy; (copy = dup(fd)) >= 0;) taken_.push_back(copy);
        exhausted_ = errno == EMFILE;
    }
    ~NoFreeDescriptors() {
        for (int copy : taken_) close(copy);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoFreeDescriptors(const NoFreeDescriptors &) = delete;
    NoFreeDescriptors &operator=(const NoFreeDescriptors &) = delete;
    bool exhausted() const { return exhausted_; }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool exhausted_ = false;
};

// The destination check reads this host's routes once and asks the system nothing per frame:
// with no descriptor to be had it still refuses a subnet's broadcast and relays to a peer. A
// node that could not read them cannot check, and refuses every frame.
TEST_F(Dispatch, RelayByAddressIsCheckedWithoutADescriptorToSpare) {
    const Packet inner = frame(VYN_PAYLOAD_IP_FRAME, 0, 40);
    const uint8_t *pass = core->conf->passcode;
    {
        NoFreeDescriptors none(core->sock4[0]);
        ASSERT_TRUE(none.exhausted());
        dispatch(relay_by_address_frame(pass, peer.v4, inner));
        EXPECT_EQ(drops(VYN_DROP_RELAY_UNCHECKED), 1u);
        EXPECT_STREQ(vyn_drop_reason_names[VYN_DROP_RELAY_UNCHECKED], "relay-unchecked");
        EXPECT_TRUE(peer.take(50).empty());
    }
    dispatch(relay_by_address_frame(pass, peer.v4, inner));
    EXPECT_EQ(peer.take(), inner);

    // Node 3 was seen at the loopback subnet's broadcast address.
    vyn_node *third = vyn_node_find(core, 3);
    ASSERT_NE(third, nullptr);
    third->addr4.sin_family = AF_INET;
    inet_pton(AF_INET, "127.255.255.255", &third->addr4.sin_addr);
    third->addr4.sin_port = htons(9001);
    vyn_node_address_enter(core, third, &third->addr4);
    {
        NoFreeDescriptors none(core->sock4[0]);
        ASSERT_TRUE(none.exhausted());
        dispatch(relay_by_address_frame(pass, third->addr4, inner));
        EXPECT_EQ(drops(VYN_DROP_RELAY_TO_BROADCAST), 1u);
        dispatch(relay_by_address_frame(pass, peer.v4, inner));
        EXPECT_EQ(peer.take(), inner);
    }
    EXPECT_EQ(drops(VYN_DROP_SEND_REFUSED), 0u);
    EXPECT_EQ(drops(VYN_DROP_RELAY_UNCHECKED), 1u);
}

vyn_sockaddress source(const char *ip, uint16_t port) {
    vyn_sockaddress a{};
    if (inet_pton(AF_INET, ip, &a.addr.v4.sin_addr) == 1) {
        a.family = VYN_AF_INET;
        a.addr.v4.sin_family = AF_INET;
        a.addr.v4.sin_port = htons(port);
        a.addr_len = sizeof(sockaddr_in);
    } else {
        inet_pton(AF_INET6, ip, &a.addr.v6.sin6_addr);
        a.family = VYN_AF_INET6;
        a.addr.v6.sin6_family = AF_INET6;
        a.addr.v6.sin6_port = htons(port);
        a.addr_len = sizeof(sockaddr_in6);
    }
    return a;
}

// A node sends on a bounded number of relay frames a second, and one source only its share of
// them: a stranger's flood costs the node about what junk does and leaves the rest of the bound
// to other users of the relay. The rest are refused, and the next second every source relays
// again.
TEST_F(Dispatch, RelayByAddressGivesEachSourceItsShareOfABoundedNumberASecond) {
    FakeClock clock(1700000000);
    const Packet inner = frame(VYN_PAYLOAD_IP_FRAME, 0, 40);
    const Packet relayed = relay_by_address_frame(core->conf->passcode, peer.v4, inner);
    constexpr uint32_t kBound = VYN_PRIMARY_RELAYED_PER_SECOND;
    constexpr uint32_t kShare = VYN_PRIMARY_RELAYED_PER_SOURCE;
    static_assert(kShare < kBound && kBound % 8 == 0 && kShare % 2 == 0);
    struct Sender {
        vyn_sockaddress from;
        uint32_t frames;
    };
    const vyn_sockaddress flood = source("192.0.2.1", 4000), user = source("198.51.100.7", 4001);
    std::vector<Sender> many, beyond;  // more sources than the node's bound has shares for
    for (int i = 1; i <= 8; i++) {
        many.push_back({source(("203.0.113." + std::to_string(i)).c_str(), 4000), kShare});
    }
    for (uint32_t i = 1; i <= VYN_PRIMARY_RELAY_SOURCES + 2; i++) {
        const std::string ip = "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        beyond.push_back({source(ip.c_str(), 4000), i <= VYN_PRIMARY_RELAY_SOURCES ? 1 : kShare});
    }
    std::vector<uint32_t> each_of_many(many.size(), kBound / many.size());
    std::vector<uint32_t> beyond_through(VYN_PRIMARY_RELAY_SOURCES, 1);
    beyond_through.insert(beyond_through.end(), {kShare / 2, kShare / 2});
    const struct {
        const char *name;
        std::vector<Sender> senders;  // each sends its frames in turn with the others
        std::vector<uint32_t> through;
    } cases[] = {
        {"alone, a sender gets its share", {{flood, kBound + 10}}, {kShare}},
        {"a flood beside a modest sender",
         {{flood, 25 * kBound}, {user, kShare / 2}},
         {kShare, kShare / 2}},
        {"another port of the same address takes from the same share",
         {{flood, kShare}, {source("192.0.2.1", 4002), kShare}},
         {kShare / 2, kShare / 2}},
        {"an IPv6 source counts by its /64",
         {{source("2001:db8:0:1::1", 4000), kShare},
          {source("2001:db8:0:1::2", 4000), kShare},
          {source("2001:db8:0:2::1", 4000), kShare}},
         {kShare / 2, kShare / 2, kShare}},
        {"many sources together stay within the node's bound", many, each_of_many},
        {"sources beyond the table share one more share", beyond, beyond_through},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance_sec(1);
        std::vector<uint32_t> through(c.senders.size(), 0);
        for (uint32_t round = 0, left = 1; left > 0; round++) {
            left = 0;
            for (size_t i = 0; i < c.senders.size(); i++) {
                if (round >= c.senders[i].frames) continue;
                left++;
                const uint64_t refused = drops(VYN_DROP_RELAY_OVER_RATE);
                dispatch(relayed, static_cast<uint32_t>(relayed.size()), &c.senders[i].from);
                if (drops(VYN_DROP_RELAY_OVER_RATE) == refused) through[i]++;
            }
        }
        EXPECT_EQ(through, c.through);
        uint32_t sent_on = 0;
        for (uint32_t n : through) sent_on += n;
        EXPECT_LE(sent_on, kBound);
    }
    // Nothing was refused for any other reason; and what was sent on reached the peer.
    uint64_t other = 0;
    for (int r = 0; r < VYN_DROP_REASONS; r++) {
        if (r != VYN_DROP_RELAY_OVER_RATE) other += drops(static_cast<vyn_drop_reason>(r));
    }
    EXPECT_EQ(other, 0u);
    EXPECT_STREQ(vyn_drop_reason_names[VYN_DROP_RELAY_OVER_RATE], "relay-over-rate");
    while (!peer.take(0).empty()) {
    }
    clock.advance_sec(1);
    dispatch(relayed, static_cast<uint32_t>(relayed.size()), &flood);
    EXPECT_EQ(peer.take(), inner);
}

Packet ur1(const uint8_t passcode[4], uint64_t dst, char kind, const sockaddr_in &to) {
    Packet f = frame(VYN_PAYLOAD_RELAY_BY_NODE_ID, 0, 60);
    put64(&f[4], dst);
    f[12] = static_cast<uint8_t>(kind);
    memset(&f[13], 0, 16);
    memcpy(&f[13], &to.sin_addr, 4);
    memcpy(&f[29], &to.sin_port, 2);
    memcpy(&f[52], passcode, 4);
    return f;
}

TEST_F(Dispatch, RelayByNodeIdReachesOnlyPeers) {
    const uint8_t *pass = core->conf->passcode;
    const uint8_t wrong[4] = {pass[0], pass[1], pass[2], static_cast<uint8_t>(pass[3] ^ 1)};
    // To a known peer: the whole frame, unchanged, by that peer's own path.
    const Packet to_peer = ur1(pass, 2, '4', stranger.v4);
    dispatch(to_peer);
    EXPECT_EQ(peer.take(), to_peer);
    EXPECT_TRUE(stranger.take(50).empty());
    dispatch(ur1(pass, 77, '4', peer.v4));
    EXPECT_EQ(drops(VYN_DROP_UNKNOWN_NODE), 1u);
    dispatch(ur1(wrong, 2, '4', peer.v4));
    EXPECT_EQ(drops(VYN_DROP_BAD_PASSCODE), 1u);
    // For the local node the frame has arrived: it goes nowhere, whatever address it carries.
    for (const Receiver *to : {&stranger, &peer}) {
        dispatch(ur1(pass, 1, '4', to->v4));
        EXPECT_TRUE(to->take(50).empty());
    }
    EXPECT_EQ(drops(VYN_DROP_RELAY_LAST_HOP), 2u);
    Packet short_frame = frame(VYN_PAYLOAD_RELAY_BY_NODE_ID, 0, 40);
    dispatch(short_frame);
    EXPECT_EQ(drops(VYN_DROP_TRUNCATED), 1u);
}

TEST_F(Dispatch, FramesSentByUniversalRelayCarryTheDestination) {
    Receiver relay(false);
    vyn_address a{};
    a.type = VYN_AF_INET;
    memcpy(a.addr, &relay.v4.sin_addr, 4);
    a.port = relay.v4.sin_port;
    vyn_address_list_update(core->relay_addresses, &a);
    vyn_node *node = vyn_node_find(core, 2);
    const Packet inner = frame(VYN_PAYLOAD_IP_FRAME, 0, 40);
    vyn_send_ur0_frame(core, node, reinterpret_cast<const vyn_payload16 *>(inner.data()));
    const Packet got = relay.take();
    EXPECT_EQ(got, relay_by_address_frame(core->conf->passcode, peer.v4, inner));
}

// Relay frames between two running engines end where they are addressed. The wire between
// them is the test's: each core reaches its peer at a test socket, and the test carries what
// arrives there on to the other core, counting the relay frames.
//
//   inject -> [core A, node 1] -> wire_b -> [core B, node 2] -> wire_a -> [core A] -> ...
TEST(RelayFrames, EndAtTheirDestinationInsteadOfCirculating) {
    Receiver wire_a(false), wire_b(false);
    vyn_core *cores[2] = {};
    sockaddr_in at[2] = {};  // where each core listens
    for (int i = 0; i < 2; i++) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.address_families = 1;
        snprintf(conf.listen4, sizeof(conf.listen4), "127.0.0.1");
        conf.node_worker = 0;  // no pings: each peer stays reached at its wire
        fixture::Options opt;
        opt.local_id = static_cast<uint64_t>(i + 1);
        for (uint64_t id = 1; id <= 2; id++) {
            fixture::Peer p;
            p.id = id;
            p.tun4 = "10.1.0." + std::to_string(id);
            opt.nodes.push_back(p);
        }
        cores[i] = fixture::create(conf, opt);
        ASSERT_NE(cores[i], nullptr);
        ASSERT_EQ(vyn_core_start(cores[i]), 0);
        reach_at(cores[i], vyn_node_find(cores[i], i == 0 ? 2 : 1), i == 0 ? wire_b : wire_a);
        at[i].sin_family = AF_INET;
        at[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at[i].sin_port = htons(cores[i]->conf->bound4_ports[0]);
    }
    const uint8_t *pass = cores[0]->conf->passcode;
    const Packet to_a = ur1(pass, 1, '4', wire_b.v4);
    struct Case {
        const char *name;
        Packet frame;  // injected at core A
    };
    const Case cases[] = {
        {"by node id, to the node it is injected at", to_a},
        {"by node id, to the peer", ur1(pass, 2, '4', wire_a.v4)},
        {"by address, around one by node id", relay_by_address_frame(pass, wire_b.v4, to_a)},
    };
    Receiver injector(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sendto(injector.fd, c.frame.data(), c.frame.size(), 0,
               reinterpret_cast<const sockaddr *>(&at[0]), sizeof(at[0]));
        // Carries frames across the wire until it stays quiet; a circulating frame would keep
        // it busy, so the count is capped.
        int carried[2] = {0, 0};  // into core A, into core B
        for (int quiet = 0; quiet < 3 && carried[0] + carried[1] < 100;) {
            pollfd fds[2] = {{wire_a.fd, POLLIN, 0}, {wire_b.fd, POLLIN, 0}};
            if (poll(fds, 2, 100) <= 0) {
                quiet++;
                continue;
            }
            for (int i = 0; i < 2; i++) {
                if (fds[i].revents == 0) continue;
                const Packet p = read_packet(fds[i].fd, 0);
                sendto(fds[i].fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&at[i]),
                       sizeof(at[i]));
                carried[i]++;
            }
        }
        EXPECT_LE(carried[0], 1);
        EXPECT_LE(carried[1], 1);
    }
    EXPECT_EQ(vyn_core_drops(cores[0], VYN_DROP_RELAY_LAST_HOP) +
                  vyn_core_drops(cores[1], VYN_DROP_RELAY_LAST_HOP),
              2u);
    // A relay by address carries no relay frame: the one around a relay by node id ends at once.
    EXPECT_EQ(vyn_core_drops(cores[0], VYN_DROP_RELAY_BY_NODE_ID), 1u);
    for (vyn_core *core : cores) fixture::destroy(core);
}

}  // namespace
