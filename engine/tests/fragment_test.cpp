// Fragments: the sender's splits and refusals, header validation with exact lengths, and the
// reassembly worker's sessions (round trip to the handshake worker's queue, duplicates,
// mismatches, strangers, other inner types, the session and memory limits under a flood,
// expiry).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "fake_clock.h"
#include "vyn_alloc.h"
#include "vyn_fragment.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_primary_worker.h"
#include "vyn_reassembly_session.h"
#include "vyn_reassembly_worker.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_worker.h"

namespace {

// Two cores: 1 sends, 2 reassembles; each knows nodes 1 to 3.
class Fragments : public ::testing::Test {
  protected:
    void SetUp() override {
        for (uint64_t local = 1; local <= 2; local++) {
            vyn_conf conf;
            fixture::default_conf(&conf, "");
            conf.reassembly_worker = 1;
            fixture::Options opt;
            opt.local_id = local;
            for (uint64_t i = 1; i <= 3; i++) {
                fixture::Peer p;
                p.id = i;
                p.tun4 = "10.1.0." + std::to_string(i);
                opt.nodes.push_back(p);
            }
            core[local - 1] = fixture::create(conf, opt);
            ASSERT_NE(core[local - 1], nullptr);
            attach_loopback_sockets(core[local - 1]);
        }
        reach_at(core[0], vyn_node_find(core[0], 2), rx);
        ASSERT_NE(core[1]->reassembly_worker, nullptr);
        ctx = static_cast<vyn_reassembly_ctx *>(core[1]->reassembly_worker->ctx);
        // A stand-in for the handshake worker: running, with its reassembly queue.
        noise.reassembly_queue = vyn_worker_queue_create(core[1]->heap, 64, 15);
        noise.state = 1;
        noise.notify = vyn_worker_wakeup;
        core[1]->noise_handshake_worker = &noise;
    }
    void TearDown() override {
        if (core[1] != nullptr) {
            while (auto *s = static_cast<vyn_reassembled_slot *>(
                       vyn_ring_buffer_fixed_pop(noise.reassembly_queue))) {
                vyn_heap_free(core[1]->heap, s->frame);
                vyn_ring_buffer_fixed_pop_submit(noise.reassembly_queue);
            }
            vyn_heap_free(core[1]->heap, noise.reassembly_queue);
            core[1]->noise_handshake_worker = nullptr;
        }
        for (vyn_core *c : core) fixture::destroy(c);
    }
    // A frame of the given type and size with a recognisable body.
    static Packet frame(uint32_t size, uint8_t type = VYN_PAYLOAD_HANDSHAKE) {
        Packet f(size);
        for (uint32_t i = 0; i < size; i++) f[i] = static_cast<uint8_t>(i * 7 + 3);
        f[0] = static_cast<uint8_t>(size >> 8);
        f[1] = static_cast<uint8_t>(size);
        f[2] = type;
        f[3] = 1;
        return f;
    }
    int send(const Packet &f, uint16_t fragment_size = 0) {
        vyn_fragment_request r{};
        r.core = core[0];
        r.node = vyn_node_find(core[0], 2);
        r.frame = reinterpret_cast<const vyn_payload16 *>(f.data());
        r.size = static_cast<uint32_t>(f.size());
        r.inner_type = f[2];
        r.inner_sub_type = f[3];
        r.fragment_size = fragment_size;
        r.kind = VYN_SEND_IPV4;
        r.send = vyn_send_to_node_single;
        return vyn_fragment_send(&r);
    }
    std::vector<Packet> received() {
        std::vector<Packet> out;
        for (Packet p = rx.take(100); !p.empty(); p = rx.take(20)) out.push_back(p);
        return out;
    }
    // As the worker does: the frame's size from its size field (within the bytes there are).
    // `from` names a source address, 10.0.0.<from>:9000 (0: none).
    int handle(const Packet &p, uint8_t from = 0, uint16_t port = 9000) {
        vyn_sockaddress src{};
        if (from != 0) src = v4(0x0a000000u | from, port);
        return handle_from(p, src);
    }
    int handle_from(const Packet &p, const vyn_sockaddress &src) {
        const uint32_t field = p.size() < 2 ? 0 : uint32_t{p[0]} << 8 | p[1];
        return vyn_reassembly_handle(ctx, p.data(),
                                     std::min(field, static_cast<uint32_t>(p.size())), &src);
    }
    static vyn_sockaddress v4(uint32_t ip, uint16_t port) {
        vyn_sockaddress a{};
        a.family = VYN_AF_INET;
        a.addr.v4.sin_family = AF_INET;
        a.addr.v4.sin_port = htons(port);
        a.addr.v4.sin_addr.s_addr = htonl(ip);
        return a;
    }
    // 2001:db8:0:<net>::<host> port `port`.
    static vyn_sockaddress v6(uint16_t net, uint16_t host, uint16_t port) {
        vyn_sockaddress a{};
        a.family = VYN_AF_INET6;
        a.addr.v6.sin6_family = AF_INET6;
        a.addr.v6.sin6_port = htons(port);
        uint8_t *b = a.addr.v6.sin6_addr.s6_addr;
        b[0] = 0x20;
        b[1] = 0x01;
        b[2] = 0x0d;
        b[3] = 0xb8;
        b[6] = static_cast<uint8_t>(net >> 8);
        b[7] = static_cast<uint8_t>(net);
        b[14] = static_cast<uint8_t>(host >> 8);
        b[15] = static_cast<uint8_t>(host);
        return a;
    }
    // What the handshake worker's queue received, in order.
    std::vector<Packet> delivered() {
        std::vector<Packet> out;
        while (auto *s = static_cast<vyn_reassembled_slot *>(
                   vyn_ring_buffer_fixed_pop(noise.reassembly_queue))) {
            EXPECT_EQ(s->kind, VYN_REASSEMBLED_SLOT_KIND);
            out.emplace_back(s->frame, s->frame + s->size);
            EXPECT_EQ(s->type, VYN_PAYLOAD_HANDSHAKE);
            vyn_heap_free(core[1]->heap, s->frame);
            vyn_ring_buffer_fixed_pop_submit(noise.reassembly_queue);
        }
        return out;
    }
    vyn_core *core[2] = {nullptr, nullptr};
    Receiver rx{false};
    vyn_reassembly_ctx *ctx = nullptr;
    vyn_worker noise{};
};

// A fragment as a peer would send it.
Packet fragment(uint64_t src, uint32_t session, uint16_t count, uint16_t index, uint16_t length,
                uint32_t total, uint8_t type = VYN_PAYLOAD_HANDSHAKE, uint64_t dst = 2) {
    Packet f(VYN_FRAGMENT_HEADER_LEN + length, 0x11);
    auto be = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++) f[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    };
    be(0, f.size(), 2);
    f[2] = VYN_PAYLOAD_FRAGMENT;
    be(4, src, 8);
    be(12, dst, 8);
    be(20, session, 4);
    f[24] = type;
    be(26, count, 2);
    be(28, index, 2);
    be(30, length, 2);
    be(32, total, 4);
    return f;
}

