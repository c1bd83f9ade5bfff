// The exported engine calls with which the daemon starts and stops an instance.
#ifndef VYN_LIB_API_H
#define VYN_LIB_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYN_EXPORT __attribute__((visibility("default")))

// Checks the start configuration, takes the lowest free slot and starts the instance on
// threads of its own. Returns 0 once the instance runs, with the slot index in *out_index;
// -1 (and *out_index -1) when the text is refused, no slot is free, another running instance
// holds the node id, port or interface name, or the instance could not be built or started
// (its slot is free again then, and everything it had made is released).
VYN_EXPORT int32_t start_vyn(const char *json, int64_t *out_index);
// Stops the instance of a slot: sends the stop request, waits for its reply, joins the
// instance's threads and frees the slot. 0, or -1 when the slot is not running (or out of
// range) or the request cannot be written.
VYN_EXPORT int32_t stop_vyn(uint64_t index);

// Command-pipe clients. Each sends one request to the instance of a slot and waits for its
// answer; one request is in flight per instance at a time (a per-slot lock, which stop_vyn
// also takes). Results: the answer's status (0 success); -1 when the request cannot be
// written or the answer cannot be read, when a text is not JSON (send_trace_node_request) or
// an answer does not fit the caller's buffer; VYN_API_NOT_RUNNING when the slot runs no
// instance (nothing is sent). Copies into the caller's buffer are always terminated.
#define VYN_API_NOT_RUNNING (-3)
VYN_EXPORT int32_t update_route_conf(char *json, uint64_t index);
VYN_EXPORT int32_t update_index_conf(char *json, uint64_t index);
VYN_EXPORT int32_t update_log_conf(char *json, uint64_t index);
VYN_EXPORT int32_t add_std_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t del_std_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t update_std_forward_node(char *json, uint64_t index);
// out must hold the largest statistics or route status answer (4096 bytes do).
VYN_EXPORT int32_t get_node_stats(char *json, void *out, uint64_t index);
VYN_EXPORT int32_t get_route_status(char *json, void *out, uint64_t index);
VYN_EXPORT int32_t update_subnet_conf(char *json, uint64_t index);
VYN_EXPORT int32_t update_websocket_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t update_mds_server_config(char *json, uint64_t index);
// Adds "requestor-uniq-code" (unique within the process, at least the time in seconds) and
// writes it to *code.
VYN_EXPORT int32_t send_trace_node_request(const char *json, uint64_t *code, uint64_t index);
VYN_EXPORT int32_t get_trace_node_data(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_json_config(void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_version_config(void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_json_config_length(void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t update_ip_filter_conf(char *json, uint64_t index);
VYN_EXPORT int32_t get_ip_filter_log(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_node_info(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_route_info(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_node_info_length(const char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_route_info_length(const char *json, void *out, size_t len, uint64_t index);

#ifdef __cplusplus
}
#endif

#endif
