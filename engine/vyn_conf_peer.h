// Readers of the peers of the start configuration into a core ("route-conf" and the local keys
// of "node-conf"), and the whole document, which runs every section reader: addresses
// (vyn_conf_address.h), subnets (vyn_conf_subnet.h) and filter rules (vyn_conf_ip_filter.h).
// Every reader refuses its whole section at the first invalid entry.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct json_object;
struct vyn_core;
struct vyn_node;
struct vyn_subnet_router_list;

// One parsed "route-conf" entry.
struct vyn_conf_node {
    uint64_t node_id;
    char tun_ipv4[16];
    char tun_ipv4_netmask[16];
    char tun_ipv6[46];
    int32_t tun_ipv6_prefix_len;
    char ckc_public_key[65];  // 64 hex digits
    // The peer's "channel-public-key" (64 hex digits; a text of another length is marked by
    // its length and never used).
    char channel_public_key[65];
    size_t channel_public_key_len;
    uint8_t channel_public_key_set;
    uint8_t enterprise_crypto;
    uint8_t enterprise_crypto_set;
    char *pqc_sign_public_key;  // heap copy; free with vyn_conf_node_clear
    int errors;
};

// The whole document into a new core: local keys, peers, addresses, subnets, filter rules and
// the node cache. 0, or -1 after the message of the failing section (also for a bad local key
// and a missing local node, which fail this instance only).
int get_vyn_other_config_from_json(vyn_core *core, json_object *document);
// The local key pair of "node-conf". 0, or -1 after the reason was logged.
int vyn_load_keypair_from_json(vyn_core *core, json_object *document);
// A peer's "channel-public-key" from its first route entry: 0, or -2 when the text is not 64
// characters (or not hex); the key is left unset then.
int vyn_load_public_key_from_json(vyn_core *core, uint64_t node_id, uint8_t key_out[32],
                                  json_object *document);
// The next node slot, initialised with its keys; null when the table is full.
vyn_node *vyn_node_init_from_json(vyn_core *core, uint64_t node_id, json_object *document);
// The same for the route entry that names a node first, with the key that entry carries: the
// start reads each node's key from its own entry instead of searching the document per node.
vyn_node *vyn_node_init_from_route(vyn_core *core, const vyn_conf_node *entry);
// The first free node slot, initialised (keys only in lite mode and for the local node); null
// when the table is full.
vyn_node *vyn_node_init_alloc(vyn_core *core, uint64_t node_id);

// Reads one route entry; -1 when one of its keys holds JSON null. Errors of form are counted
// in errors.
int parse_route_entry(vyn_core *core, json_object *entry, vyn_conf_node *out);
void vyn_conf_node_clear(vyn_conf_node *entry);
// Applies a parsed route entry to the node table and maps; 0 or -1.
int apply_route_entry(vyn_core *core, const vyn_conf_node *entry);
