// BLAKE2s, HMAC-BLAKE2s and HKDF for the symmetric state, and the library's set-up.

#include <cstring>
#include <initializer_list>

#include "noise/internal.h"

#include "vyn_wipe.h"

namespace noise_internal {

// Builds the hashing and key derivation of the handshake on OpenSSL's EVP calls. The algorithms
// are fetched once, on first use even with several threads, and noise_init reports whether both
// were found. hash and hkdf each make one digest context, which digest and hmac restart for each
// run. Outputs are written after the caller's inputs have been read, so the two may share memory.
const Primitives &primitives() {
    static const Primitives p = [] {
        Primitives q;
        q.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        q.chachapoly = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        return q;
    }();
    return p;
}

void wipe(void *p, size_t n) {
    if (p && n) vyn_wipe(p, n);
}

namespace {

struct Part {
    const uint8_t *data;
    size_t len;
};

bool digest(EVP_MD_CTX *ctx, uint8_t out[kHashLen], std::initializer_list<Part> parts) {
    if (EVP_DigestInit_ex2(ctx, primitives().blake2s, nullptr) != 1) return false;
    for (const Part &p : parts) {
        // Empty parts are skipped, so a null pointer with length 0 never reaches OpenSSL.
        if (p.len && EVP_DigestUpdate(ctx, p.data, p.len) != 1) return false;
    }
    unsigned int n = 0;
    return EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kHashLen;
}

// HMAC by its definition; every key here is one hash long, well below the block length.
bool hmac(EVP_MD_CTX *ctx, const uint8_t key[kHashLen], std::initializer_list<Part> parts,
          uint8_t out[kHashLen]) {
    uint8_t pad[kBlockLen];
    uint8_t inner[kHashLen];
    memset(pad, 0x36, sizeof pad);
    // The key fills the first 32 bytes; the other 32 stay 0x36, as if the key were padded with
    // zeros.
    for (size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
    bool ok = EVP_DigestInit_ex2(ctx, primitives().blake2s, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, pad, sizeof pad) == 1;
    for (const Part &p : parts) {
        if (ok && p.len) ok = EVP_DigestUpdate(ctx, p.data, p.len) == 1;
    }
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, inner, &n) == 1;
    // Turns the inner pad into the outer one without the key: the old 0x36 cancels out. A key byte
    // 0x01 stands as 0x37 and becomes 0x5d, which is 0x01 ^ 0x5c.
    for (size_t i = 0; i < kBlockLen; ++i) pad[i] ^= 0x36 ^ 0x5c;
    ok = ok && digest(ctx, out, {{pad, sizeof pad}, {inner, sizeof inner}});
    wipe(pad, sizeof pad);
    wipe(inner, sizeof inner);
    return ok;
}

}  // namespace

bool hash(uint8_t out[kHashLen], const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
          const uint8_t *c, size_t clen) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = digest(ctx, out, {{a, alen}, {b, blen}, {c, clen}});
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool hkdf(const uint8_t ck[kHashLen], const uint8_t *ikm, size_t ikm_len, uint8_t out1[kHashLen],
          uint8_t out2[kHashLen], uint8_t out3[kHashLen]) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    uint8_t temp[kHashLen];
    uint8_t o1[kHashLen];
    uint8_t o2[kHashLen];
    const uint8_t one = 1, two = 2, three = 3;
    // temp is the extracted key; each output is an HMAC under it of the output before and a
    // counter byte.
    bool ok = hmac(ctx, ck, {{ikm, ikm_len}}, temp) && hmac(ctx, temp, {{&one, 1}}, o1) &&
              hmac(ctx, temp, {{o1, kHashLen}, {&two, 1}}, o2);
    if (ok && out3) ok = hmac(ctx, temp, {{o2, kHashLen}, {&three, 1}}, out3);
    // Copied only on success, so a caller that passes ck as out1 keeps its old value when a step
    // fails.
    if (ok) {
        memcpy(out1, o1, kHashLen);
        memcpy(out2, o2, kHashLen);
    }
    wipe(temp, sizeof temp);
    wipe(o1, sizeof o1);
    wipe(o2, sizeof o2);
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace noise_internal

using namespace noise_internal;

extern "C" int noise_init(void) {
    const Primitives &p = primitives();
    return p.blake2s && p.chachapoly ? NOISE_ERROR_NONE : NOISE_ERROR_SYSTEM;
}
