// Readers of the peers of the start configuration into a core: the local keys of "node-conf",
// the node records and their keys, the "route-conf" entries, and the whole document, which
// runs every section reader in turn.
#include "vyn_conf_peer.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_conf_address.h"
#include "vyn_conf_file.h"
#include "vyn_conf_ip_filter.h"
#include "vyn_conf_reader.h"
#include "vyn_conf_subnet.h"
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
#include "vyn_wipe.h"

namespace {

// Builds the node table of a core from the start document and ties the nodes to their keys,
// addresses and routes. The local keys load first, because setting up a peer uses the local
// private key. Each route entry is then parsed into a vyn_conf_node, checked, and applied to the
// node with its id, which is created on first sight. core->node_count is the shared cursor: it
// names the next free slot and advances once the node is in the map. Local node, forwarding
// addresses, subnets, filters and the node cache follow, since they build on the finished table.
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

}  // namespace

// Local keys ----------------------------------------------------------------------------------

int vyn_load_keypair_from_json(vyn_core *core, json_object *document) {
    // A document without a "node-conf" object is accepted: the result is 0 and the keys in the
    // core stay as they are.
    json_object *node = nullptr;
    if (!json_object_object_get_ex(document, "node-conf", &node) ||
        !json_object_is_type(node, json_type_object))
        return 0;
    // Each row ties a JSON name to the array in the core that receives it. Sizes are in bytes and
    // the text is hex, so the 64-byte Ed25519 private key takes 128 digits and the 32-byte keys
    // take 64.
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
    // Both old names are refused before any key is decoded, so this failure leaves the keys in the
    // core untouched.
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
    // Each key may be absent on its own; a missing one is passed over and its array keeps its
    // content. A key that is present but malformed fails the load.
    for (const Key &k : keys) {
        json_object *value = nullptr;
        if (!json_object_object_get_ex(node, k.name, &value)) continue;
        // The row is recognised by its destination, so the two flags do not depend on the spelling
        // of the names.
        if (k.out == core->ed25519_private_key) have_private = true;
        if (k.out == core->ed25519_public_key) have_public = true;
        const char *hex = text_of(value);
        // The decoder is told just the output size, so the length of the text has to be checked
        // here first.
        if (strlen(hex) != 2 * k.size) {
            CONF_ERR("%s", k.length_error);
            return -1;
        }
        if (vyn_hex2bin(hex, k.out, k.size) == nullptr) {
            // Decoding goes straight into the core, so a failure could leave part of a key behind;
            // wiping removes it.
            vyn_wipe(k.out, k.size);
            CONF_ERR("%s", k.hex_error);
            return -1;
        }
        if (strcmp(k.name, "channel-public-key") == 0)
            CONF_LOG(3, "JSON channel-public-key is %s\n", hex);
    }
    // The check needs both halves; a single one is accepted as given. On a mismatch the private
    // key is wiped, so a caller that ignores the error does not go on with it.
    if (have_private && have_public &&
        !ed25519_keypair_matches(core->ed25519_public_key, core->ed25519_private_key)) {
        vyn_wipe(core->ed25519_private_key, sizeof core->ed25519_private_key);
        CONF_ERR("channel-public-key is not the public key of channel-private-key\n");
        return -1;
    }
    return 0;
}

namespace {

// A peer's public key from its 64 hex digits: 0, or -2 (key_out untouched).
int decode_peer_key(vyn_core *core, const char *hex, size_t len, uint8_t key_out[32]) {
    // Decoding into a local array is what keeps key_out unchanged when a bad digit turns up in the
    // middle of the text.
    uint8_t bytes[32];
    if (len != 64 || vyn_hex2bin(hex, bytes, 32) == nullptr) return -2;
    memcpy(key_out, bytes, 32);
    CONF_LOG(3, "JSON channel-public-key is %s\n", hex);
    return 0;
}

}  // namespace

// Searches "route-conf" for the first entry with this id and decodes its channel key. Later
// entries of the same id are not looked at. The result is 0 also when the id is not found or the
// entry has no key, and key_out then keeps what the caller put there, so the caller must
// initialise it. A key of the wrong form gives -2.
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
    // The secrets can be null, so each use below tests them first; the public keys are set
    // regardless.
    vyn_node_secrets *secrets = vyn_node_secrets_of(core, node);
    if (vyn_is_local_node(core, node->node_id)) {
        memcpy(node->public_key, core->ed25519_public_key, 32);
        memcpy(node->noise_public_key, core->noise_public_key, 32);
        // The local node shares no secret with itself, so whatever the slot held is cleared.
        if (secrets) vyn_wipe(secrets, sizeof *secrets);
        return;
    }
    if (peer_key == nullptr) return;
    memcpy(node->public_key, peer_key, 32);
    // Reads the local private key from the core, which is why vyn_load_keypair_from_json has to
    // run before nodes are created.
    if (secrets) ed25519_key_exchange(secrets->shared_secret, peer_key, core->ed25519_private_key);
}

