// The route module in its chain: IP frames built from tun packets, next hops, relay routes and
// their trailers, the checks of received frames, transit and the route lookups.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "core_sockets.h"
#include "fake_clock.h"
#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_conf_ip_filter.h"
#include "vyn_conf_peer.h"
#include "vyn_hash32.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_filter.h"
#include "vyn_pf_route.h"
#include "vyn_pf_worker.h"
#include "vyn_ring_buffer_fixed.h"

namespace {

constexpr int kNodes = 6;  // node i has tun address 10.1.0.i

// Runs one node's core and packet-filter chain against loopback receivers that stand for its
// peers. A test calls make first, feeds packets through from_tun or to_inet, then asks sent_to who
// got a datagram.
class Route : public ::testing::Test {
  protected:
    // Builds the core for node local with all six nodes known. Crypto 0 leaves packets in clear,
    // so tests can compare them byte for byte.
    void make(uint64_t local, uint8_t crypto = 0, bool filter = false) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.crypto = crypto;
        conf.pf_filter = filter ? 1 : 0;
        fixture::Options opt;
        opt.local_id = local;
        for (uint64_t i = 1; i <= kNodes; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            // The decimal id serves as a hexadecimal IPv6 group, which gives the same number for
            // ids up to 9.
            p.tun6 = "fd00::" + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
        ASSERT_EQ(core->tun_drv->open(core), 0);
        chain = vyn_pf_chain_build(core);
        ASSERT_NE(chain, nullptr);
        for (uint64_t i = 1; i <= kNodes; i++) {
            // The local node gets a receiver too, because sent_to asks all of them. No address is
            // set for it, so the core is not told to send there.
            rx[i] = std::make_unique<Receiver>(false);
            if (i != local) reach_at(core, vyn_node_find(core, i), *rx[i]);
        }
    }
    // The chain is released while its core still exists. The pointers keep their old values, so a
    // test that calls this itself must call make again before it ends, or the framework's closing
    // call would release the same objects twice.
    void TearDown() override {
        if (chain != nullptr) {
            vyn_pf_release(core, chain);
            vyn_pf_array_free(chain);
        }
        fixture::destroy(core);
    }
    vyn_node *n(uint64_t id) { return vyn_node_find(core, id); }
    // A packet read from the tun device, run through the tun side.
    int from_tun(const Packet &packet) {
        // Leaves room for the frame header in front of the packet and 64 spare bytes behind it.
        // The size set below covers header and packet but not the spare bytes.
        Packet frame(VYN_IPFRAME_HEADER + packet.size() + 64);
        memcpy(frame.data() + VYN_IPFRAME_HEADER, packet.data(), packet.size());
        auto *f = reinterpret_cast<vyn_payload16 *>(frame.data());
        vyn_payload16_set_size(f, static_cast<uint16_t>(VYN_IPFRAME_HEADER + packet.size()));
        return vyn_pf_tun(core, chain, f);
    }
    // Which peers received a datagram since the last look, and the last one received.
    std::vector<uint64_t> sent_to(Packet *last = nullptr) {
        std::vector<uint64_t> ids;
        // Takes at most one datagram from each peer, so ids come in ascending order, not in the
        // order of sending. A second datagram to the same peer stays for the next call, and last
        // is left unchanged when nothing arrived.
        for (uint64_t i = 1; i <= kNodes; i++) {
            Packet p = rx[i]->take(20);
            if (p.empty()) continue;
            ids.push_back(i);
            if (last != nullptr) *last = p;
        }
        return ids;
    }
    vyn_core *core = nullptr;
    vyn_pf_array *chain = nullptr;
    // Indexed by node id; entry 0 stays empty.
    std::unique_ptr<Receiver> rx[kNodes + 1];
};

// Reads a big-endian id on a little-endian host: bytes 0,0,0,0,0,0,0,4 give 4. The memcpy allows
// any alignment, since a trailer starts wherever the packet ends.
uint64_t get64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

void put64(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// An IP frame as a peer sends it.
Packet ip_frame(uint64_t src, uint64_t dst, uint8_t ttl, const Packet &ip,
                const std::vector<uint64_t> &trailer = {}, uint8_t sub = 0) {
    Packet f(VYN_IPFRAME_HEADER + ip.size() + 8 * trailer.size());
    // The total length, header and trailer included, goes in big-endian: 300 bytes become 1, 44.
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = VYN_PAYLOAD_IP_FRAME;
    // The relay bit is set exactly when a trailer is given. The receiver then reads the ttl as the
    // number of trailer ids, so callers must pass a ttl that matches the trailer.
    f[3] = trailer.empty() ? sub : static_cast<uint8_t>(sub | VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY);
    f[4] = 'S';
    f[5] = 'U';
    f[7] = ttl;
    put64(&f[8], src);
    put64(&f[16], dst);
    memcpy(&f[VYN_IPFRAME_HEADER], ip.data(), ip.size());
    for (size_t i = 0; i < trailer.size(); i++) {
        put64(&f[VYN_IPFRAME_HEADER + ip.size() + 8 * i], trailer[i]);
    }
    return f;
}

// Takes the frame by value, so whatever the chain changes in place does not reach the caller's
// copy, which tests reuse or compare afterwards.
int to_inet(vyn_core *core, vyn_pf_array *chain, Packet frame) {
    vyn_sockaddress src{};
    return vyn_pf_inet(core, chain, reinterpret_cast<vyn_payload16 *>(frame.data()), &src);
}

TEST_F(Route, TunPacketBecomesAnIpFrameForThePeer) {
    make(1);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 200);
    EXPECT_EQ(from_tun(ip), TUN_ROUTE_NEXT);
    Packet got;
    // Comparing the whole list also shows that no other peer got a copy.
    ASSERT_EQ(sent_to(&got), std::vector<uint64_t>{2});
    ASSERT_EQ(got.size(), VYN_IPFRAME_HEADER + ip.size());
    EXPECT_EQ(got[2], VYN_PAYLOAD_IP_FRAME);
    EXPECT_EQ(got[4], 'S');
    EXPECT_EQ(got[5], 'U');
    EXPECT_EQ(got[7], VYN_IPFRAME_TTL);
    EXPECT_EQ(get64(&got[8]), 1u);
    EXPECT_EQ(get64(&got[16]), 2u);
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), got.begin() + VYN_IPFRAME_HEADER));
    EXPECT_EQ(n(2)->out_packets, 1u);
    // IPv6 by the tun IPv6 map.
    from_tun(ipv6_packet("fd00::1", "fd00::3", 40));
    EXPECT_EQ(sent_to(), std::vector<uint64_t>{3});
}

