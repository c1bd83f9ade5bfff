// Peers, addresses, subnets and filter rules of the start configuration, read into a new core
// on the instance thread before any worker exists; the entry operations are reused by the hot
// updates on a running core under the locks those take.
#include "vyn_conf_peer.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_conf_file.h"
#include "vyn_conf_text.h"
#include "vyn_core.h"
#include "vyn_crypto_ds.h"
#include "vyn_ctl_block.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_ip_filter_address.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pqc_algo.h"
#include "vyn_subnet.h"
#include "vyn_time.h"
#include "vyn_uuid_address_table.h"

#define CONF_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, (level), __VA_ARGS__)
#define CONF_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, __VA_ARGS__)

namespace {

using vyn_conf_text::copy_text;
using vyn_conf_text::has_letter;
using vyn_conf_text::read_u64;
using vyn_conf_text::text_of;

json_object *array_of(json_object *parent, const char *name) {
    json_object *a = nullptr;
    if (!json_object_object_get_ex(parent, name, &a) || !json_object_is_type(a, json_type_array))
        return nullptr;
    return a;
}

bool is_local(const vyn_core *core, uint64_t node_id) {
    return node_id == core->conf->node_id;
}

constexpr vyn_conf_key_name kRouteKeys[] = {
    {"node-id", false},
    {"tun-ipv4", false},
    {"tun-ipv4-netmask", false},
    {"tun-ipv6", false},
    {"tun-ipv6-prefix-len", false},
    {"ckc-public-key", false},
    {"data-public-key", false},
    {"enterprise-crypto-enabled", false},
    {"pqc-sign-public-key", true},
};
constexpr vyn_conf_key_name kAddressKeys[] = {
    {"attribute", false},  {"node-id", false}, {"address-v4", false},
    {"address-v6", false}, {"port", false},
};
constexpr vyn_conf_key_name kFilterKeys[] = {
    {"action", false},
    {"enable-tracking", false},
    {"src-subnet-v4", false},
    {"dst-subnet-v4", false},
    {"src-subnet-v4-netmask", false},
    {"dst-subnet-v4-netmask", false},
    {"src-subnet-v6", false},
    {"dst-subnet-v6", false},
    {"dst-subnet-v6-prefixlen", false},
    {"src-subnet-v6-prefixlen", false},
    {"ruleId", false},
    {"src-port", false},
    {"dst-port", false},
    {"protocol", false},
};

}  // namespace

// Local keys ----------------------------------------------------------------------------------

int vyn_load_keypair_from_json(vyn_core *core, json_object *document) {
    json_object *node = nullptr;
    if (!json_object_object_get_ex(document, "node-conf", &node) ||
        !json_object_is_type(node, json_type_object))
        return 0;
    struct Key {
        const char *name;
        uint8_t *out;
        size_t size;
        const char *length_error;
        const char *hex_error;
    } keys[] = {
        {"channel-private-key", core->ed25519_private_key, 64, "load node private key error\n",
         "setup private key error\n"},
        {"ckc-private-key", core->noise_private_key, 32, "load node data private key error\n",
         "setup data private key error\n"},
        {"channel-public-key", core->ed25519_public_key, 32, "load node public key error\n",
         "setup data public key error\n"},
        {"ckc-public-key", core->noise_public_key, 32, "load node data public key error\n",
         "setup data public key error\n"},
    };
    json_object *legacy = nullptr;
    if (json_object_object_get_ex(node, "data-private-key", &legacy)) {
        CONF_ERR(
            "Legacy config key \"data-private-key\" detected; use \"ckc-private-key\" "
            "instead.\n");
        return -1;
    }
    if (json_object_object_get_ex(node, "data-public-key", &legacy)) {
        CONF_ERR(
            "Legacy config key \"data-public-key\" detected; use \"ckc-public-key\" "
            "instead.\n");
        return -1;
    }
    bool have_private = false, have_public = false;
    for (const Key &k : keys) {
        json_object *value = nullptr;
        if (!json_object_object_get_ex(node, k.name, &value)) continue;
        if (k.out == core->ed25519_private_key) have_private = true;
        if (k.out == core->ed25519_public_key) have_public = true;
        const char *hex = text_of(value);
        if (strlen(hex) != 2 * k.size) {
            CONF_ERR("%s", k.length_error);
            return -1;
        }
        if (vyn_hex2bin(hex, k.out, k.size) == nullptr) {
            OPENSSL_cleanse(k.out, k.size);
            CONF_ERR("%s", k.hex_error);
            return -1;
        }
        if (strcmp(k.name, "channel-public-key") == 0)
            CONF_LOG(3, "JSON channel-public-key is %s\n", hex);
    }
    if (have_private && have_public &&
        !ed25519_keypair_matches(core->ed25519_public_key, core->ed25519_private_key)) {
        OPENSSL_cleanse(core->ed25519_private_key, sizeof core->ed25519_private_key);
        CONF_ERR("channel-public-key is not the public key of channel-private-key\n");
        return -1;
    }
    return 0;
}

namespace {

// A peer's public key from its 64 hex digits: 0, or -2 (key_out untouched).
int decode_peer_key(vyn_core *core, const char *hex, size_t len, uint8_t key_out[32]) {
    uint8_t bytes[32];
    if (len != 64 || vyn_hex2bin(hex, bytes, 32) == nullptr) return -2;
    memcpy(key_out, bytes, 32);
    CONF_LOG(3, "JSON channel-public-key is %s\n", hex);
    return 0;
}

}  // namespace

