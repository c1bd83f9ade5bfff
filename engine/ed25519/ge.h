// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 in the usual representations:
// extended (p3), completed (p1p1), projective (p2), cached for additions (cached) and affine
// with precomputed products for fixed points (precomp).
#ifndef VYN_ED25519_GE_H
#define VYN_ED25519_GE_H

#include <cstdint>

#include "ed25519/fe.h"

namespace ed25519 {

struct ge_p2 {
    fe X, Y, Z;
};
struct ge_p3 {
    fe X, Y, Z, T;
};
struct ge_p1p1 {
    fe X, Y, Z, T;
};
struct ge_cached {
    fe YplusX, YminusX, Z, T2d;
};
struct ge_precomp {
    fe yplusx, yminusx, xy2d;
};

constexpr ge_p3 ge_p3_identity() {
    return ge_p3{fe_zero(), fe_one(), fe_one(), fe_zero()};
}
constexpr ge_precomp ge_precomp_identity() {
    return ge_precomp{fe_one(), fe_one(), fe_zero()};
}

constexpr ge_p2 ge_p1p1_to_p2(const ge_p1p1 &p) {
    return ge_p2{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T)};
}

constexpr ge_p3 ge_p1p1_to_p3(const ge_p1p1 &p) {
    return ge_p3{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T), fe_mul(p.X, p.Y)};
}

constexpr ge_p2 ge_p3_to_p2(const ge_p3 &p) {
    return ge_p2{p.X, p.Y, p.Z};
}

constexpr ge_cached ge_p3_to_cached(const ge_p3 &p) {
    return ge_cached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, kD2)};
}

constexpr ge_p1p1 ge_p2_dbl(const ge_p2 &p) {
    const fe xx = fe_sq(p.X);
    const fe yy = fe_sq(p.Y);
    const fe zz2 = fe_add(fe_sq(p.Z), fe_sq(p.Z));
    const fe aa = fe_sq(fe_add(p.X, p.Y));
    const fe sum = fe_add(yy, xx);
    const fe diff = fe_sub(yy, xx);
    return ge_p1p1{fe_sub(aa, sum), sum, diff, fe_sub(zz2, diff)};
}

constexpr ge_p1p1 ge_p3_dbl(const ge_p3 &p) {
    return ge_p2_dbl(ge_p3_to_p2(p));
}

// p + q and p - q for a cached q.
constexpr ge_p1p1 ge_add(const ge_p3 &p, const ge_cached &q) {
    const fe a = fe_mul(fe_add(p.Y, p.X), q.YplusX);
    const fe b = fe_mul(fe_sub(p.Y, p.X), q.YminusX);
    const fe c = fe_mul(q.T2d, p.T);
    const fe zz = fe_mul(p.Z, q.Z);
    const fe d = fe_add(zz, zz);
    return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_add(d, c), fe_sub(d, c)};
}

constexpr ge_p1p1 ge_sub(const ge_p3 &p, const ge_cached &q) {
    const fe a = fe_mul(fe_add(p.Y, p.X), q.YminusX);
    const fe b = fe_mul(fe_sub(p.Y, p.X), q.YplusX);
    const fe c = fe_mul(q.T2d, p.T);
    const fe zz = fe_mul(p.Z, q.Z);
    const fe d = fe_add(zz, zz);
    return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_sub(d, c), fe_add(d, c)};
}

// p + q and p - q for an affine precomputed q (its Z is 1).
constexpr ge_p1p1 ge_madd(const ge_p3 &p, const ge_precomp &q) {
    const fe a = fe_mul(fe_add(p.Y, p.X), q.yplusx);
    const fe b = fe_mul(fe_sub(p.Y, p.X), q.yminusx);
    const fe c = fe_mul(q.xy2d, p.T);
    const fe d = fe_add(p.Z, p.Z);
    return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_add(d, c), fe_sub(d, c)};
}

constexpr ge_p1p1 ge_msub(const ge_p3 &p, const ge_precomp &q) {
    const fe a = fe_mul(fe_add(p.Y, p.X), q.yminusx);
    const fe b = fe_mul(fe_sub(p.Y, p.X), q.yplusx);
    const fe c = fe_mul(q.xy2d, p.T);
    const fe d = fe_add(p.Z, p.Z);
    return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_sub(d, c), fe_add(d, c)};
}

constexpr void ge_p3_tobytes(uint8_t s[32], const ge_p3 &p) {
    const fe recip = fe_invert(p.Z);
    const fe x = fe_mul(p.X, recip);
    const fe y = fe_mul(p.Y, recip);
    fe_tobytes(s, y);
    s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
}

constexpr void ge_p2_tobytes(uint8_t s[32], const ge_p2 &p) {
    ge_p3_tobytes(s, ge_p3{p.X, p.Y, p.Z, fe_zero()});
}

// Decoding by the standard's rules: y must be below p, x is the square root of
// (y^2 - 1) / (d y^2 + 1) whose parity the top bit gives, and x = 0 with the top bit set is
// refused. false when the bytes encode no point.
constexpr bool ge_frombytes(ge_p3 &h, const uint8_t s[32]) {
    const fe y = fe_frombytes(s);
    uint8_t canonical[32] = {};
    fe_tobytes(canonical, y);
    for (int i = 0; i < 31; ++i) {
        if (canonical[i] != s[i]) return false;
    }
    if (canonical[31] != (s[31] & 0x7F)) return false;

    const fe yy = fe_sq(y);
    const fe u = fe_sub(yy, fe_one());
    const fe v = fe_add(fe_mul(yy, kD), fe_one());
    const fe v3 = fe_mul(fe_sq(v), v);
    const fe v7 = fe_mul(fe_sq(v3), v);
    fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
    const fe vxx = fe_mul(v, fe_sq(x));
    if (!fe_equal(vxx, u)) {
        if (!fe_equal(vxx, fe_neg(u))) return false;
        x = fe_mul(x, kSqrtM1);
    }
    const bool sign = s[31] >> 7;
    if (fe_iszero(x) && sign) return false;
    if (fe_isnegative(x) != sign) x = fe_neg(x);
    h = ge_p3{x, y, fe_one(), fe_mul(x, y)};
    return true;
}

// a*B for a 32-byte little-endian scalar below 2^255, in constant time.
ge_p3 ge_scalarmult_base(const uint8_t a[32]);

// a*A + b*B in variable time (public values only); a and b below 2^256.
ge_p2 ge_double_scalarmult_vartime(const uint8_t a[32], const ge_p3 &A, const uint8_t b[32]);

}  // namespace ed25519

#endif
