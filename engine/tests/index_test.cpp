// The address exchange through an index node, on a fake clock and loopback UDP: three cores
// in one process (index I, nodes A and B that know no address of each other), driven pass by
// pass, with every datagram read off the cores' sockets and handed to the worker the primary
// worker would queue it for.
//
//        A (id 1) ---- post, request ----> I (id 100, index service) <---- post, request ---- B (id
//        2) A <------------------ push of B ------- I ------- push of A ---------------------> B A
//        -------------------------------- detect 'd' -------------------------------------> B A
//        <------------------------------- detect 'e' -------------------------------------- B
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core_fixture.h"
#include "core_sockets.h"
#include "ed25519/ed25519.h"
#include "fake_clock.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_index_service_worker.h"
#include "vyn_index_worker.h"
#include "vyn_node.h"
#include "vyn_payload16.h"

namespace {

constexpr int64_t kStart = 1700000000;
constexpr uint64_t kIndexId = 100;

vyn_address entry_of(const sockaddr_in &sa) {
    vyn_address a{};
    vyn_set_address4(&a, &sa);
    return a;
}

sockaddr_in bound4(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa;
}

std::vector<uint8_t> slot_of(const Packet &frame, const sockaddr_in &src) {
    std::vector<uint8_t> slot(VYN_QUEUE_SLOT_HEADER_LEN + frame.size());
    auto *s = reinterpret_cast<vyn_queue_slot *>(slot.data());
    s->kind = VYN_QUEUE_KIND_RECEIVED;
    s->src.family = VYN_AF_INET;
    s->src.addr.v4 = src;
    s->src.addr_len = sizeof(src);
    memcpy(s->frame, frame.data(), frame.size());
    return slot;
}

template <typename T>
Packet frame_of(uint8_t sub, const std::function<void(T *)> &fill) {
    Packet f(sizeof(T), 0);
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = VYN_PAYLOAD_INDEX;
    f[3] = sub;
    fill(reinterpret_cast<T *>(f.data()));
    return f;
}

class Index : public ::testing::Test {
  protected:
    void SetUp() override {
        index = make(kIndexId, {kIndexId}, false);
        a = make(1, {1, 2}, true);
        b = make(2, {1, 2}, true);
        ASSERT_TRUE(index && a && b);
        const vyn_address at = entry_of(bound4(index->sock4[0]));
        vyn_address_list_update(a->index_addresses, &at);
        vyn_address_list_update(b->index_addresses, &at);
    }
    void TearDown() override {
        for (vyn_core *c : {index, a, b}) fixture::destroy(c);
    }
    vyn_core *make(uint64_t id, std::vector<uint64_t> ids, bool worker) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.index_worker = worker ? 1 : 0;
        conf.index_service_worker = worker ? 0 : 1;
        conf.node_worker = 0;
        fixture::Options opt;
        opt.local_id = id;
        for (uint64_t n : ids) {
            fixture::Peer p;
            p.id = n;
            p.tun4 = "10.1.0." + std::to_string(n);
            opt.nodes.push_back(p);
        }
        vyn_core *c = fixture::create(conf, opt);
        if (c != nullptr) attach_loopback_sockets(c);
        return c;
    }
    static vyn_index_worker_ctx *iw(vyn_core *c) {
        return static_cast<vyn_index_worker_ctx *>(c->index_worker->ctx);
    }
    static vyn_index_service_ctx *svc(vyn_core *c) {
        return static_cast<vyn_index_service_ctx *>(c->index_service_worker->ctx);
    }
    // Hands every datagram waiting on the core's IPv4 socket to its worker; how many.
    int pump(vyn_core *c) {
        int n = 0;
        for (;;) {
            Packet buf(65536);
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t got = recvfrom(c->sock4[0], buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &len);
            if (got <= 0) return n;
            buf.resize(static_cast<size_t>(got));
            deliver(c, buf, from);
            n++;
        }
    }
    void deliver(vyn_core *c, const Packet &frame, const sockaddr_in &from) {
        std::vector<uint8_t> slot = slot_of(frame, from);
        const auto *s = reinterpret_cast<const vyn_queue_slot *>(slot.data());
        const uint8_t sub = frame[3];
        if (sub == 1 || sub == 3 || sub == 6 || sub == 7) {
            if (c->index_service_worker != nullptr) {
                svc(c)->now_sec = clock.sec();
                svc(c)->now_usec = static_cast<uint64_t>(clock.sec()) * 1000000;
                vyn_index_service_handle(svc(c), s);
            }
        } else if (c->index_worker != nullptr) {
            iw(c)->now_sec = clock.sec();
            iw(c)->now_usec = static_cast<uint64_t>(clock.sec()) * 1000000;
            vyn_index_worker_handle(iw(c), s);
        }
    }
    vyn_node *peer(vyn_core *c, uint64_t id) { return vyn_node_find(c, id); }

