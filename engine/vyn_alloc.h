// vyn_heap: the tracked allocator of one engine instance. Every block carries an 8-byte header
// {u32 size, u32 slot} and sits in a slot of the block table, so freeing is constant-time (the
// last block moves into the hole) and releasing the heap frees everything the instance took.
// A heap made without growth never holds more blocks than its table has slots; one made with
// growth doubles its table up to 1,048,576 slots and then asks an eviction callback for room.
// One recursive lock serialises every operation, so the instance's threads may allocate and
// free while it runs and an eviction callback may free (or try to allocate) on the same heap.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Called with (argument, number of entries to evict, 0); returns how many it evicted.
typedef int (*vyn_heap_eviction_cb)(void *arg, uint32_t n, int flags);

constexpr uint32_t VYN_HEAP_BLOCK_HEADER = 8;
constexpr uint32_t VYN_HEAP_MAX_BLOCK = 0x3FFFFFFF;
constexpr uint32_t VYN_HEAP_MAX_TABLE = 1048576;

struct vyn_heap {
    pthread_mutex_t lock;  // guards every field below
    void **table;          // live blocks (their headers) in slots 0 .. count - 1
    uint32_t table_size;
    uint32_t count;
    uint32_t high_water;
    uint32_t growth_count;
    int64_t payload_bytes;        // sum of the sizes asked for by live blocks
    uint64_t bytes_with_headers;  // payload bytes + 8 per live block
    vyn_heap_eviction_cb evict_cb;
    void *evict_arg;
    uint8_t evicting;
    uint64_t budget;  // 0: none
    int64_t evicted_total;
    uint8_t growth;
};

// A heap with an empty table of table_size slots; null when the system allocator fails.
vyn_heap *vyn_heap_create(uint32_t table_size, int growth);
// size bytes (not cleared) or null: sizes 0 and above 0x3FFFFFFF are refused, and so is any
// block beyond a full table that neither growth nor eviction could make room for.
void *vyn_heap_alloc(vyn_heap *heap, size_t size);
// size bytes, cleared.
void *vyn_heap_zalloc(vyn_heap *heap, size_t size);
// Frees a live block of this heap; null is ignored. A live block of another heap is recognised
// by its header and left alone, but a block freed before cannot be told apart: its header went
// back to the system with it, so freeing a block twice is as undefined as with free().
void vyn_heap_free(vyn_heap *heap, void *ptr);
// Frees every live block; high-water mark and growth count stay.
void vyn_heap_clean(vyn_heap *heap);
// Frees every block, the table and the heap.
void vyn_heap_release(vyn_heap *heap);
void vyn_heap_set_eviction_cb(vyn_heap *heap, vyn_heap_eviction_cb cb, void *arg);
void vyn_heap_set_memory_budget(vyn_heap *heap, uint64_t budget);

// The size asked for when the block was made.
inline uint32_t vyn_heap_block_size(const void *ptr) {
    uint32_t size;
    __builtin_memcpy(&size, static_cast<const uint8_t *>(ptr) - VYN_HEAP_BLOCK_HEADER, 4);
    return size;
}
