#include "murmurhash.h"

#include <cstring>

uint32_t murmurhash_hash(const void *key, size_t len) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto *data = static_cast<const uint8_t *>(key);
    // Seed 0: the initial value is the length itself.
    uint32_t h = static_cast<uint32_t>(len);
    while (len >= 4) {
        uint32_t k;
        memcpy(&k, data, 4);  // little-endian words on the hosts the engine runs on
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}