int vyn_load_public_key_from_json(vyn_core *core, uint64_t node_id, uint8_t key_out[32],
                                  json_object *document) {
    json_object *routes = array_of(document, "route-conf");
    const size_t n = routes ? json_object_array_length(routes) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *entry = json_object_array_get_idx(routes, i);
        json_object *id = nullptr, *key = nullptr;
        if (!json_object_object_get_ex(entry, "node-id", &id) || read_u64(text_of(id)) != node_id)
            continue;
        if (!json_object_object_get_ex(entry, "channel-public-key", &key)) return 0;
        const char *hex = text_of(key);
        return decode_peer_key(core, hex, strlen(hex), key_out);
    }
    return 0;
}

// Nodes ---------------------------------------------------------------------------------------

namespace {

// Keys of a node that the JSON configuration describes: lite mode derives them from the ids,
// the local node carries the local public key, a peer its route entry's key and the shared
// secret of that key with the local private key. A peer's key of the wrong form (null) is left
// unset.
void init_node_keys(vyn_core *core, vyn_node *node, const uint8_t *peer_key) {
    vyn_node_secrets *secrets = vyn_node_secrets_of(core, node);
    if (is_local(core, node->node_id)) {
        memcpy(node->public_key, core->ed25519_public_key, 32);
        memcpy(node->noise_public_key, core->noise_public_key, 32);
        if (secrets) OPENSSL_cleanse(secrets, sizeof *secrets);
        return;
    }
    if (peer_key == nullptr) return;
    memcpy(node->public_key, peer_key, 32);
    if (secrets) ed25519_key_exchange(secrets->shared_secret, peer_key, core->ed25519_private_key);
}

// The next node slot, zeroed and stamped; null when the table is full.
vyn_node *next_slot(vyn_core *core, uint64_t node_id) {
    if (core->node_count >= core->node_capacity) return nullptr;
    vyn_node *node = vyn_node_at(core, core->node_count);
    vyn_node_reset(node, node_id);
    node->addr4_update_time = node->addr6_update_time = vyn_timestamp_sec();
    return node;
}

}  // namespace

vyn_node *vyn_node_init_from_json(vyn_core *core, uint64_t node_id, json_object *document) {
    if (core->conf->lite_mode) return vyn_node_init(core, node_id);
    vyn_node *node = next_slot(core, node_id);
    if (node == nullptr) return nullptr;
    if (is_local(core, node_id)) {
        init_node_keys(core, node, nullptr);
    } else if (document != nullptr) {
        uint8_t key[32] = {};
        const bool usable = vyn_load_public_key_from_json(core, node_id, key, document) == 0;
        init_node_keys(core, node, usable ? key : nullptr);
    }
    return node;
}

vyn_node *vyn_node_init_from_route(vyn_core *core, const vyn_conf_node *entry) {
    if (core->conf->lite_mode) return vyn_node_init(core, entry->node_id);
    vyn_node *node = next_slot(core, entry->node_id);
    if (node == nullptr) return nullptr;
    // The entry is the node's first: the one whose key counts.
    uint8_t key[32] = {};
    const bool usable =
        !entry->channel_public_key_set ||
        decode_peer_key(core, entry->channel_public_key, entry->channel_public_key_len, key) == 0;
    init_node_keys(core, node, usable ? key : nullptr);
    return node;
}

vyn_node *vyn_node_init_alloc(vyn_core *core, uint64_t node_id) {
    if (vyn_ctl_block_node_count(core->ctl) >= VYN_CORE_DEFAULT_NODES) {
        CONF_ERR("Max Routes limit reached ");
        return nullptr;
    }
    for (uint32_t i = 0; i < core->node_capacity; ++i) {
        vyn_node *node = vyn_node_at(core, i);
        if (node->in_use) continue;
        CONF_LOG(3, "Index value is  %d\n", static_cast<int>(i));
        if (core->conf->lite_mode) {
            // Lite keys are derived from the ids: the slot must be the one vyn_node_init takes.
            const uint32_t saved = core->node_count;
            core->node_count = i;
            vyn_node *made = vyn_node_init(core, node_id);
            core->node_count = saved;
            return made;
        }
        vyn_node_reset(node, node_id);
        if (is_local(core, node_id)) init_node_keys(core, node, nullptr);
        return node;
    }
    CONF_ERR("Max route limit reached \n");
    return nullptr;
}

// route-conf ---------------------------------------------------------------------------------

void vyn_conf_node_clear(vyn_conf_node *entry) {
    free(entry->pqc_sign_public_key);
    memset(entry, 0, sizeof *entry);
}

