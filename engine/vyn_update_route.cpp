/*
 * Brings the core's node table in line with the route entries of a request. parse_route_config
 * fills and checks the entries, update_route_config sorts them into additions, updates and
 * removals, and add_route_nodes, upd_route_nodes and del_route_nodes carry these out, each node
 * under its own write lock. A node is found by its id and through maps keyed by tunnel address.
 * The order of steps matters there, since the address stored in the record is the key for removing
 * its map entry. The local node is left out of all three kinds of change.
 */
#include <arpa/inet.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_crypto_ds.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pqc_algo.h"
#include "vyn_time.h"
#include "vyn_update.h"
#include "vyn_wipe.h"

#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

json_object *route_array(json_object *root) {
    json_object *arr = nullptr;
    if (root == nullptr || !json_object_object_get_ex(root, "route-conf", &arr) ||
        !json_object_is_type(arr, json_type_array)) {
        return nullptr;
    }
    return arr;
}

bool parse4(const char *text, uint8_t out[4]) {
    return inet_pton(AF_INET, text, out) == 1;
}

// Write lock of the core for one node's change.
struct WriteLock {
    // The lock lives for one pass of the caller's loop, so readers can get a turn between two
    // nodes, and a return or continue inside the pass releases it. It must not be nested: taking
    // it again in the same thread can deadlock.
    explicit WriteLock(vyn_core *c) : core(c) { pthread_rwlock_wrlock(&core->rwlock); }
    ~WriteLock() { pthread_rwlock_unlock(&core->rwlock); }
    vyn_core *core;
};

void map_del(vyn_hash32_map *map, const void *key, uint32_t len) {
    if (map == nullptr) return;
    vyn_kv32 *kv = vyn_hash32_del(map, key, len);
    if (kv != nullptr) vyn_kv32_release(map, kv);
}

// Removes the map entries keyed by the node's tun IPv4 (exact and class maps), when they point
// at this node.
void unfile_tun4(vyn_core *core, vyn_node *node) {
    static const uint8_t none[4] = {};
    if (memcmp(node->tun_ipv4, none, 4) == 0) return;
    vyn_hash32_map *maps[] = {core->tun4_map, core->subnet_c_map, core->subnet_b_map,
                              core->subnet_a_map};
    for (vyn_hash32_map *m : maps) {
        // The pointer check spares an entry that belongs to another node, for example when two
        // nodes were given the same address.
        if (vyn_node_map_get(m, node->tun_ipv4, 4) == node) map_del(m, node->tun_ipv4, 4);
    }
    // Routed networks the node serves (class-map entries under other keys) leave with it.
    vyn_hash32_map *classes[] = {core->subnet_c_map, core->subnet_b_map, core->subnet_a_map};
    for (vyn_hash32_map *m : classes) {
        if (m == nullptr) continue;
        uint32_t n = UINT32_MAX;
        vyn_kv32 **all = vyn_hash32_array(m, &n);
        if (all == nullptr) continue;
        // Keys are copied out first and removed after the walk, because map_del releases entries
        // that the array still points to. The array itself is the caller's to free, on core->heap.
        std::vector<std::vector<uint8_t>> gone;
        for (uint32_t i = 0; i < n; i++) {
            if (vyn_kv32_get_value(all[i]) == node) {
                const vyn_kv32_record *k = all[i]->key;
                gone.emplace_back(k->data, k->data + k->len);
            }
        }
        vyn_heap_free(core->heap, all);
        for (const auto &k : gone) map_del(m, k.data(), static_cast<uint32_t>(k.size()));
    }
}

