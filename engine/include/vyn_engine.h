// The engine's public interface: what the daemon and the shared library's exports call. Every
// other engine header is private to the engine.
#ifndef VYN_ENGINE_H
#define VYN_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYN_EXPORT __attribute__((visibility("default")))

// Checks the start configuration, takes the lowest free slot and starts the instance on
// threads of its own. Returns 0 once the instance runs, with the slot index in *out_index;
// -1 (and *out_index -1) when the text is refused, no slot is free, another running instance
// holds the node id, port or interface name, the instance could not be built or started, or
// it did not come up in time (its slot is free again then, and everything it had made is
// released). After -1, errno holds the cause when the engine knows it (a control block that
// could not be made: its errno value), else 0.
VYN_EXPORT int32_t start_vyn(const char *json, int64_t *out_index);
// Stops the instance of a slot: sends the stop request, waits for its reply, joins the
// instance's threads and frees the slot. 0, or -1 when the slot is not running (or out of
// range) or the request cannot be written.
VYN_EXPORT int32_t stop_vyn(uint64_t index);

// *out becomes 1 when the interface of instance vynid exists and is up, else 0. 0, or -1 for
// an id of 32 or more, an instance that is not running, or interfaces that cannot be listed.
VYN_EXPORT int check_interface_status(uint64_t vynid, int *out);

// The key makers the daemon calls to create a node's keys for a network. Each writes its key
// pair as lower-case hex text, private key first; a failure leaves the buffers unspecified.
//
// Ed25519 channel key pair: 128 characters (the 64-byte expanded secret key) into a buffer of
// at least 129 bytes, 64 into one of at least 65. 0, or -1 when no random seed could be had.
VYN_EXPORT int32_t make_keys(char *private_text, char *public_text);
// Curve25519 key pair of the Noise handshake: 64 characters each, buffers of at least 65.
VYN_EXPORT int32_t make_keys_noise(char *private_text, char *public_text);
// Post-quantum signature key pair of a scheme named as in the DS table (aliases too): 2 x size
// characters each, buffers of at least 2 x size + 1. -1 for null arguments, names that are not
// a post-quantum scheme, and any failure.
VYN_EXPORT int32_t make_keys_pqc_ds(const char *algorithm, char *private_text, char *public_text);

// Command-pipe clients: steer a running instance. Each sends one request to the instance of a
// slot and waits for its answer; one request is in flight per instance at a time (a per-slot
// lock, which stop_vyn also takes). Results: the answer's status (0 success); -1 when the
// request cannot be written or the answer cannot be read, when a text is not JSON
// (send_trace_node_request) or an answer does not fit the caller's buffer; VYN_API_NOT_RUNNING
// when the slot runs no instance (nothing is sent). Copies into the caller's buffer are always
// terminated.
#define VYN_API_NOT_RUNNING (-3)
// The JSON answers: statistics and route status of one peer, node and route information, a
// packet trace, the IP filter's connection log, the configuration regenerated from the live
// tables (no private key, post-quantum secret key or MDS password: those are redacted), its
// versions, and the lengths of the node information, route information and configuration
// answers as {"json-node-info-length": N}, {"json-route-info-length": N} and
// {"json-conf-length": N}. A buffer of VYN_API_ANSWER_BUFFER bytes holds the
// statistics, route status, trace and connection-log answers whole.
#define VYN_API_ANSWER_BUFFER 4096

// Hot updates: each text is the section of the start configuration it replaces (with "add",
// "update" and "delete" lists where the section has them); the instance applies only the
// difference to its live tables.
VYN_EXPORT int32_t update_route_conf(char *json, uint64_t index);
VYN_EXPORT int32_t update_index_conf(char *json, uint64_t index);
VYN_EXPORT int32_t update_log_conf(char *json, uint64_t index);
VYN_EXPORT int32_t add_std_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t del_std_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t update_std_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t update_subnet_conf(char *json, uint64_t index);
VYN_EXPORT int32_t update_websocket_forward_node(char *json, uint64_t index);
VYN_EXPORT int32_t update_mds_server_config(char *json, uint64_t index);
VYN_EXPORT int32_t update_ip_filter_conf(char *json, uint64_t index);
// Answers about one peer ({"nodeid": N}); out must hold VYN_API_ANSWER_BUFFER bytes.
VYN_EXPORT int32_t get_node_stats(char *json, void *out, uint64_t index);
VYN_EXPORT int32_t get_route_status(char *json, void *out, uint64_t index);
// Adds "requestor-uniq-code" (unique within the process, at least the time in seconds) and
// writes it to *code.
VYN_EXPORT int32_t send_trace_node_request(const char *json, uint64_t *code, uint64_t index);
VYN_EXPORT int32_t get_trace_node_data(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_json_config(void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_version_config(void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_json_config_length(void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_ip_filter_log(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_node_info(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_route_info(char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_node_info_length(const char *json, void *out, size_t len, uint64_t index);
VYN_EXPORT int32_t get_route_info_length(const char *json, void *out, size_t len, uint64_t index);

#ifdef __cplusplus
}
#endif

#endif