int parse_route_entry(vyn_core *core, json_object *entry, vyn_conf_node *out) {
    memset(out, 0, sizeof *out);
    if (!json_object_is_type(entry, json_type_object)) {
        out->errors++;
        return 0;
    }
    json_object_object_foreach(entry, key, value) {
        if (strcmp(key, "channel-public-key") == 0) {
            const char *v = text_of(value);
            out->channel_public_key_len = strlen(v);
            copy_text(out->channel_public_key, sizeof out->channel_public_key, v);
            out->channel_public_key_set = 1;
            continue;
        }
        const int k = vyn_conf_match_key(key, kRouteKeys, std::size(kRouteKeys));
        if (k < 0) continue;
        if (value == nullptr) {
            CONF_ERR("value not present for key %s\n", key);
            return -1;
        }
        const char *v = text_of(value);
        switch (k) {
            case 0:
                out->node_id = read_u64(v);
                break;
            case 1:
                copy_text(out->tun_ipv4, sizeof out->tun_ipv4, v);
                break;
            case 2:
                copy_text(out->tun_ipv4_netmask, sizeof out->tun_ipv4_netmask, v);
                break;
            case 3:
                copy_text(out->tun_ipv6, sizeof out->tun_ipv6, v);
                break;
            case 4:
                out->tun_ipv6_prefix_len = static_cast<int32_t>(strtol(v, nullptr, 10));
                break;
            case 5:
                copy_text(out->ckc_public_key, sizeof out->ckc_public_key, v);
                break;
            case 6:
                CONF_ERR(
                    "Legacy config key \"data-public-key\" detected in route-conf; use "
                    "\"ckc-public-key\" instead.\n");
                break;
            case 7:
                out->enterprise_crypto_set = 1;
                if (strncmp(v, "true", 4) == 0) {
                    out->enterprise_crypto = 1;
                } else if (strcmp(v, "false") == 0) {
                    out->enterprise_crypto = 0;
                } else {
                    CONF_ERR(
                        "Invalid enterprise-crypto-enabled value = %s (must be 'true' or "
                        "'false')\n",
                        v);
                    out->errors++;
                }
                break;
            case 8:
                free(out->pqc_sign_public_key);
                out->pqc_sign_public_key = strdup(v);
                break;
            default:
                break;
        }
    }
    if (out->node_id == 0) {
        CONF_ERR("route param validation error: uuid not present\n");
        out->errors++;
    }
    if ((out->tun_ipv4[0] == '\0') != (out->tun_ipv4_netmask[0] == '\0')) {
        CONF_ERR("route param validation error: mismatch ipv4 address and subnet\n");
        out->errors++;
    }
    if ((out->tun_ipv6[0] != '\0' && out->tun_ipv6_prefix_len == 0) ||
        (out->tun_ipv6[0] == '\0' && out->tun_ipv6_prefix_len > 0)) {
        CONF_ERR("route param validation error: mismatch ipv6 address and ipv6 prefix\n");
        out->errors++;
    }
    return 0;
}

namespace {

void load_peer_sign_key(vyn_core *core, vyn_node *node, const char *hex) {
    const uint32_t type = core->conf->pqc_ds_algo_type;
    const vyn_pqc_ds_algo_info *info =
        type >= 1 && type <= 5 ? vyn_pqc_ds_get_algo_info(static_cast<int32_t>(type)) : nullptr;
    if (info == nullptr) return;
    const size_t len = strlen(hex);
    if (len != 2 * info->public_key_size) {
        CONF_ERR("pqc-sign-public-key: LENGTH MISMATCH node=%llu expected=%zu actual=%zu\n",
                 static_cast<unsigned long long>(node->node_id),
                 static_cast<size_t>(2 * info->public_key_size), len);
        return;
    }
    CONF_LOG(3, "pqc-sign-public-key: stored for node %llu hexlen=%zu\n",
             static_cast<unsigned long long>(node->node_id), len);
    if (node == core->local_node || is_local(core, node->node_id)) return;
    auto *bytes = static_cast<uint8_t *>(malloc(info->public_key_size));
    if (bytes == nullptr) return;
    if (vyn_hex2bin(hex, bytes, info->public_key_size) == nullptr) {
        free(bytes);
        return;
    }
    auto *keys = static_cast<vyn_node_pqc_ds_keys *>(node->pqc_ds_keys);
    if (keys == nullptr) {
        keys = static_cast<vyn_node_pqc_ds_keys *>(vyn_heap_zalloc(core->heap, sizeof *keys));
        if (keys == nullptr) {
            free(bytes);
            return;
        }
        node->pqc_ds_keys = keys;
    }
    vyn_node_pqc_ds_keys_free(keys);
    keys->key = bytes;
    keys->key_length = info->public_key_size;
    keys->update_time_us = static_cast<int64_t>(vyn_timestamp_usec());
    keys->present = 1;
    CONF_LOG(3, "Loaded PQC DS public key for node %llu: algo=%d size=%zu\n",
             static_cast<unsigned long long>(node->node_id), static_cast<int>(type),
             static_cast<size_t>(info->public_key_size));
}

}  // namespace

