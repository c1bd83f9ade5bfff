/*
 * Holds the table of node records, finds a record by id or by address, and picks the path a frame
 * takes to a node. vyn_node_init fills the slot at node_count but neither raises that count nor
 * enters the record in node_map; the caller does both, and computes key512 afterwards. The address
 * index is a hint beside the records: a lookup checks its answer against the record and corrects
 * the entry when the record no longer holds the address. Sending weighs the configured address
 * families, the UDP reach bits and the two latencies; vyn_forward_payload_to_node turns to a ws
 * worker when neither family is reachable. The forward ring supplies the intermediate node, with
 * the MDS choice put before the configured policy.
 */
#include "vyn_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "murmurhash.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_fragment.h"
#include "vyn_hash32.h"
#include "vyn_keys.h"
#include "vyn_log.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_udp.h"
#include "vyn_worker.h"

// A replaceable hook: while it is null, vyn_forward_payload_to_node sends an oversized handshake
// frame whole.
vyn_fragment_send_fn vyn_fragment_sender = vyn_fragment_send_node;

namespace {

// Measured in the unit of the `now` that callers pass. The limit is inclusive in
// vyn_send_available_address_list (age 30 still passes) and exclusive in vyn_select_index_address
// (29 passes, 30 does not).
constexpr uint64_t kAvailableAge = 30;

// A map that does not exist yields -1 here, so the add functions below need no check of their own.
int map_put(vyn_hash32_map *map, const void *key, uint32_t len, vyn_node *node) {
    if (map == nullptr) return -1;
    return vyn_hash32_store(map, key, len, node, 0);
}

// Read as bits by the senders: 1 is IPv4, 2 is IPv6, so 3 allows both. The values 1 and 2 are also
// compared whole, as "this family alone".
uint32_t family_setting(const vyn_core *core) {
    return core->conf->address_families;
}

// The index comes from a node record, so it is held against both the array size and the configured
// count. The -1 goes straight into send4, which reports it as a failed send.
int socket4(const vyn_core *core, uint32_t idx) {
    if (idx >= VYN_MAX_SOCKETS4 || idx >= core->conf->socket4_count) return -1;
    return core->sock4[idx];
}

int socket6(const vyn_core *core, uint32_t idx) {
    if (idx >= VYN_MAX_SOCKETS6 || idx >= core->conf->socket6_count) return -1;
    return core->sock6[idx];
}

// A negative descriptor stands for a socket that is not there and fails without a system call.
ssize_t send4(int fd, const vyn_payload16 *frame, const sockaddr_in *to) {
    if (fd < 0) return -1;
    return vyn_udp_sendto(fd, frame, vyn_payload16_size(frame),
                          reinterpret_cast<const sockaddr *>(to), sizeof(sockaddr_in));
}

ssize_t send6(int fd, const vyn_payload16 *frame, const sockaddr_in6 *to) {
    if (fd < 0) return -1;
    return vyn_udp_sendto(fd, frame, vyn_payload16_size(frame),
                          reinterpret_cast<const sockaddr *>(to), sizeof(sockaddr_in6));
}

// The port is copied unswapped, because address records keep it in network order just as
// sockaddr_in does.
void sockaddr_from_address4(const vyn_address *a, sockaddr_in *out) {
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    memcpy(&out->sin_addr, a->addr, 4);
    out->sin_port = a->port;
}

void sockaddr_from_address6(const vyn_address *a, sockaddr_in6 *out) {
    memset(out, 0, sizeof(*out));
    out->sin6_family = AF_INET6;
    memcpy(&out->sin6_addr, a->addr, 16);
    out->sin6_port = a->port;
}

// Sends one frame (len bytes) to an address through socket 0 or every socket of its family.
void send_address(vyn_core *core, const vyn_address *addr, const void *data, uint32_t len,
                  bool all) {
    // Port 0 marks an empty list entry, so callers may pass entries they have not looked at.
    if (addr == nullptr || addr->port == 0) return;
    uint32_t type;
    // Copied out with memcpy, which works whatever the alignment of the field; the small readers
    // further down do the same.
    memcpy(&type, &addr->type, sizeof(type));
    if (type == VYN_AF_INET6) {
        sockaddr_in6 to;
        sockaddr_from_address6(addr, &to);
        // Without `all` the loop stops after socket 0. Send results are dropped, so one failing
        // socket does not keep the frame from the others.
        const uint32_t n = all ? core->conf->socket6_count : 1;
        for (uint32_t i = 0; i < n && i < VYN_MAX_SOCKETS6; i++) {
            if (core->sock6[i] >= 0) {
                vyn_udp_sendto(core->sock6[i], data, len, reinterpret_cast<sockaddr *>(&to),
                               sizeof(to));
            }
        }
    } else if (type == VYN_AF_INET) {
        sockaddr_in to;
        sockaddr_from_address4(addr, &to);
        const uint32_t n = all ? core->conf->socket4_count : 1;
        for (uint32_t i = 0; i < n && i < VYN_MAX_SOCKETS4; i++) {
            if (core->sock4[i] >= 0) {
                vyn_udp_sendto(core->sock4[i], data, len, reinterpret_cast<sockaddr *>(&to),
                               sizeof(to));
            }
        }
    }
}

uint64_t entry_time(const vyn_address &a) {
    uint64_t t;
    memcpy(&t, &a.time, sizeof(t));
    return t;
}

uint32_t entry_type(const vyn_address &a) {
    uint32_t t;
    memcpy(&t, &a.type, sizeof(t));
    return t;
}

// The number of slots, filled or not. Most walks run to the capacity and skip entries with port 0,
// so a gap in the middle does not hide what follows it.
uint64_t list_capacity(const vyn_address_list *list) {
    uint64_t c;
    memcpy(&c, &list->capacity, sizeof(c));
    return c;
}

uint64_t list_count(const vyn_address_list *list) {
    uint64_t c;
    memcpy(&c, &list->count, sizeof(c));
    return c;
}

// Accepts null because ring slots can be empty. A node reached just over ws does not count as
// usable here.
bool ring_usable(const vyn_node *n) {
    return n != nullptr && vyn_node_udp_reachable(n);
}

// The test for port 0 comes first, so an empty entry never matches, even when port 0 is what was
// asked for.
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

// The table ----------------------------------------------------------------------------------

vyn_node *vyn_node_at(const vyn_core *core, uint32_t i) {
    if (core->nodes == nullptr || i >= core->node_capacity) return nullptr;
    return &core->nodes[i];
}

// Secrets live in a table of their own, parallel to core->nodes: the record at index 5 has its
// secrets at index 5. The table is made on first use. Null means the record lies outside the node
// table or memory ran out.
vyn_node_secrets *vyn_node_secrets_of(vyn_core *core, const vyn_node *node) {
    if (node < core->nodes || node >= core->nodes + core->node_capacity) return nullptr;
    // The acquire load pairs with the release in the exchange below, so a thread that sees the
    // pointer also sees the zeroed memory behind it.
    vyn_node_secrets *table = __atomic_load_n(&core->node_secrets, __ATOMIC_ACQUIRE);
    if (table == nullptr) {
        auto *fresh = static_cast<vyn_node_secrets *>(
            vyn_heap_zalloc(core->heap, sizeof(vyn_node_secrets) * core->node_capacity));
        if (fresh == nullptr) return nullptr;
        // Two threads may both find no table and allocate one. The exchange lets one win; for the
        // other it writes the winner's pointer into `table`, so that thread frees its own block
        // and still returns the shared one.
        if (!__atomic_compare_exchange_n(&core->node_secrets, &table, fresh, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            vyn_heap_free(core->heap, fresh);
        } else {
            table = fresh;
        }
    }
    return &table[node - core->nodes];
}

// Wipes the record in place and marks it in use. Secrets, maps, ring and address index are left
// alone, so whatever pointed at this slot before still does.
void vyn_node_reset(vyn_node *node, uint64_t node_id) {
    memset(node, 0, sizeof(*node));
    node->node_id = node_id;
    node->in_use = 1;
    const uint64_t caps[] = {VYN_NODE_STATIC_ADDRESSES,       VYN_NODE_DETECTED_ADDRESSES,
                             VYN_NODE_DYNAMIC_ADDRESSES,      VYN_NODE_PUSHED_ADDRESSES,
                             VYN_NODE_LOCAL_PUSHED_ADDRESSES, VYN_NODE_PUSHED2_ADDRESSES,
                             VYN_NODE_RECENT_ADDRESSES,       VYN_NODE_RECENT_ADDRESSES};
    vyn_address_list *lists[] = {
        node->static_addresses.list(),       node->detected_addresses.list(),
        node->dynamic_addresses.list(),      node->pushed_addresses.list(),
        node->local_pushed_addresses.list(), node->pushed2_addresses.list(),
        node->recent4_addresses.list(),      node->recent6_addresses.list()};
    // The two arrays are paired by position, so a new list needs an entry in both at the same
    // place. The capacities must be written after the memset: a list with capacity 0 looks as if
    // it had no slots to every walk bounded by capacity.
    for (size_t i = 0; i < sizeof(caps) / sizeof(caps[0]); i++) {
        memcpy(&lists[i]->capacity, &caps[i], sizeof(uint64_t));
    }
}

// Takes no lock of its own; the caller keeps the map from changing during the lookup.
vyn_node *vyn_node_map_get(const vyn_hash32_map *map, const void *key, uint32_t len) {
    if (map == nullptr) return nullptr;
    vyn_kv32 *kv = vyn_hash32_get(map, key, len);
    return kv == nullptr ? nullptr : static_cast<vyn_node *>(vyn_kv32_get_value(kv));
}

vyn_node *vyn_node_find(const vyn_core *core, uint64_t node_id) {
    return vyn_node_map_get(core->node_map, &node_id, sizeof(node_id));
}

int vyn_node_map_add(vyn_core *core, vyn_node *node) {
    const uint64_t id = node->node_id;
    // Raises the high-water mark so that table walks reach this slot: entering slot 7 makes the
    // extent at least 8. A record outside the table is still entered in the map but leaves the
    // extent alone.
    if (node >= core->nodes && node < core->nodes + core->node_capacity) {
        const auto slot = static_cast<uint32_t>(node - core->nodes);
        if (slot + 1 > core->node_extent) core->node_extent = slot + 1;
    }
    return map_put(core->node_map, &id, sizeof(id), node);
}

// How many slots a walk must cover: the larger of high-water mark and count, capped at the
// capacity. With extent 8, count 5 and capacity 100 it is 8. Slots below it may be free, so
// walkers test in_use themselves.
uint32_t vyn_node_extent(const vyn_core *core) {
    uint32_t n = core->node_extent > core->node_count ? core->node_extent : core->node_count;
    return n < core->node_capacity ? n : core->node_capacity;
}

// Removes just the id entry. The record stays in its slot, the extent is not lowered, and pointers
// in the tunnel maps, the ring and the address index remain for the caller to deal with.
void vyn_node_map_del(vyn_core *core, uint64_t node_id) {
    if (core->node_map == nullptr) return;
    vyn_kv32 *kv = vyn_hash32_del(core->node_map, &node_id, sizeof(node_id));
    if (kv != nullptr) vyn_kv32_release(core->node_map, kv);
}

int vyn_node_map_add_tun4(vyn_core *core, const uint8_t addr[4], vyn_node *node) {
    return map_put(core->tun4_map, addr, 4, node);
}

int vyn_node_map_add_tun6(vyn_core *core, const uint8_t addr[16], vyn_node *node) {
    return map_put(core->tun6_map, addr, 16, node);
}

// The class of the netmask picks one of three maps keyed by the subnet. The subnet is stored as
// given, without the mask applied. A mask outside the three classes returns 1, which sets it apart
// from the -1 of a missing map.
int vyn_node_map_add_class_route(vyn_core *core, const uint8_t subnet[4], const uint8_t netmask[4],
                                 vyn_node *node) {
    uint32_t mask;
    memcpy(&mask, netmask, 4);
    switch (get_netmask_class(mask)) {
        case 'a':
            return map_put(core->subnet_a_map, subnet, 4, node);
        case 'b':
            return map_put(core->subnet_b_map, subnet, 4, node);
        case 'c':
            return map_put(core->subnet_c_map, subnet, 4, node);
        default:
            return 1;
    }
}

// Takes the slot at node_count, so a second call before the caller raises that count wipes and
// reuses the same slot. The local keys must be loaded beforehand, since the key exchange below
// reads them. Null means the table is full or the secrets table could not be made.
vyn_node *vyn_node_init(vyn_core *core, uint64_t node_id) {
    vyn_node *node = vyn_node_at(core, core->node_count);
    if (node == nullptr) return nullptr;
    vyn_node_reset(node, node_id);
    if (core->node_count + 1 > core->node_extent) core->node_extent = core->node_count + 1;
    vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
    if (sec == nullptr) return nullptr;
    // The slot may have served another node, whose secrets must not carry over to this one.
    memset(sec, 0, sizeof(*sec));
    const vyn_conf *conf = core->conf;
    const uint64_t local_id = conf->node_id;
    if (conf->lite_mode) {
        if (node_id == local_id) {
            memset(core->ed25519_private_key, 0, sizeof(core->ed25519_private_key));
            memset(core->ed25519_public_key, 0, sizeof(core->ed25519_public_key));
        }
        // Lite mode has no key files: both sides derive the same values from the ids.
        uint8_t id_be[8], local_be[8];
        vyn_put_be64(id_be, node_id);
        vyn_put_be64(local_be, local_id);
        memcpy(node->public_key, id_be, 4);
        memcpy(sec->shared_secret, conf->passcode, 4);
        // The ids compared as their big-endian bytes read back as little-endian numbers.
        uint64_t a, b;
        memcpy(&a, id_be, 8);
        memcpy(&b, local_be, 8);
        // Both ends must lay out the secret alike, whichever of them is local, so the larger value
        // goes first. On a little-endian host, ids 0x0000000100000000 and 0x0000000200000000
        // compare as 0x01000000 and 0x02000000, so both sides write the passcode bytes, then 00 00
        // 00 02, then 00 00 00 01.
        const uint8_t *first = a >= b ? id_be : local_be;
        const uint8_t *second = a >= b ? local_be : id_be;
        memcpy(sec->shared_secret + 4, first, 4);
        memcpy(sec->shared_secret + 8, second, 4);
        return node;
    }
    // The local node takes the public key already loaded into the core; there is no exchange with
    // itself.
    if (node_id == local_id) {
        memcpy(node->public_key, core->ed25519_public_key, sizeof(node->public_key));
        return node;
    }
    // A peer whose public key does not load still gets its record; just the key exchange is
    // skipped, and the return value does not show it.
    if (vyn_load_public_key(core, node_id, node->public_key) == 0) {
        ed25519_key_exchange(sec->shared_secret, node->public_key, core->ed25519_private_key);
    }
    return node;
}

// Depends on the node's public key and the passcode, so it has to run again when either changes.
// vyn_node_init does not call it.
void vyn_update_node_key512(vyn_core *core, vyn_node *node) {
    vyn_compute_key512(node->key512, node->public_key, core->conf->passcode);
}

void vyn_init_node_key512(vyn_core *core) {
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *node = &core->nodes[i];
        if (node->in_use != 0) vyn_update_node_key512(core, node);
    }
}

// Either path is enough: UDP reach is tried first, then an established ws connection. The relaxed
// load is sufficient because no other field is read on the strength of ws_state.
int vyn_node_connection_status(const vyn_node *node) {
    if (node == nullptr) return 0;
    if (vyn_node_udp_reachable(node)) return VYN_NODE_CONNECTED;
    return __atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP
               ? VYN_NODE_CONNECTED
               : 0;
}

// The address index ----------------------------------------------------------------------------

namespace {

// Hashed and compared as raw bytes, so each byte has to be defined, including `pad` and the twelve
// address bytes that an IPv4 key leaves unused.
struct address_key {
    uint8_t family;  // VYN_AF_INET or VYN_AF_INET6
    uint8_t pad;
    uint16_t port;  // network order
    uint8_t addr[16];
};
// 1 + 1 + 2 + 16 bytes: the compiler has added no padding, whose stray contents would make equal
// addresses compare as different.
static_assert(sizeof(address_key) == 20);

struct address_slot {
    address_key key;
    // 0 marks a slot never filled since the last rebuild, which is where a probe stops. A used
    // slot with a null node is a remembered miss.
    uint32_t used;
    vyn_node *node;  // null: the address is no peer's (any more)
};

address_key key_of(uint32_t family, const uint8_t *addr, uint16_t port) {
    // The braces zero the whole key first, which the raw comparison in probe relies on.
    address_key k{};
    k.family = static_cast<uint8_t>(family);
    k.port = port;
    memcpy(k.addr, addr, family == VYN_AF_INET ? 4 : 16);
    return k;
}

// Decides from the record itself whether it has the address now, which lets index entries go stale
// without harm. A record not in use holds nothing. Any family other than IPv4 is compared as IPv6.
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
    // Keep these lists the same as in each_held. A list named just here would be missing from a
    // rebuilt index; one named just there would be entered and then rejected at lookup.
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
    // Does not look at in_use; rebuild does that before calling. The same address can be reported
    // more than once, for instance as the current address and again from a list.
    if (n->addr4.sin_family == AF_INET && n->addr4.sin_port != 0) {
        f(VYN_AF_INET, reinterpret_cast<const uint8_t *>(&n->addr4.sin_addr), n->addr4.sin_port);
    }
    if (n->addr6.sin6_family == AF_INET6 && n->addr6.sin6_port != 0) {
        f(VYN_AF_INET6, reinterpret_cast<const uint8_t *>(&n->addr6.sin6_addr), n->addr6.sin6_port);
    }
    auto entry = [&](const vyn_address &a) {
        const uint32_t t = entry_type(a);
        // Empty entries and entries of another family are passed over, so the callback always gets
        // a port and a family that key_of can handle.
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
    // Counts filled slots, remembered misses included; it falls just in a rebuild.
    uint32_t used;
    address_slot *slots;
};

namespace {

// Returns the slot that holds the key or, failing that, the empty slot where it belongs. The
// caller holds the lock. The loop has no other end than these two, so a free slot must always
// remain; crowded sees to that. With capacity 64 the mask is 63: a hash of 127 starts at slot 63
// and goes on at slot 0.
address_slot *probe(vyn_node_address_index *ix, const address_key &k) {
    const uint32_t mask = ix->capacity - 1;
    for (uint32_t i = murmurhash_hash(&k, sizeof k) & mask;; i = (i + 1) & mask) {
        address_slot *s = &ix->slots[i];
        if (s->used == 0 || memcmp(&s->key, &k, sizeof k) == 0) return s;
    }
}

// A known address gets the new node, so the last one to enter it wins, and `used` grows just for a
// new key.
void put(vyn_node_address_index *ix, const address_key &k, vyn_node *node) {
    address_slot *s = probe(ix, k);
    if (s->used == 0) {
        s->key = k;
        s->used = 1;
        ix->used++;
    }
    s->node = node;
}

// True from three quarters full: with capacity 64, 47 slots give 188 < 192 and pass, while 48 give
// 192 and do not. The products are 64-bit so that large capacities cannot overflow.
bool crowded(const vyn_node_address_index *ix, uint32_t used) {
    return static_cast<uint64_t>(used) * 4 >= static_cast<uint64_t>(ix->capacity) * 3;
}

// Builds the index anew from the records, in a larger block when what they hold needs it.
void rebuild(vyn_core *core, vyn_node_address_index *ix) {
    const uint32_t extent = vyn_node_extent(core);
    // Duplicates are counted too, so the estimate may be high but not low.
    uint32_t held = 0;
    for (uint32_t i = 0; i < extent; i++) {
        if (core->nodes[i].in_use != 0)
            each_held(&core->nodes[i], [&](uint32_t, const uint8_t *, uint16_t) { held++; });
    }
    // The capacity doubles until the addresses fill at most half of it, and never shrinks. With 40
    // held and capacity 64, 82 > 64 leads to 128.
    uint32_t capacity = ix->capacity;
    while (static_cast<uint64_t>(held + 1) * 2 > capacity && capacity < (1u << 30)) capacity *= 2;
    // A new block is taken even at an unchanged capacity. The old one is freed after this
    // succeeds, so a failure still leaves a block to work with.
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
    // Reset before refilling, because put counts up from it and crowded judges by it.
    ix->used = 0;
    // Filled in slot order, so an address held by two records ends up with the higher slot.
    // Remembered misses are not carried over.
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *n = &core->nodes[i];
        if (n->in_use == 0) continue;
        each_held(n, [&](uint32_t family, const uint8_t *addr, uint16_t port) {
            // Matters when the old, smaller block had to be kept: filling stops short of the limit
            // so that probing still finds a free slot. An address left out is unknown to lookups
            // until it is entered again.
            if (!crowded(ix, ix->used + 1)) put(ix, key_of(family, addr, port), n);
        });
    }
}

// The record that holds the address, by a walk over the table.
vyn_node *scan_by_address(vyn_core *core, uint32_t family, const uint8_t *addr, uint16_t port) {
    // When several records hold the address, the lowest slot wins.
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        if (holds(&core->nodes[i], family, addr, port)) return &core->nodes[i];
    }
    return nullptr;
}

}  // namespace

