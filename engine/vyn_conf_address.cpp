// The readers of "address-conf" and "websocket-nodes" entries, and the add, update and delete
// operations on a node's configured addresses that the hot updates reuse.
#include "vyn_conf_address.h"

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
#include "vyn_conf_reader.h"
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

namespace {

// Turns JSON address entries into per-node address state and keeps that state current when
// addresses are added, changed or removed. get_address_config parses an entry, rejects an
// incomplete one and passes its IPv4 and IPv6 texts separately to address_config_add. Add and
// update both end in store_node_address, which writes the node's address slots and type bits,
// while delete clears the list entry, slot and bits itself. The attribute letters choose which
// lists and bits are touched. The local node stays out of the core-wide index and relay address
// lists and out of the forward ring.
constexpr vyn_conf_key_name kAddressKeys[] = {
    {"attribute", false},  {"node-id", false}, {"address-v4", false},
    {"address-v6", false}, {"port", false},
};

}  // namespace

// address-conf and websocket-nodes -------------------------------------------------------------

void parse_address_entry(json_object *entry, vyn_conf_address *out) {
    // Zeroing first makes a missing key read as an empty text, node id 0 or port 0, the values
    // that get_address_config tests for. An entry that is not an object therefore comes back all
    // zero and is rejected there.
    memset(out, 0, sizeof *out);
    if (!json_object_is_type(entry, json_type_object)) return;
    json_object_object_foreach(entry, key, value) {
        const char *v = text_of(value);
        // The result is used as a position in kAddressKeys, so the branches below depend on the
        // order of that table: 1 is "node-id" and 4 is "port". A result outside 0 to 4 is ignored.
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
    // The parsed port is in host order and vyn_address keeps network order: port 5000 (0x1388) is
    // stored as the bytes 13 88.
    addr.port = htons(a.port);
    // inet_pton returns 1 only for a complete numeric address of the family, so "10.0.0" ends here
    // with -1 before any table is touched.
    if (inet_pton(v4 ? AF_INET : AF_INET6, text, addr.addr) != 1) {
        if (v4) {
            CONF_ERR("address conf ipv4 address not valid\n");
        } else {
            CONF_ERR("node %llu - invalid IPv6 address \"%s\"\n", id, text);
        }
        return -1;
    }
    // This write happens for the local node too, which address_config_add leaves out of the index
    // table. For other nodes that function sets the entry again with a time stamp. A failure is
    // only logged and the address is still added below.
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
    // The result is negative when the node table lacks the node and the letters lack 'i', so the
    // nodes must be in the table before their addresses are read.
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

// Stops with -1 at the first entry that is incomplete or cannot be added. Entries before it stay
// applied, as nothing is rolled back.
int get_address_config(vyn_core *core, json_object *array, int websocket) {
    // A value that is not an array counts as an empty one, so it returns 0.
    const size_t n =
        json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
    for (size_t i = 0; i < n; ++i) {
        vyn_conf_address a;
        parse_address_entry(json_object_array_get_idx(array, i), &a);
        if (a.node_id == 0) {
            CONF_ERR("address conf param validation error: uuid not present\n");
            return -1;
        }
        // One address of either family is enough, but the port is required and serves both.
        if (a.port == 0 || (a.address_v4[0] == '\0' && a.address_v6[0] == '\0')) {
            CONF_ERR("address conf param validation error: ipaddress/port not present\n");
            CONF_ERR("%s : params missing\n", "get_address_config");
            return -1;
        }
        // The letters of a "websocket-nodes" entry are replaced by "w", so its addresses go to the
        // websocket slots and not to the static list.
        if (websocket) copy_text(a.attribute, sizeof a.attribute, "w");
        // An entry without letters, or with a host name as its IPv4 text, is skipped without an
        // error. The skip covers the whole entry, including its IPv6 address.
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

// Makes the text for the log lines. The buffer is terminated first, so it is a valid string even
// if the formatter writes nothing.
void address_text(const vyn_core *core, const vyn_address *addr, char out[VYN_SOCKET6_TEXT]) {
    out[0] = '\0';
    vyn_get_ip_port_string(addr, out, core->conf->addr_secure);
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
        // A configured address is kept twice: in the static list, which may hold several, and in
        // one slot per family, which holds the latest. address_config_update reads the slot to
        // know which list entry to replace.
        vyn_address_list_update(node->static_addresses.list(), addr);
        (v6 ? node->conf_addr6 : node->conf_addr4) = *addr;
        vyn_node_address_enter(core, node, addr);
    }
    const bool local = vyn_is_local_node(core, node->node_id);
    // The letters only set type bits here. A letter that is absent from a later call leaves its
    // bit as it was; address_config_delete is where bits are cleared.
    if (has_letter(attribute, 'i')) node->type |= VYN_NODE_TYPE_INDEX;
    if (has_letter(attribute, 'r')) node->type |= VYN_NODE_TYPE_RELAY;
    if (has_letter(attribute, 's')) node->type |= VYN_NODE_TYPE_SILENT;
    // The local node gets neither the forward bit nor a place in the ring, even if its own entry
    // carries 'f'.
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

// Enters the address in the core-wide lists first and on the node second, so an index address can
// be kept for a node that is not in the node table.
int address_config_add(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                       const char *attribute) {
    char text[VYN_SOCKET6_TEXT];
    address_text(core, addr, text);
    CONF_LOG(3, "Add Called Function for node %llu IP %s\n",
             static_cast<unsigned long long>(node_id), text);
    const bool local = vyn_is_local_node(core, node_id);
    if (has_letter(attribute, 'i') && !local) {
        // The time goes on a copy because the caller's address is const. The list and the table by
        // node id both receive the stamped copy.
        vyn_address stamped = *addr;
        stamped.time = vyn_timestamp_sec();
        vyn_address_list_update(core->index_addresses, &stamped);
        if (vyn_uuid_address_table_set(&core->index_table, node_id, &stamped) != 0)
            CONF_ERR("Failed to add index UUID mapping for %s\n", text);
    }
    if (has_letter(attribute, 'u') && !local) vyn_address_list_update(core->relay_addresses, addr);
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) {
        // For an index address the core-wide entries above are enough, so an unknown node is a
        // success. With other letters there is nowhere to store it.
        if (has_letter(attribute, 'i')) return 0;
        CONF_ERR("route not present for node %llu\n", static_cast<unsigned long long>(node_id));
        return -1;
    }
    store_node_address(core, node, addr, attribute);
    return 0;
}

// Returns 1 when something was stored and 0 when the address is unchanged or the node is unknown,
// so a caller cannot tell the last two apart.
int address_config_update(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                          const char *attribute) {
    char text[VYN_SOCKET6_TEXT];
    address_text(core, addr, text);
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
        same = ws_vyn_address_find(node, addr) == 0 && vyn_port_find(node, addr, 1) == 0;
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
        // The old address must leave the static list before the new one is stored, or the node
        // would keep both. Port 0 marks a slot that was never filled or was cleared by
        // address_config_delete, so there is nothing to remove.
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
    address_text(core, addr, text);
    CONF_LOG(3, "Delete Called Function for node %llu IP %s\n",
             static_cast<unsigned long long>(node_id), text);
    const bool local = vyn_is_local_node(core, node_id);
    if (has_letter(attribute, 'i') && !local) {
        pthread_mutex_lock(&core->addr_send_mutex);
        vyn_address_list_del(core->index_addresses, addr);
        pthread_mutex_unlock(&core->addr_send_mutex);
        // The table entry is removed by node id and family, not by the address itself.
        vyn_uuid_address_table_remove_by_type(&core->index_table, node_id, addr->type);
    }
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) {
        // As in address_config_add, an index address may belong to a node outside the table, and
        // its core-wide entries are already gone at this point.
        if (has_letter(attribute, 'i')) return 0;
        CONF_ERR("route not present for node %llu \n", static_cast<unsigned long long>(node_id));
        return -1;
    }
    const bool v6 = addr->type == VYN_AF_INET6;
    pthread_mutex_lock(&core->addr_send_mutex);
    vyn_address_list_del(node->static_addresses.list(), addr);
    pthread_mutex_unlock(&core->addr_send_mutex);
    // The slot is cleared whether or not it held this address. Its port becomes 0, which
    // address_config_update takes as having no previous address.
    memset(v6 ? &node->conf_addr6 : &node->conf_addr4, 0, sizeof(vyn_address));
    vyn_node_clear_udp_bits(node, v6 ? VYN_UDP_CONF6 : VYN_UDP_CONF4);
    if (has_letter(attribute, 'i')) {
        // The complement of the bit is an int, so it is narrowed back to the width of the type
        // field before the mask.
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
