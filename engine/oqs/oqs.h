// The post-quantum interface the engine is written against: key encapsulation and signature
// objects by algorithm name, with the usual liboqs names, length fields and status codes,
// plus the direct Kyber-768 calls. Behind it: the PQClean schemes, and Kyber (round 3) built
// here from the ML-KEM primitives.
#ifndef VYN_OQS_H
#define VYN_OQS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    OQS_ERROR = -1,
    OQS_SUCCESS = 0,
} OQS_STATUS;

#define OQS_KEM_alg_kyber_768 "Kyber768"
#define OQS_KEM_alg_kyber_1024 "Kyber1024"
#define OQS_KEM_alg_ml_kem_768 "ML-KEM-768"
#define OQS_KEM_alg_ml_kem_1024 "ML-KEM-1024"
#define OQS_KEM_alg_bike_l1 "BIKE-L1"

#define OQS_SIG_alg_falcon_512 "Falcon-512"
#define OQS_SIG_alg_falcon_1024 "Falcon-1024"
#define OQS_SIG_alg_ml_dsa_44 "ML-DSA-44"
#define OQS_SIG_alg_ml_dsa_65 "ML-DSA-65"
#define OQS_SIG_alg_ml_dsa_87 "ML-DSA-87"

typedef struct OQS_KEM {
    const char *method_name;
    const char *alg_version;
    uint8_t claimed_nist_level;
    bool ind_cca;
    size_t length_public_key;
    size_t length_secret_key;
    size_t length_ciphertext;
    size_t length_shared_secret;
    OQS_STATUS (*keypair)(uint8_t *public_key, uint8_t *secret_key);
    OQS_STATUS (*encaps)(uint8_t *ciphertext, uint8_t *shared_secret, const uint8_t *public_key);
    OQS_STATUS(*decaps)
    (uint8_t *shared_secret, const uint8_t *ciphertext, const uint8_t *secret_key);
} OQS_KEM;

typedef struct OQS_SIG {
    const char *method_name;
    const char *alg_version;
    uint8_t claimed_nist_level;
    bool euf_cma;
    size_t length_public_key;
    size_t length_secret_key;
    size_t length_signature;  // the largest signature the scheme makes
    OQS_STATUS (*keypair)(uint8_t *public_key, uint8_t *secret_key);
    OQS_STATUS(*sign)
    (uint8_t *signature, size_t *signature_len, const uint8_t *message, size_t message_len,
     const uint8_t *secret_key);
    OQS_STATUS(*verify)
    (const uint8_t *message, size_t message_len, const uint8_t *signature, size_t signature_len,
     const uint8_t *public_key);
} OQS_SIG;

void OQS_init(void);
void OQS_destroy(void);

// Whether a name is known and can be made here (BIKE-L1 is known but cannot).
int OQS_KEM_alg_is_enabled(const char *method_name);
int OQS_SIG_alg_is_enabled(const char *method_name);

// Null for names that are unknown or not enabled, and when memory runs out.
OQS_KEM *OQS_KEM_new(const char *method_name);
OQS_STATUS OQS_KEM_keypair(const OQS_KEM *kem, uint8_t *public_key, uint8_t *secret_key);
OQS_STATUS OQS_KEM_encaps(const OQS_KEM *kem, uint8_t *ciphertext, uint8_t *shared_secret,
                          const uint8_t *public_key);
OQS_STATUS OQS_KEM_decaps(const OQS_KEM *kem, uint8_t *shared_secret, const uint8_t *ciphertext,
                          const uint8_t *secret_key);
void OQS_KEM_free(OQS_KEM *kem);

OQS_SIG *OQS_SIG_new(const char *method_name);
OQS_STATUS OQS_SIG_keypair(const OQS_SIG *sig, uint8_t *public_key, uint8_t *secret_key);
OQS_STATUS OQS_SIG_sign(const OQS_SIG *sig, uint8_t *signature, size_t *signature_len,
                        const uint8_t *message, size_t message_len, const uint8_t *secret_key);
OQS_STATUS OQS_SIG_verify(const OQS_SIG *sig, const uint8_t *message, size_t message_len,
                          const uint8_t *signature, size_t signature_len,
                          const uint8_t *public_key);
void OQS_SIG_free(OQS_SIG *sig);

#define OQS_KEM_kyber_768_length_public_key 1184
#define OQS_KEM_kyber_768_length_secret_key 2400
#define OQS_KEM_kyber_768_length_ciphertext 1088
#define OQS_KEM_kyber_768_length_shared_secret 32
OQS_STATUS OQS_KEM_kyber_768_keypair(uint8_t *public_key, uint8_t *secret_key);
OQS_STATUS OQS_KEM_kyber_768_encaps(uint8_t *ciphertext, uint8_t *shared_secret,
                                    const uint8_t *public_key);
OQS_STATUS OQS_KEM_kyber_768_decaps(uint8_t *shared_secret, const uint8_t *ciphertext,
                                    const uint8_t *secret_key);

#define OQS_KEM_kyber_1024_length_public_key 1568
#define OQS_KEM_kyber_1024_length_secret_key 3168
#define OQS_KEM_kyber_1024_length_ciphertext 1568
#define OQS_KEM_kyber_1024_length_shared_secret 32
OQS_STATUS OQS_KEM_kyber_1024_keypair(uint8_t *public_key, uint8_t *secret_key);
OQS_STATUS OQS_KEM_kyber_1024_encaps(uint8_t *ciphertext, uint8_t *shared_secret,
                                     const uint8_t *public_key);
OQS_STATUS OQS_KEM_kyber_1024_decaps(uint8_t *shared_secret, const uint8_t *ciphertext,
                                     const uint8_t *secret_key);

// The random source of every scheme; a replacement is for known-answer tests only.
void OQS_randombytes(uint8_t *random_array, size_t bytes_to_read);
void OQS_randombytes_custom_algorithm(void (*algorithm_ptr)(uint8_t *, size_t));

void OQS_MEM_cleanse(void *ptr, size_t len);
void OQS_MEM_secure_free(void *ptr, size_t len);

#ifdef __cplusplus
}
#endif

#endif
