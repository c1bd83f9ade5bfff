// The engine's public interface: what the daemon and the shared library's exports call. Every
// other engine header is private to the engine.
#ifndef VYN_ENGINE_H
#define VYN_ENGINE_H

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
// released).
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

#ifdef __cplusplus
}
#endif

#endif
