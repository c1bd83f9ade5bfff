// The peer-address index of the node table: which peer holds an address, one look per relay
// frame.
#include "vyn_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "murmurhash.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_core.h"

namespace {

uint32_t entry_type(const vyn_address &a) {
    uint32_t t;
    memcpy(&t, &a.type, sizeof(t));
    return t;
}

uint64_t list_capacity(const vyn_address_list *list) {
    uint64_t c;
    memcpy(&c, &list->capacity, sizeof(c));
    return c;
}

bool address_matches(const vyn_address &a, uint32_t family, const uint8_t *addr, uint16_t port) {
    if (a.port == 0 || a.port != port || entry_type(a) != family) return false;
    return memcmp(a.addr, addr, family == VYN_AF_INET ? 4 : 16) == 0;
}

bool list_has(const vyn_address_list *list, uint32_t family, const uint8_t *addr, uint16_t port) {
    const uint64_t cap = list_capacity(list);
    for (uint64_t i = 0; i < cap; i++) {
        if (address_matches(list->entries[i], family, addr, port)) return true;
    }
    return false;
}

}  // namespace

// The address index ----------------------------------------------------------------------------

namespace {

struct address_key {
    uint8_t family;  // VYN_AF_INET or VYN_AF_INET6
    uint8_t pad;
    uint16_t port;  // network order
    uint8_t addr[16];
};
static_assert(sizeof(address_key) == 20);

struct address_slot {
    address_key key;
    uint32_t used;
    vyn_node *node;  // null: the address is no peer's (any more)
};

address_key key_of(uint32_t family, const uint8_t *addr, uint16_t port) {
    address_key k{};
    k.family = static_cast<uint8_t>(family);
    k.port = port;
    memcpy(k.addr, addr, family == VYN_AF_INET ? 4 : 16);
    return k;
}

bool holds(const vyn_node *n, uint32_t family, const uint8_t *addr, uint16_t port) {
    if (n->in_use == 0) return false;
    if (family == VYN_AF_INET) {
        if (n->addr4.sin_family == AF_INET && n->addr4.sin_port == port &&
            memcmp(&n->addr4.sin_addr, addr, 4) == 0) {
            return true;
        }
    } else if (n->addr6.sin6_family == AF_INET6 && n->addr6.sin6_port == port &&
               memcmp(&n->addr6.sin6_addr, addr, 16) == 0) {
        return true;
    }
    const vyn_address_list *lists[] = {
        n->static_addresses.list(),  n->detected_addresses.list(),     n->dynamic_addresses.list(),
        n->pushed_addresses.list(),  n->local_pushed_addresses.list(), n->pushed2_addresses.list(),
        n->recent4_addresses.list(), n->recent6_addresses.list()};
    for (const vyn_address_list *l : lists) {
        if (list_has(l, family, addr, port)) return true;
    }
    return address_matches(n->conf_addr4, family, addr, port) ||
           address_matches(n->conf_addr6, family, addr, port);
}

// Calls f(family, addr, port) for every address the record holds.
template <typename F>
void each_held(const vyn_node *n, F f) {
    if (n->addr4.sin_family == AF_INET && n->addr4.sin_port != 0) {
        f(VYN_AF_INET, reinterpret_cast<const uint8_t *>(&n->addr4.sin_addr), n->addr4.sin_port);
    }
    if (n->addr6.sin6_family == AF_INET6 && n->addr6.sin6_port != 0) {
        f(VYN_AF_INET6, reinterpret_cast<const uint8_t *>(&n->addr6.sin6_addr), n->addr6.sin6_port);
    }
    auto entry = [&](const vyn_address &a) {
        const uint32_t t = entry_type(a);
        if (a.port != 0 && (t == VYN_AF_INET || t == VYN_AF_INET6)) f(t, a.addr, a.port);
    };
    const vyn_address_list *lists[] = {
        n->static_addresses.list(),  n->detected_addresses.list(),     n->dynamic_addresses.list(),
        n->pushed_addresses.list(),  n->local_pushed_addresses.list(), n->pushed2_addresses.list(),
        n->recent4_addresses.list(), n->recent6_addresses.list()};
    for (const vyn_address_list *l : lists) {
        const uint64_t cap = list_capacity(l);
        for (uint64_t i = 0; i < cap; i++) entry(l->entries[i]);
    }
    entry(n->conf_addr4);
    entry(n->conf_addr6);
}

}  // namespace

// Open addressing with linear probing. Keys are never removed one by one, so probe chains stay
// whole: a stale entry points at no node, and when the table fills it is built anew from what
// the records hold.
struct vyn_node_address_index {
    pthread_mutex_t lock;  // guards every field below
    uint32_t capacity;     // a power of two
    uint32_t used;
    address_slot *slots;
};