    FakeClock clock{kStart};
    vyn_core *index = nullptr;
    vyn_core *a = nullptr;
    vyn_core *b = nullptr;
};

TEST_F(Index, TwoNodesLearnEachOtherThroughTheIndexAndConfirmByDetect) {
    vyn_index_worker_pass(iw(a));
    vyn_index_worker_pass(iw(b));
    // post, post local, request local and request of each node
    EXPECT_EQ(pump(index), 8);
    EXPECT_EQ(vyn_index_service_count(svc(index)), 2u);
    // A asked before B had posted; B's request found A: each gets the other's push.
    pump(a);
    pump(b);
    const sockaddr_in a_sock = bound4(a->sock4[0]);
    const sockaddr_in b_sock = bound4(b->sock4[0]);
    EXPECT_EQ(vyn_cmp_sockaddr_in(&a->local_node->addr4, &a_sock), 0)
        << "the echo tells A its public address";
    const vyn_address b_at = entry_of(bound4(b->sock4[0]));
    EXPECT_GE(vyn_address_list_find(peer(a, 2)->pushed_addresses.list(), &b_at), 0);
    EXPECT_EQ(uint64_t{peer(a, 2)->push_time}, static_cast<uint64_t>(kStart));

    // The next probing pass of A reaches B at the pushed address; B answers.
    clock.advance_sec(10);
    vyn_index_worker_pass(iw(a));
    pump(index);
    pump(b);
    EXPECT_TRUE(vyn_node_udp_status(peer(b, 1)) & VYN_UDP_PING4);
    pump(a);
    EXPECT_TRUE(vyn_node_udp_status(peer(a, 2)) & VYN_UDP_REACH4);
    EXPECT_EQ(vyn_cmp_sockaddr_in(&peer(a, 2)->addr4, &b_sock), 0);
    const vyn_address a_at = entry_of(bound4(a->sock4[0]));
    EXPECT_GE(vyn_address_list_find(peer(b, 1)->detected_addresses.list(), &a_at), 0);

    // Reachable peers are neither requested nor probed any more.
    clock.advance_sec(11);
    vyn_index_worker_pass(iw(a));
    EXPECT_EQ(pump(index), 1) << "only A's post";
}

