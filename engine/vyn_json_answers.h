// The JSON answers of the instance command pipe: per-peer statistics and route status, node
// and route information, packet traces, the IP filter's connection log, the current
// configuration regenerated from the live tables, its versions and the lengths of the large
// answers; and the small readers of request texts that the command thread uses.
//
// Answers are json-c objects serialised in the library's default spaced form. A text returned
// through `out` is a new heap buffer (free it); a builder's length result is the text length
// plus one. The configuration answer carries no secret: the kept configuration holds no local
// private key, and the MDS password is never written back into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vyn_engine.h"

struct vyn_core;
struct vyn_node;
struct vyn_pkt_trace_data;
struct json_object;

int get_stats_json_string(vyn_node *node, char **out);
int get_route_status_json_string(vyn_core *core, vyn_node *node, char **out);
json_object *create_network_info_json(vyn_core *core);
int get_json_node_info_string(vyn_core *core, char **out);
json_object *create_route_info_json(vyn_core *core);
int get_json_route_info_string(vyn_core *core, char **out);
// The trace as JSON in buffer (size bytes, terminated). A text that would not fit loses hops
// from its end, so that it stays whole JSON; "hop-count" then counts the hops listed. 0.
int convert_pkt_trace_data_to_json(const vyn_pkt_trace_data *trace, char *buffer, size_t size);
// count 78-byte connection records as a JSON array in buffer (size bytes, terminated); records
// that would not fit are left out whole. 0.
int convert_ip_conntrack_data_to_json(const void *entries, int32_t count, char *buffer,
                                      size_t size);
// Rewrites the kept configuration's node-conf switches and its address, route, websocket, MDS
// and subnet sections from the live tables, then serialises it whole. 0, -1 without one.
int get_json_conf_string(vyn_core *core, char **out);
// {"json-conf-length": N} for the text get_json_conf_string makes now. 0 or -1.
int get_json_conf_str_len(vyn_core *core, char **out);
// {key: length}. 0.
int get_json_str_len(vyn_core *core, char **out, uint64_t length, const char *key);
// {"conf-version": {...}}: 0, or -1 (and "{}") without kept versions.
int get_json_conf_version_string(vyn_core *core, char **out);
// Every key of the request's section replaces or joins the same key of the kept section.
void update_json_object(const char *json, vyn_core *core, const char *section);
// Length of the array under key; 0 when absent, not an array, or the text is no JSON.
int get_entries_count(const char *json, const char *key);
// "nodeid" as an unsigned 64-bit number (0 when absent): 0, or -1 when the text is no JSON.
int parse_nodeid_json(const char *json, uint64_t *out);
// The trace request's keys; each output optional, an absent key leaves it unchanged. A text
// that does not fit its buffer (16 and 46 bytes) with its zero is written empty and flagged
// in *bad_ipv4 / *bad_ipv6. 0, or -1 when the text is no JSON.
int parse_pkt_tracer_json(const char *json, uint64_t *node, char *ipv4, char *ipv6, uint64_t *code,
                          bool *bad_ipv4 = nullptr, bool *bad_ipv6 = nullptr);
