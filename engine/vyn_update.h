// Hot updates of a running instance, applied on its command thread: routes (the peers, their
// keys and tun addresses), subnets, IP filter rules, the MDS server, log levels and trace
// starts. Each applier changes only the difference between the request and the live tables;
// node records and the lookup maps change under the core's write lock, one node at a time, so
// the packet path sees either the old or the new node.
#pragma once

#include <cstdint>

#include "vyn_conf_address.h"
#include "vyn_conf_peer.h"
#include "vyn_wire.h"

struct vyn_core;
struct vyn_conf;

// Per call limits of the route work lists; entries beyond them are logged and ignored.
constexpr int VYN_UPDATE_MAX_ROUTES = 8192;

// Number of "route-conf" elements (0 when absent or not JSON).
int get_route_entries(const char *json);
// Reads "route-conf" into entries (room for get_route_entries of them, zeroed): their count,
// or -1 when the section is missing or an entry is refused. Free with vyn_conf_node_clear.
int parse_route_config(vyn_core *core, const char *json, vyn_conf_node *entries);
// Adds the nodes the live table lacks, updates the ones that changed, deletes the ones the list
// no longer names (except the local node, members of the forward-node ring and nodes that are
// both standard and websocket forward nodes). An empty list is refused: 0 or -1.
int update_route_config(vyn_core *core, const vyn_conf_node *entries, int count);
// Each gives 0, or -1 for an empty call (and add also when the table is full).
int add_route_nodes(vyn_core *core, const vyn_conf_node *entries, int count);
int upd_route_nodes(vyn_core *core, const vyn_conf_node *entries, int count);
int del_route_nodes(vyn_core *core, const uint64_t *node_ids, int count);

// Log levels of a "node-conf" object (request 7): 0, or -1 when the text has none.
int vyn_update_log_levels(vyn_core *core, const char *json);
// "subnet-conf" (request 19): 0, -1 on a refused entry or a via node the table lacks.
int vyn_update_subnets(vyn_core *core, const char *json);
// "ip-filter-conf" (request 35): 0, or -1 with the rules unchanged when an entry is refused.
int vyn_update_ip_filter(vyn_core *core, const char *json);
// "mds-conf" (request 23): 0 or -1.
int vyn_update_mds(vyn_core *core, const char *json);
// Queues a trace start: 0, -1 (not queued), -2 (the packet tracer is off).
int push_data_to_pkt_tracer_worker(vyn_core *core, uint64_t node_id, const char *ipv4,
                                   const char *ipv6, uint64_t code);

// Index and forward nodes --------------------------------------------------------------------

constexpr int VYN_UPDATE_MAX_ADDRESSES = 128;

// Number of "address-conf" (websocket 0) or "websocket-conf" -> "websocket-nodes" (websocket
// 1) elements; 0 when absent or not JSON.
int get_addr_entries(const char *json, int websocket);
// Reads those entries into out (room for get_addr_entries of them): the number with an
// attribute, 0 without the array, -1 when an entry is refused.
int parse_address_config(vyn_core *core, const char *json, vyn_conf_address *out, int websocket);
// The index addresses become those of the entries: 0, or -1 (empty list, more than 128 adds
// or deletes).
int update_address_config(vyn_core *core, const vyn_conf_address *entries, int count);
int add_index_nodes(vyn_core *core, const vyn_conf_address *entries, int count);
// The number of entries whose address changed, or -1 for an empty call.
int upd_index_nodes(vyn_core *core, const vyn_conf_address *entries, int count);
int del_index_nodes(vyn_core *core, const vyn_conf_address *entries, int count);
// Every address entry names a node of the route entries: 0, else -1.
int validate_std_forward(vyn_core *core, const vyn_conf_node *routes, int route_count,
                         const vyn_conf_address *addrs, int addr_count);
// The forward nodes of a kind (websocket 0: standard, 1: websocket) become those of the
// entries: added, updated, or deleted. 0, -1, or the result of the last step that ran.
int update_forward_node(vyn_core *core, const vyn_conf_node *routes, int route_count,
                        const vyn_conf_address *addrs, int addr_count, int websocket);