int apply_route_entry(vyn_core *core, const vyn_conf_node *entry) {
    CONF_LOG(3, "Check for node id %llu\n", static_cast<unsigned long long>(entry->node_id));
    vyn_node *node = vyn_node_find(core, entry->node_id);
    if (node == nullptr) {
        node = vyn_node_init_from_route(core, entry);
        if (node == nullptr) {
            CONF_ERR("route-conf names more nodes than the node table holds (%u)\n",
                     core->node_capacity);
            return -1;
        }
        if (vyn_node_map_add(core, node) != 0) {
            CONF_ERR("node map full for node %llu\n",
                     static_cast<unsigned long long>(entry->node_id));
            return -1;
        }
        core->node_count++;
    }
    node->enterprise_crypto =
        entry->enterprise_crypto_set ? entry->enterprise_crypto : core->enterprise_crypto;
    CONF_LOG(3, "node[%llu] enterprise_crypto_enabled=%d\n",
             static_cast<unsigned long long>(entry->node_id), node->enterprise_crypto);
    if (entry->pqc_sign_public_key) load_peer_sign_key(core, node, entry->pqc_sign_public_key);

    uint8_t addr4[4], mask4[4];
    if (inet_pton(AF_INET, entry->tun_ipv4, addr4) != 1 ||
        inet_pton(AF_INET, entry->tun_ipv4_netmask, mask4) != 1) {
        CONF_ERR("route ipv4 params are not valid\n");
        return -1;
    }
    if (entry->tun_ipv6[0] != '\0') {
        uint8_t addr6[16];
        if (inet_pton(AF_INET6, entry->tun_ipv6, addr6) != 1) {
            CONF_ERR("route ipv6 params are not valid\n");
            return -1;
        }
        memcpy(node->tun_ipv6, addr6, 16);
        node->tun_ipv6_prefix_len = entry->tun_ipv6_prefix_len;
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const uint8_t unspecified[16] = {};
        if (addr6[0] == 0xff) {
            node->tun_ipv6_prefix_len = 0;
            CONF_LOG(3, "ipv6 address is set as multicast address %s\n", entry->tun_ipv6);
        } else if (addr6[0] == 0xfe && (addr6[1] & 0xc0) == 0x80) {
            node->tun_ipv6_prefix_len = 0;
            CONF_LOG(3, "ipv6 address is set as link-local address %s\n", entry->tun_ipv6);
        } else if (memcmp(addr6, loopback, 16) == 0) {
            node->tun_ipv6_prefix_len = 0;
            CONF_LOG(3, "ipv6 address is set as loopback address %s\n", entry->tun_ipv6);
        } else if (memcmp(addr6, unspecified, 16) == 0) {
            node->tun_ipv6_prefix_len = 0;
        } else {
            CONF_LOG(3, "ipv6 address %s saved for node id %llu\n", entry->tun_ipv6,
                     static_cast<unsigned long long>(entry->node_id));
        }
        if (vyn_node_map_add_tun6(core, addr6, node) != 0) return -1;
    }
    if (entry->ckc_public_key[0] != '\0' &&
        (strlen(entry->ckc_public_key) != 64 ||
         vyn_hex2bin(entry->ckc_public_key, node->noise_public_key, 32) == nullptr))
        CONF_ERR("setup data public key error\n");

    static const uint8_t none4[4] = {};
    uint8_t subnet[4];
    for (int i = 0; i < 4; ++i) subnet[i] = addr4[i] & mask4[i];
    if (addr4[3] != 0 && memcmp(node->tun_ipv4, none4, 4) == 0) {
        memcpy(node->tun_ipv4, addr4, 4);
        memcpy(node->tun_netmask, mask4, 4);
        memcpy(node->tun_subnet, subnet, 4);
        if (vyn_node_map_add_tun4(core, addr4, node) != 0) return -1;
    } else if (vyn_node_map_add_class_route(core, subnet, mask4, node) < 0) {
        return -1;
    }
    return 0;
}

// address-conf and websocket-nodes -------------------------------------------------------------

void parse_address_entry(json_object *entry, vyn_conf_address *out) {
    memset(out, 0, sizeof *out);
    if (!json_object_is_type(entry, json_type_object)) return;
    json_object_object_foreach(entry, key, value) {
        const char *v = text_of(value);
        const int k = vyn_conf_match_key(key, kAddressKeys, std::size(kAddressKeys));
        if (k == 0) {
            copy_text(out->attribute, sizeof out->attribute, v);
            // A websocket relay entry in "address-conf" ends the reading of its element.
            if (strcmp(v, "w") == 0) return;
        } else if (k == 1) {
            out->node_id = read_u64(v);
        } else if (k == 2) {
            copy_text(out->address_v4, sizeof out->address_v4, v);
        } else if (k == 3) {
            copy_text(out->address_v6, sizeof out->address_v6, v);
        } else if (k == 4) {
            out->port = static_cast<uint16_t>(read_u64(v));
        }
    }
}

namespace {

// Adds one address of an "address-conf" entry (its IPv4 or its IPv6 text) to the node's
// configured addresses and, for an index node, to the index table. 0, or -1 when the text does
// not parse or the table is full.
int add_entry_address(vyn_core *core, const vyn_conf_address &a, uint32_t family,
                      const char *text) {
    const bool v4 = family == VYN_AF_INET;
    const char *name = v4 ? "IPv4" : "IPv6";
    const unsigned long long id = a.node_id;
    vyn_address addr{};
    addr.type = family;
    addr.port = htons(a.port);
    if (inet_pton(v4 ? AF_INET : AF_INET6, text, addr.addr) != 1) {
        if (v4) {
            CONF_ERR("address conf ipv4 address not valid\n");
        } else {
            CONF_ERR("node %llu - invalid IPv6 address \"%s\"\n", id, text);
        }
        return -1;
    }
    if (has_letter(a.attribute, 'i')) {
        if (vyn_uuid_address_table_set(&core->index_table, a.node_id, &addr) == 0)
            CONF_LOG(3, "Added %s index address %s for UUID %llu to index_address_uuid64_table\n",
                     name, text, id);
        else
            CONF_ERR(
                "Failed to add %s index address for UUID %llu to index_address_uuid64_table "
                "(table full?)\n",
                name, id);
    }
    if (address_config_add(core, a.node_id, &addr, a.attribute) < 0) {
        CONF_ERR(
            "node %llu - address_config_add failed for %s address=%s port=%u (address table "
            "full?)\n",
            id, name, text, a.port);
        return -1;
    }
    return 0;
}

}  // namespace

