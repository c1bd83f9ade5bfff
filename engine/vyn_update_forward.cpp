/*
 * Applies the address entries of a JSON request to the running core. parse_address_config fills a
 * caller-supplied array that needs room for as many entries as get_addr_entries reports, and the
 * other functions take that array. update_address_config compares it with the live index list and
 * hands the differences to add_index_nodes and del_index_nodes. update_forward_node does the same
 * for the forward ring and leaves creating and deleting node records to the route functions.
 * Entries hold text addresses and host-order ports; for_addresses turns them into the binary,
 * network-order form the address calls take.
 */
#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "vyn_address.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_fwd_ring.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_update.h"
#include "vyn_uuid_address_table.h"
#include "vyn_ws_relay.h"

#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The result is borrowed from root, so the caller has to finish with it before
// json_object_put(root). A null root, a missing key and a value that is not an array all give
// null, which callers treat as zero entries.
json_object *address_array(json_object *root, int websocket) {
    json_object *arr = nullptr;
    if (root == nullptr) return nullptr;
    if (websocket) {
        json_object *ws = nullptr;
        if (!json_object_object_get_ex(root, "websocket-conf", &ws) ||
            !json_object_object_get_ex(ws, "websocket-nodes", &arr)) {
            return nullptr;
        }
    } else if (!json_object_object_get_ex(root, "address-conf", &arr)) {
        return nullptr;
    }
    return json_object_is_type(arr, json_type_array) ? arr : nullptr;
}

// The addresses of an entry: its IPv4 text when it has a '.', its IPv6 text when it has a ':'.
template <typename Fn>
int for_addresses(const vyn_conf_address &e, Fn fn) {
    // fn runs at most twice per entry, IPv4 before IPv6. A negative result stops the walk and is
    // passed on; other results are dropped and the walk ends with 0. Text that inet_pton rejects
    // is skipped without an error, so an entry with no usable address still yields 0.
    struct {
        const char *text;
        char mark;
        uint32_t family;
    } forms[] = {{e.address_v4, '.', VYN_AF_INET}, {e.address_v6, ':', VYN_AF_INET6}};
    for (const auto &f : forms) {
        if (strchr(f.text, f.mark) == nullptr) continue;
        vyn_address a{};
        a.type = f.family;
        a.port = htons(e.port);
        if (inet_pton(f.family == VYN_AF_INET ? AF_INET : AF_INET6, f.text, a.addr) != 1) continue;
        const int r = fn(a);
        if (r < 0) return r;
    }
    return 0;
}

bool has_letter(const char *attribute, char c) {
    return strchr(attribute, c) != nullptr;
}

const vyn_conf_node *route_of(const vyn_conf_node *routes, int n, uint64_t id) {
    for (int i = 0; i < n; i++) {
        if (routes[i].node_id == id) return &routes[i];
    }
    return nullptr;
}

bool is_local(const vyn_core *core, uint64_t id) {
    return core->local_node != nullptr && core->local_node->node_id == id;
}

bool in_ring(vyn_core *core, uint64_t id) {
    return vyn_check_forward_node_ring(core, id) >= 0;
}

}  // namespace

int get_addr_entries(const char *json, int websocket) {
    json_object *root = vyn_json_parse_text(json);
    json_object *arr = address_array(root, websocket);
    const int n = arr != nullptr ? static_cast<int>(json_object_array_length(arr)) : 0;
    if (root != nullptr) json_object_put(root);
    return n;
}

// Returns -1 at the first entry that breaks a rule, otherwise how many entries end up with a
// non-empty attribute, not how many were read: the attributes "f", "" and "i" give 2. With
// websocket set, each entry gets "w", so the result equals the array length. The size of out is
// not checked.
int parse_address_config(vyn_core *core, const char *json, vyn_conf_address *out, int websocket) {
    json_object *root = vyn_json_parse_text(json);
    json_object *arr = address_array(root, websocket);
    if (arr == nullptr) {
        if (root != nullptr) json_object_put(root);
        return 0;
    }
    const int n = static_cast<int>(json_object_array_length(arr));
    int named = 0, result = 0;
    for (int i = 0; i < n && result == 0; i++) {
        vyn_conf_address &e = out[i];
        parse_address_entry(json_object_array_get_idx(arr, static_cast<size_t>(i)), &e);
        uint8_t probe[16];
        if (e.node_id == 0) {
            API_ERR("_parse_address_config: entry[%d] missing node-id\n", i);
            result = -1;
        } else if (e.port == 0) {
            // Port 0 cannot be accepted, because update_address_config reads a zero port in the
            // live list as an unused slot.
            API_ERR("node %llu - address-conf entry[%d] missing port\n", ull(e.node_id), i);
            result = -1;
        } else if (e.address_v4[0] == '\0' && e.address_v6[0] == '\0') {
            API_ERR(
                "node %llu - address-conf entry[%d] must have at least one of address-v4 or "
                "address-v6\n",
                ull(e.node_id), i);
            result = -1;
        } else if (e.address_v4[0] != '\0' && inet_pton(AF_INET, e.address_v4, probe) != 1) {
            API_ERR("node %llu - address-conf entry[%d] invalid IPv4 address \"%s\"\n",
                    ull(e.node_id), i, e.address_v4);
            result = -1;
        } else if (e.address_v6[0] != '\0' && inet_pton(AF_INET6, e.address_v6, probe) != 1) {
            API_ERR("node %llu - address-conf entry[%d] invalid IPv6 address \"%s\"\n",
                    ull(e.node_id), i, e.address_v6);
            result = -1;
        }
        if (websocket) snprintf(e.attribute, sizeof e.attribute, "w");
        if (e.attribute[0] != '\0') named++;
    }
    json_object_put(root);
    return result < 0 ? -1 : named;
}

