// KEM contexts and peer KEM holders.
#include "vyn_crypto_kem.h"

#include <cstdlib>

#include "vyn_pqc_algo.h"

namespace {

// Wipes n bytes and frees them; null is fine.
void wipe_free(void *p, uint64_t n) {
    // n must be the size the buffer was allocated with, as it sets how much is wiped.
    if (p) OQS_MEM_secure_free(p, n);
}

}  // namespace

extern "C" {

vyn_node_pqc_kem *vyn_node_pqc_kem_alloc(uint64_t public_key_size, uint64_t secret_key_size,
                                         uint64_t ciphertext_size) {
    // calloc for 0 bytes may return null or a pointer to nothing, which could not be told from
    // running out of memory.
    if (public_key_size == 0 || secret_key_size == 0 || ciphertext_size == 0) return nullptr;
    auto *kem = static_cast<vyn_node_pqc_kem *>(calloc(1, sizeof(vyn_node_pqc_kem)));
    if (!kem) return nullptr;
    kem->public_key = static_cast<uint8_t *>(calloc(1, public_key_size));
    kem->secret_key = static_cast<uint8_t *>(calloc(1, secret_key_size));
    kem->ciphertext = static_cast<uint8_t *>(calloc(1, ciphertext_size));
    // One check serves the three allocations: free accepts null, so whatever did succeed is given
    // back. Plain free is enough because the buffers still hold only zeros.
    if (!kem->public_key || !kem->secret_key || !kem->ciphertext) {
        free(kem->public_key);
        free(kem->secret_key);
        free(kem->ciphertext);
        free(kem);
        return nullptr;
    }
    // These sizes later tell vyn_node_pqc_kem_free how much to wipe, so they must not be changed
    // while the buffers live.
    kem->public_key_size = public_key_size;
    kem->secret_key_size = secret_key_size;
    kem->ciphertext_size = ciphertext_size;
    return kem;
}

void vyn_node_pqc_kem_free(vyn_node_pqc_kem *kem) {
    if (!kem) return;
    // The buffers go before the record, which holds their pointers and sizes.
    wipe_free(kem->public_key, kem->public_key_size);
    wipe_free(kem->secret_key, kem->secret_key_size);
    wipe_free(kem->ciphertext, kem->ciphertext_size);
    OQS_MEM_secure_free(kem, sizeof *kem);  // the shared secret with it
}

vyn_pqc_kem_ctx *vyn_pqc_kem_ctx_new(int32_t type) {
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(type);
    if (!row || !row->oqs_name) return nullptr;
    auto *ctx = static_cast<vyn_pqc_kem_ctx *>(calloc(1, sizeof(vyn_pqc_kem_ctx)));
    if (!ctx) return nullptr;
    ctx->kem = OQS_KEM_new(row->oqs_name);
    // The context owns nothing else at this point, so freeing the record alone undoes the call.
    if (!ctx->kem) {
        free(ctx);
        return nullptr;
    }
    ctx->type = type;
    // Copied from the table row, so that a caller can size its buffers from the context without
    // another lookup.
    ctx->public_key_size = row->public_key_size;
    ctx->secret_key_size = row->secret_key_size;
    ctx->ciphertext_size = row->ciphertext_size;
    ctx->shared_secret_size = row->shared_secret_size;
    return ctx;
}

void vyn_pqc_kem_ctx_free(vyn_pqc_kem_ctx *ctx) {
    if (!ctx) return;
    OQS_KEM_free(ctx->kem);
    free(ctx);
}

int32_t vyn_pqc_kem_keypair(vyn_pqc_kem_ctx *ctx, uint8_t *public_key_out,
                            uint8_t *secret_key_out) {
    if (!ctx || !ctx->kem || !public_key_out || !secret_key_out) return -1;
    return OQS_KEM_keypair(ctx->kem, public_key_out, secret_key_out) == OQS_SUCCESS ? 0 : -1;
}

// One call makes both outputs: the ciphertext goes to the holder of the matching secret key, whose
// vyn_pqc_kem_decaps derives the same shared secret from it.
int32_t vyn_pqc_kem_encaps(vyn_pqc_kem_ctx *ctx, uint8_t *ciphertext_out,
                           uint8_t *shared_secret_out, const uint8_t *peer_public_key) {
    if (!ctx || !ctx->kem || !ciphertext_out || !shared_secret_out || !peer_public_key) return -1;
    return OQS_KEM_encaps(ctx->kem, ciphertext_out, shared_secret_out, peer_public_key) ==
                   OQS_SUCCESS
               ? 0
               : -1;
}

// A result of 0 does not prove that both sides agree: a KEM with implicit rejection, such as
// ML-KEM, reports success for an altered ciphertext and yields a different secret.
int32_t vyn_pqc_kem_decaps(vyn_pqc_kem_ctx *ctx, uint8_t *shared_secret_out,
                           const uint8_t *ciphertext, const uint8_t *secret_key) {
    if (!ctx || !ctx->kem || !shared_secret_out || !ciphertext || !secret_key) return -1;
    return OQS_KEM_decaps(ctx->kem, shared_secret_out, ciphertext, secret_key) == OQS_SUCCESS ? 0
                                                                                              : -1;
}

}  // extern "C"
