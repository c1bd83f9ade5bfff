// The readers of "address-conf" and "websocket-nodes" entries, and the operations on a node's
// configured addresses that the hot updates reuse.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct json_object;
struct vyn_core;

// One parsed "address-conf" or "websocket-nodes" entry.
struct vyn_conf_address {
    char attribute[16];
    uint64_t node_id;
    char address_v4[16];
    char address_v6[46];
    uint16_t port;
};

// An "address-conf" (websocket 0) or "websocket-nodes" (websocket 1) array; 0 or -1.
int get_address_config(vyn_core *core, json_object *array, int websocket);
// Reads one address entry.
void parse_address_entry(json_object *entry, vyn_conf_address *out);
// The attribute letters applied to one address (port in network order).
int address_config_add(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                       const char *attribute);
int address_config_update(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                          const char *attribute);
int address_config_delete(vyn_core *core, uint64_t node_id, const vyn_address *addr,
                          const char *attribute);
