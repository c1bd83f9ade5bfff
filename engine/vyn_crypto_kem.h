// The KEM layer: one context per operation over the liboqs object of a table row, and the
// holder of a peer's KEM state (its key pair, ciphertext and shared secret).
#ifndef VYN_CRYPTO_KEM_H
#define VYN_CRYPTO_KEM_H

#include <stdint.h>

#include "oqs/oqs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VYN_PQC_SHARED_SECRET_SIZE 32

typedef struct vyn_pqc_kem_ctx {
    int32_t type;
    OQS_KEM *kem;  // owned
    uint64_t public_key_size;
    uint64_t secret_key_size;
    uint64_t ciphertext_size;
    uint64_t shared_secret_size;
} vyn_pqc_kem_ctx;

// A peer's KEM state. Every buffer, and the record, is wiped before it is freed.
typedef struct vyn_node_pqc_kem {
    uint8_t *public_key;
    uint8_t *secret_key;
    uint8_t *ciphertext;
    uint64_t public_key_size;
    uint64_t secret_key_size;
    uint64_t ciphertext_size;
    uint8_t shared_secret[VYN_PQC_SHARED_SECRET_SIZE];
} vyn_node_pqc_kem;

vyn_node_pqc_kem *vyn_node_pqc_kem_alloc(uint64_t public_key_size, uint64_t secret_key_size,
                                         uint64_t ciphertext_size);
void vyn_node_pqc_kem_free(vyn_node_pqc_kem *kem);

// Null for a type without a row, a row that liboqs cannot make (BIKE-L1 here) or no memory.
vyn_pqc_kem_ctx *vyn_pqc_kem_ctx_new(int32_t type);
void vyn_pqc_kem_ctx_free(vyn_pqc_kem_ctx *ctx);

// 0, or -1 for a null argument (liboqs is not called) or a liboqs failure. Buffers have the
// row's sizes.
int32_t vyn_pqc_kem_keypair(vyn_pqc_kem_ctx *ctx, uint8_t *public_key_out, uint8_t *secret_key_out);
int32_t vyn_pqc_kem_encaps(vyn_pqc_kem_ctx *ctx, uint8_t *ciphertext_out,
                           uint8_t *shared_secret_out, const uint8_t *peer_public_key);
int32_t vyn_pqc_kem_decaps(vyn_pqc_kem_ctx *ctx, uint8_t *shared_secret_out,
                           const uint8_t *ciphertext, const uint8_t *secret_key);

#ifdef __cplusplus
}
#endif

#endif
