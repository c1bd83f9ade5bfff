// The node worker's frames and passes, on a fake clock: pings and pongs, signatures and
// replays, latencies, time-outs, unified-forwarding notices and the lowest-latency scan.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "core_sockets.h"
#include "ed25519/ed25519.h"
#include "fake_clock.h"
#include "vyn_address.h"
#include "vyn_fwd_ring.h"
#include "vyn_node.h"
#include "vyn_node_worker.h"
#include "vyn_payload16.h"

namespace {

constexpr int64_t kStart = 1700000000;

uint64_t get64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
void put64(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

class NodeWorker : public ::testing::Test {
  protected:
    void make(bool lite = false) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.lite_mode = lite ? 1 : 0;
        fixture::Options opt;
        for (uint64_t i = 1; i <= 5; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
        ctx = static_cast<vyn_node_worker_ctx *>(core->node_worker->ctx);
        tick();
    }
    void TearDown() override { fixture::destroy(core); }
    void tick() { vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec); }
    vyn_node *n(uint64_t id) { return vyn_node_find(core, id); }

    // A frame as node `from` sends it, arriving from `src`.
    void deliver(const Packet &frame, const sockaddr_in &src, uint8_t sock = 0) {
        std::vector<uint8_t> slot(VYN_QUEUE_SLOT_HEADER_LEN + frame.size());
        auto *s = reinterpret_cast<vyn_queue_slot *>(slot.data());
        s->sock_idx = sock;
        s->src.family = VYN_AF_INET;
        s->src.addr.v4 = src;
        s->src.addr_len = sizeof(src);
        memcpy(s->frame, frame.data(), frame.size());
        vyn_node_worker_handle(ctx, s);
    }
    uint64_t drops(vyn_drop_reason r) const { return vyn_core_drops(core, r); }

    FakeClock clock{kStart};
    vyn_core *core = nullptr;
    vyn_node_worker_ctx *ctx = nullptr;
};

Packet signed_frame(uint64_t from, uint8_t sub, size_t data_len, size_t sig_at,
                    const std::function<void(uint8_t *)> &fill) {
    Packet f(4 + data_len, 0);
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = VYN_PAYLOAD_NODE;
    f[3] = sub;
    fill(&f[4]);
    uint8_t pub[32], priv[64];
    fixture::node_keys(from, pub, priv);
    ed25519_sign1(&f[4 + sig_at], &f[4], sig_at, pub, priv);
    return f;
}

Packet ping(uint64_t from, uint64_t to, uint64_t ts, uint8_t sub = VYN_PAYLOAD_SUB_TYPE_PING,
            uint16_t lan_port = 0) {
    return signed_frame(
        from, sub, sizeof(vyn_node_ping), offsetof(vyn_node_ping, sig), [&](uint8_t *d) {
            auto *p = reinterpret_cast<vyn_node_ping *>(d);
            put64(p->src, from);
            put64(p->dst, to);
            put64(p->ts, ts);
            p->lan_port = lan_port;
            snprintf(p->text, sizeof(p->text), "%llu --PING-> %llu",
                     static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
        });
}

Packet pong(uint64_t from, uint64_t to, uint64_t ts, uint64_t echo, uint8_t sub, uint16_t port) {
    return signed_frame(from, sub, sizeof(vyn_node_pong), offsetof(vyn_node_pong, sig),
                        [&](uint8_t *d) {
                            auto *p = reinterpret_cast<vyn_node_pong *>(d);
                            put64(p->src, from);
                            put64(p->dst, to);
                            put64(p->ts, ts);
                            put64(p->ts_echo, echo);
                            p->att_kind = sub == VYN_PAYLOAD_SUB_TYPE_PONG ? 1 : 0;
                            p->port4 = port;
                        });
}

Packet notice(uint64_t from, uint64_t to, uint64_t direct) {
    return signed_frame(from, VYN_PAYLOAD_SUB_TYPE_UF_NODE_NOTIFY, sizeof(vyn_node_uf_notify),
                        offsetof(vyn_node_uf_notify, sig), [&](uint8_t *d) {
                            auto *p = reinterpret_cast<vyn_node_uf_notify *>(d);
                            put64(p->src, from);
                            put64(p->dst, to);
                            put64(p->direct, direct);
                        });
}

bool signed_by(uint64_t id, const Packet &f, size_t sig_at) {
    uint8_t pub[32], priv[64];
    fixture::node_keys(id, pub, priv);
    return ed25519_verify(&f[4 + sig_at], &f[4], sig_at, pub) == 1;
}

TEST_F(NodeWorker, PingMovesThePeerAndIsAnsweredWithAPong) {
    make();
    Receiver peer(false);
    deliver(ping(2, 1, 777), peer.v4);
    vyn_node *p = n(2);
    EXPECT_EQ(vyn_node_udp_status(p) & VYN_UDP_PING4, VYN_UDP_PING4);
    EXPECT_EQ(p->addr4.sin_port, peer.v4.sin_port);
    const Packet answer = peer.take();
    ASSERT_EQ(answer.size(), 4 + sizeof(vyn_node_pong));
    EXPECT_EQ(answer[3], VYN_PAYLOAD_SUB_TYPE_PONG);
    const auto *d = reinterpret_cast<const vyn_node_pong *>(&answer[4]);
    EXPECT_EQ(get64(d->src), 1u);
    EXPECT_EQ(get64(d->dst), 2u);
    EXPECT_EQ(get64(d->ts_echo), 777u);
    EXPECT_EQ(d->att_kind, 1);
    EXPECT_TRUE(signed_by(1, answer, offsetof(vyn_node_pong, sig)));
    EXPECT_TRUE(peer.take(50).empty());  // exactly one pong
}

TEST_F(NodeWorker, RefusedPingsChangeNothing) {
    make();
    Receiver first(false), attacker(false);
    deliver(ping(2, 1, 1000), first.v4);
    ASSERT_FALSE(first.take().empty());
    // A copy of that ping from another address, at its stamp, is answered where the peer is
    // and moves nothing; a second copy from there is a replay.
    deliver(ping(2, 1, 1000), attacker.v4);
    ASSERT_FALSE(first.take().empty());
    Packet forged = ping(2, 1, 2000);
    forged[4 + 300] ^= 1;
    n(4)->type |= VYN_NODE_TYPE_SILENT;
    Packet truncated = ping(2, 1, 3000);
    truncated.pop_back();
    truncated[0] = static_cast<uint8_t>(truncated.size() >> 8);
    truncated[1] = static_cast<uint8_t>(truncated.size());
    struct Case {
        const char *name;
        Packet frame;
        vyn_drop_reason reason;
    };
    const Case cases[] = {
        {"bad signature", forged, VYN_DROP_BAD_SIGNATURE},
        // A replayed ping, or an older one, must not move the peer to the sender's address.
        {"replayed", ping(2, 1, 1000), VYN_DROP_REPLAY},
        {"older", ping(2, 1, 999), VYN_DROP_REPLAY},
        {"from the local node", ping(1, 1, 3000), VYN_DROP_NOT_FOR_US},
        // Node 2's ping to node 3, replayed here.
        {"for another node", ping(2, 3, 3000), VYN_DROP_NOT_FOR_US},
        {"unknown node", ping(9, 1, 3000), VYN_DROP_UNKNOWN_NODE},
        {"silent peer", ping(4, 1, 3000), VYN_DROP_NOT_FOR_US},
        {"truncated", truncated, VYN_DROP_TRUNCATED},
    };
    for (const Case &c : cases) {
        const uint64_t before = drops(c.reason);
        deliver(c.frame, attacker.v4);
        EXPECT_EQ(drops(c.reason), before + 1) << c.name;
        EXPECT_EQ(n(2)->addr4.sin_port, first.v4.sin_port) << c.name;
        EXPECT_TRUE(attacker.take(20).empty()) << c.name;
    }
    // A newer ping moves it.
    deliver(ping(2, 1, 1001), attacker.v4);
    EXPECT_EQ(n(2)->addr4.sin_port, attacker.v4.sin_port);
}

// The peer refuses a signed frame that is not newer than the last it took, per family, so
// the frames this node signs carry ever newer stamps: several in one pass on an unmoving
// clock, and after the clock steps back.
TEST_F(NodeWorker, SignedFramesCarryEverNewerStamps) {
    make();
    Receiver peer(false);
    reach_at(core, n(2), peer);
    auto stamp_of = [&](uint8_t sub) {
        const Packet f = peer.take();
        EXPECT_EQ(f.size() > 3 ? f[3] : 0, sub);
        return f.size() < 4 + 24 ? 0 : get64(&f[4 + 16]);
    };
    deliver(ping(2, 1, 10), peer.v4);
    const uint64_t pong_ts = stamp_of(VYN_PAYLOAD_SUB_TYPE_PONG);
    deliver(pong(2, 1, 11, 0, VYN_PAYLOAD_SUB_TYPE_PONG, 0), peer.v4);
    const uint64_t pong2_ts = stamp_of(VYN_PAYLOAD_SUB_TYPE_PONG2);
    vyn_node_worker_peer_pass(ctx);
    const uint64_t ping_ts = stamp_of(VYN_PAYLOAD_SUB_TYPE_PING);
    EXPECT_GE(pong_ts, ctx->now_usec);
    EXPECT_GT(pong2_ts, pong_ts);
    EXPECT_GT(ping_ts, pong2_ts);
    EXPECT_EQ(n(2)->ping_time_usec, ping_ts);
    clock.advance_sec(-30);
    tick();
    vyn_node_worker_peer_pass(ctx);
    EXPECT_GT(stamp_of(VYN_PAYLOAD_SUB_TYPE_PING), ping_ts);
}

// A peer stamps every signed frame of one pass with one clock value: its pong and its ping,
// one ping on each of its sockets. At the newest stamp a frame is refused only when one of the
// same kind, source address and local socket was taken there; a copy from an address not yet
// seen at that stamp is answered but does not move the peer. LAN pings, stamped by the peer's
// LAN worker, are judged against a floor of their own.
TEST_F(NodeWorker, NodeFramesAreJudgedByStampKindSourceAndSocket) {
    make();
    Receiver first(false), second(false), third(false);
    constexpr uint64_t t = 5000;
    constexpr uint8_t kPing = VYN_PAYLOAD_SUB_TYPE_PING, kPong = VYN_PAYLOAD_SUB_TYPE_PONG,
                      kLan = VYN_PAYLOAD_SUB_TYPE_LAN_PING;
    auto frame = [&](uint8_t sub, uint64_t stamp) {
        if (sub == kPong) return pong(2, 1, stamp, 0, kPong, 0);
        return ping(2, 1, stamp, sub, sub == kLan ? first.v4.sin_port : 0);
    };
    struct Step {
        const char *what;
        uint8_t sub;
        uint64_t stamp;
        const Receiver *from;
        uint8_t sock;
        bool taken;
    } steps[] = {
        {"a pong", kPong, t, &first, 0, true},
        {"the ping of the same pass", kPing, t, &first, 0, true},
        {"the same ping from the peer's second socket, on our second socket", kPing, t, &second, 1,
         true},
        {"an exact replay", kPing, t, &first, 0, false},
        {"an older stamp", kPing, t - 1, &first, 0, false},
        {"a LAN ping stamped below a node frame that overtook it", kLan, t - 400, &first, 0, true},
        {"that LAN ping again", kLan, t - 400, &first, 0, false},
        {"an equal-stamp copy from a third address", kPing, t, &third, 0, true},
        {"the copy again", kPing, t, &third, 0, false},
    };
    uint64_t replays = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        deliver(frame(st.sub, st.stamp), st.from->v4, st.sock);
        if (!st.taken) replays++;
        EXPECT_EQ(drops(VYN_DROP_REPLAY), replays);
        // Answers go to where the peer is, which only its first source of the stamp decides.
        EXPECT_EQ(n(2)->addr4.sin_port, first.v4.sin_port);
        EXPECT_EQ(n(2)->sock4_idx, 0);
        EXPECT_EQ(!first.take(50).empty(), st.taken);
    }
    EXPECT_TRUE(second.take(20).empty());
    EXPECT_TRUE(third.take(20).empty());
    // A newer stamp from anywhere is the peer's new address.
    deliver(frame(kPing, t + 1), third.v4);
    EXPECT_EQ(n(2)->addr4.sin_port, third.v4.sin_port);
}

TEST_F(NodeWorker, LiteModeTakesUnsignedFrames) {
    make(true);
    Receiver peer(false);
    Packet unsigned_ping = ping(2, 1, 5);
    memset(&unsigned_ping[4 + offsetof(vyn_node_ping, sig)], 0, 64);
    deliver(unsigned_ping, peer.v4);
    EXPECT_EQ(vyn_node_udp_status(n(2)) & VYN_UDP_PING4, VYN_UDP_PING4);
    EXPECT_FALSE(peer.take().empty());
}

TEST_F(NodeWorker, LanPingTakesThePortFromTheFrame) {
    make();
    Receiver peer(false);
    deliver(ping(2, 1, 10, VYN_PAYLOAD_SUB_TYPE_LAN_PING, htons(9123)), peer.v4);
    EXPECT_EQ(n(2)->addr4.sin_port, htons(9123));
    EXPECT_EQ(n(2)->addr4.sin_addr.s_addr, peer.v4.sin_addr.s_addr);
}

TEST_F(NodeWorker, PongMeasuresLatencyAndIsAnsweredOnce) {
    make();
    Receiver peer(false);
    vyn_node *p = n(2);
    p->ping_time_usec = ctx->now_usec - 400;
    deliver(pong(2, 1, 50, p->ping_time_usec, VYN_PAYLOAD_SUB_TYPE_PONG, htons(7001)), peer.v4);
    EXPECT_EQ(vyn_node_udp_status(p) & VYN_UDP_REACH4, VYN_UDP_REACH4);
    EXPECT_EQ(p->latency4, 401u);
    EXPECT_EQ(p->port4, htons(7001));
    const Packet answer = peer.take();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[3], VYN_PAYLOAD_SUB_TYPE_PONG2);
    EXPECT_TRUE(signed_by(1, answer, offsetof(vyn_node_pong, sig)));
    // A stamp that is not the last ping's leaves the latency; a pong2 is not answered.
    deliver(pong(2, 1, 60, 12345, VYN_PAYLOAD_SUB_TYPE_PONG, 0), peer.v4);
    EXPECT_EQ(p->latency4, 401u);
    peer.take();
    deliver(pong(2, 1, 70, 0, VYN_PAYLOAD_SUB_TYPE_PONG2, 0), peer.v4);
    EXPECT_TRUE(peer.take(50).empty());
    // Not for us.
    deliver(pong(2, 3, 80, 0, VYN_PAYLOAD_SUB_TYPE_PONG, 0), peer.v4);
    EXPECT_EQ(drops(VYN_DROP_NOT_FOR_US), 1u);
}