// The next node slot, zeroed and stamped; null when the table is full.
vyn_node *next_slot(vyn_core *core, uint64_t node_id) {
    // Slots are handed out in order, so with node_count at 3 the next one is slot 3. The count is
    // not advanced here: apply_route_entry does that after the node map has accepted the node, and
    // until then another call would return the same slot.
    if (core->node_count >= core->node_capacity) return nullptr;
    vyn_node *node = vyn_node_at(core, core->node_count);
    vyn_node_reset(node, node_id);
    node->addr4_update_time = node->addr6_update_time = vyn_timestamp_sec();
    return node;
}

}  // namespace

// Creates a node in the next slot with its key looked up in the document. The local node does not
// need the document, and a peer created with a null document gets no keys. The node is neither
// counted nor entered in the node map here, so the caller has to do both, as apply_route_entry
// does after vyn_node_init_from_route.
vyn_node *vyn_node_init_from_json(vyn_core *core, uint64_t node_id, json_object *document) {
    if (core->conf->lite_mode) return vyn_node_init(core, node_id);
    vyn_node *node = next_slot(core, node_id);
    if (node == nullptr) return nullptr;
    if (vyn_is_local_node(core, node_id)) {
        init_node_keys(core, node, nullptr);
    } else if (document != nullptr) {
        uint8_t key[32] = {};
        const bool usable = vyn_load_public_key_from_json(core, node_id, key, document) == 0;
        init_node_keys(core, node, usable ? key : nullptr);
    }
    return node;
}

// Does the same from an entry that is already parsed, which spares a search through "route-conf"
// for each node.
vyn_node *vyn_node_init_from_route(vyn_core *core, const vyn_conf_node *entry) {
    if (core->conf->lite_mode) return vyn_node_init(core, entry->node_id);
    vyn_node *node = next_slot(core, entry->node_id);
    if (node == nullptr) return nullptr;
    // The entry is the node's first: the one whose key counts.
    uint8_t key[32] = {};
    // The recorded length is that of the original text, so a key too long for the entry's buffer
    // is refused instead of being judged by its shortened copy.
    const bool usable =
        !entry->channel_public_key_set ||
        decode_peer_key(core, entry->channel_public_key, entry->channel_public_key_len, key) == 0;
    init_node_keys(core, node, usable ? key : nullptr);
    return node;
}

// Takes the first slot not in use, which can be a gap between used ones, where next_slot goes by
// the count. Two limits apply: the node count in the control block and the capacity of the table.
// Neither count is changed here. Outside lite mode a peer comes back without keys, and those are
// left to the caller.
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
            // Restored whether or not a node was made, because the slot may be a gap: with 5 nodes
            // and slot 2 free, the count goes from 5 to 2 and back to 5.
            core->node_count = saved;
            return made;
        }
        vyn_node_reset(node, node_id);
        if (vyn_is_local_node(core, node_id)) init_node_keys(core, node, nullptr);
        return node;
    }
    CONF_ERR("Max route limit reached \n");
    return nullptr;
}

// route-conf ---------------------------------------------------------------------------------

void vyn_conf_node_clear(vyn_conf_node *entry) {
    // The signature key text is the one heap block that parse_route_entry hangs on an entry.
    // Zeroing afterwards sets the pointer to null, so clearing twice does no harm.
    free(entry->pqc_sign_public_key);
    memset(entry, 0, sizeof *entry);
}

