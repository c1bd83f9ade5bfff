// Signature objects by name over the PQClean schemes. Falcon signatures are the compressed,
// variable-length form; ML-DSA signs with an empty context string.
#include <cstdlib>
#include <cstring>

#include "oqs/oqs.h"

extern "C" {
#include <crypto_sign/falcon-1024/clean/api.h>
#include <crypto_sign/falcon-512/clean/api.h>
#include <crypto_sign/ml-dsa-44/clean/api.h>
#include <crypto_sign/ml-dsa-65/clean/api.h>
#include <crypto_sign/ml-dsa-87/clean/api.h>
}

namespace {

// For verify, a nonzero code covers a signature that does not match, so OQS_ERROR there may mean a
// bad signature as well as a bad argument.
OQS_STATUS status(int rc) {
    return rc == 0 ? OQS_SUCCESS : OQS_ERROR;
}

// One set of three adapters per scheme, from the PQClean prefix.
#define SCHEME(P, id)                                                                        \
    OQS_STATUS id##_keypair(uint8_t *pk, uint8_t *sk) {                                      \
        return status(P##_crypto_sign_keypair(pk, sk));                                      \
    }                                                                                        \
    OQS_STATUS id##_sign(uint8_t *sig, size_t *siglen, const uint8_t *m, size_t mlen,        \
                         const uint8_t *sk) {                                                \
        return status(P##_crypto_sign_signature(sig, siglen, m, mlen, sk));                  \
    }                                                                                        \
    OQS_STATUS id##_verify(const uint8_t *m, size_t mlen, const uint8_t *sig, size_t siglen, \
                           const uint8_t *pk) {                                              \
        return status(P##_crypto_sign_verify(sig, siglen, m, mlen, pk));                     \
    }

// The first line makes falcon512_keypair, falcon512_sign and falcon512_verify over
// PQCLEAN_FALCON512_CLEAN_crypto_sign_*. The second argument must be the same id that ROW uses
// below. The verify adapters also change the order: OQS_SIG takes the message first, PQClean the
// signature first.
SCHEME(PQCLEAN_FALCON512_CLEAN, falcon512)
SCHEME(PQCLEAN_FALCON1024_CLEAN, falcon1024)
SCHEME(PQCLEAN_MLDSA44_CLEAN, mldsa44)
SCHEME(PQCLEAN_MLDSA65_CLEAN, mldsa65)
SCHEME(PQCLEAN_MLDSA87_CLEAN, mldsa87)
#undef SCHEME

#define ROW(name, version, level, P, id)                                                  \
    OQS_SIG {                                                                             \
        name, version, level, true, P##_CRYPTO_PUBLICKEYBYTES, P##_CRYPTO_SECRETKEYBYTES, \
            P##_CRYPTO_BYTES, id##_keypair, id##_sign, id##_verify                        \
    }

const OQS_SIG kSigs[] = {
    ROW(OQS_SIG_alg_falcon_512, "20211101", 1, PQCLEAN_FALCON512_CLEAN, falcon512),
    ROW(OQS_SIG_alg_falcon_1024, "20211101", 5, PQCLEAN_FALCON1024_CLEAN, falcon1024),
    ROW(OQS_SIG_alg_ml_dsa_44, "FIPS 204", 2, PQCLEAN_MLDSA44_CLEAN, mldsa44),
    ROW(OQS_SIG_alg_ml_dsa_65, "FIPS 204", 3, PQCLEAN_MLDSA65_CLEAN, mldsa65),
    ROW(OQS_SIG_alg_ml_dsa_87, "FIPS 204", 5, PQCLEAN_MLDSA87_CLEAN, mldsa87),
};
#undef ROW

// Exact, case-sensitive search. The result points into the constant table, so OQS_SIG_new hands
// out a copy and not this pointer.
const OQS_SIG *find(const char *name) {
    if (!name) return nullptr;
    for (const OQS_SIG &s : kSigs) {
        if (strcmp(s.method_name, name) == 0) return &s;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// A known name is enough here, unlike for KEMs, because every row of kSigs has all three
// functions.
int OQS_SIG_alg_is_enabled(const char *method_name) {
    return find(method_name) != nullptr;
}

// Null means either an unknown name or no memory; OQS_SIG_alg_is_enabled tells the two apart. The
// caller owns the copy and gives it back through OQS_SIG_free.
OQS_SIG *OQS_SIG_new(const char *method_name) {
    const OQS_SIG *row = find(method_name);
    if (!row) return nullptr;
    auto *sig = static_cast<OQS_SIG *>(malloc(sizeof(OQS_SIG)));
    if (sig) *sig = *row;
    return sig;
}

OQS_STATUS OQS_SIG_keypair(const OQS_SIG *sig, uint8_t *public_key, uint8_t *secret_key) {
    // Only the object itself is tested, not its function pointers, so sig must be one that
    // OQS_SIG_new made.
    if (!sig || !public_key || !secret_key) return OQS_ERROR;
    return sig->keypair(public_key, secret_key);
}

// The signature buffer needs length_signature bytes, the scheme's maximum. The length really used
// comes back in signature_len and, for Falcon, can differ from one signature to the next, so it
// has to be kept with the signature.
OQS_STATUS OQS_SIG_sign(const OQS_SIG *sig, uint8_t *signature, size_t *signature_len,
                        const uint8_t *message, size_t message_len, const uint8_t *secret_key) {
    // A null message is accepted when message_len is 0, which allows signing an empty message.
    // With a nonzero length it is refused, before the scheme would read from it.
    if (!sig || !signature || !signature_len || (!message && message_len) || !secret_key) {
        return OQS_ERROR;
    }
    return sig->sign(signature, signature_len, message, message_len, secret_key);
}

OQS_STATUS OQS_SIG_verify(const OQS_SIG *sig, const uint8_t *message, size_t message_len,
                          const uint8_t *signature, size_t signature_len,
                          const uint8_t *public_key) {
    // The same rule for empty messages as in OQS_SIG_sign, so whatever can be signed can also be
    // checked. signature_len should be the length that signing reported, not length_signature.
    if (!sig || (!message && message_len) || !signature || !public_key) return OQS_ERROR;
    return sig->verify(message, message_len, signature, signature_len, public_key);
}

void OQS_SIG_free(OQS_SIG *sig) {
    free(sig);
}

}  // extern "C"
