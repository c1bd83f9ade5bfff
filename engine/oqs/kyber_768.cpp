// Kyber-768 (round 3), as liboqs has it, on the ML-KEM-768 primitives.
#include <cstring>

#include "oqs/oqs.h"

extern "C" {
#include <crypto_kem/ml-kem-768/clean/indcpa.h>
#include <crypto_kem/ml-kem-768/clean/poly.h>
#include <crypto_kem/ml-kem-768/clean/polyvec.h>
#include <crypto_kem/ml-kem-768/clean/symmetric.h>
#include <crypto_kem/ml-kem-768/clean/verify.h>
#include <randombytes.h>
}

// Must be defined before the include below, which pastes it into each primitive's name:
// KYBER_NS(verify) becomes PQCLEAN_MLKEM768_CLEAN_verify.
#define KYBER_NS(name) PQCLEAN_MLKEM768_CLEAN_##name
#include "oqs/kyber_round3_impl.h"

// Callers size their buffers from the numbers in oqs.h, while the code writes by PQClean's. A
// mismatch stops the build instead of overrunning a buffer.
static_assert(KYBER_PUBLICKEYBYTES == OQS_KEM_kyber_768_length_public_key);
static_assert(KYBER_SECRETKEYBYTES == OQS_KEM_kyber_768_length_secret_key);
static_assert(KYBER_CIPHERTEXTBYTES == OQS_KEM_kyber_768_length_ciphertext);

extern "C" {

OQS_STATUS OQS_KEM_kyber_768_keypair(uint8_t *public_key, uint8_t *secret_key) {
    if (!public_key || !secret_key) return OQS_ERROR;
    return keypair_round3(public_key, secret_key);
}

OQS_STATUS OQS_KEM_kyber_768_encaps(uint8_t *ciphertext, uint8_t *shared_secret,
                                    const uint8_t *public_key) {
    if (!ciphertext || !shared_secret || !public_key) return OQS_ERROR;
    return encaps_round3(ciphertext, shared_secret, public_key);
}

// OQS_ERROR means a null argument only. A ciphertext that fails the re-encryption check still
// returns OQS_SUCCESS, with a secret derived from the z stored at the end of the secret key.
OQS_STATUS OQS_KEM_kyber_768_decaps(uint8_t *shared_secret, const uint8_t *ciphertext,
                                    const uint8_t *secret_key) {
    if (!shared_secret || !ciphertext || !secret_key) return OQS_ERROR;
    return decaps_round3(shared_secret, ciphertext, secret_key);
}

}  // extern "C"
