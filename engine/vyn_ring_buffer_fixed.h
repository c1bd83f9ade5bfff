// vyn_ring_buffer_fixed: a single-producer single-consumer queue of fixed-size slots laid out
// in memory that its owner provides. The producer fills the slot that push returns and
// publishes it with push_submit; the consumer reads the slot that pop returns and gives it back
// with pop_submit. Each index is written by one side only, published with release ordering and
// read with acquire ordering, so no lock is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Layout (32-byte header, then the slots back to back):
//   0  2  mask (slot count - 1)      8  8  slot size
//  16  8  total size in bytes        24  4  read index     28  4  write index
struct vyn_ring_buffer_fixed {
    uint16_t mask;
    uint8_t pad[6];
    uint64_t slot_size;
    uint64_t total_size;
    uint32_t read;
    uint32_t write;
    uint8_t slots[];
};
static_assert(sizeof(vyn_ring_buffer_fixed) == 32 &&
              offsetof(vyn_ring_buffer_fixed, slot_size) == 8 &&
              offsetof(vyn_ring_buffer_fixed, total_size) == 16 &&
              offsetof(vyn_ring_buffer_fixed, read) == 24 &&
              offsetof(vyn_ring_buffer_fixed, write) == 28);

// Masks 2^k - 1 for k = 2 .. 16 are valid; any other value stands for 255 (256 slots).
constexpr bool vyn_ring_buffer_fixed_mask_valid(uint32_t mask) {
    return mask >= 3 && mask <= 65535 && (mask & (mask + 1)) == 0;
}

// Bytes the ring needs: (mask + 1) x slot size + 32.
uint64_t vyn_ring_buffer_fixed_sum_size(uint64_t slot_size, uint32_t mask);
// Zeroes sum_size bytes of mem and lays the ring out in it.
vyn_ring_buffer_fixed *vyn_ring_buffer_fixed_init(void *mem, uint64_t slot_size, uint32_t mask);

// Producer: the free slot to write, or null when the ring is full. A slot that is never
// submitted stays free and is returned again by the next push.
inline void *vyn_ring_buffer_fixed_push(vyn_ring_buffer_fixed *r) {
    const uint32_t w = std::atomic_ref<uint32_t>(r->write).load(std::memory_order_relaxed);
    const uint32_t next = (w + 1) & r->mask;
    if (next == std::atomic_ref<uint32_t>(r->read).load(std::memory_order_acquire)) return nullptr;
    return r->slots + static_cast<uint64_t>(w) * r->slot_size;
}

// Either side: whether nothing is queued (at the moment of the look).
inline bool vyn_ring_buffer_fixed_empty(vyn_ring_buffer_fixed *r) {
    return std::atomic_ref<uint32_t>(r->read).load(std::memory_order_acquire) ==
           std::atomic_ref<uint32_t>(r->write).load(std::memory_order_acquire);
}

inline void vyn_ring_buffer_fixed_push_submit(vyn_ring_buffer_fixed *r) {
    std::atomic_ref<uint32_t> write(r->write);
    write.store((write.load(std::memory_order_relaxed) + 1) & r->mask, std::memory_order_release);
}

// Producer, in batches: how many slots are free now (at most mask), the slot i places after
// the one push would return (i below that count), and the publication of the first n of them.
inline uint32_t vyn_ring_buffer_fixed_free(vyn_ring_buffer_fixed *r) {
    const uint32_t w = std::atomic_ref<uint32_t>(r->write).load(std::memory_order_relaxed);
    const uint32_t rd = std::atomic_ref<uint32_t>(r->read).load(std::memory_order_acquire);
    return (rd - w - 1) & r->mask;
}
inline void *vyn_ring_buffer_fixed_push_at(vyn_ring_buffer_fixed *r, uint32_t i) {
    const uint32_t w = std::atomic_ref<uint32_t>(r->write).load(std::memory_order_relaxed);
    return r->slots + static_cast<uint64_t>((w + i) & r->mask) * r->slot_size;
}
inline void vyn_ring_buffer_fixed_push_submit_n(vyn_ring_buffer_fixed *r, uint32_t n) {
    std::atomic_ref<uint32_t> write(r->write);
    write.store((write.load(std::memory_order_relaxed) + n) & r->mask, std::memory_order_release);
}

// Consumer: the oldest filled slot, or null when the ring is empty.
inline void *vyn_ring_buffer_fixed_pop(vyn_ring_buffer_fixed *r) {
    const uint32_t rd = std::atomic_ref<uint32_t>(r->read).load(std::memory_order_relaxed);
    if (rd == std::atomic_ref<uint32_t>(r->write).load(std::memory_order_acquire)) return nullptr;
    return r->slots + static_cast<uint64_t>(rd) * r->slot_size;
}

inline void vyn_ring_buffer_fixed_pop_submit(vyn_ring_buffer_fixed *r) {
    std::atomic_ref<uint32_t> read(r->read);
    read.store((read.load(std::memory_order_relaxed) + 1) & r->mask, std::memory_order_release);
}
