// Key pairs from a 32-byte seed (RFC 8032 section 5.1.5).
#include <cstring>

#include "ed25519/ed25519.h"
#include "ed25519/ge.h"
#include "ed25519/sha512.h"

extern "C" void ed25519_create_keypair(uint8_t *public_key, uint8_t *private_key,
                                       const uint8_t *seed) {
    sha512(seed, 32, private_key);
    // Clamping makes the scalar a multiple of 8 with bit 254 set and bit 255 clear. It must come
    // before ge_scalarmult_base, which needs a scalar below 2^255.
    private_key[0] &= 248;
    private_key[31] &= 63;
    private_key[31] |= 64;
    const ed25519::ge_p3 a = ed25519::ge_scalarmult_base(private_key);
    ed25519::ge_p3_tobytes(public_key, a);
}

extern "C" int ed25519_keypair_matches(const uint8_t *public_key, const uint8_t *private_key) {
    uint8_t derived[32];
    // Takes the stored scalar as it is, without clamping it again.
    ed25519::ge_p3_tobytes(derived, ed25519::ge_scalarmult_base(private_key));
    return memcmp(derived, public_key, sizeof derived) == 0 ? 1 : 0;
}