// Files a tun IPv4 (routed network or the node's own address), as the start does.
void file_tun4(vyn_core *core, vyn_node *node, const uint8_t addr[4], const uint8_t mask[4]) {
    static const uint8_t none[4] = {};
    uint8_t subnet[4];
    for (int i = 0; i < 4; i++) subnet[i] = addr[i] & mask[i];
    if (addr[3] == 0 || memcmp(node->tun_ipv4, none, 4) != 0) {
        vyn_node_map_add_class_route(core, subnet, mask, node);
        return;
    }
    memcpy(node->tun_ipv4, addr, 4);
    memcpy(node->tun_netmask, mask, 4);
    memcpy(node->tun_subnet, subnet, 4);
    char text[64];
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, a, sizeof a);
    snprintf(text, sizeof text, "64:ff9b::%s", a);
    inet_pton(AF_INET6, text, node->tun_ipv6_2);
    vyn_node_map_add_tun4(core, addr, node);
}

bool special6(vyn_core *core, const uint8_t a[16], const char *text) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a[0] == 0xff) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                 "ipv6 address is set as multicast address %s\n", text);
        return true;
    }
    // The mask keeps the top two bits of the second byte, which makes this a test for fe80::/10:
    // fe80::1 and febf::1 match, fec0::1 does not.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                 "ipv6 address is set as link-local address %s\n", text);
        return true;
    }
    if (memcmp(a, loopback, 16) == 0) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                 "ipv6 address is set as loopback address %s\n", text);
        return true;
    }
    return false;
}

// Needs the write lock. The shared secret comes from the node's public key and the core's own
// private key. The last two calls get just core and node, so both the public key and the shared
// secret have to be stored before them.
void set_channel_key(vyn_core *core, vyn_node *node, const uint8_t key[32]) {
    memcpy(node->public_key, key, 32);
    vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
    if (sec != nullptr) ed25519_key_exchange(sec->shared_secret, key, core->ed25519_private_key);
    vyn_update_node_key512(core, node);
    vyn_build_crypto_key(core, node);
}

// The length is tested first, so that a key of the wrong size is refused instead of being read in
// part: 64 hex digits make exactly 32 bytes.
bool decode32(const char *hex, uint8_t out[32]) {
    return strlen(hex) == 64 && vyn_hex2bin(hex, out, 32) != nullptr;
}

// The first free record of the table at or after *cursor (wrapping), or null when the table is
// full. Only the command thread takes or frees records, so the search needs no lock; a cursor
// kept over one call makes a run of adds cost one pass over the table, not one per node.
vyn_node *find_free(vyn_core *core, uint32_t *cursor) {
    const uint32_t cap = core->node_capacity;
    for (uint32_t k = 0; k < cap; k++) {
        // With cap 8, the cursor at 6 and slots 6 and 7 taken, k = 2 gives slot 0 and the cursor
        // moves to 1. The record is returned as it is; take_slot claims it.
        const uint32_t i = (*cursor + k) % cap;
        vyn_node *n = vyn_node_at(core, i);
        if (n->in_use != 0) continue;
        *cursor = (i + 1) % cap;
        return n;
    }
    return nullptr;
}

// Takes a free record for the id; the write lock is held.
void take_slot(vyn_core *core, vyn_node *n, uint64_t node_id) {
    vyn_node_reset(n, node_id);
    n->addr4_update_time = n->addr6_update_time = vyn_timestamp_sec();
    // The pointer distance is the slot index, as the records form one array. node_extent is one
    // past the highest slot taken so far: taking slot 9 with an extent of 5 raises it to 10.
    // del_route_nodes does not lower it.
    const uint32_t i = static_cast<uint32_t>(n - vyn_node_at(core, 0));
    if (i + 1 > core->node_extent) core->node_extent = i + 1;
}

bool is_local(const vyn_core *core, uint64_t id) {
    return core->local_node != nullptr && core->local_node->node_id == id;
}

// The instance's signature scheme, or null when none is configured.
const vyn_pqc_ds_algo_info *sign_algo(const vyn_core *core) {
    const uint32_t type = core->conf->pqc_ds_algo_type;
    return type >= 1 && type <= 5 ? vyn_pqc_ds_get_algo_info(static_cast<int32_t>(type)) : nullptr;
}