TEST_F(Route, TunPacketsWithoutAPeerAreDropped) {
    make(1);
    Packet bad_version = ipv4_packet("10.1.0.1", "10.1.0.2", 20);
    // Version 2 with a header length of 5 words: only the version is wrong.
    bad_version[0] = 0x25;
    const Packet cases[] = {
        ipv4_packet("10.1.0.1", "10.1.0.1", 20),  // the local node
        ipv4_packet("10.1.0.1", "10.9.9.9", 20),  // nobody's
        bad_version, Packet(10, 0x45),            // shorter than an IPv4 header
    };
    uint64_t drops = 0;
    for (const Packet &p : cases) {
        from_tun(p);
        EXPECT_TRUE(sent_to().empty());
        // Each case must raise the counter by exactly one, so a packet that is dropped silently or
        // counted twice fails here.
        EXPECT_EQ(core->local_node->tun_packets_drop, ++drops);
    }
}

TEST_F(Route, ForcedRelayRouteAddsTheTrailerAndGoesToItsLastHop) {
    make(1);
    vyn_node *d = n(2);
    d->relay_mode = VYN_RELAY_FORCE;
    // The route is stored from the far end: the frame goes to the last entry, 4, which passes it
    // to 3, which passes it to node 2.
    d->relay_routes[0][0] = 3;
    d->relay_routes[0][1] = 4;
    d->relay_hops[0] = 2;
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 100);
    from_tun(ip);
    Packet got;
    ASSERT_EQ(sent_to(&got), std::vector<uint64_t>{4});
    EXPECT_EQ(got[3] & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY, VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY);
    // Two relays plus the sender's own id make three trailer entries of 8 bytes, hence ttl 3 and
    // the 24 extra bytes below.
    EXPECT_EQ(got[7], 3);
    ASSERT_EQ(got.size(), VYN_IPFRAME_HEADER + ip.size() + 24);
    const uint8_t *t = &got[VYN_IPFRAME_HEADER + ip.size()];
    EXPECT_EQ(get64(t), 3u);
    EXPECT_EQ(get64(t + 8), 4u);
    EXPECT_EQ(get64(t + 16), 1u);
}

TEST_F(Route, BalancedRelayRoutesTakeTurns) {
    make(1);
    vyn_node *d = n(2);
    d->relay_mode = VYN_RELAY_FORCE | VYN_RELAY_BALANCE;
    // Three routes of one hop each, through nodes 3, 4 and 5. The fourth packet shows the turn
    // wrapping back to the first route.
    for (int r = 0; r < 3; r++) {
        d->relay_routes[r][0] = static_cast<uint64_t>(3 + r);
        d->relay_hops[r] = 1;
    }
    std::vector<uint64_t> hops;
    for (int i = 0; i < 4; i++) {
        from_tun(ipv4_packet("10.1.0.1", "10.1.0.2", 10));
        for (uint64_t id : sent_to()) hops.push_back(id);
    }
    EXPECT_EQ(hops, (std::vector<uint64_t>{3, 4, 5, 3}));
}

