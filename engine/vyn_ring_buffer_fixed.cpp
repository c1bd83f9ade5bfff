/*
 * Computes the size of a ring and lays it out empty in its owner's memory. Both steps replace an
 * invalid mask in the same way, so the size matches the layout.
 */
#include "vyn_ring_buffer_fixed.h"

#include <cstring>

namespace {

// 63 is kept, while 100 or 1 becomes 255.
uint32_t effective_mask(uint32_t mask) {
    return vyn_ring_buffer_fixed_mask_valid(mask) ? mask : 255;
}

}  // namespace

uint64_t vyn_ring_buffer_fixed_sum_size(uint64_t slot_size, uint32_t mask) {
    return (static_cast<uint64_t>(effective_mask(mask)) + 1) * slot_size +
           sizeof(vyn_ring_buffer_fixed);
}

vyn_ring_buffer_fixed *vyn_ring_buffer_fixed_init(void *mem, uint64_t slot_size, uint32_t mask) {
    const uint64_t total = vyn_ring_buffer_fixed_sum_size(slot_size, mask);
    // Zeroed read and write indices are equal, which means empty.
    memset(mem, 0, total);
    auto *r = static_cast<vyn_ring_buffer_fixed *>(mem);
    r->mask = static_cast<uint16_t>(effective_mask(mask));
    r->slot_size = slot_size;
    r->total_size = total;
    return r;
}
