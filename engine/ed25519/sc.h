// Arithmetic modulo the group order L = 2^252 + 27742317777372353535851937790883648493 on
// 32-byte little-endian scalars.
#ifndef VYN_ED25519_SC_H
#define VYN_ED25519_SC_H

#include <cstdint>

namespace ed25519 {

// s[0..31] = s[0..63] mod L.
void sc_reduce(uint8_t s[64]);
// s = (a * b + c) mod L; a, b and c below 2^256.
void sc_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);
// Whether s < L, the only form a signature's S may take.
bool sc_is_canonical(const uint8_t s[32]);

}  // namespace ed25519

#endif
