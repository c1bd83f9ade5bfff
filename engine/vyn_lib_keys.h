// The key makers the daemon calls to create a node's keys for a network. Each writes its key
// pair as lower-case hex text, private key first; a failure leaves the buffers unspecified.
#ifndef VYN_LIB_KEYS_H
#define VYN_LIB_KEYS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ed25519 channel key pair: 128 characters (the 64-byte expanded secret key) into a buffer of
// at least 129 bytes, 64 into one of at least 65. 0, or -1 when no random seed could be had.
__attribute__((visibility("default"))) int32_t make_keys(char *private_text, char *public_text);
// Curve25519 key pair of the Noise handshake: 64 characters each, buffers of at least 65.
__attribute__((visibility("default"))) int32_t make_keys_noise(char *private_text,
                                                               char *public_text);
// Post-quantum signature key pair of a scheme named as in the DS table (aliases too): 2 x size
// characters each, buffers of at least 2 x size + 1. -1 for null arguments, names that are not
// a post-quantum scheme, and any failure.
__attribute__((visibility("default"))) int32_t make_keys_pqc_ds(const char *algorithm,
                                                                char *private_text,
                                                                char *public_text);

#ifdef __cplusplus
}
#endif

#endif
