#include "vyn_ip_filter_address.h"

#include <cstdlib>
#include <cstring>

namespace {

uint64_t filled(const vyn_ip_filter_list *list) {
    return list->count < list->capacity ? list->count : list->capacity;
}

}  // namespace

vyn_ip_filter_list *vyn_create_ip_filter_address_list(uint64_t capacity) {
    auto *list = static_cast<vyn_ip_filter_list *>(
        calloc(1, sizeof(vyn_ip_filter_list) + capacity * sizeof(vyn_ip_filter_rule)));
    if (list != nullptr) list->capacity = capacity;
    return list;
}

void vyn_ip_filter_address_list_release(vyn_ip_filter_list *list) {
    free(list);
}

int vyn_ip_filter_list_find(const vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule) {
    const uint64_t n = filled(list);
    for (uint64_t i = 0; i < n; i++) {
        if (list->entries[i].rule_id == rule->rule_id) return static_cast<int>(i);
    }
    return -1;
}

int vyn_ip_filter_list_get_free_idx(const vyn_ip_filter_list *list) {
    if (list->capacity == 0) return -1;
    int lowest = 0;
    uint64_t lowest_lead = UINT64_MAX;
    for (uint64_t i = 0; i < list->capacity; i++) {
        const vyn_ip_filter_rule &e = list->entries[i];
        if (e.type == VYN_AF_NONE) return static_cast<int>(i);
        if (e.lead <= lowest_lead) {
            lowest_lead = e.lead;
            lowest = static_cast<int>(i);
        }
    }
    return lowest;
}

int vyn_ip_filter_list_update(vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule) {
    int slot = vyn_ip_filter_list_find(list, rule);
    if (slot < 0) slot = vyn_ip_filter_list_get_free_idx(list);
    if (slot < 0) return -1;
    vyn_ip_filter_rule &e = list->entries[slot];
    if (e.type == VYN_AF_NONE && list->count < list->capacity) list->count++;
    if (memcmp(&e, rule, sizeof(vyn_ip_filter_rule)) != 0) {
        memcpy(&e, rule, sizeof(vyn_ip_filter_rule));
    }
    return slot;
}

int vyn_ip_filter_list_del(vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule) {
    const int slot = vyn_ip_filter_list_find(list, rule);
    if (slot < 0) return -1;
    const vyn_ip_filter_rule &e = list->entries[slot];
    if (e.protocol != rule->protocol || e.type != rule->type) return 0;
    const uint64_t n = filled(list);
    memmove(&list->entries[slot], &list->entries[slot + 1],
            (n - static_cast<uint64_t>(slot) - 1) * sizeof(vyn_ip_filter_rule));
    memset(&list->entries[n - 1], 0, sizeof(vyn_ip_filter_rule));
    list->count = n - 1;
    return 0;
}
