// The post-quantum algorithm tables: which KEM and signature schemes exist, their names in the
// configuration and in liboqs, and their sizes; and the largest handshake frame they allow.
#ifndef VYN_PQC_ALGO_H
#define VYN_PQC_ALGO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VYN_PQC_KEM_NONE = 0,
    VYN_PQC_KEM_KYBER_768 = 1,
    VYN_PQC_KEM_KYBER_1024 = 2,
    VYN_PQC_KEM_ML_KEM_768 = 3,
    VYN_PQC_KEM_ML_KEM_1024 = 4,
    VYN_PQC_KEM_BIKE_L1 = 5,
    VYN_PQC_KEM_COUNT = 6,
};

enum {
    VYN_PQC_DS_ED25519 = 0,
    VYN_PQC_DS_FALCON_512 = 1,
    VYN_PQC_DS_FALCON_1024 = 2,
    VYN_PQC_DS_ML_DSA_44 = 3,
    VYN_PQC_DS_ML_DSA_65 = 4,
    VYN_PQC_DS_ML_DSA_87 = 5,
    VYN_PQC_DS_COUNT = 6,
};

// Ed25519 (DS type 0): signatures are exactly this long.
#define VYN_ED25519_SIG_SIZE 64

typedef struct vyn_pqc_kem_algo_info {
    const char *name;      // as the configuration writes it
    const char *oqs_name;  // null for the placeholder row
    uint64_t public_key_size;
    uint64_t secret_key_size;
    uint64_t ciphertext_size;
    uint64_t shared_secret_size;
} vyn_pqc_kem_algo_info;

typedef struct vyn_pqc_ds_algo_info {
    const char *name;
    const char *oqs_name;
    uint64_t public_key_size;
    uint64_t secret_key_size;
    uint64_t max_signature_size;  // the bound peers enforce, not always the scheme's own
} vyn_pqc_ds_algo_info;

extern const vyn_pqc_kem_algo_info pqc_kem_algo_table[VYN_PQC_KEM_COUNT];
extern const vyn_pqc_ds_algo_info pqc_ds_algo_table[VYN_PQC_DS_COUNT];
extern const char *const ds_algo_names[VYN_PQC_DS_COUNT];

// Rows 1 to 5; null for the placeholder row 0 and for anything else.
const vyn_pqc_kem_algo_info *vyn_pqc_kem_get_algo_info(int32_t type);
const vyn_pqc_ds_algo_info *vyn_pqc_ds_get_algo_info(int32_t type);

// Type for a configuration name or one of its aliases (case-sensitive, whole text); 0 for
// null and unknown names.
int32_t vyn_pqc_kem_parse_algo_name(const char *text);
int32_t vyn_pqc_ds_parse_algo_name(const char *text);

const char *vyn_ds_algo_name(uint8_t type);
uint64_t vyn_ds_max_sig_size(uint8_t type);

// The largest handshake frame that a DS type and a KEM type can produce (6227 bytes for every
// pair of rows).
uint64_t vyn_pqc_max_frame_size(uint8_t ds_type, int32_t kem_type);

#ifdef __cplusplus
}
#endif

#endif