// The entry's signature key decoded (empty when it has none of the scheme's size).
std::vector<uint8_t> entry_sign_key(const vyn_core *core, const vyn_conf_node &e) {
    // Empty stands for several cases alike: no scheme configured, no key in the entry, a length
    // other than two hex digits per key byte, or text that does not decode. upd_route_nodes takes
    // empty to mean that the node has no signature key and clears a stored one.
    const vyn_pqc_ds_algo_info *info = sign_algo(core);
    if (info == nullptr || e.pqc_sign_public_key == nullptr ||
        strlen(e.pqc_sign_public_key) != 2 * info->public_key_size) {
        return {};
    }
    std::vector<uint8_t> key(info->public_key_size);
    if (vyn_hex2bin(e.pqc_sign_public_key, key.data(), key.size()) == nullptr) return {};
    return key;
}

const vyn_node_pqc_ds_keys *node_sign_key(const vyn_node *n) {
    const auto *k = static_cast<const vyn_node_pqc_ds_keys *>(n->pqc_ds_keys);
    return k != nullptr && k->present && k->key != nullptr ? k : nullptr;
}

bool same_sign_key(const vyn_node *n, const std::vector<uint8_t> &key) {
    const vyn_node_pqc_ds_keys *k = node_sign_key(n);
    if (k == nullptr) return key.empty();
    return k->key_length == key.size() && memcmp(k->key, key.data(), key.size()) == 0;
}

// Replaces the node's signature key (an empty key clears it); the write lock is held.
void set_sign_key(vyn_core *core, vyn_node *node, const std::vector<uint8_t> &key) {
    auto *keys = static_cast<vyn_node_pqc_ds_keys *>(node->pqc_ds_keys);
    if (key.empty()) {
        if (keys != nullptr && keys->present) {
            API_LOG(3, "Clearing PQC DS keys for node %llu\n", ull(node->node_id));
            vyn_node_pqc_ds_keys_free(keys);
        }
        return;
    }
    // The holder is created with the first key and stays with the node when the key is cleared;
    // its present flag tells whether a key is there. It comes from core->heap, whereas the key
    // bytes come from malloc.
    if (keys == nullptr) {
        keys = static_cast<vyn_node_pqc_ds_keys *>(vyn_heap_zalloc(core->heap, sizeof *keys));
        if (keys == nullptr) return;
        node->pqc_ds_keys = keys;
    }
    vyn_node_pqc_ds_keys_free(keys);
    auto *bytes = static_cast<uint8_t *>(malloc(key.size()));
    if (bytes == nullptr) return;
    memcpy(bytes, key.data(), key.size());
    keys->key = bytes;
    keys->key_length = key.size();
    keys->update_time_us = static_cast<int64_t>(vyn_timestamp_usec());
    keys->present = 1;
    API_LOG(3, "Updated PQC DS key for node %llu: algo=%d, size=%zu\n", ull(node->node_id),
            static_cast<int>(core->conf->pqc_ds_algo_type), key.size());
}

// Keys and addresses that are missing or do not decode count as unchanged, except the signature
// key, where an absent one differs from a stored one. An IPv4 ending in .0 is passed over, as it
// names a routed network and not the node's own address. IPv6 is not compared here;
// update_route_config does that itself.
bool changed(vyn_core *core, const vyn_node *n, const vyn_conf_node &e) {
    uint8_t key[32];
    if (e.channel_public_key_set && decode32(e.channel_public_key, key) &&
        memcmp(key, n->public_key, 32) != 0) {
        return true;
    }
    if (e.ckc_public_key[0] != '\0' && decode32(e.ckc_public_key, key) &&
        memcmp(key, n->noise_public_key, 32) != 0) {
        return true;
    }
    uint8_t a[4] = {}, m[4] = {};
    if (parse4(e.tun_ipv4, a) && parse4(e.tun_ipv4_netmask, m) && a[3] != 0 &&
        (memcmp(a, n->tun_ipv4, 4) != 0 || memcmp(m, n->tun_netmask, 4) != 0)) {
        return true;
    }
    if (e.enterprise_crypto_set && e.enterprise_crypto != n->enterprise_crypto) return true;
    return !same_sign_key(n, entry_sign_key(core, e));
}

}  // namespace

