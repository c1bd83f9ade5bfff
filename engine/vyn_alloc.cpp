/*
 * Hands out malloc blocks and keeps each live one in a dense table. vyn_heap_alloc gets a slot
 * through make_room, which grows the table or has evict call back for space, and records that slot
 * in the header. vyn_heap_free reads it back to find the table entry without a search. The
 * counters change together with the table under the lock, so every path that adds or removes a
 * block must update both.
 */
#include "vyn_alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

struct block_header {
    uint32_t size;
    uint32_t slot;
};
// header_of and vyn_heap_block_size step back by this constant, and the latter reads the size from
// the first 4 bytes, so size must stay the first field.
static_assert(sizeof(block_header) == VYN_HEAP_BLOCK_HEADER);

block_header *header_of(void *ptr) {
    return reinterpret_cast<block_header *>(static_cast<uint8_t *>(ptr) - VYN_HEAP_BLOCK_HEADER);
}

// Holds the heap's lock for a scope, so early returns release it too. The heap must not be null,
// and copying is barred because a copy would unlock twice.
class heap_lock {
  public:
    explicit heap_lock(vyn_heap *h) : m_heap(h) { pthread_mutex_lock(&m_heap->lock); }
    ~heap_lock() { pthread_mutex_unlock(&m_heap->lock); }
    heap_lock(const heap_lock &) = delete;
    heap_lock &operator=(const heap_lock &) = delete;

  private:
    vyn_heap *m_heap;
};

// Asks for a twentieth of the live blocks, between 8 and 256. The steps join up: 160 / 20 is 8,
// 5120 / 20 is 256, and 10000 blocks still ask for 256.
uint32_t eviction_request(uint32_t live) {
    if (live < 160) return 8;
    uint32_t n = live / 20;
    return n > 256 ? 256 : n;
}

// Asks the callback for room; true when the table has a free slot afterwards.
bool evict(vyn_heap *h) {
    if (h->evict_cb == nullptr || h->evicting) return false;
    // The callback runs with the lock held and may allocate from this heap. The flag makes such an
    // allocation fail on a full table instead of calling back without end.
    h->evicting = 1;
    int done = h->evict_cb(h->evict_arg, eviction_request(h->count), 0);
    h->evicting = 0;
    h->evicted_total += done;
    // The reported number alone is not enough: count is read again, since only blocks really freed
    // leave a slot open.
    return done > 0 && h->count < h->table_size;
}

bool grow(vyn_heap *h) {
    if (h->table_size >= VYN_HEAP_MAX_TABLE) return false;
    uint64_t want = h->table_size == 0 ? 1 : static_cast<uint64_t>(h->table_size) * 2;
    if (want > VYN_HEAP_MAX_TABLE) want = VYN_HEAP_MAX_TABLE;
    // A failed realloc leaves the old table valid, so h->table is replaced only on success. New
    // slots are not cleared; slots from count upwards are written before they are read.
    auto **t = static_cast<void **>(realloc(h->table, want * sizeof(void *)));
    if (t == nullptr) return false;
    h->table = t;
    h->table_size = static_cast<uint32_t>(want);
    h->growth_count++;
    return true;
}

// Room for one more block: true when a table slot is free.
bool make_room(vyn_heap *h) {
    // The budget matters only once the table is full: then a heap at or over it must evict instead
    // of growing. A heap without growth does neither, even with a callback set.
    if (h->count < h->table_size) return true;
    if (!h->growth) return false;
    if (h->budget != 0 && h->bytes_with_headers >= h->budget) return evict(h);
    if (grow(h)) return true;
    return evict(h);
}

}  // namespace

