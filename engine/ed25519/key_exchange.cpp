// The shared secret of two node key pairs: the peer's Edwards y becomes the Montgomery
// u = (1 + y) / (1 - y), and X25519 (RFC 7748) of our clamped scalar and u is the secret.
#include <cstring>

#include "ed25519/ed25519.h"
#include "ed25519/fe.h"
#include "vyn_wipe.h"

extern "C" void ed25519_key_exchange(uint8_t *shared_secret, const uint8_t *public_key,
                                     const uint8_t *private_key) {
    using namespace ed25519;
    uint8_t e[32];
    memcpy(e, private_key, 32);
    e[0] &= 248;
    e[31] &= 63;
    e[31] |= 64;

    // The sign bit of x plays no part; fe_frombytes drops it. 1 - y = 0 inverts to 0.
    const fe y = fe_frombytes(public_key);
    const fe x1 = fe_mul(fe_add(fe_one(), y), fe_invert(fe_sub(fe_one(), y)));

    fe x2 = fe_one(), z2 = fe_zero(), x3 = x1, z3 = fe_one();
    uint64_t swap = 0;
    constexpr fe a24 = fe_small(121665);
    for (int pos = 254; pos >= 0; --pos) {
        const uint64_t bit = (e[pos / 8] >> (pos & 7)) & 1;
        swap ^= bit;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = bit;

        const fe a = fe_add(x2, z2);
        const fe aa = fe_sq(a);
        const fe b = fe_sub(x2, z2);
        const fe bb = fe_sq(b);
        const fe ee = fe_sub(aa, bb);
        const fe c = fe_add(x3, z3);
        const fe d = fe_sub(x3, z3);
        const fe da = fe_mul(d, a);
        const fe cb = fe_mul(c, b);
        x3 = fe_sq(fe_add(da, cb));
        z3 = fe_mul(x1, fe_sq(fe_sub(da, cb)));
        x2 = fe_mul(aa, bb);
        z2 = fe_mul(ee, fe_add(aa, fe_mul(a24, ee)));
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    fe_tobytes(shared_secret, fe_mul(x2, fe_invert(z2)));
    vyn_wipe(e, sizeof e);
}