int get_address_config(vyn_core *core, json_object *array, int websocket) {
    const size_t n =
        json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
    for (size_t i = 0; i < n; ++i) {
        vyn_conf_address a;
        parse_address_entry(json_object_array_get_idx(array, i), &a);
        if (a.node_id == 0) {
            CONF_ERR("address conf param validation error: uuid not present\n");
            return -1;
        }
        if (a.port == 0 || (a.address_v4[0] == '\0' && a.address_v6[0] == '\0')) {
            CONF_ERR("address conf param validation error: ipaddress/port not present\n");
            CONF_ERR("%s : params missing\n", "get_address_config");
            return -1;
        }
        if (websocket) copy_text(a.attribute, sizeof a.attribute, "w");
        if (a.attribute[0] == '\0' || check_domain_name(a.address_v4) != nullptr) continue;

        if (strchr(a.address_v4, '.') != nullptr &&
            add_entry_address(core, a, VYN_AF_INET, a.address_v4) < 0)
            return -1;
        if (strchr(a.address_v6, ':') != nullptr &&
            add_entry_address(core, a, VYN_AF_INET6, a.address_v6) < 0)
            return -1;
    }
    return 0;
}

namespace {

void address_text(const vyn_address *addr, char out[VYN_SOCKET6_TEXT]) {
    out[0] = '\0';
    vyn_get_ip_port_string(addr, out, vyn_addr_secure);
}

// Stores the address as a configured address of the node: its websocket relay address with
// "w", else an entry of its static list; then the type bits of the letters.
void store_node_address(vyn_core *core, vyn_node *node, const vyn_address *addr,
                        const char *attribute) {
    const bool v6 = addr->type == VYN_AF_INET6;
    vyn_node_set_udp_bits(node, v6 ? VYN_UDP_CONF6 : VYN_UDP_CONF4);
    if (has_letter(attribute, 'w')) {
        (v6 ? node->ws_addr6 : node->ws_addr4) = *addr;
    } else {
        vyn_address_list_update(node->static_addresses.list(), addr);
        (v6 ? node->conf_addr6 : node->conf_addr4) = *addr;
        vyn_node_address_enter(core, node, addr);
    }
    const bool local = is_local(core, node->node_id);
    if (has_letter(attribute, 'i')) node->type |= VYN_NODE_TYPE_INDEX;
    if (has_letter(attribute, 'r')) node->type |= VYN_NODE_TYPE_RELAY;
    if (has_letter(attribute, 's')) node->type |= VYN_NODE_TYPE_SILENT;
    if (has_letter(attribute, 'f') && !local) {
        node->type |= VYN_NODE_TYPE_FORWARD;
        vyn_add_forward_node_ring(core, node->node_id);
    }
    if (has_letter(attribute, 'w') && !local) {
        node->type |= VYN_NODE_TYPE_WS_FORWARD;
        node->ws_state = 0;
        vyn_add_forward_node_ring(core, node->node_id);
    }
}

}  // namespace

int address_config_add(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                       const char *attribute) {
    char text[VYN_SOCKET6_TEXT];
    address_text(addr, text);
    CONF_LOG(3, "Add Called Function for node %llu IP %s\n",
             static_cast<unsigned long long>(node_id), text);
    const bool local = is_local(core, node_id);
    if (has_letter(attribute, 'i') && !local) {
        vyn_address stamped = *addr;
        stamped.time = vyn_timestamp_sec();
        vyn_address_list_update(core->index_addresses, &stamped);
        if (vyn_uuid_address_table_set(&core->index_table, node_id, &stamped) != 0)
            CONF_ERR("Failed to add index UUID mapping for %s\n", text);
    }
    if (has_letter(attribute, 'u') && !local) vyn_address_list_update(core->relay_addresses, addr);
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) {
        if (has_letter(attribute, 'i')) return 0;
        CONF_ERR("route not present for node %llu\n", static_cast<unsigned long long>(node_id));
        return -1;
    }
    store_node_address(core, node, addr, attribute);
    return 0;
}

int address_config_update(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                          const char *attribute) {
    char text[VYN_SOCKET6_TEXT];
    address_text(addr, text);
    CONF_LOG(3, "Update Called Function for node %llu IP %s\n",
             static_cast<unsigned long long>(node_id), text);
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) {
        CONF_ERR("Error node (%llu) not found\n", static_cast<unsigned long long>(node_id));
        return 0;
    }
    const bool v6 = addr->type == VYN_AF_INET6;
    const bool ws = has_letter(attribute, 'w');
    bool same;
    if (ws) {
        const vyn_address &cur = v6 ? node->ws_addr6 : node->ws_addr4;
        same = cur.type == addr->type && memcmp(cur.addr, addr->addr, 16) == 0 &&
               cur.port == addr->port;
    } else {
        const int i = vyn_address_list_find(node->static_addresses.list(), addr);
        same = i >= 0 && node->static_addresses.list()->entries[i].port == addr->port;
    }
    if (same) {
        CONF_LOG(3, "Address/port is same no updated needed for node (%llu) find %d\n",
                 static_cast<unsigned long long>(node_id), 1);
        return 0;
    }
    if (!ws) {
        pthread_mutex_lock(&core->addr_send_mutex);
        vyn_address prev = v6 ? node->conf_addr6 : node->conf_addr4;
        if (prev.port != 0) vyn_address_list_del(node->static_addresses.list(), &prev);
        pthread_mutex_unlock(&core->addr_send_mutex);
    }
    store_node_address(core, node, addr, attribute);
    if (has_letter(attribute, 'f') || ws)
        CONF_LOG(3, "Update Index Node(%llu) add forward, type %d\n",
                 static_cast<unsigned long long>(node_id), node->type);
    return 1;
}