vyn_node_address_index *vyn_node_address_index_create(vyn_core *core) {
    // Starts at 64 and doubles to at least four slots per possible node, up to 2^20: for 100
    // nodes, 400 are wanted and 512 result. The power of two is what allows probe to mask instead
    // of divide. The caller stores the returned pointer in core->addr_index.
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

// No other thread may still be using the index. core->addr_index is not cleared here.
void vyn_node_address_index_release(vyn_core *core, vyn_node_address_index *ix) {
    if (ix == nullptr) return;
    pthread_mutex_destroy(&ix->lock);
    vyn_heap_free(core->heap, ix->slots);
    vyn_heap_free(core->heap, ix);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, uint32_t family, const uint8_t *addr,
                            uint16_t port) {
    // Enters the address in the index, not in the record. The record has to hold it as well, or
    // the next lookup will reject the entry and walk the table. Without an index, with port 0 or
    // with another family the call does nothing.
    vyn_node_address_index *ix = core->addr_index;
    if (ix == nullptr || port == 0 || (family != VYN_AF_INET && family != VYN_AF_INET6)) return;
    const address_key k = key_of(family, addr, port);
    pthread_mutex_lock(&ix->lock);
    // Just a new key can push the table over its limit; giving a known address to another node
    // needs no room and never causes a rebuild.
    if (probe(ix, k)->used == 0 && crowded(ix, ix->used + 1)) rebuild(core, ix);
    // A full rebuild has entered what the record holds; anything else still goes in.
    if (!crowded(ix, ix->used + 1) || probe(ix, k)->used != 0) put(ix, k, node);
    pthread_mutex_unlock(&ix->lock);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, const vyn_address *addr) {
    vyn_node_address_enter(core, node, entry_type(*addr), addr->addr, addr->port);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, const sockaddr_in *addr) {
    // An address that was never set has family 0 and is ignored, so callers can pass a record's
    // field unchecked.
    if (addr->sin_family != AF_INET) return;
    vyn_node_address_enter(core, node, VYN_AF_INET,
                           reinterpret_cast<const uint8_t *>(&addr->sin_addr), addr->sin_port);
}

void vyn_node_address_enter(vyn_core *core, vyn_node *node, const sockaddr_in6 *addr) {
    if (addr->sin6_family != AF_INET6) return;
    vyn_node_address_enter(core, node, VYN_AF_INET6,
                           reinterpret_cast<const uint8_t *>(&addr->sin6_addr), addr->sin6_port);
}

// Finds the record that holds an address now. An address that was never entered gives null without
// a walk, even if some record holds it, so whoever adds an address to a record must also enter it.
vyn_node *vyn_node_find_by_address(vyn_core *core, uint32_t family, const uint8_t *addr,
                                   uint16_t port) {
    vyn_node_address_index *ix = core->addr_index;
    if (ix == nullptr || (family != VYN_AF_INET && family != VYN_AF_INET6)) return nullptr;
    const address_key k = key_of(family, addr, port);
    // Held through the walk as well: `s` points into the slot block, which a rebuild in another
    // thread would replace.
    pthread_mutex_lock(&ix->lock);
    address_slot *s = probe(ix, k);
    // A remembered miss stays a miss, at no further cost, until the address is entered again.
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

// The forward-node ring ------------------------------------------------------------------------

int vyn_check_forward_node_ring(vyn_core *core, uint64_t node_id) {
    // Returns the slot number, or -1 when the node is not in the ring. Removal leaves gaps, so the
    // whole ring is searched and empty slots are passed over.
    for (int i = 0; i < VYN_CORE_FORWARD_RING; i++) {
        if (core->fwd_ring[i] != nullptr && core->fwd_ring[i]->node_id == node_id) return i;
    }
    return -1;
}

// Returns the slot the node occupies, also when it was in the ring already, so repeated calls are
// harmless. -1 means an unknown id or a full ring.
int vyn_add_forward_node_ring(vyn_core *core, uint64_t node_id) {
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) return -1;
    const int present = vyn_check_forward_node_ring(core, node_id);
    if (present >= 0) return present;
    if (core->fwd_ring_count >= VYN_CORE_FORWARD_RING) {
        core->fwd_ring_count = VYN_CORE_FORWARD_RING;
        return -1;
    }
    for (int i = 0; i < VYN_CORE_FORWARD_RING; i++) {
        if (core->fwd_ring[i] == nullptr) {
            node->type |= VYN_NODE_TYPE_INDEX;
            core->fwd_ring[i] = node;
            // Load balancing starts its search at the cursor, so the new node is the first one it
            // considers.
            __atomic_store_n(&core->fwd_ring_cursor, i, __ATOMIC_RELAXED);
            core->fwd_ring_count++;
            return i;
        }
    }
    return -1;
}

void vyn_del_forward_node_ring(vyn_core *core, uint64_t node_id) {
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr || core->fwd_ring_count <= 0) return;
    // The type bit is cleared even when the node turns out not to be in the ring.
    node->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_INDEX);
    const int slot = vyn_check_forward_node_ring(core, node_id);
    if (slot < 0) return;
    core->fwd_ring[slot] = nullptr;
    core->fwd_ring_count--;
    // The cursor now points at the emptied slot; load balancing steps over it to the next usable
    // node.
    __atomic_store_n(&core->fwd_ring_cursor, slot, __ATOMIC_RELAXED);
}

