// vyn_lru32: a least-recently-used cache over a vyn_hash32_map and a recency list (head newest,
// tail oldest). An entry's node, list node and (for caches of fixed-size values) value block
// share one block of a pool made up front (or of the heap, for a cache that grows), so an entry
// costs one free-stack slot rather than three, and an insertion by put or fixed_store takes just
// one heap block: the hash entry of the key (store also takes a block for its copy).
#pragma once

#include <cstdint>

struct vyn_heap;
struct vyn_kv32;
struct vyn_hash32_map;
struct vyn_fixed_pool;
struct vyn_doubly_linked_list;
struct vyn_doubly_linked_list_node;

struct vyn_lru32_node {
    vyn_doubly_linked_list_node *list_node;  // its data points back here
    vyn_kv32 *entry;                         // the hash entry; its value is this node
    void *value;
    void *block;         // the pooled value block (caches of fixed-size values)
    uint32_t value_len;  // length of a copy or pooled block; 0 for a caller's pointer (put)
    uint8_t owned;       // value is a copy that the cache made on the heap (store)
};

struct vyn_lru32 {
    vyn_heap *heap;
    vyn_doubly_linked_list *list;
    vyn_hash32_map *map;
    uint32_t count;
    uint32_t capacity;
    uint32_t value_block_size;  // 0: pointers or values of free size
    // Blocks of node, list node and value block (when value_block_size is not 0), in that order;
    // for a cache of fixed-length keys also the key's hash entry.
    // Null for a cache that grows: each entry is then one heap block, taken when it is stored
    // and freed when it leaves.
    vyn_fixed_pool *entries;
    uint32_t key_len;     // 0: keys of free length, whose hash entries come from the heap
    uint32_t entry_size;  // bytes of an entry block
};

// Buckets of a cache that grows, at most.
constexpr uint32_t VYN_LRU32_GROWING_BUCKETS = 65536;

// Length of the records that vyn_lru32_hash_print_all copies.
constexpr uint32_t VYN_LRU32_PRINT_RECORD = 78;

vyn_lru32 *vyn_lru32_create(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size);
// A cache whose keys all have key_len bytes: every part of an entry, its hash entry too, is made
// with the cache, so storing and removing entries never takes the heap's lock. Keys of another
// length are refused.
vyn_lru32 *vyn_lru32_create_keyed(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size,
                                  uint32_t key_len);
// A cache of fixed-size values under fixed-length keys that takes nothing up front but its
// buckets: each entry (node, list node, value block and hash entry) is one heap block, taken
// when a value is stored and freed when it leaves, so removing entries gives memory back to the
// heap. A value popped from it is gone with its entry.
vyn_lru32 *vyn_lru32_create_growing(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size,
                                    uint32_t key_len);
// The node (its value pointer gives the value), moved to the head; null when absent.
vyn_lru32_node *vyn_lru32_get(vyn_lru32 *cache, const void *key, uint32_t key_len);
// The node without touching the order.
vyn_lru32_node *vyn_lru32_hash_get(vyn_lru32 *cache, const void *key, uint32_t key_len);
void vyn_lru32_movetohead(vyn_lru32 *cache, const void *key, uint32_t key_len);
// Stores a pointer. Returns the value evicted to make room (null when none); when no node can
// be had, the new value itself (not stored).
void *vyn_lru32_put(vyn_lru32 *cache, const void *key, uint32_t key_len, void *value);
// Stores a heap copy of the value; returns the copy, or null when it could not be stored.
void *vyn_lru32_store(vyn_lru32 *cache, const void *key, uint32_t key_len, const void *value,
                      uint32_t value_len);
// Copies value_block_size bytes into the entry's pooled block; returns the block, or null (also
// for a cache without fixed-size values).
void *vyn_lru32_fixed_store(vyn_lru32 *cache, const void *key, uint32_t key_len, const void *value);
// Remove an entry and return its value pointer; null when absent or empty.
void *vyn_lru32_pop_by_key(vyn_lru32 *cache, const void *key, uint32_t key_len);
void *vyn_lru32_pop_head(vyn_lru32 *cache);
void *vyn_lru32_pop_tail(vyn_lru32 *cache);
void *vyn_lru32_get_head(vyn_lru32 *cache);
void *vyn_lru32_get_tail(vyn_lru32 *cache);
// Removes entries from the head while the head has a node. 0.
int vyn_lru32_hash_pop_all(vyn_lru32 *cache);
void vyn_lru32_release(vyn_lru32 *cache);
// Copies the first 78 bytes of the value of up to max entries, in bucket and chain order, into
// consecutive 78-byte records of out; returns how many. A shorter copy or block fills the start
// of its record and the rest is zero; a pointer stored by put must reach 78 readable bytes.
uint32_t vyn_lru32_hash_print_all(vyn_lru32 *cache, void *out, uint32_t max);
