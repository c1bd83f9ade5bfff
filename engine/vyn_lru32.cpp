#include "vyn_lru32.h"

#include <cstring>

#include "vyn_alloc.h"
#include "vyn_doubly_linked_list.h"
#include "vyn_fixed_pool.h"
#include "vyn_hash32.h"

namespace {

// Where the parts of an entry lie in its pool block (each on an 8-byte boundary).
constexpr uint32_t kListAt = (sizeof(vyn_lru32_node) + 7) & ~7u;
constexpr uint32_t kValueAt = kListAt + ((sizeof(vyn_doubly_linked_list_node) + 7) & ~7u);

vyn_lru32_node *node_of(const vyn_kv32 *kv) {
    return static_cast<vyn_lru32_node *>(vyn_kv32_get_value(kv));
}

void free_owned(vyn_lru32 *cache, vyn_lru32_node *n) {
    if (n->owned) vyn_heap_free(cache->heap, n->value);
    n->owned = 0;
    n->value_len = 0;
}

// An entry block: from the pool, or from the heap for a cache that grows.
void *take_entry(vyn_lru32 *cache) {
    if (cache->entries != nullptr) return vyn_fixed_pool_pop(cache->entries);
    return vyn_heap_alloc(cache->heap, cache->entry_size);
}

void give_back(vyn_lru32 *cache, void *block) {
    if (cache->entries != nullptr) {
        vyn_fixed_pool_push(cache->entries, block);
    } else {
        vyn_heap_free(cache->heap, block);
    }
}

// Takes the node out of the map, the list and the count, gives its parts back to the pool (or
// the heap) and returns its value pointer (gone with the entry in a cache that grows).
void *remove_node(vyn_lru32 *cache, vyn_lru32_node *n) {
    void *value = n->value;
    vyn_kv32 *kv = vyn_hash32_del(cache->map, n->entry->key->data, n->entry->key->len);
    if (kv != nullptr && cache->key_len == 0) vyn_kv32_release(cache->map, kv);
    vyn_doubly_linked_list_pop(cache->list, n->list_node);
    n->list_node = nullptr;
    n->entry = nullptr;
    n->value = n->block = nullptr;
    n->value_len = 0;
    n->owned = 0;
    give_back(cache, n);
    cache->count--;
    return value;
}

// Room of an entry's value block, on an 8-byte boundary.
uint32_t value_room(const vyn_lru32 *cache) {
    return cache->value_block_size == 0 ? 0 : (cache->value_block_size + 7) & ~7u;
}

vyn_lru32_node *node_at(vyn_doubly_linked_list_node *ln) {
    return ln == nullptr ? nullptr : static_cast<vyn_lru32_node *>(ln->data);
}

// Takes an entry block (node, list node and, when values are fixed-size, value block) and links
// it under the key at the head. The value is set by the caller. Null when the pool or the map
// is exhausted.
vyn_lru32_node *insert_node(vyn_lru32 *cache, const void *key, uint32_t key_len) {
    if (cache->key_len != 0 && key_len != cache->key_len) return nullptr;
    auto *n = static_cast<vyn_lru32_node *>(take_entry(cache));
    if (n == nullptr) return nullptr;
    auto *base = reinterpret_cast<uint8_t *>(n);
    auto *ln = reinterpret_cast<vyn_doubly_linked_list_node *>(base + kListAt);
    void *block = cache->value_block_size ? base + kValueAt : nullptr;
    // The callers looked the key up and found it absent, so this appends a fresh entry.
    if (cache->key_len != 0) {
        n->entry = vyn_kv32_init(base + kValueAt + value_room(cache), key, key_len, n, 0);
        vyn_hash32_link(cache->map, n->entry);
    } else {
        n->entry = vyn_hash32_set(cache->map, key, key_len, n, 0);
    }
    if (n->entry == nullptr) {
        give_back(cache, n);
        return nullptr;
    }
    memset(ln, 0, sizeof(*ln));
    n->list_node = ln;
    n->block = block;
    n->value = block;
    n->value_len = cache->value_block_size;
    n->owned = 0;
    vyn_doubly_linked_list_node_set(ln, n);
    vyn_doubly_linked_list_add(cache->list, ln);
    cache->count++;
    return n;
}

}  // namespace

