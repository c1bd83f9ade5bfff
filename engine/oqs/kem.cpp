// KEM objects by name. Every object is a copy of a constant row; the operations check their
// arguments once and dispatch.
#include <cstdlib>
#include <cstring>

#include "oqs/oqs.h"

extern "C" {
#include <crypto_kem/ml-kem-1024/clean/api.h>
#include <crypto_kem/ml-kem-768/clean/api.h>
}

namespace {

// PQClean's functions return 0 on success. Every other value becomes OQS_ERROR here, so the exact
// code does not reach the caller.
OQS_STATUS status(int rc) {
    return rc == 0 ? OQS_SUCCESS : OQS_ERROR;
}

OQS_STATUS mlkem768_keypair(uint8_t *pk, uint8_t *sk) {
    return status(PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk, sk));
}
OQS_STATUS mlkem768_encaps(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    return status(PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct, ss, pk));
}
// ML-KEM rejects implicitly: for an altered ciphertext of the right length it still reports
// success and yields a secret that differs from the sender's. OQS_SUCCESS is therefore no proof
// that both sides hold the same key.
OQS_STATUS mlkem768_decaps(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    return status(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss, ct, sk));
}
OQS_STATUS mlkem1024_keypair(uint8_t *pk, uint8_t *sk) {
    return status(PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair(pk, sk));
}
OQS_STATUS mlkem1024_encaps(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    return status(PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc(ct, ss, pk));
}
OQS_STATUS mlkem1024_decaps(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    return status(PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec(ss, ct, sk));
}

// BIKE-L1 keeps its name and sizes so that callers can describe it, but has no
// implementation here: its row has no functions and OQS_KEM_new refuses it.
const OQS_KEM kKems[] = {
    {OQS_KEM_alg_kyber_768, "round 3", 3, true, 1184, 2400, 1088, 32, OQS_KEM_kyber_768_keypair,
     OQS_KEM_kyber_768_encaps, OQS_KEM_kyber_768_decaps},
    {OQS_KEM_alg_kyber_1024, "round 3", 5, true, 1568, 3168, 1568, 32, OQS_KEM_kyber_1024_keypair,
     OQS_KEM_kyber_1024_encaps, OQS_KEM_kyber_1024_decaps},
    {OQS_KEM_alg_ml_kem_768, "FIPS 203", 3, true, PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES,
     PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES, PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES,
     PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES, mlkem768_keypair, mlkem768_encaps, mlkem768_decaps},
    {OQS_KEM_alg_ml_kem_1024, "FIPS 203", 5, true, PQCLEAN_MLKEM1024_CLEAN_CRYPTO_PUBLICKEYBYTES,
     PQCLEAN_MLKEM1024_CLEAN_CRYPTO_SECRETKEYBYTES, PQCLEAN_MLKEM1024_CLEAN_CRYPTO_CIPHERTEXTBYTES,
     PQCLEAN_MLKEM1024_CLEAN_CRYPTO_BYTES, mlkem1024_keypair, mlkem1024_encaps, mlkem1024_decaps},
    {OQS_KEM_alg_bike_l1, "not supported", 1, true, 1541, 5223, 1573, 32, nullptr, nullptr,
     nullptr},
};

// Exact, case-sensitive match, so "ml-kem-768" does not find "ML-KEM-768". The result points into
// kKems and must not be freed. The BIKE-L1 row is found too, so callers that want to run the
// scheme must also look at its function pointers.
const OQS_KEM *find(const char *name) {
    if (!name) return nullptr;
    for (const OQS_KEM &k : kKems) {
        if (strcmp(k.method_name, name) == 0) return &k;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Tests the keypair pointer as well as the name: "BIKE-L1" has a row but a null keypair and gives
// 0, as does a null or unknown name.
int OQS_KEM_alg_is_enabled(const char *method_name) {
    const OQS_KEM *k = find(method_name);
    return k && k->keypair;
}

OQS_KEM *OQS_KEM_new(const char *method_name) {
    if (!OQS_KEM_alg_is_enabled(method_name)) return nullptr;
    auto *kem = static_cast<OQS_KEM *>(malloc(sizeof(OQS_KEM)));
    // The check above has already found this name, so the second find cannot return null. A plain
    // struct copy is enough, because the row's pointers refer to constant strings and functions
    // that outlive the object.
    if (kem) *kem = *find(method_name);
    return kem;
}

OQS_STATUS OQS_KEM_keypair(const OQS_KEM *kem, uint8_t *public_key, uint8_t *secret_key) {
    // No buffer sizes are passed in, so the caller must provide at least length_public_key and
    // length_secret_key bytes. The function pointer is tested too, which covers an OQS_KEM that
    // was not made by OQS_KEM_new.
    if (!kem || !kem->keypair || !public_key || !secret_key) return OQS_ERROR;
    return kem->keypair(public_key, secret_key);
}

OQS_STATUS OQS_KEM_encaps(const OQS_KEM *kem, uint8_t *ciphertext, uint8_t *shared_secret,
                          const uint8_t *public_key) {
    if (!kem || !kem->encaps || !ciphertext || !shared_secret || !public_key) return OQS_ERROR;
    return kem->encaps(ciphertext, shared_secret, public_key);
}

OQS_STATUS OQS_KEM_decaps(const OQS_KEM *kem, uint8_t *shared_secret, const uint8_t *ciphertext,
                          const uint8_t *secret_key) {
    if (!kem || !kem->decaps || !shared_secret || !ciphertext || !secret_key) return OQS_ERROR;
    return kem->decaps(shared_secret, ciphertext, secret_key);
}

// The object holds only names, sizes and function pointers, no key material, so it is not wiped.
// Null is accepted, as free does nothing with it.
void OQS_KEM_free(OQS_KEM *kem) {
    free(kem);
}

}  // extern "C"