int address_config_delete(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                          const char *attribute) {
    char text[VYN_SOCKET6_TEXT];
    address_text(addr, text);
    CONF_LOG(3, "Delete Called Function for node %llu IP %s\n",
             static_cast<unsigned long long>(node_id), text);
    const bool local = is_local(core, node_id);
    if (has_letter(attribute, 'i') && !local) {
        pthread_mutex_lock(&core->addr_send_mutex);
        vyn_address_list_del(core->index_addresses, addr);
        pthread_mutex_unlock(&core->addr_send_mutex);
        vyn_uuid_address_table_remove_by_type(&core->index_table, node_id, addr->type);
    }
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) {
        if (has_letter(attribute, 'i')) return 0;
        CONF_ERR("route not present for node %llu \n", static_cast<unsigned long long>(node_id));
        return -1;
    }
    const bool v6 = addr->type == VYN_AF_INET6;
    pthread_mutex_lock(&core->addr_send_mutex);
    vyn_address_list_del(node->static_addresses.list(), addr);
    pthread_mutex_unlock(&core->addr_send_mutex);
    memset(v6 ? &node->conf_addr6 : &node->conf_addr4, 0, sizeof(vyn_address));
    vyn_node_clear_udp_bits(node, v6 ? VYN_UDP_CONF6 : VYN_UDP_CONF4);
    if (has_letter(attribute, 'i')) {
        node->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_INDEX);
        CONF_LOG(3, "Delete Index Node(%llu) update type %d\n",
                 static_cast<unsigned long long>(node_id), node->type);
    }
    if (has_letter(attribute, 'r')) node->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_RELAY);
    if (has_letter(attribute, 's')) node->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_SILENT);
    if (has_letter(attribute, 'f') && !local) {
        node->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_FORWARD);
        vyn_del_forward_node_ring(core, node_id);
        CONF_LOG(3, "Delete Index Node(%llu) delete forward, type %d\n",
                 static_cast<unsigned long long>(node_id), node->type);
    }
    return 0;
}

// subnet-conf ----------------------------------------------------------------------------------

void subnet_config_add(vyn_core *core, const vyn_subnet *entry, vyn_subnet_list *list) {
    vyn_subnet_list_update(list, entry);
    char text[VYN_ADDRESS6_TEXT] = "";
    inet_ntop(entry->type == VYN_AF_INET6 ? AF_INET6 : AF_INET, entry->addr, text, sizeof text);
    CONF_LOG(4, "Add Subnet Routes  %s \n", text);
}

int subnet_config_from_json(vyn_core *core, json_object *document, vyn_subnet_list *list) {
    json_object *subnets = array_of(document, "subnet-conf");
    if (subnets == nullptr) return 0;
    const size_t n = json_object_array_length(subnets);
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(subnets, i);
        if (!json_object_is_type(element, json_type_object)) {
            CONF_ERR("subnet param validation error: local_subnet not present\n");
            return -1;
        }
        vyn_subnet base{};
        json_object *value = nullptr;
        if (json_object_object_get_ex(element, "subnet-v4", &value)) {
            base.type = VYN_AF_INET;
            if (inet_pton(AF_INET, text_of(value), base.addr) != 1)
                CONF_ERR("subnet param ipv4-subnet not valid\n");
        }
        if (json_object_object_get_ex(element, "subnet-v4-netmask", &value)) {
            base.type = VYN_AF_INET;
            if (inet_pton(AF_INET, text_of(value), base.netmask) != 1)
                CONF_ERR("subnet param ipv4-subnet-netmask not valid\n");
        }
        if (!json_object_object_get_ex(element, "local-subnet", &value)) {
            CONF_ERR("subnet param validation error: local_subnet not present\n");
            return -1;
        }
        base.local = json_object_get_boolean(value) ? 1 : 0;
        if (json_object_object_get_ex(element, "subnet-v6", &value)) {
            base.type = VYN_AF_INET6;
            if (inet_pton(AF_INET6, text_of(value), base.addr) != 1)
                CONF_ERR("subnet param ipv6-subnet not valid\n");
        }
        if (json_object_object_get_ex(element, "subnet-v6-prefix-len", &value)) {
            base.type = VYN_AF_INET6;
            base.prefix_len = static_cast<uint16_t>(json_object_get_int(value));
        }
        json_object *via = nullptr;
        if (!json_object_object_get_ex(element, "via-node-id", &via)) {
            CONF_LOG(3, "Via node id not present \n");
            subnet_config_add(core, &base, list);
            continue;
        }
        if (json_object_is_type(via, json_type_array)) {
            // At most two routers per subnet.
            const size_t m = json_object_array_length(via);
            for (size_t j = 0; j < m && j < 2; ++j) {
                vyn_subnet e = base;
                e.via = 1;
                e.via_node_id = read_u64(text_of(json_object_array_get_idx(via, j)));
                subnet_config_add(core, &e, list);
            }
        } else if (json_object_is_type(via, json_type_string)) {
            vyn_subnet e = base;
            e.via = 1;
            e.via_node_id = read_u64(text_of(via));
            subnet_config_add(core, &e, list);
        }
    }
    return static_cast<int>(n);
}

vyn_subnet_router_list *alloc_subnet_router_list(vyn_core *core) {
    auto *list = static_cast<vyn_subnet_router_list *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_subnet_router_list)));
    if (list == nullptr) {
        CONF_ERR("alloc_subnet_router_list: static heap exhausted (memsize=%d)\n",
                 static_cast<int>(sizeof(vyn_subnet_router_list)));
        return nullptr;
    }
    list->capacity = VYN_SUBNET_ROUTERS;
    list->cursor = -1;
    return list;
}

