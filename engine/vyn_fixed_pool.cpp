/*
 * Hands out equal-size blocks from a stack of free pointers: creation fills the stack, pop takes
 * the top one and, in a chunked pool, makes a further chunk when none is left. Stack slots at or
 * above free_count stay null, which is how push notices an occupied slot. Nothing here takes a
 * lock, so callers sharing a pool must serialise their calls. Blocks lie inside the chunks, so
 * release ends the life of those still out.
 */
#include "vyn_fixed_pool.h"

#include <cstring>

#include "vyn_alloc.h"

namespace {

constexpr uint32_t kInitialChunkTable = 8;

// Makes one chunk of n blocks and pushes them all. 0, or -1 with nothing changed.
int make_chunk(vyn_fixed_pool *pool, uint32_t n) {
    if (n == 0) return 0;
    if (pool->chunk_count == pool->chunk_capacity) {
        const uint32_t cap = pool->chunk_capacity * 2;
        // Plain allocation is enough here: only the first chunk_count entries are read, and those
        // are copied over.
        auto **t = static_cast<void **>(vyn_heap_alloc(pool->heap, sizeof(void *) * cap));
        if (t == nullptr) return -1;
        memcpy(t, pool->chunks, sizeof(void *) * pool->chunk_count);
        vyn_heap_free(pool->heap, pool->chunks);
        pool->chunks = t;
        pool->chunk_capacity = cap;
    }
    // Room for every block made, not only for the ones free now: blocks that are out come back
    // through push, and a stack sized to the free ones would refuse them.
    const uint64_t need = static_cast<uint64_t>(pool->blocks_made) + n;
    if (need > pool->stack_capacity) {
        // With 4 initial blocks and a maximum of 10, the stack grows from 4 to 8, then to 10
        // rather than 16.
        uint64_t cap = static_cast<uint64_t>(pool->stack_capacity) * 2;
        if (cap < need) cap = need;
        if (cap > pool->max_blocks) cap = pool->max_blocks;
        auto **s = static_cast<void **>(vyn_heap_zalloc(pool->heap, sizeof(void *) * cap));
        if (s == nullptr) return -1;
        if (pool->free_stack != nullptr) {
            memcpy(s, pool->free_stack, sizeof(void *) * pool->free_count);
            vyn_heap_free(pool->heap, pool->free_stack);
        }
        pool->free_stack = s;
        pool->stack_capacity = static_cast<uint32_t>(cap);
    }
    auto *chunk = static_cast<uint8_t *>(
        vyn_heap_zalloc(pool->heap, static_cast<size_t>(n) * pool->block_size));
    if (chunk == nullptr) return -1;
    pool->chunks[pool->chunk_count++] = chunk;
    for (uint32_t i = 0; i < n; i++) {
        pool->free_stack[pool->free_count++] = chunk + static_cast<size_t>(i) * pool->block_size;
    }
    pool->blocks_made += n;
    return 0;
}

}  // namespace

vyn_fixed_pool *vyn_chunked_fixed_pool_create(vyn_heap *heap, uint32_t initial, uint32_t max_blocks,
                                              uint32_t block_size, int chunked) {
    if (block_size == 0) return nullptr;
    auto *pool = static_cast<vyn_fixed_pool *>(vyn_heap_zalloc(heap, sizeof(vyn_fixed_pool)));
    if (pool == nullptr) return nullptr;
    pool->heap = heap;
    pool->block_size = block_size;
    pool->max_blocks = max_blocks;
    pool->chunked = chunked ? 1 : 0;
    if (initial > max_blocks) initial = max_blocks;
    // The initial size is also that of the first chunk made on demand; doubling starts after it.
    // Initial 4 and maximum 10 give chunks of 4, 4 and 2. An initial 0 starts with one block.
    pool->next_chunk_size = initial > 0 ? initial : 1;
    pool->chunk_capacity = kInitialChunkTable;
    pool->chunks = static_cast<void **>(vyn_heap_zalloc(heap, sizeof(void *) * kInitialChunkTable));
    if (pool->chunks == nullptr || make_chunk(pool, initial) != 0) {
        vyn_fixed_pool_release(heap, pool);
        return nullptr;
    }
    return pool;
}

vyn_fixed_pool *vyn_fixed_pool_create(vyn_heap *heap, uint32_t blocks, uint32_t block_size,
                                      int chunked) {
    // Initial equals maximum, so pop has nothing left to make, even with chunked set.
    return vyn_chunked_fixed_pool_create(heap, blocks, blocks, block_size, chunked);
}

void *vyn_fixed_pool_pop(vyn_fixed_pool *pool) {
    if (pool->free_count == 0) {
        if (!pool->chunked || pool->blocks_made >= pool->max_blocks) return nullptr;
        uint32_t n = pool->max_blocks - pool->blocks_made;
        if (pool->next_chunk_size < n) n = pool->next_chunk_size;
        if (n == 0 || make_chunk(pool, n) != 0) return nullptr;
        // Stops doubling where the 32-bit size would wrap to 0.
        if (pool->next_chunk_size <= UINT32_MAX / 2) pool->next_chunk_size *= 2;
    }
    void *block = pool->free_stack[--pool->free_count];
    // Clears the slot so that the push that refills it does not return -1.
    pool->free_stack[pool->free_count] = nullptr;
    return block;
}

int vyn_fixed_pool_push(vyn_fixed_pool *pool, void *block) {
    if (pool->free_count >= pool->max_blocks || pool->free_count >= pool->stack_capacity) return 0;
    if (pool->free_stack[pool->free_count] != nullptr) return -1;
    pool->free_stack[pool->free_count++] = block;
    return static_cast<int>(pool->free_count);
}

void vyn_fixed_pool_release(vyn_heap *heap, vyn_fixed_pool *pool) {
    if (pool == nullptr) return;
    // Also runs on a half-built pool from a failed create, where chunk_count may be 0. The heap
    // must be the one the pool was created with.
    for (uint32_t i = 0; i < pool->chunk_count; i++) vyn_heap_free(heap, pool->chunks[i]);
    vyn_heap_free(heap, pool->chunks);
    vyn_heap_free(heap, pool->free_stack);
    vyn_heap_free(heap, pool);
}
