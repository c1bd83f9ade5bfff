// The smaller configuration sources beside the JSON start configuration: the node cache file,
// the folder-based file configuration ("node.conf", "route.conf", "address.conf"), and the text
// checks that every configuration reader shares (listen texts, host names, item separators).
#pragma once

#include <cstddef>
#include <cstdint>

struct vyn_conf;
struct vyn_core;

// Listen text forms: "[address:port]" (IPv6), "address:port" (IPv4), or a plain port.
enum : int { VYN_LISTEN_PORT = 0, VYN_LISTEN_IPV4 = 4, VYN_LISTEN_IPV6 = 6 };
// 6 when the text begins with '[', 4 when it contains ':', else 0.
int check_listen_string(const char *text);
// Splits the text at its last ':' into the address (cut to addr_size - 1 characters) and the
// decimal port after it, which is returned and stored. For family 10 the text must begin with
// '[', which is skipped; otherwise, and for a text without ':', nothing is stored and 0 returned.
uint16_t vyn_setup_listen_addr_port(char *addr_out, size_t addr_size, uint16_t *port_out,
                                    const char *text, int family);
// The text itself when it names a host (no ':' and a letter a-z among its first 255
// characters), else null.
const char *check_domain_name(const char *text);
// Null when the text contains ':' or '.', else the text (a node route line of "route.conf").
const char *check_node_route(const char *text);
// 0 when the first of '/' and '|' in the text is '/', 1 when it is '|', -1 when it has neither.
int vyn_test_field_separator(const char *text);
// Copies the characters up to the next ',' (or the end, or *len - 1 of them) into item, stores
// the copied length in *len and returns the position after the ','; the end of the text at the
// end.
const char *vyn_string_pattern(const char *text, char *item, size_t *len);

// Applies address items "letters|node id|address|port" separated by ','; items that do not
// parse, or that name a host, are skipped.
void setup_node_address(vyn_core *core, const char *text);
// One address item (a line of "address.conf" is one too); one that does not parse, or that
// names a host, is skipped.
void vyn_apply_address_item(vyn_core *core, const char *item);
// Adds the remembered addresses of the node cache file to the nodes' pushed-address lists; a
// missing file is no error. 0, or -1 when the file exists but cannot be read.
int load_node_cache(vyn_core *core);

// Route items "node id|tun IPv4|netmask" separated by ',' (lite mode): new nodes get the
// derived keys of vyn_node_init. 0, or -1 when the node table is full.
int vyn_route_items_apply(vyn_core *core, const char *text);
// After the route table is read: the node count into the NODE zone, the local node id into the
// CORE zone, key512 of every node, then the local node and its listen ports. 0, or -1 with
// "miss local_node[%llu] is NULL" printed when the table lacks the local node.
int vyn_finish_node_table(vyn_core *core);

// Builds the node table, maps and lists of a lite-mode core from the three node-conf texts
// (vyn_conf_ext_lite of the calling thread), or from the built-in five-node network when there
// is no "node-route". 0, or -1 when the local node is missing or the table is full.
int vyn_config_lite(vyn_core *core);

// Folder-based configuration. These report a missing or bad file with a negative result
// instead of ending the process: -1 missing file, -2 bad line.
int local_node_file_config(vyn_conf *conf);
int load_route_config(vyn_core *core);
int load_route_node_config(vyn_core *core);
int address_file_config(vyn_core *core);
int vyn_config_safe(vyn_core *core);
// Number of route lines of "route.conf" in the folder, or -1 when it is missing.
int vyn_get_node_num_from_file(const char *folder);
