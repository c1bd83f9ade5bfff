// SHA-512 as FIPS 180-4 describes it. Everything stays on the caller's stack.
#include "ed25519/sha512.h"

#include <cstring>

namespace {

// Turns a message into a 64-byte digest by folding 128-byte blocks into eight 64-bit words. A
// context goes through init, then updates, then final; the one-shot function runs these steps on a
// context of its own. Update compresses whole blocks straight from the input and keeps a remainder
// in buf, so curlen is below 128 between calls. The length field counts only compressed blocks
// until final adds the buffered bytes, pads them and writes the state out big-endian.
constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// n must lie between 1 and 63, because a shift by 64 is undefined; the callers here pass constants
// from 1 to 61.
inline uint64_t rotr(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
inline uint64_t load_be(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

inline void store_be(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Reads exactly 128 bytes and leaves the length count to the caller.
void compress(uint64_t state[8], const uint8_t block[128]) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be(block + 8 * i);
    // Each word needs those 16, 15, 7 and 2 places back, so the schedule must fill upwards: w[16]
    // comes from w[0], w[1], w[9] and w[14]. Sums wrap modulo 2^64 by design.
    for (int i = 16; i < 80; ++i) {
        const uint64_t s0 = rotr(w[i - 15], 1) ^ rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
        const uint64_t s1 = rotr(w[i - 2], 19) ^ rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 80; ++i) {
        const uint64_t S1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
        const uint64_t ch = (e & f) ^ (~e & g);
        const uint64_t t1 = h + S1 + ch + K[i] + w[i];
        const uint64_t S0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
        const uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint64_t t2 = S0 + maj;
        // The shift runs from h down to a so that each variable is read before it is overwritten;
        // e takes the old d before d changes.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

extern "C" {

int sha512_init1(sha512_context *md) {
    if (!md) return 1;
    md->length = 0;
    md->curlen = 0;
    memcpy(md->state, kInit, sizeof kInit);
    return 0;
}

// A null input is accepted when inlen is 0.
int sha512_update1(sha512_context *md, const uint8_t *in, size_t inlen) {
    if (!md || (!in && inlen)) return 1;
    // A larger curlen would make 128 - curlen wrap and the copy run past buf.
    if (md->curlen > sizeof md->buf) return 1;
    while (inlen > 0) {
        // Direct compression needs an empty buffer, or bytes would be hashed out of order. With
        // 100 bytes waiting and 300 coming in, 28 complete the buffer, two blocks go directly and
        // 16 stay behind.
        if (md->curlen == 0 && inlen >= 128) {
            compress(md->state, in);
            md->length += 128 * 8;
            in += 128;
            inlen -= 128;
            continue;
        }
        size_t n = 128 - md->curlen;
        if (n > inlen) n = inlen;
        memcpy(md->buf + md->curlen, in, n);
        md->curlen += n;
        in += n;
        inlen -= n;
        if (md->curlen == 128) {
            compress(md->state, md->buf);
            md->length += 128 * 8;
            md->curlen = 0;
        }
    }
    return 0;
}

int sha512_final1(sha512_context *md, uint8_t *out) {
    if (!md || !out) return 1;
    // The 0x80 marker needs at least one free byte in buf.
    if (md->curlen >= sizeof md->buf) return 1;
    // Must run before the marker is stored, since curlen then counts a byte that is not message.
    md->length += md->curlen * 8;
    md->buf[md->curlen++] = 0x80;
    // The length takes the last 16 bytes of a block; this one has no room left for it.
    if (md->curlen > 112) {
        // With 111 message bytes the marker makes 112 and the length still fits; with 112 it makes
        // 113, so this block is zero-filled and the length goes into another.
        memset(md->buf + md->curlen, 0, 128 - md->curlen);
        compress(md->state, md->buf);
        md->curlen = 0;
    }
    memset(md->buf + md->curlen, 0, 120 - md->curlen);
    store_be(md->buf + 120, md->length);  // the upper 64 bits of the 128-bit length are 0
    compress(md->state, md->buf);
    for (int i = 0; i < 8; ++i) store_be(out + 8 * i, md->state[i]);
    return 0;
}

int sha512(const uint8_t *message, size_t message_len, uint8_t *out) {
    sha512_context ctx;
    if (sha512_init1(&ctx) || sha512_update1(&ctx, message, message_len) ||
        sha512_final1(&ctx, out)) {
        return 1;
    }
    return 0;
}

}  // extern "C"