TEST_F(NodeWorker, PeerPassPingsAndTimesOutSilentPeers) {
    make();
    Receiver r2(false), r3(false);
    reach_at(core, n(2), r2);
    reach_at(core, n(3), r3);
    n(3)->type |= VYN_NODE_TYPE_INDEX;
    vyn_node_worker_peer_pass(ctx);
    for (Receiver *r : {&r2, &r3}) {
        const Packet p = r->take();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[3], VYN_PAYLOAD_SUB_TYPE_PING);
        EXPECT_TRUE(signed_by(1, p, offsetof(vyn_node_ping, sig)));
    }
    // Twelve seconds without a frame: the IPv4 bits go, except for an index peer.
    n(2)->recv4_time = n(3)->recv4_time = ctx->now_sec;
    clock.advance_sec(12);
    tick();
    vyn_node_worker_peer_pass(ctx);
    EXPECT_EQ(vyn_node_udp_status(n(2)) & (VYN_UDP_PING4 | VYN_UDP_REACH4), 0u);
    EXPECT_EQ(vyn_node_udp_status(n(3)) & VYN_UDP_REACH4, VYN_UDP_REACH4);
    // Unified forwarding is off: no notices went out.
    for (Receiver *r : {&r2, &r3}) {
        while (true) {
            const Packet p = r->take(20);
            if (p.empty()) break;
            EXPECT_NE(p[3], VYN_PAYLOAD_SUB_TYPE_UF_NODE_NOTIFY);
        }
    }
}

