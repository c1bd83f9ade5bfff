// The signature wrapper of the handshake: Ed25519 for DS type 0, the post-quantum schemes for
// types 1 to 5.
#ifndef VYN_CRYPTO_PQC_SIGN_H
#define VYN_CRYPTO_PQC_SIGN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vyn_core;

// Ed25519 needs the public key (it is hashed into the signature) and writes 64 bytes.
// 0 or -1; `core` only reaches the instance log and may be null.
int32_t vyn_ds_sign(const struct vyn_core *core, uint8_t type, uint8_t *signature_out,
                    size_t *signature_length_out, const uint8_t *message, size_t message_length,
                    const uint8_t *secret_key, const uint8_t *public_key);
// 0 when valid, -1 otherwise. Ed25519 accepts only 64-byte signatures.
int32_t vyn_ds_verify(const struct vyn_core *core, uint8_t type, const uint8_t *message,
                      size_t message_length, const uint8_t *signature, size_t signature_length,
                      const uint8_t *public_key);

#ifdef __cplusplus
}
#endif

#endif