vyn_heap *vyn_heap_create(uint32_t table_size, int growth) {
    auto *h = static_cast<vyn_heap *>(calloc(1, sizeof(vyn_heap)));
    if (h == nullptr) return nullptr;
    // With table_size 0 the table stays null, and the first allocation of a growing heap takes it
    // from 0 to 1 slot.
    if (table_size > 0) {
        h->table = static_cast<void **>(calloc(table_size, sizeof(void *)));
        if (h->table == nullptr) {
            free(h);
            return nullptr;
        }
    }
    h->table_size = table_size;
    h->growth = growth ? 1 : 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&h->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return h;
}

void *vyn_heap_alloc(vyn_heap *heap, size_t size) {
    if (heap == nullptr || size == 0 || size > VYN_HEAP_MAX_BLOCK) return nullptr;
    heap_lock guard(heap);
    // Room comes before the slot is chosen, because eviction can change count. A size of 100 then
    // takes 108 bytes from malloc and adds 100 and 108 to the two totals.
    if (!make_room(heap)) return nullptr;
    auto *hdr = static_cast<block_header *>(malloc(size + VYN_HEAP_BLOCK_HEADER));
    if (hdr == nullptr) return nullptr;
    hdr->size = static_cast<uint32_t>(size);
    hdr->slot = heap->count;
    heap->table[heap->count++] = hdr;
    if (heap->count > heap->high_water) heap->high_water = heap->count;
    heap->payload_bytes += static_cast<int64_t>(size);
    heap->bytes_with_headers += size + VYN_HEAP_BLOCK_HEADER;
    return hdr + 1;
}

void *vyn_heap_zalloc(vyn_heap *heap, size_t size) {
    void *p = vyn_heap_alloc(heap, size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void vyn_heap_free(vyn_heap *heap, void *ptr) {
    if (heap == nullptr || ptr == nullptr) return;
    heap_lock guard(heap);
    if (heap->count == 0) return;
    block_header *hdr = header_of(ptr);
    const uint32_t slot = hdr->slot;
    // A live block of another heap does not sit in the slot its header names here, and is left
    // alone rather than corrupting the table. This reads the header, so it cannot vouch for a
    // pointer that was freed already; checking every slot would cost the constant-time free.
    if (slot >= heap->count || heap->table[slot] != hdr) return;
    const uint32_t last = heap->count - 1;
    // Fills the hole with the last block: freeing slot 1 of 5 moves the block of slot 4 there. Its
    // header must follow, or its own free would fail the check above and be ignored.
    if (slot != last) {
        auto *moved = static_cast<block_header *>(heap->table[last]);
        moved->slot = slot;
        heap->table[slot] = moved;
    }
    heap->table[last] = nullptr;
    heap->count = last;
    heap->payload_bytes -= hdr->size;
    heap->bytes_with_headers -= static_cast<uint64_t>(hdr->size) + VYN_HEAP_BLOCK_HEADER;
    free(hdr);
}

void vyn_heap_clean(vyn_heap *heap) {
    if (heap == nullptr) return;
    heap_lock guard(heap);
    for (uint32_t i = 0; i < heap->count; i++) {
        free(heap->table[i]);
        heap->table[i] = nullptr;
    }
    heap->count = 0;
    heap->payload_bytes = 0;
    heap->bytes_with_headers = 0;
}

void vyn_heap_release(vyn_heap *heap) {
    if (heap == nullptr) return;
    // Cleaning takes and releases the lock, so it must come before the mutex is destroyed. No
    // other thread may use the heap from here on.
    vyn_heap_clean(heap);
    free(heap->table);
    pthread_mutex_destroy(&heap->lock);
    free(heap);
}

void vyn_heap_set_eviction_cb(vyn_heap *heap, vyn_heap_eviction_cb cb, void *arg) {
    heap_lock guard(heap);
    heap->evict_cb = cb;
    heap->evict_arg = arg;
}

// A lower budget evicts nothing at once; it is looked at when an allocation next finds the table
// full.
void vyn_heap_set_memory_budget(vyn_heap *heap, uint64_t budget) {
    heap_lock guard(heap);
    heap->budget = budget;
}