int get_route_entries(const char *json) {
    json_object *root = vyn_json_parse_text(json);
    json_object *arr = route_array(root);
    const int n = arr != nullptr ? static_cast<int>(json_object_array_length(arr)) : 0;
    if (root != nullptr) json_object_put(root);
    return n;
}

// Returns the entry count, or -1 when an entry is bad. The array needs room for get_route_entries
// elements and must be initialised beforehand, because on failure vyn_conf_node_clear runs over
// all of them, including those the loop did not reach. After success the caller has to release the
// entries' heap texts.
int parse_route_config(vyn_core *core, const char *json, vyn_conf_node *entries) {
    json_object *root = vyn_json_parse_text(json);
    json_object *arr = route_array(root);
    if (arr == nullptr) {
        API_ERR("\"route-conf\" array not found in JSON -- top-level key must be \"route-conf\"\n");
        if (root != nullptr) json_object_put(root);
        return -1;
    }
    const int n = static_cast<int>(json_object_array_length(arr));
    int result = n;
    for (int i = 0; i < n && result >= 0; i++) {
        vyn_conf_node &e = entries[i];
        if (parse_route_entry(core, json_object_array_get_idx(arr, static_cast<size_t>(i)), &e) <
            0) {
            result = -1;
            break;
        }
        // Starts from what parse_route_entry counted and goes on adding, so the checks below can
        // log several faults of one entry before the loop stops. Later entries are not looked at.
        int errors = e.errors;
        if (e.node_id == 0) {
            API_ERR("parse_route_config: entry[%d] missing node-id\n", i);
            errors++;
        }
        const bool has4 = e.tun_ipv4[0] != '\0', hasm = e.tun_ipv4_netmask[0] != '\0';
        if (has4 != hasm) {
            API_ERR(
                "node %llu - tun-ipv4 and tun-ipv4-netmask must both be present (tun-ipv4=\"%s\" "
                "tun-ipv4-netmask=\"%s\")\n",
                ull(e.node_id), e.tun_ipv4, e.tun_ipv4_netmask);
            errors++;
        } else if (has4) {
            uint8_t a[4], m[4];
            if (!parse4(e.tun_ipv4, a) || !parse4(e.tun_ipv4_netmask, m)) {
                API_ERR(
                    "node %llu - invalid IPv4 address or netmask (tun-ipv4=\"%s\" "
                    "tun-ipv4-netmask=\"%s\")\n",
                    ull(e.node_id), e.tun_ipv4, e.tun_ipv4_netmask);
                errors++;
            }
        }
        const bool has6 = e.tun_ipv6[0] != '\0', hasp = e.tun_ipv6_prefix_len != 0;
        if (has6 != hasp) {
            API_ERR(
                "node %llu - tun-ipv6 and tun-ipv6-prefix-len must both be present "
                "(tun-ipv6=\"%s\" prefix-len=%d)\n",
                ull(e.node_id), e.tun_ipv6, e.tun_ipv6_prefix_len);
            errors++;
        } else if (has6) {
            uint8_t a[16];
            if (inet_pton(AF_INET6, e.tun_ipv6, a) != 1) {
                API_ERR("node %llu - invalid IPv6 address (tun-ipv6=\"%s\")\n", ull(e.node_id),
                        e.tun_ipv6);
                errors++;
            }
        }
        if (errors > 0) result = -1;
    }
    if (result < 0) {
        for (int i = 0; i < n; i++) vyn_conf_node_clear(&entries[i]);
    }
    vyn_conf_put_wiped(root);
    return result;
}