TEST_F(Index, PushesAreTakenOnlyFromAnIndexAddressWithTheRightKey) {
    vyn_node *bn = peer(a, 2);
    vyn_index_peer *st = vyn_index_peer_of(iw(a), bn);
    // Index addresses are compared without their ports (a translating router changes those).
    sockaddr_in stranger{};
    stranger.sin_family = AF_INET;
    stranger.sin_port = htons(9001);
    inet_pton(AF_INET, "127.0.0.9", &stranger.sin_addr);
    const sockaddr_in index_at = bound4(index->sock4[0]);
    const auto push = [&](const uint8_t *key) {
        return frame_of<vyn_index_push>(VYN_INDEX_PUSH, [&](vyn_index_push *p) {
            p->action = 'A';
            memcpy(p->key512, key, 64);
            vyn_put_be64(p->node_id, 2);
            p->v4[0].addr[0] = 192;
            p->v4[0].addr[3] = 7;
            p->v4[0].port = htons(4000);
        });
    };
    uint8_t wrong[64];
    memcpy(wrong, bn->key512, 64);
    wrong[0] ^= 1;
    struct Case {
        const char *what;
        sockaddr_in from;
        const uint8_t *key;
        bool taken;
    } cases[] = {
        {"from a stranger", stranger, bn->key512, false},
        {"with another key512", index_at, wrong, false},
        {"from the index with the key", index_at, bn->key512, true},
    };
    for (const Case &c : cases) {
        st->probe_count = 20;
        bn->push_time = 0;
        deliver(a, push(c.key), c.from);
        EXPECT_EQ(st->probe_count == 0, c.taken) << c.what;
        EXPECT_EQ(bn->push_time != 0, c.taken) << c.what;
        vyn_address pushed{};
        pushed.type = VYN_AF_INET;
        pushed.addr[0] = 192;
        pushed.addr[3] = 7;
        EXPECT_EQ(vyn_address_list_find(bn->pushed_addresses.list(), &pushed) >= 0, c.taken)
            << c.what;
    }
    EXPECT_EQ(vyn_core_drops(a, VYN_DROP_NOT_FROM_INDEX), 1u);

    // A push local whose entry names a socket beyond the core's tables stores nothing.
    const Packet local =
        frame_of<vyn_index_push_local>(VYN_INDEX_PUSH_LOCAL, [&](vyn_index_push_local *p) {
            p->action = 'A';
            memcpy(p->key512, bn->key512, 64);
            vyn_put_be64(p->node_id, 2);
            const uint64_t three = 3, two = 2;
            memcpy(&p->capacity, &three, 8);
            memcpy(&p->count, &two, 8);
            for (vyn_address &e : p->entries) {
                e.type = VYN_AF_INET;
                e.addr[0] = 10;
                e.port = htons(5000);
            }
            p->entries[0].addr[3] = 1;
            p->entries[1].addr[3] = 2;
            p->entries[1].sock_idx = 200;
        });
    deliver(a, local, index_at);
    uint64_t count;
    memcpy(&count, &bn->local_pushed_addresses.list()->count, 8);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bn->local_pushed_addresses.list()->entries[0].addr[3], 1);
}

TEST_F(Index, DetectFramesAreJudgedByStampKindSourceAndSocket) {
    vyn_node *an = peer(b, 1);
    uint8_t pub[32], priv[64];
    fixture::node_keys(1, pub, priv);
    const uint64_t t = static_cast<uint64_t>(kStart) * 1000000;
    auto detect = [&](char mark, uint64_t stamp) {
        return frame_of<vyn_index_detect>(VYN_INDEX_DETECT, [&](vyn_index_detect *d) {
            d->mark = static_cast<uint8_t>(mark);
            memcpy(d->key512, an->key512, 64);
            vyn_put_be64(d->src, 1);
            vyn_put_be64(d->dst, 2);
            vyn_put_be64(d->time, stamp);
            ed25519_sign1(d->sig, reinterpret_cast<uint8_t *>(d) + 4,
                          offsetof(vyn_index_detect, sig) - 4, pub, priv);
        });
    };
    Receiver first(false), second(false);
    struct Step {
        const char *what;
        int advance_sec;
        char mark;
        uint64_t stamp;
        const Receiver *from;
        bool taken;
    } steps[] = {
        {"a probe", 0, 'd', t, &first, true},
        {"the same probe again", 0, 'd', t, &first, false},
        {"the answer of the same pass", 0, 'e', t, &first, true},
        {"the same pass over another path", 0, 'd', t, &second, true},
        {"an older stamp", 1, 'd', t - 1, &first, false},
        {"a clock stepped back, 11 s after the last frame taken", 10, 'd', t - 5000000, &first,
         false},
        {"a clock stepped back, 12 s after the last frame taken", 1, 'd', t - 5000000, &first,
         true},
    };
    uint64_t replays = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        clock.advance_sec(st.advance_sec);
        an->addr4 = sockaddr_in{};
        deliver(b, detect(st.mark, st.stamp), st.from->v4);
        if (!st.taken) replays++;
        EXPECT_EQ(vyn_core_drops(b, VYN_DROP_REPLAY), replays);
        EXPECT_EQ(vyn_cmp_sockaddr_in(&an->addr4, &st.from->v4) == 0, st.taken);
    }

    Packet forged = detect('d', t + 1);
    forged[offsetof(vyn_index_detect, time) + 7] ^= 1;  // another clock, the old signature
    deliver(b, forged, second.v4);
    EXPECT_EQ(vyn_core_drops(b, VYN_DROP_BAD_SIGNATURE), 1u);

    // A hot delete frees the slot; the node added next in it starts without these floors.
    EXPECT_NE(vyn_index_peer_of(iw(b), an)->detect4.stamp, 0u);
    an->node_id = 77;
    EXPECT_EQ(vyn_index_peer_of(iw(b), an)->detect4.stamp, 0u);
    EXPECT_EQ(vyn_index_peer_of(iw(b), an)->detect4.seen_count, 0u);
    an->node_id = 1;
}

