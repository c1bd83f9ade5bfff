// Unified forwarding through the packet-filter chain: which peers a tun packet reaches in each
// mode, the trailer it carries and the size bound it respects, and on the receiving side the
// duplicate window, the relaying of other nodes' frames and the sub types it leaves alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "packet_util.h"
#include "vyn_binary.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_route.h"
#include "vyn_time.h"
#include "vyn_unified_forwarding.h"

namespace {

// Node ids run from 1 to 5, so arrays indexed by id are sized kNodes + 1 and leave slot 0 unused.
constexpr int kNodes = 5;  // node i has tun address 10.1.0.i
// Values for conf.unified_forwarding. The kSuper mode goes by protocol: the cases below expect one
// path for a UDP packet and several for a TCP one.
constexpr uint8_t kOff = 0, kForce = 1, kSuper = 3, kHyper = 4;

// Overwrites only the protocol byte, offset 9 of the IPv4 header, where 6 means TCP. That is what
// separates the two kSuper cases.
Packet tcp_packet(const char *src, const char *dst, size_t payload) {
    Packet p = ipv4_packet(src, dst, payload);
    p[9] = 6;
    return p;
}

// An IP frame as a peer sends it, with an optional unified-forwarding trailer.
Packet ip_frame(uint64_t src, uint64_t dst, const Packet &ip, uint8_t sub = 0,
                const std::vector<uint64_t> &trailer = {}) {
    // Each trailer value takes 8 bytes, so the usual four values add 32. With the default empty
    // trailer the frame ends at the IP packet.
    Packet f(VYN_IPFRAME_HEADER + ip.size() + 8 * trailer.size());
    // The size field counts the trailer too, since a receiver finds the trailer by going back from
    // the end of the frame.
    vyn_payload16_set_size(reinterpret_cast<vyn_payload16 *>(f.data()),
                           static_cast<uint16_t>(f.size()));
    f[2] = VYN_PAYLOAD_IP_FRAME;
    f[3] = sub;
    f[4] = 'S';
    f[5] = 'U';
    f[7] = VYN_IPFRAME_TTL;
    vyn_put_be64(&f[8], src);
    vyn_put_be64(&f[16], dst);
    memcpy(&f[VYN_IPFRAME_HEADER], ip.data(), ip.size());
    for (size_t i = 0; i < trailer.size(); i++) {
        vyn_put_be64(&f[VYN_IPFRAME_HEADER + ip.size() + 8 * i], trailer[i]);
    }
    return f;
}

// The last 32 bytes of a unified-forwarding frame, four big-endian 64-bit values in this order.
// The via field is 0 in the direct copy and the relay's node id in a relayed one; seq is shared by
// all copies of one packet.
struct Trailer {
    uint64_t src, dst, via, seq;
};

// Reads backwards from the end of the frame, so the length of the IP packet need not be known. The
// frame must hold at least VYN_UF_TRAILER bytes, which is why callers first check its size or that
// it is not empty.
Trailer trailer_of(const Packet &f) {
    const uint8_t *t = f.data() + f.size() - VYN_UF_TRAILER;
    return {vyn_get_be64(t), vyn_get_be64(t + 8), vyn_get_be64(t + 16), vyn_get_be64(t + 24)};
}

// Runs the chain directly, without worker threads: from_tun and to_inet push one frame in at
// either end, and received and the tun peer show what came out. The tests call make themselves
// instead of using SetUp, because the local node and the mode differ between them, and within a
// test between its cases.
class UnifiedForwarding : public testing::Test {
  protected:
    // A core of node `local`; every other node is reachable at its receiver. Node 2's relay
    // candidates: 3 and 4 with fresh notices, 5 with one older than 90 seconds.
    void make(uint64_t local, uint8_t mode, bool candidates = true) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.unified_forwarding = mode;
        fixture::Options opt;
        opt.local_id = local;
        for (uint64_t i = 1; i <= kNodes; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
        ASSERT_EQ(core->tun_drv->open(core), 0);
        chain = vyn_pf_chain_build(core);
        ASSERT_NE(chain, nullptr);
        // The local node gets a receiver as well, though no path leads to it, so that received can
        // index every id without a null check.
        for (uint64_t i = 1; i <= kNodes; i++) {
            rx[i] = std::make_unique<Receiver>(false);
            if (i != local) reach_at(core, n(i), *rx[i]);
        }
        if (candidates) {
            // The ages are 5, 200 and 1 seconds against a limit of 90, so node 4 is the freshest
            // and node 5 is out. The freshest stands in the last slot and the stale one between
            // the others, so picking by slot order would give the wrong relay.
            const uint64_t now = vyn_timestamp_sec();
            n(2)->relay_candidates[0] = {3, now - 5};
            n(2)->relay_candidates[1] = {5, now - 200};
            n(2)->relay_candidates[2] = {4, now - 1};
        }
    }
    // The chain goes first because releasing it takes the core. The null checks cover a make that
    // failed half way and the tests that have already torn down their last core.
    void TearDown() override {
        if (chain != nullptr) {
            vyn_pf_release(core, chain);
            vyn_pf_array_free(chain);
        }
        if (core != nullptr) fixture::destroy(core);
    }
    vyn_node *n(uint64_t id) { return vyn_node_find(core, id); }
    // Lays the packet behind room for the frame header and hands it to the tun side of the chain.
    // The size field counts header and packet only; the 128 bytes after them are spare room, more
    // than the 32 of a trailer.
    int from_tun(const Packet &packet) {
        Packet frame(VYN_IPFRAME_HEADER + packet.size() + 128);
        memcpy(frame.data() + VYN_IPFRAME_HEADER, packet.data(), packet.size());
        auto *f = reinterpret_cast<vyn_payload16 *>(frame.data());
        vyn_payload16_set_size(f, static_cast<uint16_t>(VYN_IPFRAME_HEADER + packet.size()));
        return vyn_pf_tun(core, chain, f);
    }
    // Takes the frame by value, so the caller's copy stays as it was built and can be compared
    // with what a peer received. The 64 bytes added here are spare room and are not counted in the
    // frame's size field.
    int to_inet(Packet frame) {
        frame.resize(frame.size() + 64);
        vyn_sockaddress src{};
        return vyn_pf_inet(core, chain, reinterpret_cast<vyn_payload16 *>(frame.data()), &src);
    }
    // The frame each peer received since the last look (empty: none).
    std::vector<Packet> received() {
        // The index is the node id. Looking takes the frames out, so a test that sends several
        // packets looks after each one to tell them apart.
        std::vector<Packet> got(kNodes + 1);
        for (uint64_t i = 1; i <= kNodes; i++) got[i] = rx[i]->take(20);
        return got;
    }
    // Tests read a counter before the step and compare the difference, so earlier drops do not
    // matter.
    uint64_t drops(vyn_drop_reason r) const { return vyn_core_drops(core, r); }

