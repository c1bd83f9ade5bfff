// The post-quantum signature layer: sign and verify with the liboqs scheme of a DS table row,
// and the holder of a peer's post-quantum signature public key.
#ifndef VYN_CRYPTO_DS_H
#define VYN_CRYPTO_DS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vyn_core;

typedef struct vyn_node_pqc_ds_keys {
    uint8_t *key;  // owned
    uint64_t key_length;
    int64_t update_time_us;
    uint8_t present;  // 1 when a key is loaded
} vyn_node_pqc_ds_keys;

// The holder itself belongs to its owner (a node keeps it on the instance heap); these two only
// give it a key buffer and take it back.
// Gives an empty holder (zeroed, or after _free) a zeroed key buffer of `size` bytes from the
// general allocator: length set, flag and time clear. 0, or -1 for a null holder, a size of 0
// or when memory runs out (the holder is left as it was).
int32_t vyn_node_pqc_ds_keys_alloc(vyn_node_pqc_ds_keys *keys, uint64_t size);
// Wipes and frees the key buffer and clears the holder. Null is accepted.
void vyn_node_pqc_ds_keys_free(vyn_node_pqc_ds_keys *keys);

// The signature buffer must hold the scheme's own maximum (for Falcon above the table's);
// the signature written is never longer than the table's maximum, which is what
// vyn_pqc_verify accepts. 0 or -1. `core` only reaches the instance log and may be null.
int32_t vyn_pqc_sign(const struct vyn_core *core, uint8_t *signature_out,
                     size_t *signature_length_out, const uint8_t *message, size_t message_length,
                     const uint8_t *secret_key, uint8_t type);
// 0 when the signature is valid, -1 otherwise (also for lengths of 0 or above the table's).
int32_t vyn_pqc_verify(const struct vyn_core *core, const uint8_t *message, size_t message_length,
                       const uint8_t *signature, size_t signature_length, const uint8_t *public_key,
                       uint8_t type);

#ifdef __cplusplus
}
#endif

#endif