TEST_F(Index, SilentPeersAreNeverRequestedAndProbingStopsAfter32Passes) {
    peer(a, 2)->type |= VYN_NODE_TYPE_SILENT;
    vyn_index_worker_pass(iw(a));
    EXPECT_EQ(pump(index), 2) << "post and post local only";

    peer(a, 2)->type = 0;
    Receiver target(false);
    const vyn_address at = entry_of(target.v4);
    vyn_address_list_update(peer(a, 2)->static_addresses.list(), &at);
    int probes = 0;
    for (int pass = 0; pass < 40; pass++) {
        clock.advance_sec(10);
        iw(a)->now_sec = clock.sec();
        vyn_index_worker_peer_pass(iw(a));
        while (!target.take(0).empty()) probes++;
    }
    EXPECT_EQ(probes, 32);
}

TEST(IndexSweep, PortsAroundTheProbedPort) {
    uint16_t out[128];
    struct Case {
        uint32_t port, range;
        std::vector<uint16_t> expect;
    } cases[] = {
        {1030, 25, {1029, 1028, 1027, 1026, 1025}},
        {1030, 0, {}},
        {1030, 1, {}},
        {1024, 2, {1025}},
        {65534, 3, {65533, 65532, 65535}},
        {5000, 2, {4999, 5001}},
    };
    for (const Case &c : cases) {
        const uint32_t n = vyn_index_sweep_ports(c.port, c.range, out, 128);
        std::vector<uint16_t> got(out, out + std::min<uint32_t>(n, 128));
        if (c.port == 1030 && c.range == 25) {
            // then 1031 up to 1054
            ASSERT_EQ(n, 5u + 24u);
            got.resize(5);
            EXPECT_EQ(out[5], 1031);
            EXPECT_EQ(out[28], 1054);
        }
        EXPECT_EQ(got, c.expect) << c.port << "/" << c.range;
    }
    // No port near the top wraps round to 0.
    const uint32_t n = vyn_index_sweep_ports(65535, 65535, out, 0);
    EXPECT_EQ(n, 65535u - 1025u);
}

class IndexService : public Index {
  protected:
    // A post of node `id` with the given key512 from `from`.
    void post(uint64_t id, uint8_t key_byte, const sockaddr_in &from, uint16_t port6 = 0) {
        deliver(index,
                frame_of<vyn_index_post>(VYN_INDEX_POST,
                                         [&](vyn_index_post *p) {
                                             p->mark = 'p';
                                             p->slot = 'a';
                                             memset(p->key512, key_byte, 64);
                                             vyn_put_be64(p->node_id, id);
                                             p->addr6[15] = 9;
                                             p->port6 = port6;
                                             p->attachment[0] = key_byte;
                                         }),
                from);
    }
    void request(uint8_t key, uint8_t peer_key, const sockaddr_in &from) {
        deliver(index,
                frame_of<vyn_index_request>(VYN_INDEX_REQUEST,
                                            [&](vyn_index_request *q) {
                                                q->mark = 'g';
                                                q->slot = 'a';
                                                memset(q->key512, key, 64);
                                                memset(q->peer_key512, peer_key, 64);
                                            }),
                from);
    }
    vyn_index_record record(uint8_t key_byte) {
        uint8_t key[64];
        memset(key, key_byte, 64);
        vyn_index_record r{};
        EXPECT_TRUE(vyn_index_service_record(svc(index), key, &r));
        return r;
    }
};

