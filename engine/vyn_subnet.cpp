#include "vyn_subnet.h"

#include <cstdlib>
#include <cstring>

namespace {

bool same_subnet(const vyn_subnet &a, const vyn_subnet &b) {
    if (a.type != b.type || a.via_node_id != b.via_node_id) return false;
    if (a.type == VYN_AF_INET) {
        return memcmp(a.addr, b.addr, 4) == 0 && memcmp(a.netmask, b.netmask, 4) == 0;
    }
    return memcmp(a.addr, b.addr, 16) == 0 && a.prefix_len == b.prefix_len;
}

uint64_t filled(const vyn_subnet_list *list) {
    return list->count < list->capacity ? list->count : list->capacity;
}

}  // namespace

vyn_subnet_list *vyn_create_subnet_list(uint64_t capacity) {
    auto *list = static_cast<vyn_subnet_list *>(
        calloc(1, sizeof(vyn_subnet_list) + capacity * sizeof(vyn_subnet)));
    if (list != nullptr) list->capacity = capacity;
    return list;
}

void vyn_subnet_list_release(vyn_subnet_list *list) {
    free(list);
}

int vyn_subnet_list_find(const vyn_subnet_list *list, const vyn_subnet *entry) {
    const uint64_t n = filled(list);
    for (uint64_t i = 0; i < n; i++) {
        if (same_subnet(list->entries[i], *entry)) return static_cast<int>(i);
    }
    return -1;
}

int vyn_subnet_list_get_free_idx(const vyn_subnet_list *list) {
    if (list->capacity == 0) return -1;
    int lowest = 0;
    uint64_t lowest_id = UINT64_MAX;
    for (uint64_t i = 0; i < list->capacity; i++) {
        const vyn_subnet &e = list->entries[i];
        if (e.type == VYN_AF_NONE) return static_cast<int>(i);
        if (e.id <= lowest_id) {
            lowest_id = e.id;
            lowest = static_cast<int>(i);
        }
    }
    return lowest;
}

int vyn_subnet_list_update(vyn_subnet_list *list, const vyn_subnet *entry) {
    int slot = vyn_subnet_list_find(list, entry);
    if (slot < 0) slot = vyn_subnet_list_get_free_idx(list);
    if (slot < 0) return -1;
    vyn_subnet &e = list->entries[slot];
    if (e.type == VYN_AF_NONE && list->count < list->capacity) list->count++;
    memcpy(&e, entry, sizeof(vyn_subnet));
    return slot;
}

int vyn_subnet_list_del(vyn_subnet_list *list, const vyn_subnet *entry) {
    const int slot = vyn_subnet_list_find(list, entry);
    if (slot < 0) return -1;
    const vyn_subnet &e = list->entries[slot];
    if (e.prefix_len != entry->prefix_len || e.type != entry->type) return 0;
    const uint64_t n = filled(list);
    memmove(&list->entries[slot], &list->entries[slot + 1],
            (n - static_cast<uint64_t>(slot) - 1) * sizeof(vyn_subnet));
    memset(&list->entries[n - 1], 0, sizeof(vyn_subnet));
    list->count = n - 1;
    return 0;
}