TEST_F(Route, ReceivedFramesAreCheckedBeforeUse) {
    make(2);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 30);
    // The 4-byte payload header is not counted as data, so 19 packet bytes leave the frame one
    // byte short of holding a full 20-byte IPv4 header.
    Packet short_frame = ip_frame(1, 2, 5, Packet(19, 0x45));  // 47 data bytes
    Packet swapped = ip_frame(1, 2, 5, ip);
    swapped[4] = 'U';
    swapped[5] = 'S';
    // Says 5 relay ids follow a 20-byte packet: 40 bytes that the frame does not hold.
    Packet truncated_trailer = ip_frame(1, 2, 5, Packet(20, 0x45));
    // Set by hand because ip_frame was given no trailer and so left the relay bit off.
    truncated_trailer[3] = VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY;
    struct Case {
        const char *name;
        Packet frame;
        int status;
        int reason;  // the one drop counted, or -1
    };
    // The frame for us has ttl 5 and passes, while the same frame with ttl 6 is dropped, so 5 is
    // still within the limit.
    const Case cases[] = {
        {"47 data bytes", short_frame, INET_FRAME_ERROR, VYN_DROP_BAD_HEADER},
        {"letters swapped", swapped, INET_FRAME_ERROR, VYN_DROP_BAD_HEADER},
        {"ttl 6", ip_frame(1, 2, 6, ip), INET_FRAME_DROP, VYN_DROP_TTL},
        {"trailer shorter than ttl", truncated_trailer, INET_FRAME_ERROR, VYN_DROP_TRUNCATED},
        {"unknown source", ip_frame(77, 2, 5, ip), INET_ROUTE_DROP, VYN_DROP_UNKNOWN_NODE},
        {"for us", ip_frame(1, 2, 5, ip), INET_FORWARD_TO_TUN, -1},
    };
    // Takes all drop counters at once, so the comparison below also fails when a second reason is
    // counted for the same frame.
    auto drops = [&] {
        std::vector<uint64_t> d;
        for (int r = 0; r < VYN_DROP_REASONS; r++) {
            d.push_back(vyn_core_drops(core, static_cast<vyn_drop_reason>(r)));
        }
        return d;
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> want = drops();
        if (c.reason >= 0) want[c.reason]++;
        EXPECT_EQ(to_inet(core, chain, c.frame), c.status) << c.name;
        EXPECT_EQ(drops(), want) << c.name;
    }
    EXPECT_EQ(read_packet(fixture::tun_peer(core), 200), ip);
    // One packet came out of the tun device for six frames, so none of the refused ones was
    // written there.
    EXPECT_TRUE(read_packet(fixture::tun_peer(core), 50).empty());
}

TEST_F(Route, TransitFramesGoOnWhileTheirTtlLasts) {
    make(2);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.3", 30);
    // With ttl 1 nothing would be left after this hop, so the frame stops here; with 5 it leaves
    // with 4.
    EXPECT_EQ(to_inet(core, chain, ip_frame(1, 3, 1, ip)), INET_ROUTE_DROP);
    EXPECT_TRUE(sent_to().empty());
    EXPECT_EQ(to_inet(core, chain, ip_frame(1, 3, 5, ip)), INET_FORWARD_TO_INET);
    Packet got;
    ASSERT_EQ(sent_to(&got), std::vector<uint64_t>{3});
    EXPECT_EQ(got[7], 4);
    EXPECT_EQ(core->local_node->fwd_out_packets, 1u);
}