// The lowest usable slot wins, so slot order is the order of preference. With none usable the
// result is slot 0, which can be null.
vyn_node *vyn_select_forward_node_simple(vyn_core *core) {
    for (int i = 0; i < VYN_CORE_FORWARD_RING; i++) {
        if (ring_usable(core->fwd_ring[i])) return core->fwd_ring[i];
    }
    return core->fwd_ring[0];
}

namespace {

// Load balance: the usable ring nodes in turn, from the slot after the one chosen last.
vyn_node *select_load_balance(vyn_core *core) {
    // The cursor is shared by every thread that picks; a lost update only changes which
    // forward node one frame takes.
    int cursor = __atomic_load_n(&core->fwd_ring_cursor, __ATOMIC_RELAXED);
    // Guards the array access below against a cursor outside the ring.
    if (cursor < 0 || cursor >= VYN_CORE_FORWARD_RING) cursor = 0;
    for (int tries = 0; tries < VYN_CORE_FORWARD_RING; tries++) {
        const int i = (cursor + tries) % VYN_CORE_FORWARD_RING;
        vyn_node *n = core->fwd_ring[i];
        if (ring_usable(n)) {
            // With the cursor at 2 and slots 0, 1 and 3 usable, slot 3 is taken and the next
            // search begins after it, which is how the nodes get their turns.
            __atomic_store_n(&core->fwd_ring_cursor, (i + 1) % VYN_CORE_FORWARD_RING,
                             __ATOMIC_RELAXED);
            return n;
        }
    }
    return core->fwd_ring[0];
}

}  // namespace

