/*
 * Implements the map's chains, entry layout and listings. bucket_of picks a chain by hash, and
 * find_link walks it to the link that holds the entry or to the null at its end, so callers can
 * append, replace or unlink without tracking the previous entry. New entries are built whole
 * before they are linked, which is why a failed allocation leaves the map as it was. The bucket's
 * and the map's counts move together, and a replacement changes neither.
 */
#include "vyn_hash32.h"

#include "murmurhash.h"
#include "vyn_alloc.h"

namespace {

// Key room: at least 8 bytes (so the 4- and 8-byte key listings never read past it), rounded to
// 4 so that the value record's length field is aligned. Value room: the value, or 8 for a
// pointer.
uint32_t key_room(uint32_t len) {
    // Lengths 1, 8, 10 and 64 give rooms of 8, 8, 12 and 64.
    return ((len < 8 ? 8 : len) + 3) & ~3u;
}
uint32_t value_room(uint32_t len) {
    return len == 0 ? 8 : len;
}

// Bytes the value may grow to in place: the block size the heap reports minus the offset of the
// value bytes. Slack in the block counts as room, and the entry has to be a heap block for that
// size to mean anything.
uint32_t room_of_value(const vyn_kv32 *kv) {
    const auto *base = reinterpret_cast<const uint8_t *>(kv);
    const size_t used = static_cast<size_t>(kv->value->data - base);
    return vyn_heap_block_size(kv) - static_cast<uint32_t>(used);
}

void write_value(vyn_kv32 *kv, const void *value, uint32_t value_len) {
    kv->value->len = value_len;
    if (value_len == 0) {
        // Copies the pointer variable itself, not what it points at.
        memcpy(kv->value->data, &value, sizeof(value));
    } else {
        memcpy(kv->value->data, value, value_len);
    }
}

vyn_hash32_bucket *bucket_of(const vyn_hash32_map *map, const void *key, uint32_t key_len) {
    return &map->buckets[murmurhash_hash(key, key_len) % map->bucket_count];
}

bool key_equals(const vyn_kv32 *kv, const void *key, uint32_t key_len) {
    return kv->key->len == key_len && (key_len == 0 || memcmp(kv->key->data, key, key_len) == 0);
}

// Finds the link that points at the entry of the key (or at the chain's end).
vyn_kv32 **find_link(vyn_hash32_bucket *b, const void *key, uint32_t key_len) {
    vyn_kv32 **link = &b->first;
    while (*link != nullptr && !key_equals(*link, key, key_len)) link = &(*link)->next;
    return link;
}

template <typename T, typename F>
T *list_entries(const vyn_hash32_map *map, uint32_t *n, F take) {
    if (map->count == 0 || *n == 0) {
        *n = 0;
        return nullptr;
    }
    // Both loops stop at this bound: asking for 10 of 3 entries allocates and fills 3, asking for
    // 2 stops after the second.
    const uint32_t want = *n < map->count ? *n : map->count;
    auto *out = static_cast<T *>(vyn_heap_alloc(map->heap, sizeof(T) * want));
    if (out == nullptr) {
        *n = 0;
        return nullptr;
    }
    uint32_t got = 0;
    for (uint32_t b = 0; b < map->bucket_count && got < want; b++) {
        for (vyn_kv32 *kv = map->buckets[b].first; kv != nullptr && got < want; kv = kv->next) {
            out[got++] = take(kv);
        }
    }
    *n = got;
    return out;
}

}  // namespace

vyn_hash32_map *vyn_hash32_create(vyn_heap *heap, uint32_t bucket_count) {
    if (heap == nullptr || bucket_count == 0) return nullptr;
    auto *map = static_cast<vyn_hash32_map *>(vyn_heap_zalloc(heap, sizeof(vyn_hash32_map)));
    if (map == nullptr) return nullptr;
    map->heap = heap;
    map->bucket_count = bucket_count;
    // Relies on zeroed memory, since null chain heads and zero counts are what makes the map
    // empty.
    map->buckets = static_cast<vyn_hash32_bucket *>(
        vyn_heap_zalloc(heap, sizeof(vyn_hash32_bucket) * bucket_count));
    if (map->buckets == nullptr) {
        vyn_heap_free(heap, map);
        return nullptr;
    }
    return map;
}

void vyn_hash32_release(vyn_hash32_map *map) {
    if (map == nullptr) return;
    vyn_heap *heap = map->heap;
    vyn_heap_free(heap, map->buckets);
    vyn_heap_free(heap, map);
}

size_t vyn_kv32_size(uint32_t key_len, uint32_t value_len) {
    // With 8-byte pointers, a 10-byte key and a pointer value take 24 + 4 + 12 + 4 + 8 = 52 bytes.
    // vyn_kv32_init places the same parts in this order, so the two must change together.
    return sizeof(vyn_kv32) + 4 + key_room(key_len) + 4 + value_room(value_len);
}

vyn_kv32 *vyn_kv32_init(void *mem, const void *key, uint32_t key_len, const void *value,
                        uint32_t value_len) {
    auto *kv = static_cast<vyn_kv32 *>(mem);
    auto *p = reinterpret_cast<uint8_t *>(kv + 1);
    const uint32_t kroom = key_room(key_len);
    kv->key = reinterpret_cast<vyn_kv32_record *>(p);
    kv->value = reinterpret_cast<vyn_kv32_record *>(p + 4 + kroom);
    kv->next = nullptr;
    kv->key->len = key_len;
    // The zero fill lets a key shorter than 4 or 8 bytes be listed as an integer with defined
    // padding bytes.
    memset(kv->key->data, 0, kroom);
    if (key_len > 0) memcpy(kv->key->data, key, key_len);
    write_value(kv, value, value_len);
    return kv;
}