TEST_F(IndexService, PostsAreEchoedAndRateLimitedPerFamily) {
    Receiver x(false);
    post(7, 0x11, x.v4);
    const Packet echo = x.take();
    ASSERT_EQ(echo.size(), sizeof(vyn_index_echo));
    const auto *e = reinterpret_cast<const vyn_index_echo *>(echo.data());
    EXPECT_EQ(e->family, '4');
    EXPECT_EQ(uint16_t{e->port}, x.v4.sin_port);
    EXPECT_EQ(vyn_get_be64(e->node_id), 7u);

    clock.advance_sec(9);
    post(7, 0x11, x.v4);
    EXPECT_TRUE(x.take(50).empty()) << "within 9 seconds: no echo";
    clock.advance_sec(9);
    post(7, 0x11, x.v4);
    EXPECT_TRUE(x.take(50).empty()) << "the window moved with the limited post";
    clock.advance_sec(10);
    post(7, 0x11, x.v4);
    EXPECT_FALSE(x.take().empty());
}

TEST_F(IndexService, TheFirstPostFixesTheNodeIdOfAKey) {
    Receiver x(false), thief(false);
    post(7, 0x11, x.v4);
    x.take();
    clock.advance_sec(30);
    post(8, 0x11, thief.v4);
    EXPECT_TRUE(thief.take(50).empty());
    const vyn_index_record r = record(0x11);
    EXPECT_EQ(r.node_id, 7u);
    EXPECT_EQ(uint16_t{r.list4.list()->entries[0].port}, x.v4.sin_port)
        << "the thief's address is not kept";
}

TEST_F(IndexService, AStaleRecordNoLongerHoldsItsNodeId) {
    // A squatter posts the key512 of node 7 (it travels in clear) under its own id, then stops.
    Receiver real(false), squatter(false);
    post(8, 0x11, squatter.v4);
    squatter.take();
    clock.advance_sec(30);
    post(7, 0x11, real.v4);
    EXPECT_TRUE(real.take(50).empty()) << "the squatter's record is live: refused";
    clock.advance_sec(10);
    post(7, 0x11, real.v4);
    EXPECT_FALSE(real.take().empty()) << "40 s after the squatter's last post";
    const vyn_index_record r = record(0x11);
    EXPECT_EQ(r.node_id, 7u);
    EXPECT_EQ(uint16_t{r.list4.list()->entries[0].port}, real.v4.sin_port);
    EXPECT_EQ(uint16_t{r.list4.list()->entries[1].port}, 0) << "nothing of the squatter's stays";
}

