// vyn_hash32_map: a hash table of byte-string keys with a fixed bucket count (no rehashing),
// taking every block from the vyn_heap it is given. Each entry (vyn_kv32) is one heap block:
// the entry record, then the key record {u32 length, bytes} and the value record {u32 length,
// bytes}. A value length of 0 means the record holds the caller's pointer instead of a copy.
// No lock is taken: a map is used by one thread or under the lock of the table it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct vyn_heap;

struct vyn_kv32_record {
    uint32_t len;
    uint8_t data[];
};

struct vyn_kv32 {
    vyn_kv32_record *key;
    vyn_kv32_record *value;
    vyn_kv32 *next;
};

struct vyn_hash32_bucket {
    uint32_t count;
    vyn_kv32 *first;
};

struct vyn_hash32_map {
    vyn_heap *heap;
    uint32_t bucket_count;
    uint32_t count;
    vyn_hash32_bucket *buckets;  // one array: a bucket costs its 16 bytes and no pointer
};

// The stored value: the pointer itself for a pointer entry, else the address of the copy.
inline void *vyn_kv32_get_value(const vyn_kv32 *kv) {
    if (kv->value->len != 0) return kv->value->data;
    void *p;
    memcpy(&p, kv->value->data, sizeof(p));
    return p;
}

// Empty map of bucket_count buckets; null when bucket_count is 0 or an allocation fails.
vyn_hash32_map *vyn_hash32_create(vyn_heap *heap, uint32_t bucket_count);
// Frees the buckets and the map; entries still in it stay on the heap.
void vyn_hash32_release(vyn_hash32_map *map);

// A new unlinked entry (key copied, value copied or the pointer kept when value_len is 0).
vyn_kv32 *vyn_kv32_create(vyn_hash32_map *map, const void *key, uint32_t key_len, const void *value,
                          uint32_t value_len);
void vyn_kv32_release(vyn_hash32_map *map, vyn_kv32 *kv);
// The bytes an entry of these lengths takes, and the same entry built in memory of that size
// that the caller owns (it never goes back to the heap).
size_t vyn_kv32_size(uint32_t key_len, uint32_t value_len);
vyn_kv32 *vyn_kv32_init(void *mem, const void *key, uint32_t key_len, const void *value,
                        uint32_t value_len);

// Absent key: appends a new entry at the end of its chain. Present key: overwrites the value;
// a value too long for the entry's room is stored in a fresh entry that takes the old one's
// place. Returns the entry that now holds the key, or null with the map unchanged when no block
// can be had.
vyn_kv32 *vyn_hash32_set(vyn_hash32_map *map, const void *key, uint32_t key_len, const void *value,
                         uint32_t value_len);
// Always a fresh entry: a present one is released and the fresh one takes its place in the
// chain. 0, or -1 with the map unchanged when no block can be had.
int vyn_hash32_store(vyn_hash32_map *map, const void *key, uint32_t key_len, const void *value,
                     uint32_t value_len);
// Links an entry made by the caller whose key the map does not hold yet; takes no block.
void vyn_hash32_link(vyn_hash32_map *map, vyn_kv32 *kv);
vyn_kv32 *vyn_hash32_get(const vyn_hash32_map *map, const void *key, uint32_t key_len);
// Unlinks and returns the entry (release it with vyn_kv32_release), or null.
vyn_kv32 *vyn_hash32_del(vyn_hash32_map *map, const void *key, uint32_t key_len);

// Listings, bucket by bucket and in chain order: *n becomes min(*n, entries) and an array of
// that many elements is taken from the map's heap (free it with vyn_heap_free); an empty map
// gives *n = 0 and null.
vyn_kv32 **vyn_hash32_array(const vyn_hash32_map *map, uint32_t *n);
uint32_t *vyn_hash32_uint32_keys(const vyn_hash32_map *map, uint32_t *n);
uint64_t *vyn_hash32_uint64_keys(const vyn_hash32_map *map, uint32_t *n);
uint8_t **vyn_hash32_string_keys(const vyn_hash32_map *map, uint32_t *n);
