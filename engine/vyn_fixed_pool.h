// vyn_fixed_pool: equal-size blocks taken from a vyn_heap in chunks and handed out last-in
// first-out from a free stack. A chunked pool makes further chunks on demand (each twice the
// size of the one before) up to its maximum; the engine's caches make all blocks at once.
#pragma once

#include <cstdint>

struct vyn_heap;

struct vyn_fixed_pool {
    uint32_t free_count;
    uint32_t block_size;
    uint32_t blocks_made;
    uint32_t max_blocks;
    uint32_t chunk_count;
    uint32_t next_chunk_size;
    void **chunks;
    uint32_t chunk_capacity;
    void **free_stack;
    uint32_t stack_capacity;
    vyn_heap *heap;
    uint8_t chunked;
};

// A pool whose first chunk holds the initial blocks (none when 0); null when an allocation
// fails.
vyn_fixed_pool *vyn_chunked_fixed_pool_create(vyn_heap *heap, uint32_t initial, uint32_t max_blocks,
                                              uint32_t block_size, int chunked);
// All blocks at once.
vyn_fixed_pool *vyn_fixed_pool_create(vyn_heap *heap, uint32_t blocks, uint32_t block_size,
                                      int chunked);
// A free block (zero only when first made), or null.
void *vyn_fixed_pool_pop(vyn_fixed_pool *pool);
// Gives a block back: the new free count; 0 when the free stack is already full (the block is
// not taken); -1 when the top slot of the free stack is occupied.
int vyn_fixed_pool_push(vyn_fixed_pool *pool, void *block);
void vyn_fixed_pool_release(vyn_heap *heap, vyn_fixed_pool *pool);
