/*
 * Exercises a heap that tracks its live blocks in a slot table, checking both returned pointers
 * and the heap's own counters and table entries. The tests cover size limits, freeing, fixed and
 * growing tables, eviction through a callback, and use from several threads. The eviction tests
 * fill the table, then install a callback that shares the test's vector of blocks, so what it
 * frees also leaves that vector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "vyn_alloc.h"

namespace {

uint32_t slot_of(const void *p) {
    uint32_t slot;
    // The slot number sits in the four bytes just before the payload; memcpy reads it without an
    // aliasing or alignment assumption.
    memcpy(&slot, static_cast<const uint8_t *>(p) - 4, 4);
    return slot;
}

struct Evictor {
    vyn_heap *heap = nullptr;
    std::vector<void *> *blocks = nullptr;
    uint32_t asked = 0;
    int calls = 0;
    int free_count = 0;         // how many blocks to give back
    bool alloc_inside = false;  // try an allocation while evicting
    // Starts non-null so that a later nullptr proves the nested allocation ran and was refused.
    void *inner = reinterpret_cast<void *>(1);

    static int cb(void *arg, uint32_t n, int) {
        auto *e = static_cast<Evictor *>(arg);
        e->calls++;
        e->asked = n;
        // Runs before anything is freed, so the table is still full at this point.
        if (e->alloc_inside) e->inner = vyn_heap_alloc(e->heap, 16);
        int done = 0;
        for (; done < e->free_count && !e->blocks->empty(); done++) {
            vyn_heap_free(e->heap, e->blocks->back());
            e->blocks->pop_back();
        }
        // Reports the blocks really freed, which may be fewer than n or free_count when the vector
        // runs out.
        return done;
    }
};

}  // namespace

TEST(Heap, SizeLimits) {
    vyn_heap *heap = vyn_heap_create(4, 0);
    EXPECT_EQ(vyn_heap_alloc(heap, 0), nullptr);
    // One byte above the largest accepted size.
    EXPECT_EQ(vyn_heap_alloc(heap, 0x40000000), nullptr);
    void *largest = vyn_heap_alloc(heap, 0x3FFFFFFF);
    ASSERT_NE(largest, nullptr);  // attempted, and the system grants it
    EXPECT_EQ(vyn_heap_block_size(largest), 0x3FFFFFFFu);
    EXPECT_EQ(heap->bytes_with_headers, 0x3FFFFFFFull + 8);
    vyn_heap_free(heap, largest);
    EXPECT_EQ(heap->count, 0u);
    vyn_heap_release(heap);
}

TEST(Heap, FreeFillsTheHoleWithTheLastBlock) {
    vyn_heap *heap = vyn_heap_create(8, 0);
    void *a = vyn_heap_alloc(heap, 10), *b = vyn_heap_alloc(heap, 20),
         *c = vyn_heap_alloc(heap, 30);
    EXPECT_EQ(heap->payload_bytes, 60);
    // Each block carries an 8-byte header: 60 + 3 * 8 = 84.
    EXPECT_EQ(heap->bytes_with_headers, 84u);
    vyn_heap_free(heap, b);
    EXPECT_EQ(heap->count, 2u);
    // c moves from slot 2 into b's slot 1, so its header and the table entry must both change or a
    // later free of c would miss it.
    EXPECT_EQ(slot_of(c), 1u);
    EXPECT_EQ(heap->table[1], static_cast<uint8_t *>(c) - 8);
    vyn_heap_free(heap, c);
    EXPECT_EQ(heap->count, 1u);
    EXPECT_EQ(heap->payload_bytes, 10);
    EXPECT_EQ(heap->high_water, 3u);

    // A block of another heap is not a live block of this one.
    vyn_heap *other = vyn_heap_create(8, 0);
    // This block has slot 0 in its own heap, just as a has here, so the slot number alone can't
    // tell them apart; the free must leave a's entry alone.
    void *foreign = vyn_heap_alloc(other, 10);
    vyn_heap_free(heap, foreign);
    EXPECT_EQ(heap->count, 1u);
    EXPECT_EQ(heap->table[0], static_cast<uint8_t *>(a) - 8);
    vyn_heap_free(heap, nullptr);

    vyn_heap_clean(heap);
    EXPECT_EQ(heap->count, 0u);
    EXPECT_EQ(heap->bytes_with_headers, 0u);
    EXPECT_EQ(heap->high_water, 3u);
    vyn_heap_release(other);
    vyn_heap_release(heap);
}

TEST(Heap, StaticTableRefusesWhenFullWithoutEvicting) {
    vyn_heap *heap = vyn_heap_create(4, 0);
    std::vector<void *> blocks;
    Evictor ev{heap, &blocks};
    // The callback could empty the table, so a refusal with zero calls shows it was not consulted.
    ev.free_count = 4;
    vyn_heap_set_eviction_cb(heap, Evictor::cb, &ev);
    for (int i = 0; i < 4; i++) {
        blocks.push_back(vyn_heap_alloc(heap, 8));
        ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(vyn_heap_alloc(heap, 8), nullptr);
    EXPECT_EQ(ev.calls, 0);
    EXPECT_EQ(heap->table_size, 4u);
    vyn_heap_release(heap);
}

TEST(Heap, GrowsToItsLimitThenEvicts) {
    vyn_heap *heap = vyn_heap_create(8, 1);
    std::vector<void *> blocks;
    blocks.reserve(VYN_HEAP_MAX_TABLE);
    for (uint32_t i = 0; i < VYN_HEAP_MAX_TABLE; i++) {
        blocks.push_back(vyn_heap_alloc(heap, 1));
        ASSERT_NE(blocks.back(), nullptr) << i;
    }
    EXPECT_EQ(heap->table_size, VYN_HEAP_MAX_TABLE);
    EXPECT_EQ(heap->growth_count, 17u);           // 8 -> 16 -> ... -> 1,048,576
    EXPECT_EQ(vyn_heap_alloc(heap, 1), nullptr);  // no callback

    Evictor ev{heap, &blocks};
    ev.free_count = 3;
    vyn_heap_set_eviction_cb(heap, Evictor::cb, &ev);
    EXPECT_NE(vyn_heap_alloc(heap, 1), nullptr);
    EXPECT_EQ(ev.asked, 256u);
    // Counts the 3 blocks given back, not the 256 requested.
    EXPECT_EQ(heap->evicted_total, 3);
    EXPECT_EQ(heap->table_size, VYN_HEAP_MAX_TABLE);

    ev.free_count = 0;  // a callback that evicts nothing leaves the allocation refused
    // Three slots were freed and one was used above, so two allocations still fit before the third
    // finds the table full.
    EXPECT_NE(vyn_heap_alloc(heap, 1), nullptr);
    EXPECT_NE(vyn_heap_alloc(heap, 1), nullptr);
    EXPECT_EQ(vyn_heap_alloc(heap, 1), nullptr);
    vyn_heap_release(heap);
}

TEST(Heap, EvictionRequestFollowsTheLiveBlockCount) {
    struct {
        uint32_t live, asked;
    } cases[] = {{159, 8}, {160, 8}, {5000, 250}, {10000, 256}};
    for (const auto &c : cases) {
        // Growth on and a budget already spent: a full table evicts instead of growing.
        vyn_heap *heap = vyn_heap_create(c.live, 1);
        vyn_heap_set_memory_budget(heap, 1);
        std::vector<void *> blocks;
        for (uint32_t i = 0; i < c.live; i++) blocks.push_back(vyn_heap_alloc(heap, 4));
        Evictor ev{heap, &blocks};
        ev.free_count = 1;
        vyn_heap_set_eviction_cb(heap, Evictor::cb, &ev);
        EXPECT_NE(vyn_heap_alloc(heap, 4), nullptr);
        EXPECT_EQ(ev.asked, c.asked) << c.live;
        EXPECT_EQ(heap->table_size, c.live);
        vyn_heap_release(heap);
    }
}

TEST(Heap, CallbackAllocatingWhileEvictingGetsNull) {
    vyn_heap *heap = vyn_heap_create(4, 1);
    vyn_heap_set_memory_budget(heap, 1);
    std::vector<void *> blocks;
    for (int i = 0; i < 4; i++) blocks.push_back(vyn_heap_alloc(heap, 4));
    Evictor ev{heap, &blocks};
    ev.free_count = 2;
    ev.alloc_inside = true;
    vyn_heap_set_eviction_cb(heap, Evictor::cb, &ev);
    EXPECT_NE(vyn_heap_alloc(heap, 4), nullptr);
    EXPECT_EQ(ev.inner, nullptr);
    // 4 live - 2 evicted + 1 allocated = 3; the nested attempt adds nothing.
    EXPECT_EQ(heap->count, 3u);
    vyn_heap_release(heap);
}

TEST(Heap, ThreadsShareOneHeap) {
    vyn_heap *heap = vyn_heap_create(64, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([heap, t] {
            std::vector<void *> mine;
            for (int i = 0; i < 20000; i++) {
                // Two allocations per free leave 6668 entries in each thread's vector, far beyond
                // the initial 64 slots, so the table has to grow while threads compete.
                if (i % 3 == 2 && !mine.empty()) {
                    // Filling the hole can renumber a block that another thread owns and is
                    // writing to.
                    vyn_heap_free(heap, mine.back());
                    mine.pop_back();
                } else {
                    auto *p = static_cast<uint8_t *>(vyn_heap_alloc(heap, 16 + t));
                    if (p != nullptr) memset(p, t, 16 + t);
                    mine.push_back(p);
                }
            }
            for (void *p : mine) vyn_heap_free(heap, p);
        });
    }
    // The counters are read directly below, so every thread must have finished first.
    for (auto &t : threads) t.join();
    EXPECT_EQ(heap->count, 0u);
    EXPECT_EQ(heap->payload_bytes, 0);
    EXPECT_EQ(heap->bytes_with_headers, 0u);
    vyn_heap_release(heap);
}