// Order of choice: a lone ring node, then the node the MDS worker chose for this destination, then
// the configured policy. An empty ring or no destination gives null. The result is not always
// reachable, so the caller cannot take that for granted.
vyn_node *vyn_select_forward_node(vyn_core *core, vyn_node *destination) {
    if (destination == nullptr || core->fwd_ring_count <= 0) return nullptr;
    // With one node there is nothing to choose, so it is returned without a reachability test. The
    // loop is needed because that node may sit in any slot.
    if (core->fwd_ring_count == 1) {
        for (vyn_node *n : core->fwd_ring) {
            if (n != nullptr) return n;
        }
        return nullptr;
    }
    // An id of 0 means no choice has been made. The node is looked up in the node map, so it need
    // not be in the ring; if the id is unknown the policy below decides.
    if (core->mds_forwarding != 0 && destination->mds_fwd_node_id != 0) {
        vyn_node *n = vyn_node_find(core, destination->mds_fwd_node_id);
        if (n != nullptr) return n;
    }
    switch (core->conf->multi_forward_type) {
        case 1:
            return vyn_select_forward_node_simple(core);
        case 2:
            return select_load_balance(core);
        default: {
            const uint64_t id = core->min_latency_fwd_id;
            if (id != 0) {
                vyn_node *n = vyn_node_find(core, id);
                // The lowest-latency node may have dropped out since it was measured. It counts
                // while UDP reaches it, or while its ws connection is up and handshake_status is
                // 2; otherwise the first usable ring node is taken.
                if (n != nullptr && (vyn_node_udp_reachable(n) || (n->ws_state == VYN_WS_STATE_UP &&
                                                                   n->handshake_status == 2))) {
                    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 4,
                             "SIMPLE_LATENCY fwd node [%llu]\n",
                             static_cast<unsigned long long>(id));
                    return n;
                }
            }
            return vyn_select_forward_node_simple(core);
        }
    }
}

