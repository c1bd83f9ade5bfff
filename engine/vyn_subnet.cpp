/*
 * Adapts the generic fixed-capacity list to subnets: the callbacks below decide which entries are
 * equal, which slots are empty, which entry gives way first and which may be deleted, and the
 * public functions pass them on.
 */
#include "vyn_subnet.h"

#include <cstdlib>
#include <cstring>

#include "vyn_fixed_list.h"

namespace {

// IPv4 entries compare by netmask bytes and ignore prefix_len; other types compare all 16 address
// bytes and prefix_len.
bool same_subnet(const vyn_subnet &a, const vyn_subnet &b) {
    if (a.type != b.type || a.via_node_id != b.via_node_id) return false;
    if (a.type == VYN_AF_INET) {
        return memcmp(a.addr, b.addr, 4) == 0 && memcmp(a.netmask, b.netmask, 4) == 0;
    }
    return memcmp(a.addr, b.addr, 16) == 0 && a.prefix_len == b.prefix_len;
}

bool empty(const vyn_subnet &e) {
    return e.type == VYN_AF_NONE;
}

uint64_t rank(const vyn_subnet &e) {
    return e.id;
}

// Type already matched in same_subnet, so only an IPv4 entry can fail here: stored with prefix_len
// 24, it survives a request with the same netmask but prefix_len 0.
bool deletable(const vyn_subnet &stored, const vyn_subnet &e) {
    return stored.prefix_len == e.prefix_len && stored.type == e.type;
}

}  // namespace

vyn_subnet_list *vyn_create_subnet_list(uint64_t capacity) {
    return vyn_fixed_list::create<vyn_subnet_list>(capacity);
}

void vyn_subnet_list_release(vyn_subnet_list *list) {
    free(list);
}

int vyn_subnet_list_find(const vyn_subnet_list *list, const vyn_subnet *entry) {
    return vyn_fixed_list::find(list, *entry, same_subnet);
}

int vyn_subnet_list_get_free_idx(const vyn_subnet_list *list) {
    return vyn_fixed_list::free_idx(list, empty, rank);
}

int vyn_subnet_list_update(vyn_subnet_list *list, const vyn_subnet *entry) {
    return vyn_fixed_list::update(list, *entry, same_subnet, empty, rank);
}

int vyn_subnet_list_del(vyn_subnet_list *list, const vyn_subnet *entry) {
    return vyn_fixed_list::del(list, *entry, same_subnet, deletable);
}