TEST_F(Fragments, SenderSplitsAtFourteenHundredAndRefusesWhatItCannot) {
    struct Case {
        uint32_t size;
        uint16_t fragment_size;
        int rc;
        size_t fragments;
    };
    const Case cases[] = {
        {1401, 0, 0, 2},   {2800, 0, 0, 2},      {2801, 0, 0, 3},  {89600, 0, 0, 64},
        {89601, 0, -5, 0}, {89600, 1000, -1, 0}, {1400, 0, -3, 0}, {0, 0, -3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const Packet f = frame(std::max<uint32_t>(c.size, 4));
        Packet whole = f;
        whole.resize(c.size);
        ASSERT_EQ(send(whole, c.fragment_size), c.rc);
        const std::vector<Packet> got = received();
        ASSERT_EQ(got.size(), c.fragments);
        for (size_t k = 0; k < got.size(); k++) {
            const size_t expect = std::min<size_t>(1400, c.size - 1400 * k);
            ASSERT_EQ(got[k].size(), 36 + expect) << k;
            EXPECT_EQ(got[k][2], VYN_PAYLOAD_FRAGMENT);
            EXPECT_EQ(got[k][29], k);
            EXPECT_EQ(0, memcmp(&got[k][36], &whole[1400 * k], expect));
        }
        // Fragments arrive out of order, one twice: the frame reaches the handshake worker
        // once and whole.
        if (got.empty()) continue;
        std::vector<Packet> order = got;
        std::mt19937 rng(c.size);
        std::shuffle(order.begin(), order.end(), rng);
        order.insert(order.begin() + 1, order.front());
        int completes = 0;
        for (const Packet &p : order) completes += handle(p) == 1;
        EXPECT_EQ(completes, 1);
        EXPECT_EQ(ctx->duplicates, 1u);
        ctx->duplicates = 0;
        const std::vector<Packet> out = delivered();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], whole);
        EXPECT_EQ(ctx->active, 0u);
        EXPECT_EQ(ctx->total_bytes, 0u);
    }
}

