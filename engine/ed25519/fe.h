// Arithmetic modulo p = 2^255 - 19 in five limbs of 51 bits. Everything is constexpr so that
// the base-point tables are computed by the compiler; at run time it is plain inline code.
// Results of every operation have limbs below 2^52, which is what every input may have.
#ifndef VYN_ED25519_FE_H
#define VYN_ED25519_FE_H

#include <cstdint>

namespace ed25519 {

using u128 = unsigned __int128;

// The value is the sum of v[i] * 2^(51 * i). One residue can have several limb patterns, so
// compare elements through fe_equal, not limb by limb.
struct fe {
    uint64_t v[5];
};

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// One pass from limb 0 up. What leaves limb 4 has weight 2^255, which is 19 modulo p, so it
// returns to limb 0 times 19; limb 0 may then slightly exceed 51 bits.
constexpr fe fe_carry(fe a) {
    uint64_t c = a.v[0] >> 51;
    a.v[0] &= kMask51;
    a.v[1] += c;
    c = a.v[1] >> 51;
    a.v[1] &= kMask51;
    a.v[2] += c;
    c = a.v[2] >> 51;
    a.v[2] &= kMask51;
    a.v[3] += c;
    c = a.v[3] >> 51;
    a.v[3] &= kMask51;
    a.v[4] += c;
    c = a.v[4] >> 51;
    a.v[4] &= kMask51;
    a.v[0] += c * 19;
    return a;
}

constexpr fe fe_zero() {
    return fe{{0, 0, 0, 0, 0}};
}
constexpr fe fe_one() {
    return fe{{1, 0, 0, 0, 0}};
}
constexpr fe fe_small(uint64_t n) {
    return fe{{n, 0, 0, 0, 0}};
}

constexpr fe fe_add(const fe &a, const fe &b) {
    return fe_carry(
        fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}});
}

// a + 4p - b keeps every limb positive for inputs below 2^53.
constexpr fe fe_sub(const fe &a, const fe &b) {
    // Four times p, limb by limb: lo is 4 * (2^51 - 19) and hi is 4 * (2^51 - 1), so the residue
    // does not change.
    constexpr uint64_t lo = 0x1FFFFFFFFFFFB4, hi = 0x1FFFFFFFFFFFFC;
    return fe_carry(fe{{a.v[0] + lo - b.v[0], a.v[1] + hi - b.v[1], a.v[2] + hi - b.v[2],
                        a.v[3] + hi - b.v[3], a.v[4] + hi - b.v[4]}});
}

constexpr fe fe_neg(const fe &a) {
    return fe_sub(fe_zero(), a);
}

// The column sums need 128 bits, but each carry must fit in 64. With input limbs below 2^52 a
// column stays below 2^111, so its carry is below 2^60.
constexpr fe fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += static_cast<uint64_t>(r0 >> 51);
    r2 += static_cast<uint64_t>(r1 >> 51);
    r3 += static_cast<uint64_t>(r2 >> 51);
    r4 += static_cast<uint64_t>(r3 >> 51);
    uint64_t c = static_cast<uint64_t>(r4 >> 51);
    fe out{{static_cast<uint64_t>(r0) & kMask51, static_cast<uint64_t>(r1) & kMask51,
            static_cast<uint64_t>(r2) & kMask51, static_cast<uint64_t>(r3) & kMask51,
            static_cast<uint64_t>(r4) & kMask51}};
    // One further carry into limb 1 is enough: it adds less than 2^9, so limb 1 stays below 2^52.
    out.v[0] += c * 19;
    out.v[1] += out.v[0] >> 51;
    out.v[0] &= kMask51;
    return out;
}