// A frame that node 2 relays from 1 to 3 is filtered where its packet is in clear: under
// "none". Under Noise its packet is sealed for node 3, which filters it; here it passes whole.
TEST_F(Route, TransitFramesAreFilteredOnlyWhereTheirPacketIsInClear) {
    const struct {
        const char *name;
        uint8_t crypto;
        bool filtered;
    } cases[] = {{"none", 0, true}, {"noise", VYN_CRYPTO_NOISE, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // If make stops early, the closing TearDown must not release the previous round's chain
        // again.
        chain = nullptr;
        make(2, c.crypto, true);
        const std::string text = R"({"ip-filter-conf": [{"ruleId": 1, "action": "deny",)"
                                 R"( "dst-subnet-v4": "10.1.0.3", "protocol": "udp"}]})";
        json_object *doc = vyn_json_parse_text(text.c_str());
        ASSERT_NE(doc, nullptr);
        ASSERT_GE(ip_filter_config_from_json(core, doc, core->ip_filters), 0);
        // The document is released before the first frame, so the loaded rules must not depend on
        // it.
        json_object_put(doc);
        vyn_pf_filter_flush(core);
        const Packet frame = ip_frame(1, 3, 5, ipv4_packet("10.1.0.1", "10.1.0.3", 30));
        const uint64_t before = vyn_core_drops(core, VYN_DROP_FILTERED);
        to_inet(core, chain, frame);
        Packet got;
        const std::vector<uint64_t> to = sent_to(&got);
        EXPECT_EQ(vyn_core_drops(core, VYN_DROP_FILTERED), before + (c.filtered ? 1 : 0));
        if (c.filtered) {
            EXPECT_TRUE(to.empty());
        } else {
            ASSERT_EQ(to, std::vector<uint64_t>{3});
            // Compares from the packet onwards, because the header in front of it differs by the
            // lowered ttl.
            EXPECT_EQ(0, memcmp(got.data() + VYN_IPFRAME_HEADER, frame.data() + VYN_IPFRAME_HEADER,
                                got.size() - VYN_IPFRAME_HEADER));
        }
    }
}

// S (1) sends to D (2) through the route {X0 (4), X1 (3)}: X1, then X0, then D.
TEST_F(Route, RelayedFrameWalksItsTrailer) {
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 30);
    make(3);  // X1
    // With ttl 3, node 3 looks for itself second from the end of {4, 3, 1} and sends to the id
    // before it, 4. The trailer loses one id and the ttl one hop, so 16 bytes and ttl 2 arrive
    // there.
    EXPECT_EQ(to_inet(core, chain, ip_frame(1, 2, 3, ip, {4, 3, 1})), INET_FORWARD_TO_INET);
    Packet at_x0;
    ASSERT_EQ(sent_to(&at_x0), std::vector<uint64_t>{4});
    EXPECT_EQ(at_x0[7], 2);
    EXPECT_EQ(at_x0.size(), VYN_IPFRAME_HEADER + ip.size() + 16);
    // A trailer that does not name this node where it must is refused.
    EXPECT_EQ(to_inet(core, chain, ip_frame(1, 2, 3, ip, {4, 5, 1})), INET_ROUTE_ERROR);
    // Node 3 stands in its proper place here, but the next hop would be node 3 again.
    EXPECT_EQ(to_inet(core, chain, ip_frame(1, 2, 3, ip, {3, 3, 1})), INET_ROUTE_ERROR);
    EXPECT_TRUE(sent_to().empty());
    // Makes way for the next node's core. The captured frame is a copy and stays usable as that
    // node's input.
    TearDown();

    make(4);  // X0
    EXPECT_EQ(to_inet(core, chain, at_x0), INET_FORWARD_TO_INET);
    Packet at_d;
    ASSERT_EQ(sent_to(&at_d), std::vector<uint64_t>{2});
    EXPECT_EQ(at_d[7], 1);
    TearDown();

    make(2);  // D
    EXPECT_EQ(to_inet(core, chain, at_d), INET_FORWARD_TO_TUN);
    EXPECT_EQ(read_packet(fixture::tun_peer(core), 200), ip);
    // The relay is remembered on the entry of the frame's source, node 1, and is the one that
    // delivered it, X0, not the first one on the way.
    EXPECT_EQ(n(1)->last_relay_nodeid, 4u);
    // Replies to S take the relay that delivered its frame, while it is reachable.
    from_tun(ipv4_packet("10.1.0.2", "10.1.0.1", 10));
    EXPECT_EQ(sent_to(), std::vector<uint64_t>{4});
    // A frame of S without relay ends that.
    EXPECT_EQ(to_inet(core, chain, ip_frame(1, 2, 5, ip)), INET_FORWARD_TO_TUN);
    EXPECT_EQ(n(1)->last_relay_nodeid, 0u);
    from_tun(ipv4_packet("10.1.0.2", "10.1.0.1", 10));
    EXPECT_EQ(sent_to(), std::vector<uint64_t>{1});
}