int add_index_nodes(vyn_core *core, const vyn_conf_address *entries, int count) {
    if (entries == nullptr || count <= 0) return -1;
    for (int i = 0; i < count; i++) {
        const vyn_conf_address &e = entries[i];
        if (for_addresses(e, [&](const vyn_address &a) {
                return address_config_add(core, e.node_id, &a, e.attribute);
            }) < 0) {
            return -1;
        }
    }
    return 0;
}

// The count is per entry, not per address: an entry whose IPv4 and IPv6 both changed adds 1.
// update_forward_node takes a count above 0 as a reason to interrupt the websocket client worker.
int upd_index_nodes(vyn_core *core, const vyn_conf_address *entries, int count) {
    if (entries == nullptr || count <= 0) return -1;
    int changed = 0;
    for (int i = 0; i < count; i++) {
        const vyn_conf_address &e = entries[i];
        int hit = 0;
        for_addresses(e, [&](const vyn_address &a) {
            hit |= address_config_update(core, e.node_id, &a, e.attribute) > 0;
            return 0;
        });
        changed += hit;
    }
    return changed;
}

int del_index_nodes(vyn_core *core, const vyn_conf_address *entries, int count) {
    if (entries == nullptr || count <= 0) return -1;
    for (int i = 0; i < count; i++) {
        const vyn_conf_address &e = entries[i];
        if (for_addresses(e, [&](const vyn_address &a) {
                return address_config_delete(core, e.node_id, &a, e.attribute);
            }) < 0) {
            return -1;
        }
    }
    return 0;
}

// The request is taken as the full wanted list: addresses missing from the live list are added,
// and live ones it does not name are deleted. An empty request is refused rather than read as a
// wish to delete everything. Both work lists are built, and their limits checked, before the core
// is changed.
int update_address_config(vyn_core *core, const vyn_conf_address *entries, int count) {
    if (entries == nullptr || count <= 0) {
        API_ERR("update_address_config: invalid parameters - vyn_list=%p, num=%d\n",
                static_cast<const void *>(entries), count);
        return -1;
    }
    const vyn_address_list *live = core->index_addresses;
    auto listed = [&](const vyn_address &a) {
        // Used slots are told apart by a non-zero port, not by a count, so the walk covers the
        // whole capacity. A match needs the same family and the same 16 address bytes.
        for (uint64_t i = 0; i < live->capacity; i++) {
            const vyn_address &x = live->entries[i];
            if (x.port != 0 && x.type == a.type && memcmp(x.addr, a.addr, 16) == 0) return true;
        }
        return false;
    };
    std::vector<vyn_conf_address> adds;
    for (int i = 0; i < count; i++) {
        bool add = false;
        for_addresses(entries[i], [&](const vyn_address &a) {
            // One new form is enough to put the whole entry on the list, so an entry with a known
            // IPv4 and a new IPv6 hands both to address_config_add.
            add = add || !listed(a);
            return 0;
        });
        if (!add) continue;
        if (static_cast<int>(adds.size()) >= VYN_UPDATE_MAX_ADDRESSES) {
            API_ERR("update_address_config: add_count overflow\n");
            return -1;
        }
        API_LOG(3, "Adding index address %s:%d for UUID %llu \n",
                entries[i].address_v4[0] ? entries[i].address_v4 : entries[i].address_v6,
                entries[i].port, ull(entries[i].node_id));
        adds.push_back(entries[i]);
    }
    std::vector<vyn_conf_address> dels;
    for (uint64_t i = 0; i < live->capacity; i++) {
        const vyn_address x = live->entries[i];
        if (x.port == 0) continue;
        bool kept = false;
        for (int k = 0; k < count && !kept; k++) {
            for_addresses(entries[k], [&](const vyn_address &a) {
                kept = kept || (a.type == x.type && memcmp(a.addr, x.addr, 16) == 0);
                return 0;
            });
        }
        if (kept) continue;
        if (static_cast<int>(dels.size()) >= VYN_UPDATE_MAX_ADDRESSES) {
            API_ERR("update_address_config: del_count overflow\n");
            return -1;
        }
        // Built so that for_addresses can turn it back into x. The port goes to host order because
        // htons is applied again later: port bytes 01 bb become 443. The zeroed d leaves the other
        // family's text empty, so that form is skipped.
        vyn_conf_address d{};
        snprintf(d.attribute, sizeof d.attribute, "i");
        d.port = ntohs(x.port);
        d.node_id =
            x.type == VYN_AF_INET
                ? vyn_uuid_address_table_get_uuid_by_ipv4(&core->index_table, x.addr, x.port)
                : vyn_uuid_address_table_get_uuid_by_ipv6(&core->index_table, x.addr, x.port);
        if (x.type == VYN_AF_INET) {
            inet_ntop(AF_INET, x.addr, d.address_v4, sizeof d.address_v4);
        } else {
            inet_ntop(AF_INET6, x.addr, d.address_v6, sizeof d.address_v6);
        }
        dels.push_back(d);
    }
    if (adds.empty()) {
        API_LOG(3, "Add Index node - nothing to add add_count %d\n", 0);
    } else if (add_index_nodes(core, adds.data(), static_cast<int>(adds.size())) < 0) {
        return -1;
    }
    API_LOG(3, "Delete Index node - del_count %d\n", static_cast<int>(dels.size()));
    if (!dels.empty() && del_index_nodes(core, dels.data(), static_cast<int>(dels.size())) < 0) {
        return -1;
    }
    return 0;
}