// Records are heap blocks made as nodes post. A full heap's eviction frees real memory, so it
// costs the cache only what another allocation needs instead of emptying it, and the service's
// own posts go on by giving the oldest record's block to the newest. The cache shares its lock
// with the eviction, which the heap calls holding its own lock: nothing deadlocks whether the
// service's insert or another thread's allocation meets the full heap.
TEST_F(IndexService, PostsGoOnWhileTheHeapIsFull) {
    Receiver x(false);
    vyn_heap *heap = index->heap;
    vyn_index_service_ctx *ctx = svc(index);
    auto key_of = [](uint32_t n, uint8_t key[64]) {
        memset(key, 0x5a, 64);
        memcpy(key, &n, sizeof n);
    };
    auto post_key = [&](uint32_t n) {
        deliver(index,
                frame_of<vyn_index_post>(VYN_INDEX_POST,
                                         [&](vyn_index_post *p) {
                                             key_of(n, p->key512);
                                             vyn_put_be64(p->node_id, 1000 + n);
                                         }),
                x.v4);
    };
    auto has = [&](uint32_t n) {
        uint8_t key[64];
        key_of(n, key);
        vyn_index_record r{};
        return vyn_index_service_record(ctx, key, &r);
    };
    for (uint32_t n = 0; n < 1000; n++) post_key(n);
    ASSERT_EQ(vyn_index_service_count(ctx), 1000u);
    // Full, as the heap of a public index service (which may grow) gets: every slot of the
    // table taken (filled while it could not grow, so nothing was evicted), then a budget
    // already spent.
    const uint8_t growth = heap->growth;
    heap->growth = 0;
    std::vector<void *> filler;
    while (void *p = vyn_heap_alloc(heap, 8)) filler.push_back(p);
    heap->growth = 1;
    vyn_heap_set_memory_budget(heap, 1);
    int64_t evicted = heap->evicted_total;

    // The service alone: each new record takes the block of the oldest; the heap evicts none.
    for (uint32_t n = 1000; n < 1100; n++) post_key(n);
    EXPECT_EQ(vyn_index_service_count(ctx), 1000u);
    EXPECT_TRUE(has(1099));
    EXPECT_FALSE(has(99));
    EXPECT_TRUE(has(100));
    EXPECT_EQ(heap->evicted_total, evicted);

    // Another allocation: the eviction gives it the blocks of some records, and the allocations
    // after it use what was freed without evicting again.
    std::vector<void *> taken;
    for (int i = 0; i < 100; i++) {
        void *p = vyn_heap_alloc(heap, 8);
        EXPECT_NE(p, nullptr) << "allocation " << i;
        if (p != nullptr) taken.push_back(p);
        if (i == 0) {
            EXPECT_GT(heap->evicted_total, evicted);
            evicted = heap->evicted_total;
        }
    }
    EXPECT_EQ(heap->evicted_total, evicted) << "one eviction made room for all of them";
    EXPECT_GE(vyn_index_service_count(ctx), 1000u - 256u) << "the cache is not emptied";
    for (void *p : taken) vyn_heap_free(heap, p);

    // Another thread allocating meanwhile: while a post holds the cache its tries evict
    // nothing, between posts they may; neither side waits for the other.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
            fprintf(stderr, "posts and a full heap's eviction deadlocked\n");
            std::_Exit(1);
        }
    });
    std::atomic<bool> stop{false};
    std::thread allocator([&] {
        while (!stop.load()) {
            if (void *p = vyn_heap_alloc(heap, 8)) vyn_heap_free(heap, p);
        }
    });
    for (uint32_t n = 1100; n < 21100; n++) post_key(n);
    stop = true;
    allocator.join();
    {
        std::lock_guard<std::mutex> lock(m);
        finished = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_TRUE(has(21099)) << "the newest post is recorded";
    // With the cache idle again, an allocation that meets the full heap evicts and is served.
    evicted = heap->evicted_total;
    std::vector<void *> more;
    while (heap->evicted_total == evicted) {
        void *p = vyn_heap_alloc(heap, 8);
        ASSERT_NE(p, nullptr);
        more.push_back(p);
    }
    EXPECT_GT(vyn_index_service_count(ctx), 0u);
    for (void *p : more) vyn_heap_free(heap, p);
    for (void *p : filler) vyn_heap_free(heap, p);
    vyn_heap_set_memory_budget(heap, 0);
    heap->growth = growth;
}

