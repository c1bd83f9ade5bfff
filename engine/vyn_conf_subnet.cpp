// The reader of "subnet-conf": the subnets routed through a via node, their route maps and
// router lists.
#include "vyn_conf_subnet.h"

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

// subnet-conf ----------------------------------------------------------------------------------

void subnet_config_add(vyn_core *core, const vyn_subnet *entry, vyn_subnet_list *list) {
    vyn_subnet_list_update(list, entry);
    char text[VYN_ADDRESS6_TEXT] = "";
    inet_ntop(entry->type == VYN_AF_INET6 ? AF_INET6 : AF_INET, entry->addr, text, sizeof text);
    CONF_LOG(4, "Add Subnet Routes  %s \n", text);
}

// The result counts array elements, not list entries: one subnet with two via nodes returns 1 but
// adds 2. A section that is absent or not an array returns 0. On -1 the entries of earlier
// elements are already in the list, so it need not be empty after a failure.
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
        // A fresh zeroed entry per element keeps an address or mask of the previous element out of
        // this one.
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
        // The IPv6 members are read after the IPv4 ones and write the same addr and type, so an
        // element that carries both ends up as an IPv6 entry.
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
            // Without a via node the entry stays in the list with via at 0, and
            // install_subnet_routes passes over it.
            CONF_LOG(3, "Via node id not present \n");
            subnet_config_add(core, &base, list);
            continue;
        }
        if (json_object_is_type(via, json_type_array)) {
            // At most two routers per subnet.
            const size_t m = json_object_array_length(via);
            for (size_t j = 0; j < m && j < 2; ++j) {
                // Each router gets its own copy of the same subnet; for IPv4,
                // install_subnet_routes brings the copies together again in one router list under
                // the network address.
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

// The zeroed memory makes every slot free, as a node id of 0 marks an empty one. Null means the
// heap is exhausted; otherwise the caller holds the list until a map refers to it.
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

// Adds a router once. The scan covers the slots behind a free one before anything is written,
// since the id may sit there and would otherwise be entered twice. A full list is left unchanged.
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

// Needs a filled node table, since each via node is looked up by its id and an unknown one ends
// the run with -1. Routes entered for earlier entries stay in place then.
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
            // The second via node of a subnet finds the list that the first one stored; only the
            // first entry for a network allocates.
            if (vyn_kv32 *kv = vyn_hash32_get(core->subnet_router_map, subnet, 4)) {
                routers = static_cast<vyn_subnet_router_list *>(vyn_kv32_get_value(kv));
            } else {
                routers = alloc_subnet_router_list(core);
                if (routers == nullptr ||
                    vyn_hash32_store(core->subnet_router_map, subnet, 4, routers, 0) != 0) {
                    // The map does not hold the list unless the store succeeds, so after a failure
                    // it is given back here.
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

// Works in place. For length 20, whole is 2 and bits is 4, so bytes 0 and 1 stay, byte 2 is masked
// with 0xf0 and bytes 3 to 15 become 0. A negative length counts as 0 and clears everything; 128
// or more leaves the address as it is.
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