// A peer whose clock steps an hour forward and back (an NTP correction): after the step back
// its frames look older than the one stamped ahead and are refused, until it has been silent
// for the time-out and its replay floor is forgotten. It is reachable again within 15 s, not
// after an hour.
TEST_F(NodeWorker, APeerWhoseClockStepsAnHourForwardAndBackIsReachableAgainWithin15s) {
    make();
    Receiver peer(false);
    auto answered = [&] {
        bool pong = false;
        for (Packet p = peer.take(20); !p.empty(); p = peer.take(20))
            pong = pong || p[3] == VYN_PAYLOAD_SUB_TYPE_PONG;
        return pong;
    };
    const uint64_t hour = 3600ull * 1000000;
    uint64_t peer_clock = 50ull * 1000000;
    deliver(ping(2, 1, peer_clock), peer.v4);
    ASSERT_TRUE(answered());
    deliver(ping(2, 1, peer_clock + hour), peer.v4);
    ASSERT_TRUE(answered());

    // The peer pings every 5 seconds; the worker's peer pass runs at its own 11-second pace.
    int back_after = -1;
    const uint64_t replays = drops(VYN_DROP_REPLAY);
    uint64_t last_peer_pass = ctx->now_sec;
    for (int s = 1; s <= 30 && back_after < 0; s++) {
        clock.advance_sec(1);
        tick();
        peer_clock += 1000000;
        if (ctx->now_sec - last_peer_pass > VYN_NODE_PEER_PASS_INTERVAL) {
            vyn_node_worker_peer_pass(ctx);
            last_peer_pass = ctx->now_sec;
        }
        if (s % 5 != 0) continue;
        deliver(ping(2, 1, peer_clock), peer.v4);
        if (answered()) back_after = s;
    }
    EXPECT_GT(back_after, 5) << "the frames after the step back were refused at first";
    EXPECT_LE(back_after, 15);
    EXPECT_GE(drops(VYN_DROP_REPLAY), replays + 1);
    // From then on the peer's own stamps set the floor again: a replay of its last frame is
    // refused.
    deliver(ping(2, 1, peer_clock), peer.v4);
    EXPECT_FALSE(answered());
}