// The cache takes no record memory until nodes post: a large "index-service-lru-memory" starts
// at the cost of its buckets, and each post of a new node adds one block of its record.
TEST_F(IndexService, TheCacheGrowsAsRecordsArrive) {
    auto make_core = [](uint32_t lru_memory_mb, bool service) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.index_service_worker = service ? 1 : 0;
        conf.index_service_lru_memory = lru_memory_mb;
        conf.node_worker = 0;
        fixture::Options opt;
        fixture::Peer p;
        p.id = 1;
        p.tun4 = "10.1.0.1";
        opt.nodes.push_back(p);
        vyn_core *c = fixture::create(conf, opt);
        if (c != nullptr) attach_loopback_sockets(c);
        return c;
    };
    vyn_core *without = make_core(0, false);
    vyn_core *with = make_core(400, true);  // room for 327,680 records
    ASSERT_NE(without, nullptr);
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(svc(with)->capacity, 327680u);
    const int64_t upfront = with->heap->payload_bytes - without->heap->payload_bytes;
    EXPECT_LT(upfront, 4 * 1048576) << "buckets, frame buffer and queue only";
    const int64_t before = with->heap->payload_bytes;
    const uint32_t blocks = with->heap->count;
    Receiver x(false);
    for (uint8_t k = 1; k <= 3; k++) {
        deliver(with,
                frame_of<vyn_index_post>(VYN_INDEX_POST,
                                         [&](vyn_index_post *p) {
                                             memset(p->key512, k, 64);
                                             vyn_put_be64(p->node_id, 100 + k);
                                         }),
                x.v4);
    }
    EXPECT_EQ(vyn_index_service_count(svc(with)), 3u);
    EXPECT_EQ(with->heap->count, blocks + 3) << "one block per record";
    EXPECT_GE(with->heap->payload_bytes - before, 3 * int64_t{VYN_INDEX_SERVICE_RECORD});
    fixture::destroy(with);
    fixture::destroy(without);
}

TEST_F(IndexService, RequestsPushBothWaysOnlyWhileBothPostedWithin39Seconds) {
    Receiver x(false), y(false);
    post(7, 0x11, x.v4, htons(4444));
    x.take();
    struct Case {
        int age;  // of X's last post
        bool pushed;
    } cases[] = {{39, true}, {40, false}};
    for (const Case &c : cases) {
        clock.set_sec(kStart + c.age - 5);
        post(8, 0x22, y.v4);
        y.take(50);
        clock.set_sec(kStart + c.age);
        request(0x11, 0x22, x.v4);
        const Packet to_x = x.take(100);
        const Packet to_y = y.take(100);
        EXPECT_EQ(!to_x.empty(), c.pushed) << c.age;
        EXPECT_EQ(!to_y.empty(), c.pushed) << c.age;
        if (!c.pushed) continue;
        // X learns Y: Y's one address, no announced IPv6 address.
        const auto *px = reinterpret_cast<const vyn_index_push *>(to_x.data());
        EXPECT_EQ(vyn_get_be64(px->node_id), 8u);
        EXPECT_EQ(uint16_t{px->v4[0].port}, y.v4.sin_port);
        EXPECT_EQ(uint16_t{px->v6[0].port}, 0);
        // Y learns X: the announced IPv6 address fills the first free IPv6 slot; only
        // addresses younger than 30 seconds travel, so X's post address of 39 s ago does not.
        const auto *py = reinterpret_cast<const vyn_index_push *>(to_y.data());
        EXPECT_EQ(vyn_get_be64(py->node_id), 7u);
        EXPECT_EQ(uint16_t{py->v6[0].port}, htons(4444));
        EXPECT_EQ(py->v6[0].addr[15], 9);
        EXPECT_EQ(uint16_t{py->v4[0].port}, x.v4.sin_port)
            << "the request's own source is recorded";
        EXPECT_EQ(py->attachment[0], 0x11);
        EXPECT_TRUE(x.take(50).empty() && y.take(50).empty()) << "one push each, no more";
    }
}

TEST(IndexServiceCapacity, FromTheSettings) {
    EXPECT_EQ(vyn_index_service_capacity(0, 1), 819u);
    EXPECT_EQ(vyn_index_service_capacity(0, 0), 4096u);
    EXPECT_EQ(vyn_index_service_capacity(5, 0), 5u);
    EXPECT_EQ(vyn_index_service_capacity(5, 1), 819u);
}

}  // namespace