vyn_lru32 *vyn_lru32_create(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size) {
    return vyn_lru32_create_keyed(heap, capacity, value_block_size, 0);
}

namespace {

vyn_lru32 *create(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size, uint32_t key_len,
                  bool grows) {
    auto *cache = static_cast<vyn_lru32 *>(vyn_heap_zalloc(heap, sizeof(vyn_lru32)));
    if (cache == nullptr) return nullptr;
    cache->heap = heap;
    cache->capacity = capacity;
    cache->value_block_size = value_block_size;
    cache->key_len = key_len;
    const size_t entry_room = key_len == 0 ? 0 : (vyn_kv32_size(key_len, 0) + 7) & ~size_t{7};
    cache->entry_size = static_cast<uint32_t>(kValueAt + value_room(cache) + entry_room);
    // A cache that grows keeps its buckets modest: a very large one lives with longer chains.
    const uint32_t buckets = grows && capacity > VYN_LRU32_GROWING_BUCKETS
                                 ? VYN_LRU32_GROWING_BUCKETS
                                 : (capacity > 0 ? capacity : 1);
    cache->map = vyn_hash32_create(heap, buckets);
    cache->list = vyn_doubly_linked_list_create(heap);
    if (!grows) cache->entries = vyn_fixed_pool_create(heap, capacity, cache->entry_size, 0);
    if (cache->map == nullptr || cache->list == nullptr || (!grows && cache->entries == nullptr)) {
        vyn_fixed_pool_release(heap, cache->entries);
        vyn_doubly_linked_list_release(cache->list);
        vyn_hash32_release(cache->map);
        vyn_heap_free(heap, cache);
        return nullptr;
    }
    return cache;
}

}  // namespace

vyn_lru32 *vyn_lru32_create_keyed(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size,
                                  uint32_t key_len) {
    return create(heap, capacity, value_block_size, key_len, false);
}

vyn_lru32 *vyn_lru32_create_growing(vyn_heap *heap, uint32_t capacity, uint32_t value_block_size,
                                    uint32_t key_len) {
    if (value_block_size == 0 || key_len == 0) return nullptr;
    return create(heap, capacity, value_block_size, key_len, true);
}

vyn_lru32_node *vyn_lru32_hash_get(vyn_lru32 *cache, const void *key, uint32_t key_len) {
    vyn_kv32 *kv = vyn_hash32_get(cache->map, key, key_len);
    return kv == nullptr ? nullptr : node_of(kv);
}

vyn_lru32_node *vyn_lru32_get(vyn_lru32 *cache, const void *key, uint32_t key_len) {
    vyn_lru32_node *n = vyn_lru32_hash_get(cache, key, key_len);
    if (n != nullptr) vyn_doubly_linked_list_move_head(cache->list, n->list_node);
    return n;
}

void vyn_lru32_movetohead(vyn_lru32 *cache, const void *key, uint32_t key_len) {
    vyn_lru32_get(cache, key, key_len);
}

void *vyn_lru32_put(vyn_lru32 *cache, const void *key, uint32_t key_len, void *value) {
    if (vyn_lru32_node *n = vyn_lru32_get(cache, key, key_len)) {
        free_owned(cache, n);
        n->value = value;
        return nullptr;
    }
    void *popped = nullptr;
    if (cache->count >= cache->capacity) popped = vyn_lru32_pop_tail(cache);
    vyn_lru32_node *n = insert_node(cache, key, key_len);
    if (n == nullptr) return value;
    n->value = value;
    n->value_len = 0;
    return popped;
}

void *vyn_lru32_store(vyn_lru32 *cache, const void *key, uint32_t key_len, const void *value,
                      uint32_t value_len) {
    if (vyn_lru32_node *n = vyn_lru32_get(cache, key, key_len)) {
        // The new copy is made before the old one goes, so a full heap leaves the entry intact.
        void *copy = vyn_heap_alloc(cache->heap, value_len);
        if (copy == nullptr) return nullptr;
        memcpy(copy, value, value_len);
        free_owned(cache, n);
        n->value = copy;
        n->value_len = value_len;
        n->owned = 1;
        return copy;
    }
    if (cache->count >= cache->capacity) {
        vyn_lru32_node *tail = node_at(cache->list->tail);
        if (tail != nullptr) {
            const bool owned = tail->owned;
            void *old = vyn_lru32_pop_tail(cache);
            if (owned) vyn_heap_free(cache->heap, old);
        }
    }
    void *copy = vyn_heap_alloc(cache->heap, value_len);
    if (copy == nullptr) return nullptr;
    memcpy(copy, value, value_len);
    vyn_lru32_node *n = insert_node(cache, key, key_len);
    if (n == nullptr) {
        vyn_heap_free(cache->heap, copy);
        return nullptr;
    }
    n->value = copy;
    n->value_len = value_len;
    n->owned = 1;
    return copy;
}