// Schoolbook product. Terms whose indexes add up to 5 or more wrap past 2^255 and take the factor
// 19: a.v[1] * b.v[4] has weight 2^255 and goes to r0.
constexpr fe fe_mul(const fe &a, const fe &b) {
    const uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    const u128 r0 = u128{a.v[0]} * b.v[0] + u128{a.v[1]} * b4 + u128{a.v[2]} * b3 +
                    u128{a.v[3]} * b2 + u128{a.v[4]} * b1;
    const u128 r1 = u128{a.v[0]} * b.v[1] + u128{a.v[1]} * b.v[0] + u128{a.v[2]} * b4 +
                    u128{a.v[3]} * b3 + u128{a.v[4]} * b2;
    const u128 r2 = u128{a.v[0]} * b.v[2] + u128{a.v[1]} * b.v[1] + u128{a.v[2]} * b.v[0] +
                    u128{a.v[3]} * b4 + u128{a.v[4]} * b3;
    const u128 r3 = u128{a.v[0]} * b.v[3] + u128{a.v[1]} * b.v[2] + u128{a.v[2]} * b.v[1] +
                    u128{a.v[3]} * b.v[0] + u128{a.v[4]} * b4;
    const u128 r4 = u128{a.v[0]} * b.v[4] + u128{a.v[1]} * b.v[3] + u128{a.v[2]} * b.v[2] +
                    u128{a.v[3]} * b.v[1] + u128{a.v[4]} * b.v[0];
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

// Gives the same columns as fe_mul(a, a), with equal cross products merged by doubling: 2 * 19 *
// v[2] * v[3] in r0 is d2 * v[3].
constexpr fe fe_sq(const fe &a) {
    const uint64_t d0 = a.v[0] * 2, d1 = a.v[1] * 2, d2 = a.v[2] * 2 * 19, d3 = a.v[3] * 19,
                   d4 = a.v[4] * 19;
    const u128 r0 = u128{a.v[0]} * a.v[0] + u128{d1} * d4 + u128{d2} * a.v[3];
    const u128 r1 = u128{d0} * a.v[1] + u128{d2} * a.v[4] + u128{d3} * a.v[3];
    const u128 r2 = u128{d0} * a.v[2] + u128{a.v[1]} * a.v[1] + u128{d4 * 2} * a.v[3];
    const u128 r3 = u128{d0} * a.v[3] + u128{d1} * a.v[2] + u128{d4} * a.v[4];
    const u128 r4 = u128{d0} * a.v[4] + u128{d1} * a.v[3] + u128{a.v[2]} * a.v[2];
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

constexpr fe fe_sqn(fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// z^(2^250 - 1) and z^11, the common start of inversion and square root.
constexpr fe fe_pow250(const fe &z, fe *z11) {
    fe z2 = fe_sq(z);
    fe z9 = fe_mul(fe_sqn(z2, 2), z);
    fe t = fe_mul(z9, z2);  // z^11
    *z11 = t;
    // From here zN stands for z^(2^N - 1), unlike z2 and z9, which are plain powers. Squaring
    // shifts the exponent left and the product fills the gap: (2^5 - 1) * 2^5 + (2^5 - 1) = 2^10 -
    // 1.
    fe z5 = fe_mul(fe_sq(t), z9);               // 2^5 - 1
    fe z10 = fe_mul(fe_sqn(z5, 5), z5);         // 2^10 - 1
    fe z20 = fe_mul(fe_sqn(z10, 10), z10);      // 2^20 - 1
    fe z40 = fe_mul(fe_sqn(z20, 20), z20);      // 2^40 - 1
    fe z50 = fe_mul(fe_sqn(z40, 10), z10);      // 2^50 - 1
    fe z100 = fe_mul(fe_sqn(z50, 50), z50);     // 2^100 - 1
    fe z200 = fe_mul(fe_sqn(z100, 100), z100);  // 2^200 - 1
    return fe_mul(fe_sqn(z200, 50), z50);       // 2^250 - 1
}

// z^(p-2) = z^(2^255 - 21); the inverse of 0 comes out as 0.
constexpr fe fe_invert(const fe &z) {
    fe z11{};
    fe t = fe_pow250(z, &z11);
    // The exponent is (2^250 - 1) * 2^5 + 11 = 2^255 - 21.
    return fe_mul(fe_sqn(t, 5), z11);
}

// z^((p-5)/8) = z^(2^252 - 3), for square roots.
constexpr fe fe_pow22523(const fe &z) {
    fe z11{};
    fe t = fe_pow250(z, &z11);
    // The exponent is (2^250 - 1) * 2^2 + 1 = 2^252 - 3.
    return fe_mul(fe_sqn(t, 2), z);
}

constexpr uint64_t load64(const uint8_t *p) {
    uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    return r;
}

// The top bit is ignored; values from p to 2^255-1 are taken modulo p.
constexpr fe fe_frombytes(const uint8_t s[32]) {
    // Limb i starts at bit 51 * i, for instance 51 = 6 * 8 + 3. The last load starts at byte 24
    // with shift 12, since eight bytes from byte 25 would run past s[31].
    return fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
               (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

// The unique representative below p, little-endian.
constexpr void fe_tobytes(uint8_t s[32], const fe &a) {
    fe t = fe_carry(fe_carry(a));
    // q = 1 exactly when t >= p.
    uint64_t q = (t.v[0] + 19) >> 51;
    // Follows the carry of t + 19 through the limbs without storing the sum; it leaves limb 4 when
    // t + 19 reaches 2^255.
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    // With q = 1, adding 19 and dropping bit 255 in the last mask subtracts p: t = p becomes 2^255
    // and then 0.
    t.v[0] += 19 * q;
    t.v[1] += t.v[0] >> 51;
    t.v[0] &= kMask51;
    t.v[2] += t.v[1] >> 51;
    t.v[1] &= kMask51;
    t.v[3] += t.v[2] >> 51;
    t.v[2] &= kMask51;
    t.v[4] += t.v[3] >> 51;
    t.v[3] &= kMask51;
    t.v[4] &= kMask51;
    const uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                           (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) s[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
    }
}

// Negative means that the reduced value is odd: 1 is negative, p - 1 is not. The limbs must be
// reduced first, as p itself is odd but stands for 0.
constexpr bool fe_isnegative(const fe &a) {
    uint8_t s[32] = {};
    fe_tobytes(s, a);
    return s[0] & 1;
}

constexpr bool fe_iszero(const fe &a) {
    uint8_t s[32] = {};
    fe_tobytes(s, a);
    uint8_t acc = 0;
    for (uint8_t b : s) acc |= b;
    return acc == 0;
}

constexpr bool fe_equal(const fe &a, const fe &b) {
    return fe_iszero(fe_sub(a, b));
}

// f = g when b is 1, unchanged when b is 0, without a branch on b.
constexpr void fe_cmov(fe &f, const fe &g, uint64_t b) {
    // b must be exactly 0 or 1: 0 - 1 gives all ones, while another value would mix the bits of f
    // and g.
    const uint64_t mask = 0 - b;
    for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

constexpr void fe_cswap(fe &f, fe &g, uint64_t b) {
    const uint64_t mask = 0 - b;
    for (int i = 0; i < 5; ++i) {
        const uint64_t x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// d = -121665/121666, 2d and sqrt(-1) = 2^((p-1)/4), derived rather than transcribed.
constexpr fe kD = fe_mul(fe_neg(fe_small(121665)), fe_invert(fe_small(121666)));
constexpr fe kD2 = fe_add(kD, kD);
// 2^((p-1)/4) = 2^(2^253 - 5) = (2^(2^252 - 3))^2 * 2.
constexpr fe kSqrtM1 = fe_mul(fe_sq(fe_pow22523(fe_small(2))), fe_small(2));

}  // namespace ed25519

#endif
