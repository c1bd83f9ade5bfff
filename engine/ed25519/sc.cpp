// Barrett reduction in 64-bit limbs: q = floor(floor(x / 2^192) * mu / 2^320) with
// mu = floor(2^512 / L) is at most two below floor(x / L), so x - q*L needs at most two
// further subtractions of L, done without branches.
#include "ed25519/sc.h"

#include <cstring>

#include "ed25519/fe.h"

namespace ed25519 {

namespace {

constexpr uint64_t kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
constexpr uint64_t kMu[5] = {0xed9ce5a30a2c131b, 0x2106215d086329a7, 0xffffffffffffffeb,
                             0xffffffffffffffff, 0xf};

// r -= L when r >= L (r has five limbs, the top one tiny).
void reduce_once(uint64_t r[5]) {
    uint64_t t[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        const uint64_t l = i < 4 ? kL[i] : 0;
        const u128 d = u128{r[i]} - l - borrow;
        t[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const uint64_t keep = 0 - borrow;  // all ones when r < L
    for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

// x has eight limbs (below 2^512); writes x mod L.
void barrett(uint8_t out[32], const uint64_t x[8]) {
    uint64_t q[10] = {};
    for (int i = 0; i < 5; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 5; ++j) {
            const u128 t = u128{x[3 + i]} * kMu[j] + q[i + j] + carry;
            q[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        q[i + 5] = carry;
    }
    const uint64_t *q3 = q + 5;
    // q3 * L mod 2^320
    uint64_t ql[5] = {};
    for (int i = 0; i < 5; ++i) {
        uint64_t carry = 0;
        for (int j = 0; i + j < 5 && j < 4; ++j) {
            const u128 t = u128{q3[i]} * kL[j] + ql[i + j] + carry;
            ql[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        if (i + 4 < 5) ql[i + 4] += carry;
    }
    uint64_t r[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        const u128 d = u128{x[i]} - ql[i] - borrow;
        r[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    reduce_once(r);
    reduce_once(r);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(r[i] >> (8 * j));
    }
}

}  // namespace

void sc_reduce(uint8_t s[64]) {
    uint64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = load64(s + 8 * i);
    uint8_t out[32];
    barrett(out, x);
    memcpy(s, out, 32);
}

void sc_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
    uint64_t al[4], bl[4];
    uint64_t x[8] = {};
    for (int i = 0; i < 4; ++i) {
        al[i] = load64(a + 8 * i);
        bl[i] = load64(b + 8 * i);
        x[i] = load64(c + 8 * i);
    }
    // a * b + c stays below 2^512 for the scalars used here (a, b < 2^255, c < 2^256).
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 t = u128{al[i]} * bl[j] + x[i + j] + carry;
            x[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        for (int k = i + 4; k < 8 && carry; ++k) {
            const u128 t = u128{x[k]} + carry;
            x[k] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    }
    barrett(s, x);
}

bool sc_is_canonical(const uint8_t s[32]) {
    for (int i = 3; i >= 0; --i) {
        const uint64_t v = load64(s + 8 * i);
        if (v != kL[i]) return v < kL[i];
    }
    return false;  // equal to L
}

}  // namespace ed25519
