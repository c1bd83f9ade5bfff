// Key makers. Secrets are wiped from every intermediate buffer before the call returns.
#include "vyn_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ed25519/ed25519.h"
#include "noise/protocol.h"
#include "oqs/oqs.h"
#include "vyn_binary.h"
#include "vyn_instance.h"
#include "vyn_pqc_algo.h"
#include "vyn_random.h"
#include "vyn_wipe.h"

extern "C" {

// Expands a random 32-byte seed into an Ed25519 pair and returns it as hex. The 32 public bytes
// give 64 characters and the 64 secret bytes give 128, so the two buffers need 65 and 129 bytes
// with the terminator. A failed call leaves both untouched.
int32_t make_keys(char *private_text, char *public_text) {
    if (!private_text || !public_text) return -1;
    uint8_t seed[32], pk[32], sk[64];
    // A seed the system could not give is no key at all.
    if (vyn_random_data(seed, sizeof seed) != 0) return -1;
    ed25519_create_keypair(pk, sk, seed);
    memset(public_text, 0, 65);
    vyn_bin2hex_string(pk, sizeof pk, public_text);
    memset(private_text, 0, 129);
    vyn_bin2hex_string(sk, sizeof sk, private_text);
    vyn_wipe(seed, sizeof seed);
    vyn_wipe(sk, sizeof sk);
    return 0;
}

// Makes a Curve25519 pair through the Noise library, 64 hex characters and a terminator for each
// half. The texts are written only in the last branch, so a failure returns -1 with both buffers
// unchanged.
int32_t make_keys_noise(char *private_text, char *public_text) {
    if (!private_text || !public_text) return -1;
    vyn_lib_init();
    NoiseDHState *dh = nullptr;
    int err = noise_dhstate_new_by_name(&dh, "25519");
    if (err != NOISE_ERROR_NONE) {
        noise_perror("25519", err);
        return -1;
    }
    uint8_t priv[32], pub[32];
    int32_t rc = -1;
    err = noise_dhstate_generate_keypair(dh);
    if (err != NOISE_ERROR_NONE) {
        noise_perror("generate keypair", err);
    } else if (noise_dhstate_get_private_key_length(dh) > sizeof priv ||
               noise_dhstate_get_public_key_length(dh) > sizeof pub) {
        printf("error - key len incorrect\n");
    } else if ((err = noise_dhstate_get_keypair(dh, priv, sizeof priv, pub, sizeof pub)) !=
               NOISE_ERROR_NONE) {
        noise_perror("get keypair for saving", err);
    } else {
        memset(private_text, 0, 65);
        memset(public_text, 0, 65);
        vyn_bin2hex_string(pub, sizeof pub, public_text);
        vyn_bin2hex_string(priv, sizeof priv, private_text);
        rc = 0;
    }
    // Success and failure both pass here once the DH state exists, so the stack copy of the
    // private key is wiped and the state freed either way.
    vyn_wipe(priv, sizeof priv);
    noise_dhstate_free(dh);
    return rc;
}

int32_t make_keys_pqc_ds(const char *algorithm, char *private_text, char *public_text) {
    if (!algorithm || !private_text || !public_text) return -1;
    const int32_t type = vyn_pqc_ds_parse_algo_name(algorithm);
    if (type == 0) return -1;
    const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(type);
    if (!row || !row->oqs_name) return -1;
    OQS_SIG *sig = OQS_SIG_new(row->oqs_name);
    if (!sig) return -1;
    int32_t rc = -1;
    uint8_t *pk = nullptr;
    uint8_t *sk = nullptr;
    // The sizes in the engine's table must equal those of the linked liboqs. On a mismatch rc
    // stays -1, so no key of an unexpected length reaches a text buffer, which needs two
    // characters per byte.
    if (sig->length_public_key == row->public_key_size &&
        sig->length_secret_key == row->secret_key_size) {
        pk = static_cast<uint8_t *>(malloc(sig->length_public_key));
        sk = static_cast<uint8_t *>(malloc(sig->length_secret_key));
        if (pk && sk && OQS_SIG_keypair(sig, pk, sk) == OQS_SUCCESS) {
            vyn_bin2hex_string(pk, sig->length_public_key, public_text);
            vyn_bin2hex_string(sk, sig->length_secret_key, private_text);
            rc = 0;
        }
    }
    free(pk);
    // Wipes the secret key before releasing it. The length is read from sig, so sig has to be
    // freed after this.
    OQS_MEM_secure_free(sk, sig->length_secret_key);
    OQS_SIG_free(sig);
    return rc;
}

}  // extern "C"