int add_route_nodes(vyn_core *core, const vyn_conf_node *entries, int count) {
    if (entries == nullptr || count <= 0) {
        printf("[ERROR] Noting to add");
        return -1;
    }
    if (core->node_count >= core->node_capacity) {
        API_ERR("Max number of routes reached max is %d \n", static_cast<int>(core->node_capacity));
        return -1;
    }
    uint32_t cursor = 0;
    for (int i = 0; i < count; i++) {
        const vyn_conf_node &e = entries[i];
        // Known ids are skipped, not updated. This also absorbs an id given twice in one request,
        // since the second finds the record of the first.
        if (is_local(core, e.node_id) || vyn_node_find(core, e.node_id) != nullptr) continue;
        vyn_node *node = find_free(core, &cursor);
        if (node == nullptr) {
            API_ERR("Max number of routes reached max is %d \n",
                    static_cast<int>(core->node_capacity));
            return -1;
        }
        WriteLock lock(core);
        take_slot(core, node, e.node_id);
        // The record needs its id before it is mapped. If mapping fails, zeroing the record makes
        // it free again for find_free, and node_count has not been raised yet. Nodes added earlier
        // in the run stay.
        if (vyn_node_map_add(core, node) != 0) {
            memset(node, 0, sizeof *node);
            return -1;
        }
        core->node_count++;
        uint8_t key[32];
        if (e.channel_public_key_set && decode32(e.channel_public_key, key)) {
            set_channel_key(core, node, key);
        }
        if (e.ckc_public_key[0] == '\0') {
            API_ERR("Noise Key is blank for %llu \n", ull(e.node_id));
        } else if (decode32(e.ckc_public_key, key)) {
            memcpy(node->noise_public_key, key, 32);
        }
        // An entry that does not state the flag takes the core's own setting here, whereas
        // upd_route_nodes then leaves the node's value alone.
        node->enterprise_crypto =
            e.enterprise_crypto_set ? e.enterprise_crypto : core->enterprise_crypto;
        if (e.tun_ipv6[0] != '\0') {
            uint8_t a6[16];
            if (inet_pton(AF_INET6, e.tun_ipv6, a6) == 1) {
                memcpy(node->tun_ipv6, a6, 16);
                node->tun_ipv6_prefix_len =
                    special6(core, a6, e.tun_ipv6) ? 0 : e.tun_ipv6_prefix_len;
                vyn_node_map_add_tun6(core, a6, node);
            }
        }
        uint8_t a[4], m[4];
        if (parse4(e.tun_ipv4, a) && parse4(e.tun_ipv4_netmask, m)) file_tun4(core, node, a, m);
        const std::vector<uint8_t> sign = entry_sign_key(core, e);
        if (!sign.empty()) set_sign_key(core, node, sign);
    }
    return 0;
}

