// The detect worker's port sweep on a fake clock: which peers are swept, the ports of one
// sweep, the back-off between sweeps and the reset once the peer is reachable.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "core_sockets.h"
#include "ed25519/ed25519.h"
#include "fake_clock.h"
#include "vyn_address.h"
#include "vyn_binary.h"
#include "vyn_detect_worker.h"
#include "vyn_node.h"

namespace {

constexpr int64_t kStart = 1700000000;

class Detect : public ::testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.detect_worker = 1;
        conf.node_worker = 0;
        conf.full_detect_interval = 600;
        conf.detect_pause_usec = 20000;
        const uint16_t port = ntohs(target.v4.sin_port);
        conf.port_detect_start = static_cast<uint16_t>(port - 1);
        conf.port_detect_end = static_cast<uint16_t>(port + 1);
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
        vyn_address index{};
        index.type = VYN_AF_INET;
        index.addr[0] = 192;
        index.port = htons(9001);
        vyn_address_list_update(core->index_addresses, &index);
        ctx = static_cast<vyn_detect_worker_ctx *>(core->detect_worker->ctx);
        peer = vyn_node_find(core, 2);
        vyn_address at{};
        vyn_set_address4(&at, &target.v4);
        vyn_address_list3_fifo(peer->pushed2_addresses.list(), &at);
        peer->push_time = static_cast<uint64_t>(kStart);
    }
    void TearDown() override { fixture::destroy(core); }
    // One pass at the clock's time; the probes that reached the target.
    int pass() {
        ctx->now_sec = static_cast<uint64_t>(clock.sec());
        ctx->now_usec = ctx->now_sec * 1000000;
        vyn_detect_worker_pass(ctx);
        int got = 0;
        for (Packet p = target.take(20); !p.empty(); p = target.take(20)) {
            EXPECT_EQ(p.size(), sizeof(vyn_index_detect));
            const auto *d = reinterpret_cast<const vyn_index_detect *>(p.data());
            EXPECT_EQ(d->mark, 'd');
            EXPECT_EQ(vyn_get_be64(d->dst), 2u);
            EXPECT_EQ(ed25519_verify(d->sig, p.data() + 4, offsetof(vyn_index_detect, sig) - 4,
                                     core->ed25519_public_key),
                      1);
            got++;
        }
        return got;
    }

    FakeClock clock{kStart};
    Receiver target{false};
    vyn_core *core = nullptr;
    vyn_detect_worker_ctx *ctx = nullptr;
    vyn_node *peer = nullptr;
};

TEST_F(Detect, ASweepCoversTheRangeThenBacksOff) {
    // Ports P - 1, P, P + 1: only P is the target's.
    int hits = 0;
    for (int i = 0; i < 3; i++) hits += pass();
    EXPECT_EQ(hits, 1);
    vyn_detect_peer *st = vyn_detect_peer_of(ctx, peer);
    EXPECT_EQ(st->attempts, 1u);
    EXPECT_GE(clock.slept_usec(), 3u * 20000) << "the steps are paced";
    // The next sweep waits (attempts + 1) x 600 seconds.
    clock.advance_sec(1199);
    peer->push_time = static_cast<uint64_t>(clock.sec());
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(st->port, ntohs(target.v4.sin_port) + 1u) << "no step while backing off";
    clock.advance_sec(2);
    peer->push_time = static_cast<uint64_t>(clock.sec());
    pass();
    EXPECT_EQ(st->port, ntohs(target.v4.sin_port) - 1u) << "the next sweep began";

    // A hot delete frees the slot; the node added next in it owes nothing to the last one.
    const uint64_t id = peer->node_id;
    peer->node_id = 77;
    EXPECT_EQ(vyn_detect_peer_of(ctx, peer)->attempts, 0u);
    EXPECT_EQ(vyn_detect_peer_of(ctx, peer)->last_full_sweep, 0u);
    peer->node_id = id;
}

TEST_F(Detect, PeersThatNeedNoSweepAreLeftAlone) {
    struct Case {
        const char *what;
        std::function<void()> set;
        uint64_t attempts_after;  // reachable resets them
    } cases[] = {
        {"pushed 146 seconds ago", [&] { peer->push_time = kStart - 146; }, 5},
        {"reachable", [&] { vyn_node_set_udp_bits(peer, VYN_UDP_REACH4); }, 0},
        {"local node silent, peer no forward node",
         [&] { core->local_node->type |= VYN_NODE_TYPE_SILENT; }, 5},
    };
    for (const Case &c : cases) {
        vyn_detect_peer *st = vyn_detect_peer_of(ctx, peer);
        st->attempts = 5;
        c.set();
        for (int i = 0; i < 3; i++) EXPECT_EQ(pass(), 0) << c.what;
        EXPECT_EQ(st->port, 0u) << c.what;
        EXPECT_EQ(st->attempts, c.attempts_after) << c.what;
        peer->push_time = static_cast<uint64_t>(kStart);
        vyn_node_clear_udp_bits(peer, VYN_UDP_REACHABLE);
        core->local_node->type = 0;
    }
}

TEST_F(Detect, EmptyEntriesAreSkippedAndTheTopPortDoesNotWrap) {
    vyn_detect_peer *st = vyn_detect_peer_of(ctx, peer);
    core->conf->port_detect_start = 65534;
    core->conf->port_detect_end = 65535;
    for (int i = 0; i < 2; i++) pass();
    EXPECT_EQ(st->port, 65535u);
    EXPECT_EQ(st->attempts, 1u);
    // Entry 1 and 2 are empty: one pass each, nothing sent, back to entry 0 at the start port.
    st->last_full_sweep = 0;
    pass();  // 65535 + 1 is past the end: back to the start, on to entry 1
    EXPECT_EQ(st->addr_index, 1);
    EXPECT_EQ(st->port, 65534u);
    pass();
    pass();
    EXPECT_EQ(st->addr_index, 0);
}

}  // namespace
