// The algorithm tables and their names.
#include "vyn_pqc_algo.h"

#include <cstring>

extern "C" {

// The type number is the row index, so rows must stay in the order of the enum. Row 0 only holds
// the place of type 0.
const vyn_pqc_kem_algo_info pqc_kem_algo_table[VYN_PQC_KEM_COUNT] = {
    {"none", nullptr, 0, 0, 0, 0},
    {"kyber-768", "Kyber768", 1184, 2400, 1088, 32},
    {"kyber-1024", "Kyber1024", 1568, 3168, 1568, 32},
    {"ml-kem-768", "ML-KEM-768", 1184, 2400, 1088, 32},
    {"ml-kem-1024", "ML-KEM-1024", 1568, 3168, 1568, 32},
    {"bike-l1", "BIKE-L1", 1541, 5223, 1573, 32},
};

// Falcon's maxima are the padded signature lengths (666 and 1280), below the 752 and 1462
// bytes that the schemes themselves allow; verification holds every peer to these, and
// signing retries until its signature fits.
const vyn_pqc_ds_algo_info pqc_ds_algo_table[VYN_PQC_DS_COUNT] = {
    {"none", nullptr, 0, 0, 0},
    {"falcon-512", "Falcon-512", 897, 1281, 666},
    {"falcon-1024", "Falcon-1024", 1793, 2305, 1280},
    {"ml-dsa-44", "ML-DSA-44", 1312, 2560, 2420},
    {"ml-dsa-65", "ML-DSA-65", 1952, 4032, 3309},
    {"ml-dsa-87", "ML-DSA-87", 2592, 4896, 4627},
};

// Indexed by type like the table above, but entry 0 is a real name here, because signature type 0
// is Ed25519.
const char *const ds_algo_names[VYN_PQC_DS_COUNT] = {"ED25519",   "Falcon-512", "Falcon-1024",
                                                     "ML-DSA-44", "ML-DSA-65",  "ML-DSA-87"};

}  // extern "C"

namespace {

// A further spelling of a row's name and the type it stands for.
struct Alias {
    const char *text;
    int32_t type;
};

// In the order they are tried, after the rows' own names.
constexpr Alias kKemAliases[] = {
    {"kyber768", 1},   {"Kyber768", 1}, {"Kyber-768", 1},  {"kyber1024", 2}, {"Kyber1024", 2},
    {"Kyber-1024", 2}, {"mlkem768", 3}, {"ML-KEM-768", 3}, {"mlkem1024", 4}, {"ML-KEM-1024", 4},
    {"bike", 5},       {"BIKE-L1", 5},  {"bikel1", 5},
};

// The old names count 2, 3, 5 while the rows count 3, 4, 5, so the digit in the text is not the
// type.
constexpr Alias kDsAliases[] = {{"dilithium2", 3}, {"dilithium3", 4}, {"dilithium5", 5}};

// Tries the rows' own names, then the aliases. "mlkem768" matches no row and gets 3 from the alias
// list. The loop starts at row 1, so "none" ends in the same 0 as an unknown name.
template <typename Row, size_t N, size_t M>
int32_t parse(const char *text, const Row (&rows)[N], const Alias (&aliases)[M]) {
    if (!text) return 0;
    for (size_t i = 1; i < N; ++i) {
        if (strcmp(text, rows[i].name) == 0) return static_cast<int32_t>(i);
    }
    for (const Alias &a : aliases) {
        if (strcmp(text, a.text) == 0) return a.type;
    }
    return 0;
}

}  // namespace

extern "C" {

// The lower bound also turns away negative types, which the signed parameter allows.
const vyn_pqc_kem_algo_info *vyn_pqc_kem_get_algo_info(int32_t type) {
    return type >= 1 && type < VYN_PQC_KEM_COUNT ? &pqc_kem_algo_table[type] : nullptr;
}

const vyn_pqc_ds_algo_info *vyn_pqc_ds_get_algo_info(int32_t type) {
    return type >= 1 && type < VYN_PQC_DS_COUNT ? &pqc_ds_algo_table[type] : nullptr;
}

int32_t vyn_pqc_kem_parse_algo_name(const char *text) {
    return parse(text, pqc_kem_algo_table, kKemAliases);
}

int32_t vyn_pqc_ds_parse_algo_name(const char *text) {
    return parse(text, pqc_ds_algo_table, kDsAliases);
}

const char *vyn_ds_algo_name(uint8_t type) {
    return type < VYN_PQC_DS_COUNT ? ds_algo_names[type] : "UNKNOWN";
}

// Type 0 is answered first because its table row is a placeholder that the lookup reports as null.
// An unknown type gives 0.
uint64_t vyn_ds_max_sig_size(uint8_t type) {
    if (type == VYN_PQC_DS_ED25519) return VYN_ED25519_SIG_SIZE;
    const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(type);
    return row ? row->max_signature_size : 0;
}

uint64_t vyn_pqc_max_frame_size(uint8_t ds_type, int32_t kem_type) {
    // 291: the signed handshake frame around its signature; 27: the KEM frames' header.
    const uint64_t s = vyn_ds_max_sig_size(ds_type);
    // The floor equals the largest pair in the tables: ML-DSA-87 with BIKE-L1 gives 1573 + 4627 +
    // 27 = 6227, while its signed handshake frame is only 4627 + 291 = 4918. A new row with larger
    // sizes would raise the result through the comparisons below.
    uint64_t m = s + 291 > 6227 ? s + 291 : 6227;
    if (const vyn_pqc_kem_algo_info *kem = vyn_pqc_kem_get_algo_info(kem_type)) {
        if (kem->public_key_size + s + 27 > m) m = kem->public_key_size + s + 27;
        if (kem->ciphertext_size + s + 27 > m) m = kem->ciphertext_size + s + 27;
    }
    return m;
}

}  // extern "C"