int upd_route_nodes(vyn_core *core, const vyn_conf_node *entries, int count) {
    if (entries == nullptr || count <= 0) {
        printf("[ERROR] Noting to update");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const vyn_conf_node &e = entries[i];
        vyn_node *node = vyn_node_find(core, e.node_id);
        if (node == nullptr || is_local(core, e.node_id)) continue;
        WriteLock lock(core);
        uint8_t key[32];
        bool key_changed = false;
        // Each key is compared before it is stored, because key_changed throws away a handshake in
        // progress, and an unchanged key must leave that running.
        if (e.channel_public_key_set && decode32(e.channel_public_key, key) &&
            memcmp(key, node->public_key, 32) != 0) {
            set_channel_key(core, node, key);
            API_LOG(4, "update public key for %llu\n", ull(e.node_id));
            key_changed = true;
        }
        if (e.ckc_public_key[0] == '\0') {
            API_ERR("Noise Key is blank for %llu \n", ull(e.node_id));
        } else if (decode32(e.ckc_public_key, key) &&
                   memcmp(key, node->noise_public_key, 32) != 0) {
            memcpy(node->noise_public_key, key, 32);
            key_changed = true;
        }
        const std::vector<uint8_t> sign = entry_sign_key(core, e);
        if (!same_sign_key(node, sign)) {
            set_sign_key(core, node, sign);
            key_changed = true;
        }
        if (key_changed) {
            // A handshake under the old keys can never finish: start it again.
            node->handshake_status = 0;
            node->handshake_start_time = 0;
        }
        if (e.enterprise_crypto_set) node->enterprise_crypto = e.enterprise_crypto;
        uint8_t a[4], m[4];
        if (parse4(e.tun_ipv4, a) && parse4(e.tun_ipv4_netmask, m)) {
            if (memcmp(a, node->tun_ipv4, 4) == 0 && memcmp(m, node->tun_netmask, 4) == 0) {
                API_LOG(4, "no change in IPv4 address for  %llu\n", ull(e.node_id));
            } else {
                unfile_tun4(core, node);
                memset(node->tun_ipv4, 0, 4);
                memset(node->tun_netmask, 0, 4);
                memset(node->tun_subnet, 0, 4);
                file_tun4(core, node, a, m);
            }
        }
        if (e.tun_ipv6_prefix_len != 0 && e.tun_ipv6[0] != '\0') {
            uint8_t a6[16];
            if (inet_pton(AF_INET6, e.tun_ipv6, a6) == 1 && !special6(core, a6, e.tun_ipv6) &&
                memcmp(a6, node->tun_ipv6, 16) != 0) {
                // The old entry is keyed by the address in the record, so it is removed before the
                // memcpy overwrites that address. An entry that points to another node is left
                // alone.
                if (node->tun_ipv6_prefix_len != 0 &&
                    vyn_node_map_get(core->tun6_map, node->tun_ipv6, 16) == node) {
                    map_del(core->tun6_map, node->tun_ipv6, 16);
                }
                memcpy(node->tun_ipv6, a6, 16);
                node->tun_ipv6_prefix_len = e.tun_ipv6_prefix_len;
                vyn_node_map_add_tun6(core, a6, node);
            }
        }
    }
    return 0;
}

// Ids that are local, unknown or still used as relays are passed over, and the result is still 0.
// update_forward_node therefore takes a node out of the ring before it sends the id here.
int del_route_nodes(vyn_core *core, const uint64_t *ids, int count) {
    if (ids == nullptr || count <= 0) {
        printf("[ERROR] Noting to add");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (is_local(core, ids[i])) continue;
        vyn_node *node = vyn_node_find(core, ids[i]);
        if (node == nullptr) continue;
        if (vyn_check_forward_node_ring(core, ids[i]) >= 0) {
            API_ERR("Delete Route Failed for %llu as part of forwarding\n", ull(ids[i]));
            continue;
        }
        if ((node->type & VYN_NODE_TYPE_FORWARD) && (node->type & VYN_NODE_TYPE_WS_FORWARD)) {
            continue;
        }
        WriteLock lock(core);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, node->tun_ipv4, text, sizeof text);
        API_LOG(3, "Delete  %s\n", text);
        unfile_tun4(core, node);
        if (node->tun_ipv6_prefix_len != 0 &&
            vyn_node_map_get(core->tun6_map, node->tun_ipv6, 16) == node) {
            map_del(core->tun6_map, node->tun_ipv6, 16);
        }
        // What the record points to has to be released before the memset, which erases the
        // pointers. The secrets are reached through vyn_node_secrets_of and get a wipe of their
        // own.
        vyn_node_free_dynamic(core, node);
        vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
        vyn_wipe(sec, sec != nullptr ? sizeof *sec : 0);
        vyn_node_map_del(core, ids[i]);
        // Reset so that the field does not keep naming a deleted node.
        if (core->min_latency_fwd_id == ids[i]) core->min_latency_fwd_id = 0;
        memset(node, 0, sizeof *node);
        core->node_count--;
    }
    return 0;
}

