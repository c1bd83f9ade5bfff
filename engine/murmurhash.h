// MurmurHash2, 32-bit, seed 0: the bucket function of the engine's hash tables.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t murmurhash_hash(const void *key, size_t len);