TEST_F(Fragments, HeadersAreCheckedBeforeAnySessionIsTouched) {
    struct Case {
        const char *what;
        Packet frame;
        int rc;
    };
    Packet wrong_size = fragment(3, 9, 2, 0, 1400, 1401);
    wrong_size[1] -= 1;  // frame size no longer length + 36
    Packet cut = fragment(3, 9, 2, 0, 1400, 1401);
    cut.resize(cut.size() - 1);
    const Case cases[] = {
        {"source 0", fragment(0, 9, 2, 0, 1400, 1401), -7},
        {"destination 0", fragment(3, 9, 2, 0, 1400, 1401, VYN_PAYLOAD_HANDSHAKE, 0), -7},
        {"session 0", fragment(3, 0, 2, 0, 1400, 1401), -7},
        {"no fragments", fragment(3, 9, 0, 0, 1400, 1401), -1},
        {"65 fragments", fragment(3, 9, 65, 0, 1400, 89600), -1},
        {"index past the count", fragment(3, 9, 2, 2, 1, 1401), -2},
        {"total 0", fragment(3, 9, 2, 0, 1400, 0), -5},
        {"total too large", fragment(3, 9, 64, 0, 1400, 89601), -5},
        {"total below the count", fragment(3, 9, 3, 0, 1, 2), -6},
        {"total beyond the fragments", fragment(3, 9, 2, 0, 1400, 2801), -6},
        {"more fragments than the total needs", fragment(3, 9, 3, 0, 1400, 2800), -6},
        {"empty fragment", fragment(3, 9, 2, 0, 0, 1401), -3},
        {"fragment above 1400", fragment(3, 9, 2, 0, 1401, 1401), -3},
        {"short fragment that is not the last", fragment(3, 9, 2, 0, 700, 1401), -3},
        {"last fragment longer than the rest", fragment(3, 9, 2, 1, 2, 1401), -3},
        {"frame size differs from the length", wrong_size, -4},
        {"shorter than its header", Packet(cut.begin(), cut.begin() + 30), -4},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(handle(c.frame), c.rc) << c.what;
        EXPECT_EQ(ctx->active, 0u) << c.what;
    }
    EXPECT_EQ(handle(fragment(3, 9, 2, 0, 1400, 1401)), 0);
    EXPECT_EQ(ctx->active, 1u);
}