// Reports trouble in two ways: -1 for a known key with a JSON null, and out->errors for entries
// that are incomplete or inconsistent. The caller must check both, and must call
// vyn_conf_node_clear in either case, because the signature key may already have been copied.
int parse_route_entry(vyn_core *core, json_object *entry, vyn_conf_node *out) {
    // Overwrites without freeing, so an entry that is reused has to be cleared first.
    memset(out, 0, sizeof *out);
    if (!json_object_is_type(entry, json_type_object)) {
        out->errors++;
        return 0;
    }
    json_object_object_foreach(entry, key, value) {
        if (strcmp(key, "channel-public-key") == 0) {
            const char *v = text_of(value);
            // The length comes from the source text, because the copy is limited to the size of
            // its field. decode_peer_key needs the true length to refuse a key with too many
            // digits.
            out->channel_public_key_len = strlen(v);
            copy_text(out->channel_public_key, sizeof out->channel_public_key, v);
            out->channel_public_key_set = 1;
            continue;
        }
        const int k = vyn_conf_match_key(key, kRouteKeys, std::size(kRouteKeys));
        // Unknown keys are skipped before the null test, so a null is an error just for keys in
        // the table.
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
                // Reported without raising out->errors, so the entry still loads; the same old
                // name in "node-conf" stops the load.
                CONF_ERR(
                    "Legacy config key \"data-public-key\" detected in route-conf; use "
                    "\"ckc-public-key\" instead.\n");
                break;
            case 7:
                // Records that the key was present, so that an explicit "false" can override a
                // core-wide default of true in apply_route_entry.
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
                // Releases an earlier copy should the key match twice; the first time the pointer
                // is null and free does nothing.
                free(out->pqc_sign_public_key);
                out->pqc_sign_public_key = strdup(v);
                break;
            default:
                break;
        }
    }
    // The entry starts zeroed, so 0 stands for a missing id, and an id given as 0 is refused as
    // well.
    if (out->node_id == 0) {
        CONF_ERR("route param validation error: uuid not present\n");
        out->errors++;
    }
    if ((out->tun_ipv4[0] == '\0') != (out->tun_ipv4_netmask[0] == '\0')) {
        CONF_ERR("route param validation error: mismatch ipv4 address and subnet\n");
        out->errors++;
    }
    // A prefix length of 0 means not given, so fd00::1 without a length fails, and so does a
    // length of 64 without an address.
    if ((out->tun_ipv6[0] != '\0' && out->tun_ipv6_prefix_len == 0) ||
        (out->tun_ipv6[0] == '\0' && out->tun_ipv6_prefix_len > 0)) {
        CONF_ERR("route param validation error: mismatch ipv6 address and ipv6 prefix\n");
        out->errors++;
    }
    return 0;
}

namespace {

// Stores a peer's post-quantum signature key on its node. The algorithm set in the configuration
// decides the expected size. Failures in here do not reach the caller: the route is still applied
// and the node keeps the signature key it had, if any.
void load_peer_sign_key(vyn_core *core, vyn_node *node, const char *hex) {
    const uint32_t type = core->conf->pqc_ds_algo_type;
    const vyn_pqc_ds_algo_info *info =
        type >= 1 && type <= 5 ? vyn_pqc_ds_get_algo_info(static_cast<int32_t>(type)) : nullptr;
    if (info == nullptr) return;
    const size_t len = strlen(hex);
    // Two hex digits make one byte, so a 1000-byte key needs exactly 2000 digits.
    if (len != 2 * info->public_key_size) {
        CONF_ERR("pqc-sign-public-key: LENGTH MISMATCH node=%llu expected=%zu actual=%zu\n",
                 static_cast<unsigned long long>(node->node_id),
                 static_cast<size_t>(2 * info->public_key_size), len);
        return;
    }
    CONF_LOG(3, "pqc-sign-public-key: stored for node %llu hexlen=%zu\n",
             static_cast<unsigned long long>(node->node_id), len);
    // The local node's key is checked for length but not stored as a peer key. The id test is
    // needed beside the pointer test, because get_vyn_other_config_from_json sets core->local_node
    // after the routes are applied.
    if (node == core->local_node || vyn_is_local_node(core, node->node_id)) return;
    // The new key is decoded into its own buffer before the node's record is touched, so bad
    // digits or a failed allocation leave the old key in force.
    auto *bytes = static_cast<uint8_t *>(malloc(info->public_key_size));
    if (bytes == nullptr) return;
    if (vyn_hex2bin(hex, bytes, info->public_key_size) == nullptr) {
        free(bytes);
        return;
    }
    auto *keys = static_cast<vyn_node_pqc_ds_keys *>(node->pqc_ds_keys);
    if (keys == nullptr) {
        // The record comes from the core's heap and the key bytes from malloc, so the two must not
        // be released the same way.
        keys = static_cast<vyn_node_pqc_ds_keys *>(vyn_heap_zalloc(core->heap, sizeof *keys));
        if (keys == nullptr) {
            free(bytes);
            return;
        }
        node->pqc_ds_keys = keys;
    }
    // Drops the key held so far before its pointer is overwritten; the record itself stays and
    // takes ownership of the new bytes.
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

// Applies one parsed entry. Several entries may name the same node: the first creates it, and
// later ones add addresses or routes to it. A failure returns -1 without undoing earlier steps, so
// a node can already be in the table and the map; get_vyn_other_config_from_json gives up the
// whole load then.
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
        // Counted after the map has taken the node, so a node that the map refused does not use up
        // a slot.
        core->node_count++;
    }
    // Runs for each entry, so among several entries of one node the last one decides.
    node->enterprise_crypto =
        entry->enterprise_crypto_set ? entry->enterprise_crypto : core->enterprise_crypto;
    CONF_LOG(3, "node[%llu] enterprise_crypto_enabled=%d\n",
             static_cast<unsigned long long>(entry->node_id), node->enterprise_crypto);
    if (entry->pqc_sign_public_key) load_peer_sign_key(core, node, entry->pqc_sign_public_key);