// Sending ----------------------------------------------------------------------------------

void vyn_send_to_address(vyn_core *core, const vyn_address *addr, const vyn_payload16 *frame) {
    send_address(core, addr, frame, vyn_payload16_size(frame), false);
}

void vyn_send_to_address_through_all_sockets(vyn_core *core, const vyn_address *addr,
                                             const vyn_payload16 *frame) {
    send_address(core, addr, frame, vyn_payload16_size(frame), true);
}

void vyn_send_address_list(vyn_core *core, const vyn_address_list *list,
                           const vyn_payload16 *frame) {
    if (list == nullptr) return;
    // Held for the whole walk, so lists sent by different threads through these two functions go
    // out one after the other.
    pthread_mutex_lock(&core->addr_send_mutex);
    const uint64_t cap = list_capacity(list);
    for (uint64_t i = 0; i < cap; i++) {
        if (list->entries[i].port != 0) vyn_send_to_address(core, &list->entries[i], frame);
    }
    pthread_mutex_unlock(&core->addr_send_mutex);
}

void vyn_send_address_list_through_all_sockets(vyn_core *core, const vyn_address_list *list,
                                               const vyn_payload16 *frame) {
    if (list == nullptr) return;
    pthread_mutex_lock(&core->addr_send_mutex);
    const uint64_t cap = list_capacity(list);
    for (uint64_t i = 0; i < cap; i++) {
        if (list->entries[i].port != 0) {
            vyn_send_to_address_through_all_sockets(core, &list->entries[i], frame);
        }
    }
    pthread_mutex_unlock(&core->addr_send_mutex);
}