vyn_kv32 *vyn_kv32_create(vyn_hash32_map *map, const void *key, uint32_t key_len, const void *value,
                          uint32_t value_len) {
    void *mem = vyn_heap_alloc(map->heap, vyn_kv32_size(key_len, value_len));
    if (mem == nullptr) return nullptr;
    return vyn_kv32_init(mem, key, key_len, value, value_len);
}

void vyn_kv32_release(vyn_hash32_map *map, vyn_kv32 *kv) {
    vyn_heap_free(map->heap, kv);
}

vyn_kv32 *vyn_hash32_set(vyn_hash32_map *map, const void *key, uint32_t key_len, const void *value,
                         uint32_t value_len) {
    vyn_hash32_bucket *b = bucket_of(map, key, key_len);
    vyn_kv32 **link = find_link(b, key, key_len);
    if (*link == nullptr) {
        vyn_kv32 *kv = vyn_kv32_create(map, key, key_len, value, value_len);
        if (kv == nullptr) return nullptr;
        *link = kv;
        b->count++;
        map->count++;
        return kv;
    }
    vyn_kv32 *old = *link;
    // Overwriting in place keeps the entry's address, so pointers to it stay good; on the path
    // below they do not, and callers must go on with the returned entry.
    if (value_room(value_len) <= room_of_value(old)) {
        write_value(old, value, value_len);
        return old;
    }
    // Made before the old entry is released: a failure loses nothing, and key or value may still
    // point into the old entry while they are copied.
    vyn_kv32 *kv = vyn_kv32_create(map, key, key_len, value, value_len);
    if (kv == nullptr) return nullptr;
    kv->next = old->next;
    *link = kv;
    vyn_kv32_release(map, old);
    return kv;
}

void vyn_hash32_link(vyn_hash32_map *map, vyn_kv32 *kv) {
    vyn_hash32_bucket *b = bucket_of(map, kv->key->data, kv->key->len);
    vyn_kv32 **link = find_link(b, kv->key->data, kv->key->len);
    // The new entry becomes the chain's end. If the key were already present, link would point at
    // that entry, and this write would cut it and everything behind it out of the chain.
    kv->next = nullptr;
    *link = kv;
    b->count++;
    map->count++;
}

int vyn_hash32_store(vyn_hash32_map *map, const void *key, uint32_t key_len, const void *value,
                     uint32_t value_len) {
    // Unlike vyn_hash32_set, this never reuses the old block, even when the value would fit. A
    // fresh entry has a null next, so it can be appended as it is.
    vyn_kv32 *kv = vyn_kv32_create(map, key, key_len, value, value_len);
    if (kv == nullptr) return -1;
    vyn_hash32_bucket *b = bucket_of(map, key, key_len);
    vyn_kv32 **link = find_link(b, key, key_len);
    if (*link == nullptr) {
        *link = kv;
        b->count++;
        map->count++;
        return 0;
    }
    vyn_kv32 *old = *link;
    kv->next = old->next;
    *link = kv;
    vyn_kv32_release(map, old);
    return 0;
}

vyn_kv32 *vyn_hash32_get(const vyn_hash32_map *map, const void *key, uint32_t key_len) {
    return *find_link(bucket_of(map, key, key_len), key, key_len);
}

vyn_kv32 *vyn_hash32_del(vyn_hash32_map *map, const void *key, uint32_t key_len) {
    vyn_hash32_bucket *b = bucket_of(map, key, key_len);
    vyn_kv32 **link = find_link(b, key, key_len);
    vyn_kv32 *kv = *link;
    if (kv == nullptr) return nullptr;
    *link = kv->next;
    kv->next = nullptr;
    b->count--;
    map->count--;
    return kv;
}

vyn_kv32 **vyn_hash32_array(const vyn_hash32_map *map, uint32_t *n) {
    return list_entries<vyn_kv32 *>(map, n, [](vyn_kv32 *kv) { return kv; });
}

uint32_t *vyn_hash32_uint32_keys(const vyn_hash32_map *map, uint32_t *n) {
    return list_entries<uint32_t>(map, n, [](vyn_kv32 *kv) {
        uint32_t k;
        memcpy(&k, kv->key->data, sizeof(k));
        return k;
    });
}

uint64_t *vyn_hash32_uint64_keys(const vyn_hash32_map *map, uint32_t *n) {
    return list_entries<uint64_t>(map, n, [](vyn_kv32 *kv) {
        uint64_t k;
        // Copied because the key bytes start at offset 28 of the entry, which is not a multiple of
        // 8.
        memcpy(&k, kv->key->data, sizeof(k));
        return k;
    });
}

uint8_t **vyn_hash32_string_keys(const vyn_hash32_map *map, uint32_t *n) {
    // These point into the entries and last only as long as they do. No terminator is promised: an
    // 8-byte key fills its room exactly and the value's length field follows it.
    return list_entries<uint8_t *>(map, n, [](vyn_kv32 *kv) { return kv->key->data; });
}