// Changes nothing. Each address entry needs a route entry with the same node id, but a route
// without an address passes.
int validate_std_forward(vyn_core *core, const vyn_conf_node *routes, int route_count,
                         const vyn_conf_address *addrs, int addr_count) {
    for (int i = 0; i < addr_count; i++) {
        if (route_of(routes, route_count, addrs[i].node_id) == nullptr) {
            API_ERR("validate std forward , route and index %llu Failed \n", ull(addrs[i].node_id));
            return -1;
        }
        API_LOG(3, "validate std forward , route and index %llu \n", ull(addrs[i].node_id));
    }
    return 0;
}

// Brings the relays of one kind in line with the request: plain ones when websocket is 0,
// websocket ones otherwise. Additions and route updates come first, then the ring is searched for
// relays to drop, and last the addresses of the kept ones are refreshed. With no address entries,
// each relay of that kind except the local node is up for removal.
int update_forward_node(vyn_core *core, const vyn_conf_node *routes, int route_count,
                        const vyn_conf_address *addrs, int addr_count, int websocket) {
    const uint8_t bit = websocket ? VYN_NODE_TYPE_WS_FORWARD : VYN_NODE_TYPE_FORWARD;
    const uint8_t other = websocket ? VYN_NODE_TYPE_FORWARD : VYN_NODE_TYPE_WS_FORWARD;
    std::vector<vyn_conf_address> adds, upds;
    for (int i = 0; i < addr_count; i++) {
        const vyn_conf_address &a = addrs[i];
        if ((!has_letter(a.attribute, 'f') && !has_letter(a.attribute, 'w')) ||
            is_local(core, a.node_id)) {
            continue;
        }
        vyn_node *n = vyn_node_find(core, a.node_id);
        const bool found = n != nullptr && in_ring(core, a.node_id);
        // A ring node that has the other kind but not this one counts as an addition too. With
        // websocket 0, a relay that is websocket alone goes to adds, while one with both bits goes
        // to upds.
        if (!found || (n->type & (bit | other)) == other) {
            API_LOG(3, "Adding node to addcount  %llu , found %d \n", ull(a.node_id), found);
            if (static_cast<int>(adds.size()) < VYN_UPDATE_MAX_ADDRESSES) {
                adds.push_back(a);
                continue;
            }
        } else if (static_cast<int>(upds.size()) < VYN_UPDATE_MAX_ADDRESSES) {
            upds.push_back(a);
            continue;
        }
        // The work lists hold 128 entries; further ones are left out.
        API_ERR("forward node %llu ignored: more than %d forward entries in one request\n",
                ull(a.node_id), VYN_UPDATE_MAX_ADDRESSES);
    }
    int result = 0;
    if (!adds.empty()) {
        // The route entries are collected before the first change, so an id without one ends the
        // call with nothing added. add_route_nodes skips ids that already have a record, so a
        // known node merely gets its address added.
        std::vector<vyn_conf_node> list;
        for (const auto &a : adds) {
            const vyn_conf_node *r = route_of(routes, route_count, a.node_id);
            if (r == nullptr) {
                API_ERR("Validation Failed for adding forward node \n");
                return -1;
            }
            list.push_back(*r);
        }
        result = add_route_nodes(core, list.data(), static_cast<int>(list.size()));
        add_index_nodes(core, adds.data(), static_cast<int>(adds.size()));
    }
    if (!upds.empty()) {
        std::vector<vyn_conf_node> list;
        for (const auto &a : upds) {
            const vyn_conf_node *r = route_of(routes, route_count, a.node_id);
            if (r == nullptr) {
                API_ERR("Validation Failed for updating forward node \n");
                return -1;
            }
            list.push_back(*r);
        }
        result = upd_route_nodes(core, list.data(), static_cast<int>(list.size()));
    }
    // Forward nodes of this kind that the request no longer names.
    vyn_worker *ws_client =
        websocket && core->conf->ws_client_worker ? core->ws_client_worker : nullptr;
    // marked holds the ids that wait for the client worker, dels the ids meant for
    // del_route_nodes, and kept the request entries whose nodes stay. A marked id is in dels as
    // well.
    std::vector<uint64_t> marked;
    std::vector<uint64_t> dels;
    std::vector<vyn_conf_address> kept;
    for (int s = 0; s < VYN_CORE_FORWARD_RING; s++) {
        vyn_node *n = core->fwd_ring[s];
        if (n == nullptr || n->in_use == 0 || (n->type & bit) == 0 || is_local(core, n->node_id)) {
            continue;
        }
        // The id alone decides; attribute letters are not looked at here. If the request names a
        // node twice, kept gets just the first of its entries.
        const vyn_conf_address *named = nullptr;
        for (int i = 0; i < addr_count && named == nullptr; i++) {
            if (addrs[i].node_id == n->node_id) named = &addrs[i];
        }
        if (named != nullptr) {
            API_LOG(4, "Checking  %llu , found %d \n", ull(n->node_id), 1);
            kept.push_back(*named);
            continue;
        }
        API_LOG(3, "Delete %llu, found %d \n", ull(n->node_id), 0);
        if (websocket && ws_client != nullptr) {
            // The client worker closes the relay's connection first (below).
            vyn_ws_client_mark_delete(ws_client, n, true);
            marked.push_back(n->node_id);
        } else if (!websocket && (n->type & other) != 0) {
            // The node is still a websocket relay, so it loses its plain side and keeps its ring
            // slot. Its id goes to dels too, where del_route_nodes turns it down because it is in
            // the ring.
            n->type &= static_cast<uint8_t>(~bit);
            vyn_node_clear_udp_bits(n, VYN_UDP_REACHABLE | VYN_UDP_PING4 | VYN_UDP_PING6);
            memset(&n->addr4, 0, sizeof n->addr4);
            memset(&n->addr6, 0, sizeof n->addr6);
        } else {
            n->type &= static_cast<uint8_t>(~bit);
            vyn_del_forward_node_ring(core, n->node_id);
        }
        dels.push_back(n->node_id);
    }
    if (!marked.empty()) {
        // The relays leave only once the worker has closed their connections; a worker that
        // does not answer in time refuses the deletion rather than leave a connection to a
        // node that is gone.
        if (vyn_ws_client_delete_wait(ws_client, VYN_WS_DELETE_WAIT_MS) != 0) return -1;
        for (uint64_t id : marked) {
            vyn_node *n = vyn_node_find(core, id);
            if (n == nullptr) continue;
            n->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_WS_FORWARD);
            memset(&n->ws_addr4, 0, sizeof n->ws_addr4);
            memset(&n->ws_addr6, 0, sizeof n->ws_addr6);
            // A relay that is also a plain forwarder keeps its slot, and del_route_nodes then
            // leaves its record alone.
            if ((n->type & VYN_NODE_TYPE_FORWARD) == 0) vyn_del_forward_node_ring(core, id);
        }
    }
    // Has to follow the ring removals above, because del_route_nodes refuses nodes that are in the
    // ring.
    if (!dels.empty()) result = del_route_nodes(core, dels.data(), static_cast<int>(dels.size()));
    if (!marked.empty()) vyn_ws_client_delete_done(ws_client);
    bool reconnect = !adds.empty();
    if (!kept.empty()) {
        const int changed = upd_index_nodes(core, kept.data(), static_cast<int>(kept.size()));
        // A positive count is a success, so it is folded to 0: three changed entries give result 0
        // and set reconnect.
        result = changed < 0 ? changed : 0;
        reconnect = reconnect || changed > 0;
    }
    if (ws_client != nullptr && reconnect) vyn_ws_client_interrupt(ws_client);
    return result;
}
