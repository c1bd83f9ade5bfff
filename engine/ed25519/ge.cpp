// Scalar multiplication: the fixed base point through a table of its multiples that the
// compiler computes, and the two-scalar form that signature verification needs.
#include "ed25519/ge.h"

#include <cstring>

namespace ed25519 {

namespace {

constexpr uint8_t kBaseEncoding[32] = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

constexpr ge_p3 base_point() {
    ge_p3 b = ge_p3_identity();
    ge_frombytes(b, kBaseEncoding);
    return b;
}

// Affine forms of n points with one field inversion for all of them.
template <int N>
constexpr void to_precomp(const ge_p3 (&pts)[N], ge_precomp (&out)[N]) {
    fe prefix[N]{};
    prefix[0] = pts[0].Z;
    for (int i = 1; i < N; ++i) prefix[i] = fe_mul(prefix[i - 1], pts[i].Z);
    fe inv = fe_invert(prefix[N - 1]);
    for (int i = N - 1; i >= 0; --i) {
        // Here inv is the inverse of the product of Z from point 0 to i, so multiplying by
        // prefix[i - 1] leaves 1 / Z of point i; the next line removes that Z from inv. A single
        // zero Z would spoil every output.
        const fe zinv = i > 0 ? fe_mul(inv, prefix[i - 1]) : inv;
        inv = fe_mul(inv, pts[i].Z);
        const fe x = fe_mul(pts[i].X, zinv);
        const fe y = fe_mul(pts[i].Y, zinv);
        out[i] = ge_precomp{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
    }
}

// ge_add also holds when p and q are the same point, which make_base_table relies on for 2 * row.
constexpr ge_p3 add(const ge_p3 &p, const ge_p3 &q) {
    return ge_p1p1_to_p3(ge_add(p, ge_p3_to_cached(q)));
}

// kBase.p[i][j] = (j + 1) * 256^i * B.
struct BaseTable {
    ge_precomp p[32][8];
};

constexpr BaseTable make_base_table() {
    ge_p3 pts[256]{};
    ge_p3 row = base_point();
    for (int i = 0; i < 32; ++i) {
        ge_p3 acc = row;
        for (int j = 0; j < 8; ++j) {
            pts[8 * i + j] = acc;
            acc = add(acc, row);
        }
        // Eight doublings multiply row by 256, because each table row serves two 4-bit digits.
        for (int k = 0; k < 8; ++k) row = ge_p1p1_to_p3(ge_p3_dbl(row));
    }
    ge_precomp flat[256]{};
    to_precomp(pts, flat);
    BaseTable t{};
    for (int i = 0; i < 256; ++i) t.p[i / 8][i % 8] = flat[i];
    return t;
}

// B, 3B, 5B, ..., 15B.
struct OddTable {
    ge_precomp p[8];
};

constexpr OddTable make_odd_table() {
    ge_p3 pts[8]{};
    const ge_p3 b = base_point();
    const ge_p3 b2 = ge_p1p1_to_p3(ge_p3_dbl(b));
    pts[0] = b;
    for (int i = 1; i < 8; ++i) pts[i] = add(pts[i - 1], b2);
    OddTable t{};
    to_precomp(pts, t.p);
    return t;
}

constexpr BaseTable kBase = make_base_table();
constexpr OddTable kBaseOdd = make_odd_table();

// x is 0 to 255; only x = 0 wraps in x - 1 and sets bit 63, giving 1.
uint64_t equal(int8_t b, int8_t c) {
    const uint64_t x = static_cast<uint8_t>(b ^ c);
    return (x - 1) >> 63;
}

uint64_t negative(int8_t b) {
    return static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63;
}

// table[pos][|b| - 1], negated for b < 0, identity for 0, without branches or lookups on b.
ge_precomp select(int pos, int8_t b) {
    const uint64_t neg = negative(b);
    // Subtracts 2b when b is negative: b = -3 gives -3 + 6 = 3.
    const int8_t babs = static_cast<int8_t>(b - static_cast<int8_t>(((0 - neg) & b) << 1));
    ge_precomp t = ge_precomp_identity();
    for (int j = 0; j < 8; ++j) {
        // All eight entries are read whatever b is; babs = 0 matches none and leaves the identity.
        const uint64_t m = equal(babs, static_cast<int8_t>(j + 1));
        fe_cmov(t.yplusx, kBase.p[pos][j].yplusx, m);
        fe_cmov(t.yminusx, kBase.p[pos][j].yminusx, m);
        fe_cmov(t.xy2d, kBase.p[pos][j].xy2d, m);
    }
    // Negating a point flips x, which swaps y + x with y - x and changes the sign of the product.
    const ge_precomp minus{t.yminusx, t.yplusx, fe_neg(t.xy2d)};
    fe_cmov(t.yplusx, minus.yplusx, neg);
    fe_cmov(t.yminusx, minus.yminusx, neg);
    fe_cmov(t.xy2d, minus.xy2d, neg);
    return t;
}

// Width-5 non-adjacent form: odd digits in [-15, 15], at most one in any five positions.
void wnaf(int8_t out[257], const uint8_t s[32]) {
    // The fifth word takes the carry when a negative digit is removed from a scalar near 2^256.
    uint64_t k[5] = {load64(s), load64(s + 8), load64(s + 16), load64(s + 24), 0};
    memset(out, 0, 257);
    for (int i = 0; i < 257 && (k[0] | k[1] | k[2] | k[3] | k[4]); ++i) {
        if (k[0] & 1) {
            int d = static_cast<int>(k[0] & 31);
            // Removing a digit congruent to k modulo 32 clears the low five bits, so at least four
            // zeros follow. For k = 23 the digit is -9, k becomes 32, and out[5] = 1: 32 - 9 = 23.
            if (d >= 16) d -= 32;
            out[i] = static_cast<int8_t>(d);
            if (d > 0) {
                k[0] -= static_cast<uint64_t>(d);  // no borrow: k = d (mod 32)
            } else {
                uint64_t carry = static_cast<uint64_t>(-d);
                for (int j = 0; j < 5 && carry; ++j) {
                    k[j] += carry;
                    carry = k[j] < carry;
                }
            }
        }
        for (int j = 0; j < 4; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
        k[4] >>= 1;
    }
}

}  // namespace

ge_p3 ge_scalarmult_base(const uint8_t a[32]) {
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
    }
    // Signed digits in [-8, 8].
    int8_t carry = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<int8_t>(e[i] + carry);
        // A digit of 8 or more becomes negative and passes 1 to the next: 9 gives carry 1 and
        // digit -7.
        carry = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<int8_t>(e[i] - carry * 16);
    }
    // The top digit is not split again: a scalar below 2^255 has at most 7 here, so the carry
    // makes it at most 8, the largest value select can match.
    e[63] = static_cast<int8_t>(e[63] + carry);

