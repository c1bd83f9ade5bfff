// The node table: records in the control block, the maps from ids and tun addresses to
// records, and the key material kept beside them.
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
#include "vyn_core_keys.h"
#include "vyn_hash32.h"
#include "vyn_keys.h"
#include "vyn_wipe.h"

namespace {

// Gives -1 for a map that does not exist, else the result of the store. The map holds a pointer to
// the record and not a copy, so the record must outlive its entry.
int map_put(vyn_hash32_map *map, const void *key, uint32_t len, vyn_node *node) {
    if (map == nullptr) return -1;
    return vyn_hash32_store(map, key, len, node, 0);
}

}  // namespace

// The table ----------------------------------------------------------------------------------

vyn_node *vyn_node_at(const vyn_core *core, uint32_t i) {
    if (core->nodes == nullptr || i >= core->node_capacity) return nullptr;
    return &core->nodes[i];
}

// Finds the secrets that belong to a record by its position: record 3 of core->nodes uses entry 3
// of the secrets table. The table is allocated on first use. Gives null for a pointer outside the
// node table or when the allocation fails.
vyn_node_secrets *vyn_node_secrets_of(vyn_core *core, const vyn_node *node) {
    if (node < core->nodes || node >= core->nodes + core->node_capacity) return nullptr;
    vyn_node_secrets *table = __atomic_load_n(&core->node_secrets, __ATOMIC_ACQUIRE);
    if (table == nullptr) {
        auto *fresh = static_cast<vyn_node_secrets *>(
            vyn_heap_zalloc(core->heap, sizeof(vyn_node_secrets) * core->node_capacity));
        if (fresh == nullptr) return nullptr;
        // Two threads may both find no table and allocate one. The exchange lets one of them win.
        // The loser frees its own copy, and the failed exchange has already loaded the winner's
        // pointer into table, so both return entries of the same table.
        if (!__atomic_compare_exchange_n(&core->node_secrets, &table, fresh, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            vyn_heap_free(core->heap, fresh);
        } else {
            table = fresh;
        }
    }
    return &table[node - core->nodes];
}

// Derives the key from the current time seed, so it must run again for each peer after the seed
// changes, as vyn_node_worker_pass() does. Without a secrets entry the call does nothing.
void vyn_build_crypto_key(vyn_core *core, vyn_node *node) {
    vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
    if (sec == nullptr) return;
    vyn_compute_crypto_key(sec->crypto_key, core->time_seed, sec->shared_secret,
                           core->conf->passcode, core->conf->key_update_interval);
}

// Clears the whole record and marks it as used. The embedded address lists lose their capacities
// in the clearing, so these have to be written back afterwards.
void vyn_node_reset(vyn_node *node, uint64_t node_id) {
    memset(node, 0, sizeof(*node));
    node->node_id = node_id;
    node->in_use = 1;
    const uint64_t caps[] = {VYN_NODE_STATIC_ADDRESSES,       VYN_NODE_DETECTED_ADDRESSES,
                             VYN_NODE_DYNAMIC_ADDRESSES,      VYN_NODE_PUSHED_ADDRESSES,
                             VYN_NODE_LOCAL_PUSHED_ADDRESSES, VYN_NODE_PUSHED2_ADDRESSES,
                             VYN_NODE_RECENT_ADDRESSES,       VYN_NODE_RECENT_ADDRESSES};
    // The order must match caps: list i gets capacity i.
    vyn_address_list *lists[] = {
        node->static_addresses.list(),       node->detected_addresses.list(),
        node->dynamic_addresses.list(),      node->pushed_addresses.list(),
        node->local_pushed_addresses.list(), node->pushed2_addresses.list(),
        node->recent4_addresses.list(),      node->recent6_addresses.list()};
    for (size_t i = 0; i < sizeof(caps) / sizeof(caps[0]); i++) {
        memcpy(&lists[i]->capacity, &caps[i], sizeof(uint64_t));
    }
}

vyn_node *vyn_node_map_get(const vyn_hash32_map *map, const void *key, uint32_t len) {
    if (map == nullptr) return nullptr;
    vyn_kv32 *kv = vyn_hash32_get(map, key, len);
    return kv == nullptr ? nullptr : static_cast<vyn_node *>(vyn_kv32_get_value(kv));
}

vyn_node *vyn_node_find(const vyn_core *core, uint64_t node_id) {
    return vyn_node_map_get(core->node_map, &node_id, sizeof(node_id));
}

// Enters the record under its id and first raises node_extent if the record lies past it: slot 5
// makes the extent at least 6. Loops over the table stop at the extent, so a record beyond it
// would be passed over.
int vyn_node_map_add(vyn_core *core, vyn_node *node) {
    const uint64_t id = node->node_id;
    if (node >= core->nodes && node < core->nodes + core->node_capacity) {
        const auto slot = static_cast<uint32_t>(node - core->nodes);
        if (slot + 1 > core->node_extent) core->node_extent = slot + 1;
    }
    return map_put(core->node_map, &id, sizeof(id), node);
}

// The bound for loops over the table: the larger of extent and count, but never above the
// capacity. With extent 6, count 4 and capacity 1024 it is 6. Slots below it may be free, so
// callers test in_use.
uint32_t vyn_node_extent(const vyn_core *core) {
    uint32_t n = core->node_extent > core->node_count ? core->node_extent : core->node_count;
    return n < core->node_capacity ? n : core->node_capacity;
}

// Takes the entry out of the map and releases it. The record itself and node_extent stay as they
// are.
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

// Routes are kept in one map per netmask class. Gives 1 when the mask belongs to none of the three
// classes, which differs from the -1 for a missing map.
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

// Sets up the record at index node_count with its keys. It neither raises node_count nor enters
// the record in a map, so the caller has to do both: a second call before that would reset the
// same slot. Outside lite mode the local key pair must be in the core already, because it is
// copied or used for the key exchange here.
vyn_node *vyn_node_init(vyn_core *core, uint64_t node_id) {
    vyn_node *node = vyn_node_at(core, core->node_count);
    if (node == nullptr) return nullptr;
    vyn_node_reset(node, node_id);
    if (core->node_count + 1 > core->node_extent) core->node_extent = core->node_count + 1;
    vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
    if (sec == nullptr) return nullptr;
    memset(sec, 0, sizeof(*sec));
    const vyn_conf *conf = core->conf;
    const uint64_t local_id = conf->node_id;
    if (conf->lite_mode) {
        if (node_id == local_id) {
            vyn_wipe(core->ed25519_private_key, sizeof(core->ed25519_private_key));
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
        // The order depends on the two ids and not on which one is local, so both ends build the
        // same bytes. For ids 1 and 2 a little-endian host compares 1<<56 with 2<<56, and id 2
        // comes first at either end.
        const uint8_t *first = a >= b ? id_be : local_be;
        const uint8_t *second = a >= b ? local_be : id_be;
        memcpy(sec->shared_secret + 4, first, 4);
        memcpy(sec->shared_secret + 8, second, 4);
        return node;
    }
    if (node_id == local_id) {
        memcpy(node->public_key, core->ed25519_public_key, sizeof(node->public_key));
        return node;
    }
    // A public key that does not load does not fail the call: the record is returned without a key
    // exchange.
    if (vyn_load_public_key(core, node_id, node->public_key) == 0) {
        ed25519_key_exchange(sec->shared_secret, node->public_key, core->ed25519_private_key);
    }
    return node;
}

void vyn_update_node_key512(vyn_core *core, vyn_node *node) {
    vyn_compute_key512(node->key512, node->public_key, core->conf->passcode);
}

// Refreshes key512 of the records in use, the local one included, from their public keys and the
// passcode.
void vyn_init_node_key512(vyn_core *core) {
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *node = &core->nodes[i];
        if (node->in_use != 0) vyn_update_node_key512(core, node);
    }
}

// One working path is enough, either UDP or the ws connection. A null node counts as not
// connected.
int vyn_node_connection_status(const vyn_node *node) {
    if (node == nullptr) return 0;
    if (vyn_node_udp_reachable(node)) return VYN_NODE_CONNECTED;
    return __atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP
               ? VYN_NODE_CONNECTED
               : 0;
}
