/*
 * Pins down the contract of the fixed-slot ring and of the functions that fill its slots for a
 * worker. A writer takes a slot with push, fills it in place and publishes it with push_submit. A
 * reader gets the same address from pop and gives it back with pop_submit. Until the matching
 * submit, neither side's position moves, so a repeated push returns the same slot and a popped one
 * still counts as used. The worker functions do the push and the filling but leave the submit to
 * their caller.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vyn_alloc.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

// The ring lives inside mem, so mem has to outlive it. Members are built in declaration order,
// which is why mem stands before ring.
struct Ring {
    Ring(uint64_t slot_size, uint32_t mask)
        : mem(vyn_ring_buffer_fixed_sum_size(slot_size, mask)),
          ring(vyn_ring_buffer_fixed_init(mem.data(), slot_size, mask)) {}
    std::vector<uint64_t> mem;  // 8-byte aligned storage
    vyn_ring_buffer_fixed *ring;
};

}  // namespace

TEST(RingBuffer, MasksAndSizes) {
    for (uint32_t k = 2; k <= 16; k++) {
        // Masks run from 3 (k = 2) to 65535 (k = 16). For mask 3 the size is 4 * 16 + 32 = 96
        // bytes.
        const uint32_t mask = (1u << k) - 1;
        EXPECT_TRUE(vyn_ring_buffer_fixed_mask_valid(mask));
        EXPECT_EQ(vyn_ring_buffer_fixed_sum_size(16, mask), (mask + 1ull) * 16 + 32);
    }
    // 0 and 1 lie below the smallest mask, 131071 (2^17 - 1) above the largest, and the others are
    // not a power of two minus one. The size then falls back to 256 slots: 4128 bytes here.
    for (uint32_t bad : {0u, 1u, 2u, 1000u, 65536u, 131071u}) {
        EXPECT_FALSE(vyn_ring_buffer_fixed_mask_valid(bad)) << bad;
        EXPECT_EQ(vyn_ring_buffer_fixed_sum_size(16, bad), 256ull * 16 + 32);
    }
}

TEST(RingBuffer, HoldsMaskFramesAndOneSlotStaysEmpty) {
    Ring r(8, 7);
    EXPECT_TRUE(vyn_ring_buffer_fixed_empty(r.ring));
    std::vector<void *> slots;
    for (int i = 0; i < 7; i++) {
        void *s = vyn_ring_buffer_fixed_push(r.ring);
        ASSERT_NE(s, nullptr);
        memcpy(s, &i, sizeof(i));
        vyn_ring_buffer_fixed_push_submit(r.ring);
        slots.push_back(s);
    }
    EXPECT_EQ(vyn_ring_buffer_fixed_push(r.ring), nullptr);

    void *first = vyn_ring_buffer_fixed_pop(r.ring);
    ASSERT_EQ(first, slots[0]);
    EXPECT_EQ(vyn_ring_buffer_fixed_push(r.ring), nullptr);  // popped but not yet given back
    vyn_ring_buffer_fixed_pop_submit(r.ring);
    // This push succeeds but is not submitted, so the reader never sees it and the loop below
    // finds just the six frames left.
    EXPECT_NE(vyn_ring_buffer_fixed_push(r.ring), nullptr);

    for (int i = 1; i < 7; i++) {
        void *s = vyn_ring_buffer_fixed_pop(r.ring);
        ASSERT_NE(s, nullptr);
        int v;
        memcpy(&v, s, sizeof(v));
        EXPECT_EQ(v, i);
        // Holds for the last frame too: a popped slot keeps the ring non-empty until pop_submit.
        EXPECT_FALSE(vyn_ring_buffer_fixed_empty(r.ring));
        vyn_ring_buffer_fixed_pop_submit(r.ring);
    }
    EXPECT_EQ(vyn_ring_buffer_fixed_pop(r.ring), nullptr);
    EXPECT_TRUE(vyn_ring_buffer_fixed_empty(r.ring));
}

TEST(RingBuffer, InvalidMaskGives256SlotsInOrder) {
    // Slots of 12 bytes show that the stride is the exact slot size, not rounded up to 16: frame
    // 300 is in slot 44, at byte 528.
    Ring r(12, 1000);
    EXPECT_EQ(r.ring->mask, 255);
    EXPECT_EQ(r.ring->total_size, 256u * 12 + 32);
    // Several laps: every slot index 0 .. 255 is used in turn and wraps to 0.
    for (uint32_t i = 0; i < 600; i++) {
        auto *s = static_cast<uint8_t *>(vyn_ring_buffer_fixed_push(r.ring));
        ASSERT_EQ(s, r.ring->slots + (i % 256) * 12);
        // A push that is not submitted hands out the same slot again.
        ASSERT_EQ(vyn_ring_buffer_fixed_push(r.ring), s);
        memcpy(s, &i, sizeof(i));
        vyn_ring_buffer_fixed_push_submit(r.ring);
        auto *p = static_cast<uint8_t *>(vyn_ring_buffer_fixed_pop(r.ring));
        ASSERT_EQ(p, s);
        uint32_t v;
        memcpy(&v, p, sizeof(v));
        EXPECT_EQ(v, i);
        vyn_ring_buffer_fixed_pop_submit(r.ring);
    }
}

TEST(WorkerQueue, SlotMakersFillSlots) {
    vyn_heap *heap = vyn_heap_create(16, 0);
    vyn_worker w{};
    // Mask 3 gives four slots, of which three can be filled at once.
    w.receive_queue = vyn_worker_queue_create(heap, 100, 3);
    w.ws_receive_queue = vyn_worker_queue_create(heap, 100, 3);
    w.send_queue = vyn_worker_queue_create(heap, 100, 3);
    ASSERT_NE(w.send_queue, nullptr);

    vyn_sockaddress src{};
    src.family = VYN_AF_INET;
    src.sock_type = 2;
    src.addr.v4.sin_port = htons(9001);
    src.addr_len = 16;
    vyn_payload16 *fits = vyn_payload16_create(9, std::string(47, 'n').data(), 47);  // 51 = room
    vyn_payload16 *too_big = vyn_payload16_create(9, std::string(48, 'n').data(), 48);

    EXPECT_EQ(make_worker_receive_queue_data(&w, &src, 3, too_big), nullptr);
    vyn_queue_slot *slot = make_worker_receive_queue_data(&w, &src, 3, fits);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->kind, VYN_QUEUE_KIND_RECEIVED);
    // src was zero-initialised, so comparing the whole structure, unused bytes included, is well
    // defined.
    EXPECT_EQ(memcmp(&slot->src, &src, sizeof(src)), 0);
    EXPECT_EQ(slot->sock_idx, 3);
    EXPECT_EQ(memcmp(slot->frame, fits, 51), 0);
    vyn_ring_buffer_fixed_push_submit(w.receive_queue);
    EXPECT_EQ(vyn_ring_buffer_fixed_pop(w.receive_queue), slot);

    vyn_queue_slot *web = make_worker_receive_queue_data_web(&w, nullptr, 0, fits);
    ASSERT_NE(web, nullptr);
    // Shows that the web variant fills the other receive queue. Without a source address the slot
    // gets family 0.
    EXPECT_EQ(static_cast<void *>(web), static_cast<void *>(w.ws_receive_queue->slots));
    EXPECT_EQ(web->src.family, 0u);

    // The send maker leaves address and socket index as the slot held them.
    auto *raw = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_push(w.send_queue));
    // This push is not submitted, so the send maker below gets the same slot and the two marks
    // show what it leaves alone.
    raw->src.family = 77;
    raw->sock_idx = 5;
    vyn_queue_slot *send = make_worker_send_queue_data(&w, fits);
    ASSERT_EQ(send, raw);
    EXPECT_EQ(send->kind, VYN_QUEUE_KIND_SEND);
    EXPECT_EQ(send->src.family, 77u);
    EXPECT_EQ(send->sock_idx, 5);
    EXPECT_EQ(make_worker_send_queue_data(&w, too_big), nullptr);

    // A full queue refuses; a missing one too.
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(make_worker_send_queue_data(&w, fits), nullptr);
        vyn_ring_buffer_fixed_push_submit(w.send_queue);
    }
    EXPECT_EQ(make_worker_send_queue_data(&w, fits), nullptr);
    vyn_worker none{};
    EXPECT_EQ(make_worker_receive_queue_data(&none, &src, 0, fits), nullptr);

    vyn_payload16_free(fits);
    vyn_payload16_free(too_big);
    vyn_heap_release(heap);
}