void vyn_send_available_address_list(vyn_core *core, const vyn_address_list *list,
                                     const vyn_payload16 *frame, uint64_t now) {
    if (list == nullptr) return;
    // Unlike the two senders above, this one looks at the first `count` entries and takes no
    // mutex. The capacity is a second bound in case the count is larger.
    const uint64_t count = list_count(list);
    const uint64_t cap = list_capacity(list);
    for (uint64_t i = 0; i < count && i < cap; i++) {
        // Signed, so an entry dated slightly ahead counts as fresh rather than enormously old.
        // With now 100, a time of 105 gives -5 and is sent, 70 gives 30 and is sent, 69 gives 31
        // and is skipped.
        const int64_t age = static_cast<int64_t>(now - entry_time(list->entries[i]));
        if (age <= static_cast<int64_t>(kAvailableAge)) {
            vyn_send_to_address(core, &list->entries[i], frame);
        }
    }
}

void vyn_send_udata_to_address(vyn_core *core, const vyn_address *addr, const void *data,
                               uint32_t len) {
    send_address(core, addr, data, len, false);
}

// Returns a pointer into core->index_addresses, not a copy, so it is good just as long as the list
// stays in place. Null means there is no list or it is empty.
const vyn_address *vyn_select_index_address(vyn_core *core, uint64_t now) {
    const vyn_address_list *list = core->index_addresses;
    if (list == nullptr) return nullptr;
    const uint64_t count = list_count(list);
    if (count == 0) return nullptr;
    // A single address is used whatever its age, as there is no alternative.
    if (count == 1) return &list->entries[0];
    const bool v4 = (family_setting(core) & 1) != 0;
    auto usable = [&](const vyn_address &a) {
        if (!v4 && entry_type(a) == VYN_AF_INET6) return false;
        const uint64_t t = entry_time(a);
        // An entry dated ahead of `now` is refused, which also keeps the unsigned subtraction from
        // wrapping. With now 100, a time of 71 passes and 70 does not.
        return t <= now && now - t < kAvailableAge;
    };
    if (core->conf->multi_index_type == 2) {
        for (uint64_t tries = 0; tries < count; tries++) {
            // The list may have become shorter since the last call, so a cursor past its end
            // starts over at 0.
            int cursor = core->index_addr_cursor;
            if (cursor < 0 || static_cast<uint64_t>(cursor) >= count) cursor = 0;
            const vyn_address &a = list->entries[cursor];
            // Moves on even when this entry proves unusable, so the next call does not begin with
            // it again. At most `count` entries are tried.
            core->index_addr_cursor = static_cast<uint64_t>(cursor + 1) >= count ? 0 : cursor + 1;
            if (usable(a)) return &a;
        }
    } else {
        for (uint64_t i = 0; i < count; i++) {
            if (usable(list->entries[i])) return &list->entries[i];
        }
    }
    // Nothing is fresh: the first entry is still returned, so a non-empty list always yields an
    // address to try.
    return &list->entries[0];
}