// Replies to a peer whose frame came through a relay take that relay for 145 seconds by the
// clock of the packet-filter worker's passes.
TEST_F(Route, RepliesTakeTheLastRelayFor145Seconds) {
    constexpr int64_t kStart = 1700000000;
    // Set before make, so the core is already built under the fake time.
    FakeClock clock(kStart);
    make(2);  // D: node 1's frames come through node 4
    // One worker takes both directions: the frame from its receive queue, the reply from the
    // tun queue it reads.
    vyn_worker *pf = core->pf_workers[0];
    ASSERT_EQ(vyn_pf_chain_attach_tun(core, vyn_pf_worker_chain(pf), 0, true), 0);
    // Does a receiving thread's part by hand: fills a slot, submits it, then runs one pass. The
    // submit must come before the pass, or the worker would find the queue empty.
    auto receive = [&](const Packet &frame) {
        auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_push(pf->receive_queue));
        ASSERT_NE(slot, nullptr);
        slot->kind = VYN_QUEUE_KIND_RECEIVED;
        memcpy(slot->frame, frame.data(), frame.size());
        vyn_ring_buffer_fixed_push_submit(pf->receive_queue);
        vyn_pf_worker_pass(pf);
    };
    // Writes to the far end of the tun device, so the pass reads the packet as if the system had
    // sent it.
    auto from_device = [&](const Packet &packet) {
        ASSERT_EQ(send(fixture::tun_peer(core), packet.data(), packet.size(), 0),
                  static_cast<ssize_t>(packet.size()));
        vyn_pf_worker_pass(pf);
    };
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 30);
    const Packet reply = ipv4_packet("10.1.0.2", "10.1.0.1", 10);
    struct Case {
        int64_t age;  // seconds between the relayed frame and the reply
        uint64_t hop;
    };
    // The limit is inclusive: at 145 seconds the reply still goes through node 4, at 146 directly
    // to node 1. Each round sets the clock back and receives a new relayed frame, so no age
    // carries over.
    for (const Case c : {Case{0, 4}, Case{145, 4}, Case{146, 1}}) {
        clock.set_sec(kStart);
        // Ttl 1 with the single id 4 is how a relayed frame looks on its last hop.
        receive(ip_frame(1, 2, 1, ip, {4}));
        read_packet(fixture::tun_peer(core), 200);
        clock.set_sec(kStart + c.age);
        from_device(reply);
        EXPECT_EQ(sent_to(), std::vector<uint64_t>{c.hop}) << "after " << c.age << " s";
    }
}

TEST_F(Route, Ipv6LookupSkipsSpecialAddresses) {
    make(1);
    // Loopback, link-local, multicast and IPv4-mapped addresses. The last one wraps node 2's own
    // tun address, which must still not lead to node 2.
    for (const char *text : {"::1", "fe80::1", "ff02::1", "::ffff:10.1.0.2"}) {
        uint8_t a[16];
        inet_pton(AF_INET6, text, a);
        EXPECT_EQ(vyn_query_route6(core, a), nullptr) << text;
    }
    uint8_t a[16];
    inet_pton(AF_INET6, "fd00::4", a);
    EXPECT_EQ(vyn_query_route6(core, a), n(4));
}

TEST_F(Route, RoutedSubnetsPreferAReachableRouter) {
    make(1);
    auto *routers = static_cast<vyn_subnet_router_list *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_subnet_router_list)));
    routers->capacity = VYN_SUBNET_ROUTERS;
    routers->cursor = -1;
    routers->node_ids[0] = 3;
    routers->node_ids[1] = 4;
    const uint8_t key[4] = {192, 168, 9, 0};
    vyn_hash32_store(core->subnet_router_map, key, 4, routers, 0);
    uint8_t dst[4] = {192, 168, 9, 20};
    // Both routers are reachable, so the first in the list wins.
    EXPECT_EQ(vyn_query_route4(core, dst), n(3));
    vyn_node_clear_udp_bits(n(3), VYN_UDP_REACHABLE);
    EXPECT_EQ(vyn_query_route4(core, dst), n(4));
    vyn_node_clear_udp_bits(n(4), VYN_UDP_REACHABLE);
    // Nobody reachable: the last router seen.
    EXPECT_EQ(vyn_query_route4(core, dst), n(4));

    core->conf->subnet_router_mode = 1;
    reach_at(core, n(3), *rx[3]);
    reach_at(core, n(4), *rx[4]);
    // In mode 1 the cursor decides: index 1 picks node 4 although node 3, earlier in the list, is
    // reachable again.
    routers->cursor = 1;
    EXPECT_EQ(vyn_query_route4(core, dst), n(4));
    // The class maps answer addresses no router list serves.
    const uint8_t net_b[4] = {172, 20, 0, 0};
    vyn_hash32_store(core->subnet_b_map, net_b, 4, n(5), 0);
    uint8_t in_b[4] = {172, 20, 7, 7};
    EXPECT_EQ(vyn_query_route4(core, in_b), n(5));
}

}  // namespace
