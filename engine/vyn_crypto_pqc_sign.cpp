// Chooses between Ed25519 and the post-quantum signature layer.
#include "vyn_crypto_pqc_sign.h"

#include "ed25519/ed25519.h"
#include "vyn_crypto_ds.h"
#include "vyn_crypto_log.h"
#include "vyn_pqc_algo.h"

namespace {

// The post-quantum layer logs under the core id instead, so one failed signing can leave lines
// under both ids.
constexpr uint8_t kId = VYN_CRYPTO_LOG_ID_NOISE;

}  // namespace

extern "C" {

int32_t vyn_ds_sign(const vyn_core *core, uint8_t type, uint8_t *signature_out,
                    size_t *signature_length_out, const uint8_t *message, size_t message_length,
                    const uint8_t *secret_key, const uint8_t *public_key) {
    // Every other type goes to vyn_pqc_sign, which refuses those without a usable table row.
    if (type == VYN_PQC_DS_ED25519) {
        // Tested apart from the other arguments so that the log names what is missing; the
        // post-quantum branch does not use public_key at all.
        if (!public_key) {
            vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                            "vyn_ds_sign: Ed25519 requires public_key parameter\n");
            return -1;
        }
        // This branch bypasses vyn_pqc_sign, so it repeats that function's argument checks.
        if (!signature_out || !signature_length_out || !secret_key ||
            (!message && message_length)) {
            return -1;
        }
        // The public key comes before the secret key here, the reverse of this function's own
        // parameters. Both are byte pointers, so a swap would still compile.
        ed25519_sign1(signature_out, message, message_length, public_key, secret_key);
        *signature_length_out = VYN_ED25519_SIG_SIZE;
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                        "vyn_ds_sign: Ed25519 sig_len=%zu msg_len=%zu\n", *signature_length_out,
                        message_length);
        return 0;
    }
    // The length is written by vyn_pqc_sign and varies with the scheme, while the branch above
    // sets a constant.
    if (vyn_pqc_sign(core, signature_out, signature_length_out, message, message_length, secret_key,
                     type) != 0) {
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1, "vyn_ds_sign: %s FAILED\n",
                        vyn_ds_algo_name(type));
        return -1;
    }
    vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                    "vyn_ds_sign: %s sig_len=%zu msg_len=%zu\n", vyn_ds_algo_name(type),
                    *signature_length_out, message_length);
    return 0;
}

int32_t vyn_ds_verify(const vyn_core *core, uint8_t type, const uint8_t *message,
                      size_t message_length, const uint8_t *signature, size_t signature_length,
                      const uint8_t *public_key) {
    if (type == VYN_PQC_DS_ED25519) {
        // ed25519_verify takes no length and reads a signature of fixed size, so a shorter buffer
        // must be turned away before the call.
        if (signature_length != VYN_ED25519_SIG_SIZE) {
            vyn_crypto_logf(core, VYN_CRYPTO_LOG_ERROR, kId, 1,
                            "vyn_ds_verify: Ed25519 invalid sig_len=%zu (expected 64)\n",
                            signature_length);
            return -1;
        }
        // Only a return of exactly 1 counts as valid.
        const bool valid = ed25519_verify(signature, message, message_length, public_key) == 1;
        vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                        "vyn_ds_verify: Ed25519 result=%s msg_len=%zu\n",
                        valid ? "VALID" : "INVALID", message_length);
        return valid ? 0 : -1;
    }
    // Length limits and null checks are left to vyn_pqc_verify; the outcome is kept so that the
    // log line and the return value cannot differ.
    const bool valid = vyn_pqc_verify(core, message, message_length, signature, signature_length,
                                      public_key, type) == 0;
    // An invalid signature is still logged as a normal line here; the error line for it comes from
    // vyn_pqc_verify.
    vyn_crypto_logf(core, VYN_CRYPTO_LOG_NORMAL, kId, 3,
                    "vyn_ds_verify: %s result=%s msg_len=%zu sig_len=%zu\n", vyn_ds_algo_name(type),
                    valid ? "VALID" : "INVALID", message_length, signature_length);
    return valid ? 0 : -1;
}

}  // extern "C"
