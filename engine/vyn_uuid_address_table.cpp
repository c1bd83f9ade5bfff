/*
 * Keeps a flat array of node addresses and answers lookups both ways, from node id to address and
 * from address and port back to node id. Lookups, updates and removals by id all go through one
 * linear scan that skips free slots, so holes left by removals do no harm and are filled again by
 * later additions. The init call has to come first, because a capacity of zero makes the scans
 * cover nothing and additions fail. No locking is done here, so callers sharing a table must
 * serialize access themselves.
 */
#include "vyn_uuid_address_table.h"

#include <cstring>

namespace {

// Scan bound: the stored capacity, capped at the real array length. A stored 200 still gives 128,
// so no loop runs past entries, while a stored 16 limits the scans to the first 16 slots.
uint32_t slots(const vyn_uuid_address_table *t) {
    return t->capacity < VYN_UUID_ADDRESS_TABLE_CAPACITY ? t->capacity
                                                         : VYN_UUID_ADDRESS_TABLE_CAPACITY;
}

// Zeroing the entry also clears in_use, which is what makes the slot reusable. The check on count
// keeps it from wrapping below zero.
void free_entry(vyn_uuid_address_table *t, vyn_uuid_address_entry *e) {
    memset(e, 0, sizeof(*e));
    if (t->count > 0) t->count--;
}

// Returns the lowest matching slot in use, or null. The const_cast lets const readers and
// modifying callers share one scan; the readers hand the result on as const.
template <typename Match>
vyn_uuid_address_entry *find(const vyn_uuid_address_table *t, Match match) {
    auto *tt = const_cast<vyn_uuid_address_table *>(t);
    const uint32_t n = slots(t);
    for (uint32_t i = 0; i < n; i++) {
        vyn_uuid_address_entry &e = tt->entries[i];
        if (e.in_use && match(e)) return &e;
    }
    return nullptr;
}

uint64_t find_uuid(const vyn_uuid_address_table *t, uint32_t type, const void *addr, size_t len,
                   uint16_t port) {
    if (t == nullptr || addr == nullptr) return 0;
    // Only the first len bytes are compared, 4 for IPv4 and 16 for IPv6, and the type test keeps
    // an IPv4 address from matching the start of an IPv6 one. The port is compared as stored,
    // without byte swapping.
    const vyn_uuid_address_entry *e = find(t, [&](const vyn_uuid_address_entry &x) {
        return x.addr.type == type && x.addr.port == port && memcmp(x.addr.addr, addr, len) == 0;
    });
    return e == nullptr ? 0 : e->node_id;
}

}  // namespace

void vyn_uuid_address_table_init(vyn_uuid_address_table *table) {
    memset(table, 0, sizeof(*table));
    table->capacity = VYN_UUID_ADDRESS_TABLE_CAPACITY;
}

void vyn_uuid_address_table_clear(vyn_uuid_address_table *table) {
    // Saved across the memset, since a capacity of zero would make every later set return -1.
    const uint32_t capacity = table->capacity;
    memset(table, 0, sizeof(*table));
    table->capacity = capacity;
}

int vyn_uuid_address_table_set(vyn_uuid_address_table *table, uint64_t node_id,
                               const vyn_address *addr) {
    if (table == nullptr || addr == nullptr || node_id == 0 || table->capacity == 0) return -1;
    const uint32_t type = addr->type;
    // The whole table is searched for the pair before a free slot is taken. With slot 0 free and
    // the pair in slot 3, taking the first hole at once would store a duplicate.
    vyn_uuid_address_entry *e = find(table, [&](const vyn_uuid_address_entry &x) {
        return x.node_id == node_id && x.addr.type == type;
    });
    if (e == nullptr) {
        const uint32_t n = slots(table);
        for (uint32_t i = 0; i < n && e == nullptr; i++) {
            if (!table->entries[i].in_use) e = &table->entries[i];
        }
        if (e == nullptr) return -1;
        memset(e, 0, sizeof(*e));
        e->node_id = node_id;
        e->in_use = 1;
        table->count++;
    }
    memcpy(&e->addr, addr, sizeof(vyn_address));
    // Cleanup judges age by this copy, so storing an address again with a newer stamp extends its
    // life.
    e->time = addr->time;
    return 0;
}

