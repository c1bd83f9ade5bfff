// Verification (RFC 8032 section 5.1.7): S must be canonical (below L, which also rules out
// the three top bits), the key must decode to a point, and the encoding of S*B - k*A must
// equal R byte for byte.
#include <cstring>

#include "ed25519/ed25519.h"
#include "ed25519/ge.h"
#include "ed25519/sc.h"
#include "ed25519/sha512.h"

extern "C" int ed25519_verify(const uint8_t *signature, const uint8_t *message, size_t message_len,
                              const uint8_t *public_key) {
    using namespace ed25519;
    if (!signature || !public_key || (!message && message_len)) return 0;
    if (signature[63] & 224) return 0;
    // A signature with S >= L has a twin with S - L that verifies too; only one may pass.
    if (!sc_is_canonical(signature + 32)) return 0;

    ge_p3 a;
    if (!ge_frombytes(a, public_key)) return 0;
    const ge_p3 minus_a{fe_neg(a.X), a.Y, a.Z, fe_neg(a.T)};

    uint8_t k[64];
    sha512_context ctx;
    sha512_init1(&ctx);
    sha512_update1(&ctx, signature, 32);
    sha512_update1(&ctx, public_key, 32);
    sha512_update1(&ctx, message, message_len);
    sha512_final1(&ctx, k);
    sc_reduce(k);

    uint8_t check[32];
    ge_p2_tobytes(check, ge_double_scalarmult_vartime(k, minus_a, signature + 32));
    return memcmp(check, signature, 32) == 0;
}