    vyn_core *core = nullptr;
    vyn_pf_array *chain = nullptr;
    std::unique_ptr<Receiver> rx[kNodes + 1];
};

// Sends one packet per case from node 1 to node 2 and compares which peers got a copy. Sub type 0
// is a plain frame, 4 a frame on a single path and 8 one copy of several.
TEST_F(UnifiedForwarding, TunPacketsTakeThePathsOfTheirMode) {
    const struct {
        const char *name;
        uint8_t mode;
        bool tcp;
        bool candidates;
        std::vector<uint64_t> reached;  // peers that got a copy
        uint8_t sub;                    // sub type of the copies
    } cases[] = {
        {"off: the direct path only", kOff, false, true, {2}, 0},
        {"force: one relay instead of the direct path", kForce, false, true, {4}, 4},
        {"force without candidates: nothing, though a direct path exists",
         kForce,
         false,
         false,
         {},
         0},
        {"super, UDP: the single path", kSuper, false, true, {4}, 4},
        {"super, TCP: direct and every fresh candidate", kSuper, true, true, {2, 3, 4}, 8},
        {"hyper, UDP: direct and every fresh candidate", kHyper, false, true, {2, 3, 4}, 8},
        {"hyper without candidates: the direct copy", kHyper, false, false, {2}, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(1, c.mode, c.candidates);
        const Packet ip = c.tcp ? tcp_packet("10.1.0.1", "10.1.0.2", 300)
                                : ipv4_packet("10.1.0.1", "10.1.0.2", 300);
        from_tun(ip);
        const std::vector<Packet> got = received();
        // Filled in rising id order, so the expected lists in the table have to be sorted as well.
        std::vector<uint64_t> reached;
        uint64_t seq = 0;
        for (uint64_t i = 1; i <= kNodes; i++) {
            if (got[i].empty()) continue;
            reached.push_back(i);
            const Packet &f = got[i];
            EXPECT_EQ(f[3], c.sub) << "peer " << i;
            // A plain frame ends with the IP packet. Reading a trailer from it would yield packet
            // bytes, so the trailer checks are skipped.
            if (c.sub == 0) {
                EXPECT_EQ(f.size(), VYN_IPFRAME_HEADER + ip.size());
                continue;
            }
            ASSERT_EQ(f.size(), VYN_IPFRAME_HEADER + ip.size() + VYN_UF_TRAILER);
            const Trailer t = trailer_of(f);
            EXPECT_EQ(t.src, 1u);
            EXPECT_EQ(t.dst, 2u);
            // Node 2 is the destination itself, so its copy names no relay. In the hyper case with
            // candidates, nodes 2, 3 and 4 see 0, 3 and 4.
            EXPECT_EQ(t.via, i == 2 ? 0u : i);
            // Here 0 means that no copy has been looked at yet: the first one sets the number and
            // the later ones must match it.
            if (seq != 0) {
                EXPECT_EQ(t.seq, seq) << "every copy carries one sequence number";
            }
            seq = t.seq;
            EXPECT_EQ(memcmp(f.data() + VYN_IPFRAME_HEADER, ip.data(), ip.size()), 0);
        }
        // For the case that reaches nobody the loop above checks nothing, and this comparison with
        // an empty list is the whole test.
        EXPECT_EQ(reached, c.reached);
        TearDown();
        // The test framework calls TearDown once more after the test body. Without clearing both
        // pointers it would release the last core and chain a second time.
        core = nullptr;
        chain = nullptr;
    }
}

// Sends 20 packets to one peer and follows the trailer numbers at the relay, then lets that
// relay's notice age to see the choice move.
TEST_F(UnifiedForwarding, SequenceNumbersRisePerPeerAndTheRelayIsKept) {
    make(1, kForce);
    uint64_t last = 0;
    for (int i = 0; i < 20; i++) {
        from_tun(ipv4_packet("10.1.0.1", "10.1.0.2", 100));
        const std::vector<Packet> got = received();
        ASSERT_FALSE(got[4].empty()) << "the freshest candidate carries every frame";
        const Trailer t = trailer_of(got[4]);
        EXPECT_GT(t.seq, last);
        last = t.seq;
    }
    // The kept relay stops counting once its notice is too old: the other candidate takes over.
    n(2)->relay_candidates[2].time = vyn_timestamp_sec() - 500;
    from_tun(ipv4_packet("10.1.0.1", "10.1.0.2", 100));
    const std::vector<Packet> got = received();
    EXPECT_TRUE(got[4].empty());
    ASSERT_FALSE(got[3].empty());
    EXPECT_EQ(trailer_of(got[3]).via, 3u);
}

// The relay of the first candidate went away: its notices stopped 200 seconds ago. Taking
// candidate 0 unchecked and replacing it only by an earlier notice would keep it for good and
// lose every frame; the freshest candidate carries them.
TEST_F(UnifiedForwarding, ARelayWhoseNoticesStoppedIsNotChosenEvenAsTheFirstCandidate) {
    // Built without the usual candidates so that the stale one can be put in slot 0.
    make(1, kForce, false);
    const uint64_t now = vyn_timestamp_sec();
    n(2)->relay_candidates[0] = {5, now - 200};
    n(2)->relay_candidates[1] = {3, now - 5};
    // Node 5 also loses its UDP paths, as a relay that went away would. A frame handed to it would
    // reach nobody, so the arrival at node 3 is what proves the choice.
    vyn_node_clear_udp_bits(n(5), VYN_UDP_REACHABLE | VYN_UDP_PING4 | VYN_UDP_PING6);
    // Repeated because a relay is kept between packets: the second and third frame must not fall
    // back to candidate 0.
    for (int i = 0; i < 3; i++) {
        from_tun(ipv4_packet("10.1.0.1", "10.1.0.2", 100));
        const std::vector<Packet> got = received();
        EXPECT_TRUE(got[5].empty());
        ASSERT_FALSE(got[3].empty());
        EXPECT_EQ(trailer_of(got[3]).via, 3u);
    }
}

// The bound applies to the whole frame with header, packet and trailer. When the trailer no longer
// fits, the packet goes out plain to its destination, even in the force mode, instead of being
// dropped.
TEST_F(UnifiedForwarding, TheTrailerNeverPushesAFramePastThePathBound) {
    // The largest packet whose frame still takes the trailer, and one byte more.
    const size_t fits = VYN_UF_FRAME_MAX - VYN_UF_TRAILER - VYN_IPFRAME_HEADER;
    const struct {
        const char *name;
        uint8_t mode;
        size_t packet;
        std::vector<uint64_t> reached;
        bool trailer;
    } cases[] = {
        {"hyper, fits", kHyper, fits, {2, 3, 4}, true},
        {"hyper, one byte more: direct, no trailer", kHyper, fits + 1, {2}, false},
        {"force, fits", kForce, fits, {4}, true},
        {"force, one byte more: the normal path", kForce, fits + 1, {2}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(1, c.mode);
        // The third argument is the payload; the IPv4 header of 20 bytes and the UDP header of 8
        // come on top. The next check confirms the sum.
        const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", c.packet - 28);
        ASSERT_EQ(ip.size(), c.packet);
        from_tun(ip);
        const std::vector<Packet> got = received();
        std::vector<uint64_t> reached;
        for (uint64_t i = 1; i <= kNodes; i++) {
            if (got[i].empty()) continue;
            reached.push_back(i);
            EXPECT_LE(got[i].size(), VYN_UF_FRAME_MAX);
            EXPECT_EQ(got[i].size(),
                      VYN_IPFRAME_HEADER + ip.size() + (c.trailer ? VYN_UF_TRAILER : 0));
        }
        EXPECT_EQ(reached, c.reached);
        TearDown();
        core = nullptr;
        chain = nullptr;
    }
}

// Node 2 receives three copies of one packet, direct and by way of 3 and 4, all numbered 1000. The
// first to arrive wins, whichever path it took.
TEST_F(UnifiedForwarding, AMultiPathFrameReachesTheTunOnceAndDuplicatesAreCounted) {
    make(2, kHyper, false);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 200);
    const uint64_t seq = 1000;
    const uint64_t dups = drops(VYN_DROP_DUPLICATE);
    for (uint64_t via : {0, 3, 4}) {
        // Compares two truth values: the direct copy, sent first, must go to the tun and the two
        // later ones must not.
        EXPECT_EQ(to_inet(ip_frame(1, 2, ip, 8, {1, 2, via, seq})) == INET_FORWARD_TO_TUN, via == 0)
            << "copy via " << via;
    }
    // Equality with the bare packet also shows that the trailer was cut off before the write.
    EXPECT_EQ(read_packet(fixture::tun_peer(core), 200), ip);
    EXPECT_TRUE(read_packet(fixture::tun_peer(core), 50).empty());
    EXPECT_EQ(drops(VYN_DROP_DUPLICATE), dups + 2);
    // The duplicates are charged to node 1, the sender named in the frame, and not to the relays
    // that carried them.
    EXPECT_EQ(vyn_node_counter(n(1), &vyn_node::udp_packets_drop), 2u);
}

// A number below the window can no longer be told apart from one already seen, so it is refused
// even if, like 99, it never arrived.
TEST_F(UnifiedForwarding, ALateCopyBelowTheWindowIsDropped) {
    make(2, kHyper, false);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 60);
    for (uint64_t s = 100; s < 100 + VYN_NODE_UF_WINDOW; s++) {
        ASSERT_EQ(to_inet(ip_frame(1, 2, ip, 8, {1, 2, 0, s})), INET_FORWARD_TO_TUN);
    }
    // 32 numbers kept (100 to 131): 99 is below them, 140 is new, 120 was seen.
    EXPECT_NE(to_inet(ip_frame(1, 2, ip, 8, {1, 2, 3, 99})), INET_FORWARD_TO_TUN);
    EXPECT_EQ(to_inet(ip_frame(1, 2, ip, 8, {1, 2, 3, 140})), INET_FORWARD_TO_TUN);
    EXPECT_NE(to_inet(ip_frame(1, 2, ip, 8, {1, 2, 3, 120})), INET_FORWARD_TO_TUN);
    // 100 left the window when 140 came in.
    EXPECT_NE(to_inet(ip_frame(1, 2, ip, 8, {1, 2, 4, 100})), INET_FORWARD_TO_TUN);
}

// The relay's own mode is off here, so passing frames on does not depend on it.
TEST_F(UnifiedForwarding, ARelayPassesFramesOnUnlessItIsSilent) {
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 100);
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent relay" : "relay");
        make(3, kOff, false);
        // Set after make, since make creates the node table anew for each case.
        if (silent) n(3)->type |= VYN_NODE_TYPE_SILENT;
        for (uint8_t sub : {uint8_t{4}, uint8_t{8}}) {
            // Both sub types carry number 77 and both must get through: a relay applies no
            // duplicate check to frames meant for another node.
            const Packet f = ip_frame(1, 2, ip, sub, {1, 2, 3, 77});
            to_inet(f);
            const std::vector<Packet> got = received();
            if (silent) {
                EXPECT_TRUE(got[2].empty());
            } else {
                // The comparison covers the whole frame, so neither the TTL byte nor the trailer
                // may change on the way.
                EXPECT_EQ(got[2], f) << "passed on unchanged";
            }
            EXPECT_TRUE(read_packet(fixture::tun_peer(core), 20).empty());
        }
        TearDown();
        core = nullptr;
        chain = nullptr;
    }
}