namespace {

address_slot *probe(vyn_node_address_index *ix, const address_key &k) {
    const uint32_t mask = ix->capacity - 1;
    for (uint32_t i = murmurhash_hash(&k, sizeof k) & mask;; i = (i + 1) & mask) {
        address_slot *s = &ix->slots[i];
        if (s->used == 0 || memcmp(&s->key, &k, sizeof k) == 0) return s;
    }
}

void put(vyn_node_address_index *ix, const address_key &k, vyn_node *node) {
    address_slot *s = probe(ix, k);
    if (s->used == 0) {
        s->key = k;
        s->used = 1;
        ix->used++;
    }
    s->node = node;
}

bool crowded(const vyn_node_address_index *ix, uint32_t used) {
    return static_cast<uint64_t>(used) * 4 >= static_cast<uint64_t>(ix->capacity) * 3;
}

// Builds the index anew from the records, in a larger block when what they hold needs it.
void rebuild(vyn_core *core, vyn_node_address_index *ix) {
    const uint32_t extent = vyn_node_extent(core);
    uint32_t held = 0;
    for (uint32_t i = 0; i < extent; i++) {
        if (core->nodes[i].in_use != 0)
            each_held(&core->nodes[i], [&](uint32_t, const uint8_t *, uint16_t) { held++; });
    }
    uint32_t capacity = ix->capacity;
    while (static_cast<uint64_t>(held + 1) * 2 > capacity && capacity < (1u << 30)) capacity *= 2;
    auto *slots = static_cast<address_slot *>(
        vyn_heap_zalloc(core->heap, sizeof(address_slot) * static_cast<size_t>(capacity)));
    if (slots == nullptr) {
        // No room for a larger block: start over in the one there is.
        memset(ix->slots, 0, sizeof(address_slot) * static_cast<size_t>(ix->capacity));
    } else {
        vyn_heap_free(core->heap, ix->slots);
        ix->slots = slots;
        ix->capacity = capacity;
    }
    ix->used = 0;
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *n = &core->nodes[i];
        if (n->in_use == 0) continue;
        each_held(n, [&](uint32_t family, const uint8_t *addr, uint16_t port) {
            if (!crowded(ix, ix->used + 1)) put(ix, key_of(family, addr, port), n);
        });
    }
}

// The record that holds the address, by a walk over the table.
vyn_node *scan_by_address(vyn_core *core, uint32_t family, const uint8_t *addr, uint16_t port) {
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        if (holds(&core->nodes[i], family, addr, port)) return &core->nodes[i];
    }
    return nullptr;
}

}  // namespace

vyn_node_address_index *vyn_node_address_index_create(vyn_core *core) {
    uint32_t capacity = 64;
    while (capacity < 4u * core->node_capacity && capacity < (1u << 20)) capacity *= 2;
    auto *ix = static_cast<vyn_node_address_index *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_node_address_index)));
    if (ix == nullptr) return nullptr;
    ix->slots = static_cast<address_slot *>(
        vyn_heap_zalloc(core->heap, sizeof(address_slot) * static_cast<size_t>(capacity)));
    if (ix->slots == nullptr) {
        vyn_heap_free(core->heap, ix);
        return nullptr;
    }
    ix->capacity = capacity;
    pthread_mutex_init(&ix->lock, nullptr);
    return ix;
}

void vyn_node_address_index_release(vyn_core *core, vyn_node_address_index *ix) {
    if (ix == nullptr) return;
    pthread_mutex_destroy(&ix->lock);
    vyn_heap_free(core->heap, ix->slots);
    vyn_heap_free(core->heap, ix);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, uint32_t family, const uint8_t *addr,
                            uint16_t port) {
    vyn_node_address_index *ix = core->addr_index;
    if (ix == nullptr || port == 0 || (family != VYN_AF_INET && family != VYN_AF_INET6)) return;
    const address_key k = key_of(family, addr, port);
    pthread_mutex_lock(&ix->lock);
    if (probe(ix, k)->used == 0 && crowded(ix, ix->used + 1)) rebuild(core, ix);
    // A full rebuild has entered what the record holds; anything else still goes in.
    if (!crowded(ix, ix->used + 1) || probe(ix, k)->used != 0) put(ix, k, node);
    pthread_mutex_unlock(&ix->lock);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, const vyn_address *addr) {
    vyn_node_address_enter(core, node, entry_type(*addr), addr->addr, addr->port);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, const sockaddr_in *addr) {
    if (addr->sin_family != AF_INET) return;
    vyn_node_address_enter(core, node, VYN_AF_INET,
                           reinterpret_cast<const uint8_t *>(&addr->sin_addr), addr->sin_port);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, const sockaddr_in6 *addr) {
    if (addr->sin6_family != AF_INET6) return;
    vyn_node_address_enter(core, node, VYN_AF_INET6,
                           reinterpret_cast<const uint8_t *>(&addr->sin6_addr), addr->sin6_port);
}

vyn_node *vyn_node_find_by_address(vyn_core *core, uint32_t family, const uint8_t *addr,
                                   uint16_t port) {
    vyn_node_address_index *ix = core->addr_index;
    if (ix == nullptr || (family != VYN_AF_INET && family != VYN_AF_INET6)) return nullptr;
    const address_key k = key_of(family, addr, port);
    pthread_mutex_lock(&ix->lock);
    address_slot *s = probe(ix, k);
    vyn_node *node = s->used != 0 ? s->node : nullptr;
    if (node != nullptr && !holds(node, family, addr, port)) {
        // The node has moved on. Another record may hold the address now: one walk finds it,
        // and the entry remembers the answer, so an address costs at most one walk per
        // change of hands.
        node = scan_by_address(core, family, addr, port);
        s->node = node;
    }
    pthread_mutex_unlock(&ix->lock);
    return node;
}
