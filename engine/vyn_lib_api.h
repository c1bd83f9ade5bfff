// The exported engine calls with which the daemon starts and stops an instance.
#ifndef VYN_LIB_API_H
#define VYN_LIB_API_H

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

#ifdef __cplusplus
}
#endif

#endif