// A node with both an IPv4 and an IPv6 entry yields the one in the lower slot. The pointer leads
// into the table, so a later set, remove, cleanup or clear can change what it shows.
const vyn_address *vyn_uuid_address_table_get_by_uuid(const vyn_uuid_address_table *table,
                                                      uint64_t node_id) {
    if (table == nullptr) return nullptr;
    const vyn_uuid_address_entry *e =
        find(table, [&](const vyn_uuid_address_entry &x) { return x.node_id == node_id; });
    return e == nullptr ? nullptr : &e->addr;
}

const vyn_address *vyn_uuid_address_table_get_by_uuid_and_type(const vyn_uuid_address_table *table,
                                                               uint64_t node_id, uint32_t type) {
    if (table == nullptr) return nullptr;
    const vyn_uuid_address_entry *e = find(table, [&](const vyn_uuid_address_entry &x) {
        return x.node_id == node_id && x.addr.type == type;
    });
    return e == nullptr ? nullptr : &e->addr;
}

uint64_t vyn_uuid_address_table_get_uuid_by_ipv4(const vyn_uuid_address_table *table,
                                                 const void *addr4, uint16_t port) {
    return find_uuid(table, VYN_AF_INET, addr4, 4, port);
}

uint64_t vyn_uuid_address_table_get_uuid_by_ipv6(const vyn_uuid_address_table *table,
                                                 const void *addr6, uint16_t port) {
    return find_uuid(table, VYN_AF_INET6, addr6, 16, port);
}

// Frees one entry per call; a node stored under two address types needs a second call.
int vyn_uuid_address_table_remove(vyn_uuid_address_table *table, uint64_t node_id) {
    if (table == nullptr) return -1;
    vyn_uuid_address_entry *e =
        find(table, [&](const vyn_uuid_address_entry &x) { return x.node_id == node_id; });
    if (e == nullptr) return -1;
    free_entry(table, e);
    return 0;
}

int vyn_uuid_address_table_remove_by_type(vyn_uuid_address_table *table, uint64_t node_id,
                                          uint32_t type) {
    if (table == nullptr) return -1;
    vyn_uuid_address_entry *e = find(table, [&](const vyn_uuid_address_entry &x) {
        return x.node_id == node_id && x.addr.type == type;
    });
    if (e == nullptr) return -1;
    free_entry(table, e);
    return 0;
}

int vyn_uuid_address_table_cleanup_old(vyn_uuid_address_table *table, uint64_t now,
                                       uint64_t max_age) {
    if (table == nullptr) return 0;
    int freed = 0;
    const uint32_t n = slots(table);
    for (uint32_t i = 0; i < n; i++) {
        vyn_uuid_address_entry &e = table->entries[i];
        // The first comparison protects the unsigned subtraction: a stamp of 130 at now 100 would
        // wrap to a huge age. The limit is exclusive: with now 1000 and max_age 300, a stamp of
        // 700 stays and 699 goes.
        if (e.in_use && e.time < now && now - e.time > max_age) {
            free_entry(table, &e);
            freed++;
        }
    }
    return freed;
}

bool vyn_uuid_address_table_is_full(const vyn_uuid_address_table *table) {
    // A null table counts as full, so a caller that checks first will not try to add to it. Even
    // when full, set still overwrites an existing pair.
    return table == nullptr || table->count >= table->capacity;
}

uint32_t vyn_uuid_address_table_get_count(const vyn_uuid_address_table *table) {
    return table == nullptr ? 0 : table->count;
}