// Goes through the sources in a fixed order: the newest pushed address, the oldest detected one,
// the oldest dynamic one, then the first static one. A later source is looked at just when the
// earlier ones have no IPv4 address with a port. The result points into the node record.
const vyn_address *vyn_select_available_address4(vyn_core *, const vyn_node *node) {
    auto ok = [](const vyn_address &a) { return entry_type(a) == VYN_AF_INET && a.port != 0; };
    const vyn_address *best = nullptr;
    const vyn_address_list *pushed = node->pushed_addresses.list();
    for (uint64_t i = 0; i < list_capacity(pushed); i++) {
        const vyn_address &a = pushed->entries[i];
        // The comparison includes equality, so among entries with the same time the later slot
        // wins; the same holds for the oldest-first lists below.
        if (ok(a) && (best == nullptr || entry_time(a) >= entry_time(*best))) best = &a;
    }
    if (best != nullptr) return best;
    const vyn_address_list *earliest_lists[] = {node->detected_addresses.list(),
                                                node->dynamic_addresses.list()};
    for (const vyn_address_list *l : earliest_lists) {
        for (uint64_t i = 0; i < list_capacity(l); i++) {
            const vyn_address &a = l->entries[i];
            if (ok(a) && (best == nullptr || entry_time(a) <= entry_time(*best))) best = &a;
        }
        if (best != nullptr) return best;
    }
    const vyn_address_list *st = node->static_addresses.list();
    for (uint64_t i = 0; i < list_capacity(st); i++) {
        if (ok(st->entries[i])) return &st->entries[i];
    }
    return nullptr;
}

// Sends a copy through each configured socket of the allowed families, without asking whether the
// node is known to be reachable there. It returns 0 whatever became of the sends. With setting 3
// and both kinds, IPv4 and IPv6 copies both go out.
int vyn_send_to_node(vyn_core *core, const vyn_node *node, const vyn_payload16 *frame, int kinds) {
    const uint32_t setting = family_setting(core);
    if (setting != 2) {
        if ((kinds & VYN_SEND_IPV4) && (setting & 1) && vyn_node_has_addr4(node)) {
            for (uint32_t i = 0; i < core->conf->socket4_count && i < VYN_MAX_SOCKETS4; i++) {
                send4(core->sock4[i], frame, &node->addr4);
            }
        }
        // Ends here unless both the setting and the caller want IPv6 as well.
        if (setting == 1 || !(kinds & VYN_SEND_IPV6) || !(setting & 2)) return 0;
    } else if (!(kinds & VYN_SEND_IPV6)) {
        return 0;
    }
    if (vyn_node_has_addr6(node)) {
        for (uint32_t i = 0; i < core->conf->socket6_count && i < VYN_MAX_SOCKETS6; i++) {
            send6(core->sock6[i], frame, &node->addr6);
        }
    }
    return 0;
}

