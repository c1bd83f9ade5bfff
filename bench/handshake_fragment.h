#pragma once
// A fragment of a handshake frame from node 1 to node 2, as the fragment benchmarks send them
// (real ones and forged ones alike): fragment `index` of a frame of `total` bytes in `count`
// fragments, its data filled with `fill`.
#include <cstdint>
#include <vector>

#include "vyn_binary.h"
#include "vyn_fragment.h"
#include "vyn_wire.h"

inline std::vector<uint8_t> handshake_fragment(uint32_t session, uint16_t count, uint16_t index,
                                               uint32_t total, uint8_t fill) {
    const uint32_t at = index * VYN_FRAGMENT_DATA_MAX;
    const uint16_t len = static_cast<uint16_t>(
        total - at < VYN_FRAGMENT_DATA_MAX ? total - at : VYN_FRAGMENT_DATA_MAX);
    std::vector<uint8_t> f(VYN_FRAGMENT_HEADER_LEN + len, fill);
    vyn_put_be16(&f[0], static_cast<uint16_t>(f.size()));
    f[2] = VYN_PAYLOAD_FRAGMENT;
    f[3] = 0;
    vyn_put_be64(&f[4], 1);
    vyn_put_be64(&f[12], 2);
    vyn_put_be32(&f[20], session);
    f[24] = VYN_PAYLOAD_HANDSHAKE;
    f[25] = 0;
    vyn_put_be16(&f[26], count);
    vyn_put_be16(&f[28], index);
    vyn_put_be16(&f[30], len);
    vyn_put_be32(&f[32], total);
    return f;
}