    ge_p3 h = ge_p3_identity();
    // Digit i has weight 16^i but the table holds only powers of 256, so the odd digits are summed
    // first, multiplied by 16 through four doublings, and the even ones added after that.
    for (int i = 1; i < 64; i += 2) h = ge_p1p1_to_p3(ge_madd(h, select(i / 2, e[i])));
    ge_p1p1 r = ge_p3_dbl(h);
    for (int i = 0; i < 3; ++i) r = ge_p2_dbl(ge_p1p1_to_p2(r));
    h = ge_p1p1_to_p3(r);
    for (int i = 0; i < 64; i += 2) h = ge_p1p1_to_p3(ge_madd(h, select(i / 2, e[i])));
    return h;
}

ge_p2 ge_double_scalarmult_vartime(const uint8_t a[32], const ge_p3 &A, const uint8_t b[32]) {
    int8_t an[257], bn[257];
    wnaf(an, a);
    wnaf(bn, b);

    ge_cached ai[8];  // A, 3A, ..., 15A
    ai[0] = ge_p3_to_cached(A);
    const ge_p3 a2 = ge_p1p1_to_p3(ge_p3_dbl(A));
    for (int i = 1; i < 8; ++i) ai[i] = ge_p3_to_cached(ge_p1p1_to_p3(ge_add(a2, ai[i - 1])));

    // Skips the leading zeros; when both scalars are 0, i ends at -1 and the identity set below is
    // returned.
    int i = 256;
    while (i >= 0 && an[i] == 0 && bn[i] == 0) --i;
    ge_p2 r{fe_zero(), fe_one(), fe_one()};
    for (; i >= 0; --i) {
        ge_p1p1 t = ge_p2_dbl(r);
        if (an[i] > 0) {
            // Nonzero digits are odd, so half the absolute value picks the entry: 1 gives index 0,
            // 15 gives 7.
            t = ge_add(ge_p1p1_to_p3(t), ai[an[i] / 2]);
        } else if (an[i] < 0) {
            t = ge_sub(ge_p1p1_to_p3(t), ai[-an[i] / 2]);
        }
        if (bn[i] > 0) {
            t = ge_madd(ge_p1p1_to_p3(t), kBaseOdd.p[bn[i] / 2]);
        } else if (bn[i] < 0) {
            t = ge_msub(ge_p1p1_to_p3(t), kBaseOdd.p[-bn[i] / 2]);
        }
        r = ge_p1p1_to_p2(t);
    }
    return r;
}

}  // namespace ed25519