TEST_F(Fragments, SessionsBelongToTheirSenderAndKeepTheirShape) {
    EXPECT_EQ(handle(fragment(3, 5, 2, 0, 1400, 1500)), 0);
    // Same session id and key material from another sender: a session of its own.
    EXPECT_EQ(handle(fragment(1, 5, 2, 0, 1400, 1500)), 0);
    EXPECT_EQ(ctx->active, 2u);
    // Same sender and session with another total or type: refused, the session stays.
    EXPECT_EQ(handle(fragment(3, 5, 2, 1, 200, 1600)), -10);
    EXPECT_EQ(handle(fragment(3, 5, 2, 1, 100, 1500, VYN_PAYLOAD_IP_FRAME)), -10);
    EXPECT_EQ(handle(fragment(3, 5, 2, 1, 100, 1500)), 1);
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(ctx->active, 1u);
    // A sender that is not in the node table, and this node itself, open nothing.
    EXPECT_LT(handle(fragment(77, 6, 2, 0, 1400, 1500)), 0);
    EXPECT_LT(handle(fragment(2, 6, 2, 0, 1400, 1500)), 0);
    EXPECT_EQ(ctx->active, 1u);
}

TEST_F(Fragments, OnlyHandshakeFramesAreHandedOn) {
    const uint64_t errors = ctx->errors;
    EXPECT_EQ(handle(fragment(3, 8, 2, 0, 1400, 1450, VYN_PAYLOAD_IP_FRAME)), 0);
    EXPECT_EQ(handle(fragment(3, 8, 2, 1, 50, 1450, VYN_PAYLOAD_IP_FRAME)), 1);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(ctx->errors, errors + 1);
    EXPECT_EQ(ctx->active, 0u);
    // Without a running handshake worker the frame is dropped and its buffer freed.
    core[1]->noise_handshake_worker = nullptr;
    EXPECT_EQ(handle(fragment(3, 10, 2, 0, 1400, 1450)), 0);
    EXPECT_EQ(handle(fragment(3, 10, 2, 1, 50, 1450)), 1);
    core[1]->noise_handshake_worker = &noise;
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(ctx->total_bytes, 0u);
}

TEST_F(Fragments, FloodsStayWithinTheirSourcesShareAndTheLimits) {
    FakeClock clock(1000000);
    // Two handshakes under way, each from its peer's address (the flood uses the same ids).
    ASSERT_EQ(handle(fragment(3, 500, 2, 0, 1400, 2000), 3), 0);
    ASSERT_EQ(handle(fragment(1, 501, 2, 0, 1400, 2000), 1), 0);
    // One address floods: its share is 8 sessions, the stalest of its own make room.
    for (uint32_t s = 1; s <= 100; s++) {
        clock.set_sec(1000000 + s);
        ASSERT_EQ(handle(fragment(s % 2 == 0 ? 3 : 1, s, 64, 0, 1400, 89600), 9), 0);
    }
    EXPECT_EQ(ctx->active, 2u + VYN_REASSEMBLY_SOURCE_SESSIONS);
    EXPECT_EQ(handle(fragment(3, 93, 64, 1, 1400, 89600), 9), 0) << "the newest 8 are kept";
    EXPECT_EQ(handle(fragment(3, 92, 64, 1, 1400, 89600), 9), 0) << "session 92 starts over";
    // A fragment of a session from another address adds nothing to it: it opens its own.
    EXPECT_EQ(handle(fragment(3, 500, 2, 1, 600, 2000), 9), 0);
    EXPECT_EQ(handle(fragment(3, 500, 2, 1, 600, 2000), 3), 1);
    EXPECT_EQ(handle(fragment(1, 501, 2, 1, 600, 2000), 1), 1);
    EXPECT_EQ(delivered().size(), 2u) << "both handshakes came through the flood";

    // Many addresses at their share: the budget holds, and a full one takes from the source
    // that holds the most, not from an address with one session.
    ASSERT_EQ(handle(fragment(3, 600, 2, 0, 1400, 2000), 3), 0);
    for (uint32_t s = 1000; s < 1200; s++) {
        clock.set_sec(1000000 + s);
        handle(fragment(3, s, 64, 0, 1400, 89600), static_cast<uint8_t>(10 + s % 12));
        ASSERT_LE(ctx->active, VYN_REASSEMBLY_MAX_SESSIONS);
        ASSERT_LE(ctx->total_bytes, VYN_REASSEMBLY_MAX_BYTES);
    }
    EXPECT_EQ(handle(fragment(3, 600, 2, 1, 600, 2000), 3), 1);
    // A flood of new sessions of every size from everywhere never passes the budgets.
    std::mt19937 rng(3);
    for (uint32_t s = 2000; s < 4000; s++) {
        const uint16_t count = static_cast<uint16_t>(1 + rng() % 64);
        const uint32_t total = (count - 1u) * 1400u + 1u + rng() % 1400u;
        const uint16_t len = count == 1 ? static_cast<uint16_t>(total) : 1400;
        handle(fragment(rng() % 2 == 0 ? 3 : 1, s, count, 0, len, total),
               static_cast<uint8_t>(rng() % 40));
        ASSERT_LE(ctx->active, VYN_REASSEMBLY_MAX_SESSIONS);
        ASSERT_LE(ctx->total_bytes, VYN_REASSEMBLY_MAX_BYTES);
    }
    // Everything created more than 30 seconds ago goes.
    clock.advance_sec(30);
    EXPECT_EQ(vyn_reassembly_expire(ctx, vyn_timestamp_usec()), 0u);
    clock.advance_sec(1);
    EXPECT_GT(vyn_reassembly_expire(ctx, vyn_timestamp_usec()), 0u);
    EXPECT_EQ(ctx->active, 0u);
    EXPECT_EQ(ctx->total_bytes, 0u);
}