// The sub type must equal 4 or 8 exactly; testing for the bit would also catch other values.
// Afterwards two frames with trailers that must be refused are sent, each counted under its own
// reason.
TEST_F(UnifiedForwarding, OnlySubTypes4And8AreUnifiedForwardingAndTheirTrailerMustBeWhole) {
    make(2, kHyper, false);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 100);
    // Sub types with a unified-forwarding bit among others are left to the other stages.
    for (uint8_t sub : {uint8_t{0x0c}, uint8_t{0x05}}) {
        to_inet(ip_frame(1, 2, ip, sub, {1, 2, 3, 500}));
        const Packet got = read_packet(fixture::tun_peer(core), 50);
        // Either outcome is accepted, nothing written or something written. Only the bare packet
        // would be wrong, since it would mean that the last 32 bytes were taken for a trailer.
        if (!got.empty()) {
            EXPECT_NE(got, ip) << "sub type " << int(sub) << " lost a trailer";
        }
    }
    const uint64_t unknown = drops(VYN_DROP_UNKNOWN_NODE);
    // The frame header still names node 1, which exists, so it is the sender in the trailer that
    // is looked up.
    to_inet(ip_frame(1, 2, ip, 8, {9, 2, 0, 600}));  // a source that is no node
    EXPECT_EQ(drops(VYN_DROP_UNKNOWN_NODE), unknown + 1);
    const uint64_t header = drops(VYN_DROP_BAD_HEADER);
    // Node 3 exists, so the lookup succeeds and the mismatch with node 1 in the frame header is
    // what gets the frame dropped.
    to_inet(ip_frame(1, 2, ip, 8, {3, 2, 0, 700}));  // a trailer naming another sender
    EXPECT_EQ(drops(VYN_DROP_BAD_HEADER), header + 1);
    EXPECT_TRUE(read_packet(fixture::tun_peer(core), 50).empty());
}

}  // namespace