void vyn_router_list_update(vyn_core *core, vyn_subnet_router_list *list, uint64_t node_id) {
    int free_slot = -1;
    for (int i = 0; i < VYN_SUBNET_ROUTERS; ++i) {
        if (list->node_ids[i] == node_id) {
            CONF_LOG(3, "Already present i = %d node = %llu\n", i,
                     static_cast<unsigned long long>(node_id));
            return;
        }
        if (list->node_ids[i] == 0 && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return;
    list->node_ids[free_slot] = node_id;
    list->count++;
}

int install_subnet_routes(vyn_core *core, const vyn_subnet_list *list) {
    for (uint64_t i = 0; i < list->count; ++i) {
        const vyn_subnet &e = list->entries[i];
        if (!e.via) continue;
        vyn_node *node = vyn_node_find(core, e.via_node_id);
        if (node == nullptr) {
            CONF_ERR("Unable to find the node in uuid_node_map\n");
            CONF_ERR("!Error subnet configuration\n");
            return -1;
        }
        if (e.type == VYN_AF_INET) {
            uint8_t subnet[4];
            for (int b = 0; b < 4; ++b) subnet[b] = e.addr[b] & e.netmask[b];
            vyn_subnet routed = e;
            memcpy(routed.addr, subnet, 4);
            if (vyn_node_map_add_class_route(core, subnet, e.netmask, node) == 0)
                vyn_subnet_list_update(core->route_subnets, &routed);
            vyn_subnet_router_list *routers = nullptr;
            if (vyn_kv32 *kv = vyn_hash32_get(core->subnet_router_map, subnet, 4)) {
                routers = static_cast<vyn_subnet_router_list *>(vyn_kv32_get_value(kv));
            } else {
                routers = alloc_subnet_router_list(core);
                if (routers == nullptr ||
                    vyn_hash32_store(core->subnet_router_map, subnet, 4, routers, 0) != 0) {
                    vyn_heap_free(core->heap, routers);
                    CONF_ERR("Memory allocation error abort\n");
                    return -1;
                }
            }
            vyn_router_list_update(core, routers, e.via_node_id);
        } else if (e.type == VYN_AF_INET6) {
            uint8_t prefix[16];
            memcpy(prefix, e.addr, 16);
            get_v6_network_from_prefix_len(e.prefix_len, prefix);
            if (vyn_node_map_add_tun6(core, prefix, node) != 0) return -1;
            vyn_subnet_list_update(core->route_subnets, &e);
        }
    }
    return 0;
}

void get_v6_network_from_prefix_len(int prefix_len, uint8_t addr[16]) {
    if (prefix_len < 0) prefix_len = 0;
    if (prefix_len >= 128) return;
    const int whole = prefix_len / 8, bits = prefix_len % 8;
    int i = whole;
    if (bits) {
        addr[i] &= static_cast<uint8_t>(0xff << (8 - bits));
        ++i;
    }
    for (; i < 16; ++i) addr[i] = 0;
}

// ip-filter-conf -------------------------------------------------------------------------------

int ip_filter_config_from_json(vyn_core *core, json_object *document, vyn_ip_filter_list *list) {
    json_object *rules = array_of(document, "ip-filter-conf");
    if (rules == nullptr) return 0;
    const size_t n = json_object_array_length(rules);
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(rules, i);
        if (!json_object_is_type(element, json_type_object)) continue;
        vyn_ip_filter_rule r{};
        bool v6 = false, src = false, dst = false, src_mask = false, dst_mask = false;
        bool src_len = false, dst_len = false;
        int32_t protocol = -1;
        json_object_object_foreach(element, key, value) {
            const char *v = text_of(value);
            const int k = vyn_conf_match_key(key, kFilterKeys, std::size(kFilterKeys));
            switch (k) {
                case 0:
                    r.action = strcasecmp(v, "accept") == 0 ? 1
                               : strcasecmp(v, "deny") == 0 ? 2
                               : strcasecmp(v, "log") == 0  ? 3
                                                            : 0;
                    break;
                case 1:
                    r.tracking = strcasecmp(v, "true") == 0 ? 1 : 0;
                    break;
                case 2:
                case 3: {
                    char a[16];
                    copy_text(a, sizeof a, v);
                    if (inet_pton(AF_INET, a, k == 2 ? r.src : r.dst) != 1) {
                        CONF_ERR("ip-filter param ipv4 address not valid\n");
                        return -1;
                    }
                    (k == 2 ? src : dst) = true;
                    break;
                }
                case 4:
                case 5:
                    if (inet_pton(AF_INET, v, k == 4 ? r.src_netmask : r.dst_netmask) != 1) {
                        CONF_ERR("ip-filter param ipv4 netmask not valid\n");
                        return -1;
                    }
                    (k == 4 ? src_mask : dst_mask) = true;
                    break;
                case 6:
                case 7: {
                    char a[46];
                    copy_text(a, sizeof a, v);
                    if (inet_pton(AF_INET6, a, k == 6 ? r.src : r.dst) != 1) {
                        CONF_ERR("ip-filter param ipv6 address not valid\n");
                        return -1;
                    }
                    v6 = true;
                    (k == 6 ? src : dst) = true;
                    break;
                }
                case 8:
                    r.dst_prefix_len = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    dst_len = v6 = true;
                    break;
                case 9:
                    r.src_prefix_len = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    src_len = v6 = true;
                    break;
                case 10:
                    r.rule_id = static_cast<uint32_t>(json_object_get_int(value));
                    break;
                case 11:
                    r.src_port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    break;
                case 12:
                    r.dst_port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    break;
                case 13:
                    protocol = strcasecmp(v, "tcp") == 0      ? 6
                               : strcasecmp(v, "udp") == 0    ? 17
                               : strcasecmp(v, "icmp") == 0   ? 1
                               : strcasecmp(v, "icmpv6") == 0 ? 58
                                                              : -1;
                    break;
                default:
                    break;
            }
        }
        r.protocol = static_cast<uint16_t>(protocol);
        if (v6) {
            r.type = VYN_AF_INET6;
            if (!src) memset(r.src, 0xff, 16);
            if (!dst) memset(r.dst, 0xff, 16);
            if (!src_len) r.src_prefix_len = 128;
            if (!dst_len) r.dst_prefix_len = 128;
            get_v6_network_from_prefix_len(r.src_prefix_len, r.src);
            get_v6_network_from_prefix_len(r.dst_prefix_len, r.dst);
        } else {
            r.type = VYN_AF_INET;
            if (!src) memset(r.src, 0xff, 4);
            if (!dst) memset(r.dst, 0xff, 4);
            if (!src_mask) memset(r.src_netmask, 0xff, 4);
            if (!dst_mask) memset(r.dst_netmask, 0xff, 4);
            for (int b = 0; b < 4; ++b) {
                r.src[b] &= r.src_netmask[b];
                r.dst[b] &= r.dst_netmask[b];
            }
        }
        if (r.src_port == 0) r.src_port = 65535;
        if (r.dst_port == 0) r.dst_port = 65535;
        if (r.action < 1 || r.action > 3) continue;
        vyn_ip_filter_list_update(list, &r);
        char text[VYN_ADDRESS6_TEXT] = "";
        inet_ntop(v6 ? AF_INET6 : AF_INET, r.dst, text, sizeof text);
        CONF_LOG(3, "Add IP Filter Rules  %s \n", text);
    }
    return static_cast<int>(n);
}

// The whole document ---------------------------------------------------------------------------

int get_vyn_other_config_from_json(vyn_core *core, json_object *document) {
    if (vyn_load_keypair_from_json(core, document) != 0) return -1;

    core->node_count = 0;
    json_object *routes = array_of(document, "route-conf");
    if (routes == nullptr) {
        CONF_ERR("route configuration not present\n");
        CONF_ERR("!Error route conf\n");
        return -1;
    }
    const size_t n = json_object_array_length(routes);
    for (size_t i = 0; i < n; ++i) {
        vyn_conf_node entry;
        const int parsed = parse_route_entry(core, json_object_array_get_idx(routes, i), &entry);
        if (parsed != 0 || entry.errors != 0) {
            CONF_ERR("!Error route conf\n");
            vyn_conf_node_clear(&entry);
            return -1;
        }
        const int applied = apply_route_entry(core, &entry);
        vyn_conf_node_clear(&entry);
        if (applied != 0) return -1;
    }
    vyn_ctl_block_set_node_count(core->ctl, core->node_count);
    vyn_init_node_key512(core);

    core->local_node = vyn_node_find(core, core->conf->node_id);
    if (core->local_node == nullptr) {
        printf("miss local_node[%llu] is NULL\n",
               static_cast<unsigned long long>(core->conf->node_id));
        fflush(stdout);
        return -1;
    }
    core->mds_forwarding = core->conf->local_node_type;
    core->ctl->core->mds_forwarding = core->conf->local_node_type;
    vyn_node *local = core->local_node;
    local->addr6.sin6_port = htons(core->conf->listen6_ports[0]);
    local->addr4.sin_port = htons(core->conf->listen4_ports[0]);
    local->port4 = htons(core->conf->listen4_ports[0]);

    json_object *addresses = array_of(document, "address-conf");
    json_object *websocket = nullptr, *ws_nodes = nullptr;
    if (json_object_object_get_ex(document, "websocket-conf", &websocket))
        ws_nodes = array_of(websocket, "websocket-nodes");
    if (addresses == nullptr && ws_nodes == nullptr) {
        CONF_ERR("Forward nodes configuration not present\n");
        return -1;
    }
    if ((addresses && get_address_config(core, addresses, 0) != 0) ||
        (ws_nodes && get_address_config(core, ws_nodes, 1) != 0)) {
        CONF_ERR("!Error address configuration\n");
        return -1;
    }

    alignas(8) uint8_t subnet_room[sizeof(vyn_subnet_list) + VYN_CORE_SUBNETS * sizeof(vyn_subnet)];
    memset(subnet_room, 0, sizeof subnet_room);
    auto *subnets = reinterpret_cast<vyn_subnet_list *>(subnet_room);
    subnets->capacity = VYN_CORE_SUBNETS;
    if (subnet_config_from_json(core, document, subnets) < 0) {
        CONF_ERR("!Error subnet configuration\n");
        return -1;
    }
    for (uint64_t i = 0; i < subnets->count; ++i)
        vyn_subnet_list_update(core->subnets, &subnets->entries[i]);
    if (install_subnet_routes(core, subnets) != 0) return -1;

    if (ip_filter_config_from_json(core, document, core->ip_filters) < 0) {
        CONF_ERR("!Error ip_filter_address_ring configuration\n");
        return -1;
    }
    if (core->conf->node_cache_file[0] != '\0') load_node_cache(core);
    return 0;
}