// A session belongs to the address its first fragment came from, port included; the share of
// the budget belongs to the address without its port, an IPv6 one by its /64. A flood that
// spreads over ports or over one /64 stays within one share, and the real sender's session
// under the same ids, opened before the flood, completes.
TEST_F(Fragments, TheShareIsTheSourceAddressAndTheSessionIsTheSourceSocket) {
    FakeClock clock(1000000);
    struct Case {
        const char *name;
        vyn_sockaddress real;                  // the real sender
        vyn_sockaddress (*flood)(uint32_t i);  // the i-th flooding source
        uint32_t shares;                       // shares the flood spreads over
    };
    const Case cases[] = {
        {"IPv4, one port", v4(0x0a000001u, 9000), [](uint32_t) { return v4(0x0a000009u, 4444); },
         1},
        {"IPv4, a new port each time", v4(0x0a000001u, 9000),
         [](uint32_t i) { return v4(0x0a000009u, static_cast<uint16_t>(20000 + i)); }, 1},
        {"IPv4, two neighbouring addresses", v4(0x0a000001u, 9000),
         [](uint32_t i) { return v4(0x0a000009u + i % 2, static_cast<uint16_t>(20000 + i)); }, 2},
        {"IPv6, new hosts and ports in one /64", v6(1, 1, 9000),
         [](uint32_t i) {
             return v6(2, static_cast<uint16_t>(i), static_cast<uint16_t>(20000 + i));
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vyn_reassembly_free_all(ctx);
        clock.advance_sec(1);
        ASSERT_EQ(handle_from(fragment(3, 7, 2, 0, 1400, 1500), c.real), 0);
        // The flood: the largest frames, under the real sender's ids, the real one's id among
        // them, each newer than the real session.
        for (uint32_t i = 1; i <= 200; i++) {
            clock.advance_usec(1000);
            handle_from(fragment(3, i, 64, 0, 1400, 89600), c.flood(i));
            ASSERT_LE(ctx->active, VYN_REASSEMBLY_MAX_SESSIONS);
            ASSERT_LE(ctx->total_bytes, VYN_REASSEMBLY_MAX_BYTES);
        }
        EXPECT_EQ(ctx->active, c.shares * VYN_REASSEMBLY_SOURCE_SESSIONS + 1);
        EXPECT_EQ(handle_from(fragment(3, 7, 2, 1, 100, 1500), c.real), 1)
            << "the real frame completes";
        EXPECT_EQ(delivered().size(), 1u);
        // The real sender's second fragment from another port of its address is not its own.
        vyn_sockaddress moved = c.real;
        if (moved.family == VYN_AF_INET) moved.addr.v4.sin_port = htons(9001);
        if (moved.family == VYN_AF_INET6) moved.addr.v6.sin6_port = htons(9001);
        ASSERT_EQ(handle_from(fragment(3, 8, 2, 0, 1400, 1500), c.real), 0);
        EXPECT_EQ(handle_from(fragment(3, 8, 2, 1, 100, 1500), moved), 0);
        EXPECT_TRUE(delivered().empty());
    }
}

// The worker's queue is shared by source address as the budget is: a source that sends faster
// than the worker takes its fragments keeps at most its share waiting, whatever its ports, and
// the fragments of another source still find room in the queue.
TEST_F(Fragments, OneSourceKeepsAtMostItsShareOfTheQueue) {
    vyn_worker *w = core[1]->reassembly_worker;
    auto arrive = [&](const Packet &p, const vyn_sockaddress &from) {
        std::vector<uint8_t> mem(VYN_QUEUE_SLOT_HEADER_LEN + p.size());
        auto *slot = reinterpret_cast<vyn_queue_slot *>(mem.data());
        slot->src = from;
        memcpy(slot->frame, p.data(), p.size());
        pthread_rwlock_rdlock(&core[1]->rwlock);
        vyn_primary_dispatch(core[1], slot, static_cast<uint32_t>(p.size()));
        pthread_rwlock_unlock(&core[1]->rwlock);
    };
    auto flood = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            arrive(fragment(3, 1000 + i, 64, 0, 1400, 89600),
                   v4(0x0a000009u, static_cast<uint16_t>(20000 + i)));
        }
    };
    const uint64_t full = vyn_core_drops(core[1], VYN_DROP_QUEUE_FULL);
    flood(VYN_REASSEMBLY_QUEUE_SHARE + 10);
    EXPECT_EQ(vyn_core_drops(core[1], VYN_DROP_QUEUE_FULL), full + 10);
    // The real sender's frame, both fragments, after the flood.
    arrive(fragment(3, 7, 2, 0, 1400, 1401), v4(0x0a000001u, 9000));
    arrive(fragment(3, 7, 2, 1, 1, 1401), v4(0x0a000001u, 9000));
    EXPECT_EQ(vyn_core_drops(core[1], VYN_DROP_QUEUE_FULL), full + 10);
    vyn_reassembly_worker_pass(w);
    EXPECT_EQ(delivered().size(), 1u) << "the real frame came through the flood";
    // Once the worker took them, the source's share is free again.
    flood(VYN_REASSEMBLY_QUEUE_SHARE);
    EXPECT_EQ(vyn_core_drops(core[1], VYN_DROP_QUEUE_FULL), full + 10);
    vyn_reassembly_worker_pass(w);
}

TEST_F(Fragments, WorkerTakesQueuedFragmentsAndItsStopFreesWhatIsLeft) {
    vyn_worker *w = core[1]->reassembly_worker;
    auto queue = [&](const Packet &p) {
        vyn_sockaddress src{};
        ASSERT_NE(make_worker_receive_queue_data(w, &src, 0,
                                                 reinterpret_cast<const vyn_payload16 *>(p.data())),
                  nullptr);
        vyn_ring_buffer_fixed_push_submit(w->receive_queue);
    };
    queue(fragment(3, 21, 2, 0, 1400, 1401));
    queue(fragment(3, 21, 2, 1, 1, 1401));
    queue(fragment(3, 22, 2, 0, 1400, 1401));
    vyn_reassembly_worker_pass(w);
    EXPECT_EQ(ctx->completed, 1u);
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(ctx->active, 1u);
    // The thread waits for the primary worker, which never runs here: the stop ends it.
    ASSERT_EQ(w->start(w), 0);
    EXPECT_EQ(w->stop(w), 0);
    EXPECT_EQ(vyn_worker_check(w), 0);
    EXPECT_EQ(ctx->active, 0u) << "the stop freed the incomplete session after the thread ended";
}

}  // namespace
