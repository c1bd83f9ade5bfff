// Signatures (RFC 8032 section 5.1.6) with the expanded secret key.
#include "ed25519/ed25519.h"
#include "ed25519/ge.h"
#include "ed25519/sc.h"
#include "ed25519/sha512.h"
#include "vyn_wipe.h"

extern "C" void ed25519_sign1(uint8_t *signature, const uint8_t *message, size_t message_len,
                              const uint8_t *public_key, const uint8_t *private_key) {
    using namespace ed25519;
    uint8_t r[64];
    uint8_t k[64];
    sha512_context ctx;

    // r = SHA-512(prefix || M) mod L; R = rB
    sha512_init1(&ctx);
    sha512_update1(&ctx, private_key + 32, 32);
    sha512_update1(&ctx, message, message_len);
    sha512_final1(&ctx, r);
    sc_reduce(r);
    ge_p3_tobytes(signature, ge_scalarmult_base(r));

    // k = SHA-512(R || A || M) mod L; S = (r + k s) mod L
    sha512_init1(&ctx);
    sha512_update1(&ctx, signature, 32);
    sha512_update1(&ctx, public_key, 32);
    sha512_update1(&ctx, message, message_len);
    sha512_final1(&ctx, k);
    sc_reduce(k);
    sc_muladd(signature + 32, k, private_key, r);

    vyn_wipe(r, sizeof r);
    vyn_wipe(&ctx, sizeof ctx);
}