void *vyn_lru32_fixed_store(vyn_lru32 *cache, const void *key, uint32_t key_len,
                            const void *value) {
    if (cache->value_block_size == 0) return nullptr;
    if (vyn_lru32_node *n = vyn_lru32_get(cache, key, key_len)) {
        free_owned(cache, n);
        n->value = n->block;
        n->value_len = cache->value_block_size;
        memcpy(n->block, value, cache->value_block_size);
        return n->block;
    }
    if (cache->count >= cache->capacity) vyn_lru32_pop_tail(cache);
    vyn_lru32_node *n = insert_node(cache, key, key_len);
    if (n == nullptr) return nullptr;
    memcpy(n->block, value, cache->value_block_size);
    return n->block;
}

void *vyn_lru32_pop_by_key(vyn_lru32 *cache, const void *key, uint32_t key_len) {
    vyn_lru32_node *n = vyn_lru32_hash_get(cache, key, key_len);
    return n == nullptr ? nullptr : remove_node(cache, n);
}

void *vyn_lru32_pop_head(vyn_lru32 *cache) {
    vyn_lru32_node *n = node_at(cache->list->head);
    return n == nullptr ? nullptr : remove_node(cache, n);
}

void *vyn_lru32_pop_tail(vyn_lru32 *cache) {
    vyn_lru32_node *n = node_at(cache->list->tail);
    return n == nullptr ? nullptr : remove_node(cache, n);
}

void *vyn_lru32_get_head(vyn_lru32 *cache) {
    vyn_lru32_node *n = node_at(cache->list->head);
    return n == nullptr ? nullptr : n->value;
}

void *vyn_lru32_get_tail(vyn_lru32 *cache) {
    vyn_lru32_node *n = node_at(cache->list->tail);
    return n == nullptr ? nullptr : n->value;
}

int vyn_lru32_hash_pop_all(vyn_lru32 *cache) {
    while (vyn_lru32_node *n = node_at(cache->list->head)) {
        // Copies the cache made are its own to free; pointers belong to whoever put them.
        const bool owned = n->owned;
        void *value = remove_node(cache, n);
        if (owned) vyn_heap_free(cache->heap, value);
    }
    return 0;
}

void vyn_lru32_release(vyn_lru32 *cache) {
    if (cache == nullptr) return;
    vyn_heap *heap = cache->heap;
    vyn_lru32_hash_pop_all(cache);
    vyn_fixed_pool_release(heap, cache->entries);
    vyn_hash32_release(cache->map);
    vyn_doubly_linked_list_release(cache->list);
    vyn_heap_free(heap, cache);
}

uint32_t vyn_lru32_hash_print_all(vyn_lru32 *cache, void *out, uint32_t max) {
    auto *dst = static_cast<uint8_t *>(out);
    uint32_t copied = 0;
    const vyn_hash32_map *map = cache->map;
    for (uint32_t b = 0; b < map->bucket_count && copied < max; b++) {
        for (vyn_kv32 *kv = map->buckets[b].first; kv != nullptr && copied < max; kv = kv->next) {
            const vyn_lru32_node *n = node_of(kv);
            uint8_t *rec = dst + static_cast<size_t>(copied) * VYN_LRU32_PRINT_RECORD;
            // A copy or pooled block is read no further than its length; a caller's pointer
            // has no length here and is a whole record by contract.
            uint32_t len = VYN_LRU32_PRINT_RECORD;
            if (n->value_len != 0 && n->value_len < len) len = n->value_len;
            memset(rec, 0, VYN_LRU32_PRINT_RECORD);
            if (n->value != nullptr) memcpy(rec, n->value, len);
            copied++;
        }
    }
    return copied;
}