    // IPv4 is required at this point: an entry with neither address nor netmask passes the pairing
    // check of parse_route_entry, but its empty text is no valid address here.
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
        // Special addresses are kept but lose their prefix length. The link-local test covers
        // fe80::/10 by looking at the top two bits of the second byte: 0xbf & 0xc0 is 0x80 and
        // matches, while 0xc0 & 0xc0 is 0xc0 and does not.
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
        // Reached by the special addresses too, so each IPv6 address that parses is entered in the
        // map.
        if (vyn_node_map_add_tun6(core, addr6, node) != 0) return -1;
    }
    // A malformed key is logged and the route still applies. The length test comes first, so text
    // of the wrong length does not reach the node's key.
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
        // Just a negative result is a failure here, whereas the two address maps above fail on any
        // non-zero one.
        return -1;
    }
    return 0;
}

// The whole document ---------------------------------------------------------------------------

int get_vyn_other_config_from_json(vyn_core *core, json_object *document) {
    if (vyn_load_keypair_from_json(core, document) != 0) return -1;

    // Slots are filled from the start again, because next_slot takes its position from this count.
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
        // Both kinds of failure count, and the entry is cleared on this path as on the normal one
        // so that its signature key text is not leaked.
        if (parsed != 0 || entry.errors != 0) {
            CONF_ERR("!Error route conf\n");
            vyn_conf_node_clear(&entry);
            return -1;
        }
        const int applied = apply_route_entry(core, &entry);
        vyn_conf_node_clear(&entry);
        if (applied != 0) return -1;
    }
    // Published once the table is complete; vyn_node_init_alloc later compares this count with its
    // limit.
    vyn_ctl_block_set_node_count(core->ctl, core->node_count);
    vyn_init_node_key512(core);

    // The local node gets its slot like the others, so the configured id has to appear in
    // "route-conf" or the start fails here.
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
    // Socket addresses hold ports in network byte order: 4789 is stored as the bytes 0x12 0xb5.
    // The first listening port of each family is used.
    local->addr6.sin6_port = htons(core->conf->listen6_ports[0]);
    local->addr4.sin_port = htons(core->conf->listen4_ports[0]);
    local->port4 = htons(core->conf->listen4_ports[0]);

    json_object *addresses = array_of(document, "address-conf");
    json_object *websocket = nullptr, *ws_nodes = nullptr;
    if (json_object_object_get_ex(document, "websocket-conf", &websocket))
        ws_nodes = array_of(websocket, "websocket-nodes");
    // One of the two sources of forwarding addresses is enough; the load fails when both are
    // absent.
    if (addresses == nullptr && ws_nodes == nullptr) {
        CONF_ERR("Forward nodes configuration not present\n");
        return -1;
    }
    // The last argument tells the reader which section it is given, 0 for "address-conf" and 1 for
    // the websocket nodes. If the first fails, the second is not read.
    if ((addresses && get_address_config(core, addresses, 0) != 0) ||
        (ws_nodes && get_address_config(core, ws_nodes, 1) != 0)) {
        CONF_ERR("!Error address configuration\n");
        return -1;
    }

    // Stack room for the list header with its entries behind it. It is aligned to 8 because the
    // bytes are then used as a vyn_subnet_list, and it is zeroed with the capacity set before the
    // reader fills it.
    alignas(8) uint8_t subnet_room[sizeof(vyn_subnet_list) + VYN_CORE_SUBNETS * sizeof(vyn_subnet)];
    memset(subnet_room, 0, sizeof subnet_room);
    auto *subnets = reinterpret_cast<vyn_subnet_list *>(subnet_room);
    subnets->capacity = VYN_CORE_SUBNETS;
    if (subnet_config_from_json(core, document, subnets) < 0) {
        CONF_ERR("!Error subnet configuration\n");
        return -1;
    }
    // The temporary list serves twice: its entries are merged into the core's list, and the same
    // entries are then installed as routes.
    for (uint64_t i = 0; i < subnets->count; ++i)
        vyn_subnet_list_update(core->subnets, &subnets->entries[i]);
    if (install_subnet_routes(core, subnets) != 0) return -1;

    // The result is a count, so 0 for a missing or empty section is fine and a negative value is
    // the failure.
    if (ip_filter_config_from_json(core, document, core->ip_filters) < 0) {
        CONF_ERR("!Error ip_filter_address_ring configuration\n");
        return -1;
    }
    // The cache is optional and comes last, when the nodes and addresses of the document are in
    // place; the result is 0 with or without it.
    if (core->conf->node_cache_file[0] != '\0') load_node_cache(core);
    return 0;
}