// Treats the entries as the full wanted table: unknown ids are added, differing nodes updated, and
// nodes not named are removed. An empty list is refused rather than read as a wish to remove
// everything. Entries over the limit for additions are logged and left out while the rest goes
// ahead, unlike in update_address_config, which gives up.
int update_route_config(vyn_core *core, const vyn_conf_node *entries, int count) {
    if (entries == nullptr || count <= 0) {
        API_ERR("update_route_config : parameters are not valid\n");
        return -1;
    }
    // Taken before the additions, so slots past the old extent, which new nodes alone can occupy,
    // are not searched for removals.
    const uint32_t extent = vyn_node_extent(core);
    std::vector<uint8_t> named(extent, 0);
    std::vector<vyn_conf_node> adds, upds;
    for (int i = 0; i < count; i++) {
        const vyn_conf_node &e = entries[i];
        if (is_local(core, e.node_id)) continue;
        vyn_node *n = vyn_node_find(core, e.node_id);
        if (n == nullptr) {
            if (static_cast<int>(adds.size()) >= VYN_UPDATE_MAX_ROUTES) {
                API_ERR("Max allowed routes %d to be added per API call limit reached \n",
                        VYN_UPDATE_MAX_ROUTES);
                continue;
            }
            adds.push_back(e);
            continue;
        }
        const uint32_t slot = static_cast<uint32_t>(n - vyn_node_at(core, 0));
        // Set before the update limit is checked, so a node whose update is left out still counts
        // as named and is not deleted.
        if (slot < extent) named[slot] = 1;
        if (changed(core, n, e)) {
            if (static_cast<int>(upds.size()) >= VYN_UPDATE_MAX_ROUTES) {
                API_ERR("Max allowed routes %d to be updated per API call limit reached \n",
                        VYN_UPDATE_MAX_ROUTES);
                continue;
            }
            upds.push_back(e);
            continue;
        }
        uint8_t a6[16];
        if (e.tun_ipv6_prefix_len != 0 && inet_pton(AF_INET6, e.tun_ipv6, a6) == 1 &&
            memcmp(a6, n->tun_ipv6, 16) != 0) {
            API_LOG(4, "Change in IPv6 address for %llu \n", ull(e.node_id));
            upds.push_back(e);
        } else {
            API_LOG(4, "Nothing to modify for NodeID %llu \n", ull(e.node_id));
        }
    }
    API_LOG(3, "Add Number of nodes are  %d\n", static_cast<int>(adds.size()));
    API_LOG(3, "Update Number of nodes are  %d\n", static_cast<int>(upds.size()));
    // The copies share the entries' heap texts; the caller releases those.
    if (!adds.empty()) {
        const int r = add_route_nodes(core, adds.data(), static_cast<int>(adds.size()));
        if (r != 0) return r;
    }
    if (!upds.empty()) {
        const int r = upd_route_nodes(core, upds.data(), static_cast<int>(upds.size()));
        if (r != 0) return r;
    }
    std::vector<uint64_t> dels;
    for (uint32_t i = 0; i < extent; i++) {
        const vyn_node *n = vyn_node_at(core, i);
        if (n->in_use == 0 || named[i] || n == core->local_node) continue;
        bool added = false;
        // An addition may have taken a free slot below the old extent, where named is still 0.
        // With extent 5 and slot 2 free, the new node can land in slot 2, and this comparison by
        // id keeps it from being deleted at once.
        for (const auto &e : adds) added = added || e.node_id == n->node_id;
        if (added) continue;
        if (static_cast<int>(dels.size()) >= VYN_UPDATE_MAX_ROUTES) {
            API_ERR("Max allowed routes %d to be deleted per API call limit reached \n",
                    VYN_UPDATE_MAX_ROUTES);
            break;
        }
        dels.push_back(n->node_id);
    }
    // Relays that the request does not name are sent along too, but del_route_nodes leaves those
    // in the ring.
    if (!dels.empty()) return del_route_nodes(core, dels.data(), static_cast<int>(dels.size()));
    return 0;
}
