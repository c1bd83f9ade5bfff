// The fixed-capacity lists of vyn_wire.h (addresses, subnets, IP filter rules) share one shape
// and one set of operations; each list brings what differs: when two entries are the same, when
// a slot is empty, which filled slot is reused first, and when a found entry may be deleted.
// The filled entries occupy slots 0 .. count - 1.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vyn_fixed_list {

template <typename List>
using entry_of = std::remove_reference_t<decltype(std::declval<List &>().entries[0])>;

// A zero-filled list of capacity entries (system allocator).
template <typename List>
List *create(uint64_t capacity) {
    auto *list = static_cast<List *>(calloc(1, sizeof(List) + capacity * sizeof(entry_of<List>)));
    if (list != nullptr) list->capacity = capacity;
    return list;
}

template <typename List>
uint64_t filled(const List *list) {
    return list->count < list->capacity ? list->count : list->capacity;
}

// Index of the first filled entry that same(entry, key) accepts, or -1.
template <typename List, typename Same>
int find(const List *list, const entry_of<List> &key, Same same) {
    const uint64_t n = filled(list);
    for (uint64_t i = 0; i < n; i++) {
        if (same(list->entries[i], key)) return static_cast<int>(i);
    }
    return -1;
}

// The first empty slot, else the slot of the smallest rank (the last of equal ones); -1 for a
// list without slots.
template <typename List, typename Empty, typename Rank>
int free_idx(const List *list, Empty empty, Rank rank) {
    if (list->capacity == 0) return -1;
    int lowest = 0;
    uint64_t lowest_rank = UINT64_MAX;
    for (uint64_t i = 0; i < list->capacity; i++) {
        const entry_of<List> &e = list->entries[i];
        if (empty(e)) return static_cast<int>(i);
        if (rank(e) <= lowest_rank) {
            lowest_rank = rank(e);
            lowest = static_cast<int>(i);
        }
    }
    return lowest;
}

// Writes the entry over its own slot or into a free one (filling an empty slot counts it);
// the slot, or -1 for a list without slots. Bytes already equal are not written again.
template <typename List, typename Same, typename Empty, typename Rank>
int update(List *list, const entry_of<List> &entry, Same same, Empty empty, Rank rank) {
    int slot = find(list, entry, same);
    if (slot < 0) slot = free_idx(list, empty, rank);
    if (slot < 0) return -1;
    entry_of<List> &e = list->entries[slot];
    if (empty(e) && list->count < list->capacity) list->count++;
    if (memcmp(&e, &entry, sizeof e) != 0) memcpy(&e, &entry, sizeof e);
    return slot;
}

// -1 when absent; 0 without change when deletable(stored, entry) refuses; else removes the
// entry (later ones move down, the last slot is cleared) and returns 0.
template <typename List, typename Same, typename Deletable>
int del(List *list, const entry_of<List> &entry, Same same, Deletable deletable) {
    const int slot = find(list, entry, same);
    if (slot < 0) return -1;
    if (!deletable(list->entries[slot], entry)) return 0;
    const uint64_t n = filled(list);
    memmove(&list->entries[slot], &list->entries[slot + 1],
            (n - static_cast<uint64_t>(slot) - 1) * sizeof(entry_of<List>));
    memset(&list->entries[n - 1], 0, sizeof(entry_of<List>));
    list->count = n - 1;
    return 0;
}

}  // namespace vyn_fixed_list