TEST_F(NodeWorker, WithIndexNodesAPeerWithoutAddressIsMarkedUnreachable) {
    make();
    vyn_address index = vyn_get_address4_from_string("127.0.0.1:9");
    vyn_address_list_update(core->index_addresses, &index);
    vyn_node *p = n(4);
    vyn_node_set_udp_bits(p, VYN_UDP_PING4);
    p->type |= VYN_NODE_TYPE_FORWARD;
    vyn_node_worker_peer_pass(ctx);
    EXPECT_EQ(vyn_node_udp_status(p), 0u);
    EXPECT_EQ(p->ping_time, ctx->now_sec);
    EXPECT_EQ(p->ping_time_usec, 0u);  // never pinged
}

TEST_F(NodeWorker, NoticesRecordRelayCandidates) {
    make();
    Receiver peer(false);
    deliver(notice(2, 1, 1), peer.v4);
    EXPECT_EQ(drops(VYN_DROP_NOT_FOR_US), 1u);
    deliver(notice(2, 1, 3), peer.v4);
    EXPECT_EQ(n(3)->relay_candidates[0].node_id, 2u);
    // With every entry fresh and taken, a new source overwrites the most recent one.
    vyn_node *d = n(3);
    for (int i = 0; i < VYN_NODE_RELAY_CANDIDATES; i++) {
        d->relay_candidates[i] = {static_cast<uint64_t>(100 + i),
                                  ctx->now_sec - 10 + (i == 7 ? 5 : 0)};
    }
    deliver(notice(4, 1, 3), peer.v4);
    EXPECT_EQ(d->relay_candidates[7].node_id, 4u);
}

TEST_F(NodeWorker, LatencyScanPicksTheFastestReachableForwardNode) {
    make();
    const uint64_t lat[] = {900, 300, 500};
    for (uint64_t i = 0; i < 3; i++) {
        vyn_node *p = n(2 + i);
        vyn_node_set_udp_bits(p, VYN_UDP_REACH4);
        p->latency4 = lat[i];
        vyn_add_forward_node_ring(core, 2 + i);
    }
    vyn_node_worker_latency_scan(ctx);
    EXPECT_EQ(core->min_latency_fwd_id, 3u);
    // A relay-only node counts with its websocket latency; an unreachable one never wins.
    vyn_node *ws = n(5);
    ws->ws_state = VYN_WS_STATE_UP;
    ws->latency_ws = 100;
    vyn_add_forward_node_ring(core, 5);
    vyn_node_worker_latency_scan(ctx);
    EXPECT_EQ(core->min_latency_fwd_id, 5u);
    ws->ws_state = 0;
    vyn_node_worker_latency_scan(ctx);
    EXPECT_EQ(core->min_latency_fwd_id, 3u);
}

}  // namespace
