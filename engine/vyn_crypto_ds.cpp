// Post-quantum signing and verification. Each call makes and frees its own liboqs object, so
// any worker may call at any time.
#include "vyn_crypto_ds.h"

#include <cstdlib>

#include "oqs/oqs.h"
#include "vyn_crypto_log.h"
#include "vyn_pqc_algo.h"

namespace {

// Lines from this layer carry the core log id, so a post-quantum failure under a wrapper with
// another id can be told apart.
constexpr uint8_t kId = VYN_CRYPTO_LOG_ID_CORE;
// Counts the first signature too: the loop in vyn_pqc_sign signs at most eight times in all.
constexpr int kSignAttempts = 8;

}  // namespace

extern "C" {

// The holder must not own a buffer yet: the pointer is simply overwritten, so a holder in use has
// to go through vyn_node_pqc_ds_keys_free first.
int32_t vyn_node_pqc_ds_keys_alloc(vyn_node_pqc_ds_keys *keys, uint64_t size) {
    if (!keys || size == 0) return -1;
    auto *key = static_cast<uint8_t *>(calloc(1, size));
    if (!key) return -1;
    keys->key = key;
    keys->key_length = size;
    keys->update_time_us = 0;
    // The zeroed buffer is not a key yet, so the flag stays 0 to keep it from being taken for a
    // loaded one.
    keys->present = 0;
    return 0;
}

void vyn_node_pqc_ds_keys_free(vyn_node_pqc_ds_keys *keys) {
    if (!keys) return;
    // key_length is also the number of bytes wiped, so it has to stay the allocated size for as
    // long as the buffer lives.
    if (keys->key) OQS_MEM_secure_free(keys->key, keys->key_length);
    // This clears the pointer and the flag as well, so a second call finds no buffer to free.
    OQS_MEM_cleanse(keys, sizeof *keys);
}

int32_t vyn_pqc_sign(const vyn_core *core, uint8_t *signature_out, size_t *signature_length_out,
                     const uint8_t *message, size_t message_length, const uint8_t *secret_key,
                     uint8_t type) {
    const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(type);
    // A row can exist without a liboqs name; such a type is refused here before the name reaches
    // OQS_SIG_new.
    if (!row || !row->oqs_name) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1, "vyn_pqc_sign: invalid algo_type=%d\n",
                        type);
        return -1;
    }
    // An empty message may come with a null pointer; a null pointer with a length above 0 may not.
    if (!signature_out || !signature_length_out || !secret_key || (!message && message_length)) {
        return -1;
    }
    // Made only after the argument checks, so the returns above have nothing to free; any return
    // added between here and OQS_SIG_free would leak it.
    OQS_SIG *sig = OQS_SIG_new(row->oqs_name);
    if (!sig) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_sign: OQS_SIG_new failed for '%s' (algo=%d)\n", row->oqs_name,
                        type);
        return -1;
    }
    vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                    "vyn_pqc_sign: signing %zu bytes with %s (max_sig=%zu)\n", message_length,
                    row->name, static_cast<size_t>(row->max_signature_size));
    // Falcon's compressed signatures vary in length and now and then exceed the padded length
    // that verification holds every peer to; such a signature would fail the handshake, so sign
    // again with fresh randomness. One in about two thousand is too long, so a few tries do.
    OQS_STATUS rc = OQS_SUCCESS;
    int attempt = 0;
    // Each try overwrites the signature and length of the one before. With a row maximum of 700
    // and lengths of 704 and then 690, attempt becomes 1, the second try fits and the loop ends. A
    // liboqs failure ends it at once.
    do {
        rc = OQS_SIG_sign(sig, signature_out, signature_length_out, message, message_length,
                          secret_key);
    } while (rc == OQS_SUCCESS && *signature_length_out > row->max_signature_size &&
             ++attempt < kSignAttempts);
    // Freed before the result is judged, so both failure returns and the success path share this
    // one call.
    OQS_SIG_free(sig);
    if (rc != OQS_SUCCESS) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_sign: OQS_SIG_sign FAILED status=%d algo=%s\n", rc, row->name);
        return -1;
    }
    // True only when all the tries came out too long. The caller's buffer and length then still
    // hold the last try, so they mean something only when the result is 0.
    if (*signature_length_out > row->max_signature_size) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_sign: sig_len=%zu above max=%zu after %d tries algo=%s\n",
                        *signature_length_out, static_cast<size_t>(row->max_signature_size),
                        kSignAttempts, row->name);
        return -1;
    }
    vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                    "vyn_pqc_sign: SUCCESS sig_len=%zu algo=%s\n", *signature_length_out,
                    row->name);
    return 0;
}

int32_t vyn_pqc_verify(const vyn_core *core, const uint8_t *message, size_t message_length,
                       const uint8_t *signature, size_t signature_length, const uint8_t *public_key,
                       uint8_t type) {
    const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(type);
    if (!row || !row->oqs_name) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_verify: invalid algo_type=%d\n", type);
        return -1;
    }
    // The limit is the table's, not the larger one liboqs may allow, and matches what vyn_pqc_sign
    // lets out. The length is checked before anything reads the signature.
    if (signature_length == 0 || signature_length > row->max_signature_size) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_verify: invalid sig_len=%zu (max=%zu) algo=%s\n", signature_length,
                        static_cast<size_t>(row->max_signature_size), row->name);
        return -1;
    }
    if (!signature || !public_key || (!message && message_length)) return -1;
    OQS_SIG *sig = OQS_SIG_new(row->oqs_name);
    if (!sig) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_verify: OQS_SIG_new failed for '%s'\n", row->oqs_name);
        return -1;
    }
    vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                    "vyn_pqc_verify: verifying %zu byte msg, sig_len=%zu, algo=%s\n",
                    message_length, signature_length, row->name);
    // Any status but success ends as -1, so the caller cannot tell a forged signature from a
    // failure inside liboqs; the log line has the status.
    const OQS_STATUS rc =
        OQS_SIG_verify(sig, message, message_length, signature, signature_length, public_key);
    OQS_SIG_free(sig);
    if (rc != OQS_SUCCESS) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                        "vyn_pqc_verify: SIGNATURE INVALID algo=%s status=%d\n", row->name, rc);
        return -1;
    }
    vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                    "vyn_pqc_verify: SIGNATURE VALID algo=%s\n", row->name);
    return 0;
}

}  // extern "C"