// Sends one copy over one family, through the socket recorded for the node. Returns 0 once it is
// handed over, or -1 when the chosen family cannot be used; the other family is not tried instead.
int vyn_send_to_node_single(vyn_core *core, const vyn_node *node, const vyn_payload16 *frame,
                            int kinds) {
    const uint32_t setting = family_setting(core);
    const uint32_t st = vyn_node_udp_status(node);
    bool v4;
    if (setting == 1) {
        v4 = true;
    } else if (setting == 2) {
        v4 = false;
    } else if ((kinds & VYN_SEND_BOTH) == VYN_SEND_BOTH) {
        // With both families reachable the lower latency wins, and 0 means not measured. Latencies
        // 20 and 15 (IPv4, IPv6) choose IPv6, 20 and 0 choose IPv4, 0 and 15 choose IPv6, and a
        // tie goes to IPv6.
        if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
            v4 = node->latency4 != 0 && (node->latency4 < node->latency6 || node->latency6 == 0);
        } else {
            v4 = (st & VYN_UDP_REACH4) != 0;
        }
    } else if (kinds & VYN_SEND_IPV6) {
        v4 = false;
    } else if (kinds & VYN_SEND_IPV4) {
        v4 = true;
    } else {
        return -1;
    }
    if (v4) {
        // The choice above may rest on the setting or the caller's wish alone, so reach, setting
        // and a known address are all checked before sending.
        if (!(st & VYN_UDP_REACH4) || !(setting & 1) || !vyn_node_has_addr4(node)) return -1;
        return send4(socket4(core, node->sock4_idx), frame, &node->addr4) >= 0 ? 0 : -1;
    }
    if (!(st & VYN_UDP_REACH6) || !(setting & 2) || !vyn_node_has_addr6(node)) return -1;
    return send6(socket6(core, node->sock6_idx), frame, &node->addr6) >= 0 ? 0 : -1;
}

// The result says little about delivery: -1 comes from a full ws queue or from the fragment
// sender, while a frame with no path at all, or a failed UDP send, still returns 0.
int vyn_forward_payload_to_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame) {
    const uint32_t st = vyn_node_udp_status(node);
    const uint32_t setting = family_setting(core);
    if ((st & VYN_UDP_REACHABLE) == 0) {
        vyn_worker *w = nullptr;
        const bool up = __atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP;
        // For a node of the WS_FORWARD type the connection belongs to the client worker. Any other
        // node must have a connection of its own, which the server worker serves.
        if (node->type & VYN_NODE_TYPE_WS_FORWARD) {
            if (up) w = core->ws_client_worker;
        } else if (node->ws_conn != nullptr && up) {
            w = core->ws_server_worker;
        }
        // With no usable ws path the frame is dropped without being counted.
        if (w == nullptr || vyn_worker_check(w) == 0) return 0;
        // Covers both filling the queue slot and submitting it; two threads mixing these steps
        // could publish a slot that is not yet filled.
        pthread_mutex_lock(&core->ws_send_mutex);
        if (make_worker_send_queue_data(w, frame) == nullptr) {
            pthread_mutex_unlock(&core->ws_send_mutex);
            vyn_core_count_drop(core, VYN_DROP_QUEUE_FULL);
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 2,
                     "unable to queue ws packet to %s\n", w->name);
            return -1;
        }
        // Comes after the slot is filled, because submitting makes it visible to the worker. The
        // notification follows once the mutex is released, so the worker is not woken while it is
        // still held.
        vyn_ring_buffer_fixed_push_submit(w->send_queue);
        pthread_mutex_unlock(&core->ws_send_mutex);
        w->notify(w);
        return 0;
    }
    const uint32_t size = vyn_payload16_size(frame);
    // Only handshake frames are put together again at the far end: any other frame travels
    // whole rather than as fragments that the receiver can only drop.
    if (size > VYN_FRAGMENT_THRESHOLD && frame->type == VYN_PAYLOAD_HANDSHAKE &&
        vyn_fragment_sender != nullptr) {
        // Fragments all travel over one family, chosen as for whole frames: the setting first,
        // then the lower measured latency with ties to IPv6, then whichever family is reachable.
        int kind;
        if (setting == 1) {
            kind = VYN_SEND_IPV4;
        } else if (setting == 2) {
            kind = VYN_SEND_IPV6;
        } else if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
            if (node->latency4 == 0) {
                kind = VYN_SEND_IPV6;
            } else if (node->latency6 == 0) {
                kind = VYN_SEND_IPV4;
            } else {
                kind = node->latency4 >= node->latency6 ? VYN_SEND_IPV6 : VYN_SEND_IPV4;
            }
        } else {
            kind = (st & VYN_UDP_REACH6) ? VYN_SEND_IPV6 : VYN_SEND_IPV4;
        }
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_FRAGMENT, 3,
                 "Auto-fragmenting: dst=%llu, size=%u, type=0x%02x, addr=0x%02x\n",
                 static_cast<unsigned long long>(node->node_id), size, frame->type, kind);
        return vyn_fragment_sender(core, node, frame, kind);
    }
    // IPv6 needs all three: reach, permission by the setting and a known address. Where it is
    // consulted and fails, the frame goes by IPv4.
    auto ipv6_rule = [&]() {
        return (st & VYN_UDP_REACH6) && (setting & 2) && vyn_node_has_addr6(node);
    };
    bool v6;
    if (setting == 1) {
        v6 = false;
    } else if (setting == 2) {
        v6 = (st & VYN_UDP_REACH6) != 0;
    } else if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
        // The same latency rule as in vyn_send_to_node_single: 20 against 0 stays on IPv4, 20
        // against 15 goes to IPv6.
        const bool v4 =
            node->latency4 != 0 && (node->latency4 < node->latency6 || node->latency6 == 0);
        v6 = !v4 && ipv6_rule();
    } else {
        v6 = (st & VYN_UDP_REACH6) != 0 && ipv6_rule();
    }
    if (v6) {
        send6(socket6(core, node->sock6_idx), frame, &node->addr6);
    } else {
        send4(socket4(core, node->sock4_idx), frame, &node->addr4);
    }
    return 0;
}
