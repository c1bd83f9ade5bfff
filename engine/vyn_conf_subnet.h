// The reader of "subnet-conf" and the route maps and router lists of routed subnets.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct json_object;
struct vyn_core;
struct vyn_subnet_router_list;

// "subnet-conf" into list: the number of array entries, or -1.
int subnet_config_from_json(vyn_core *core, json_object *document, vyn_subnet_list *list);
void subnet_config_add(vyn_core *core, const vyn_subnet *entry, vyn_subnet_list *list);
// Enters the subnets that name a via node in the route maps and router lists; 0 or -1.
int install_subnet_routes(vyn_core *core, const vyn_subnet_list *list);
// Clears the bits of a 16-byte address beyond the prefix length.
void get_v6_network_from_prefix_len(int prefix_len, uint8_t addr[16]);
vyn_subnet_router_list *alloc_subnet_router_list(vyn_core *core);
void vyn_router_list_update(vyn_core *core, vyn_subnet_router_list *list, uint64_t node_id);
