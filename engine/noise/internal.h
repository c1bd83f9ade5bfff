// Shared pieces of the Noise layer: the object layouts and the primitives over OpenSSL.
#ifndef VYN_NOISE_INTERNAL_H
#define VYN_NOISE_INTERNAL_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "noise/protocol.h"

namespace noise_internal {

constexpr size_t kHashLen = 32;        // BLAKE2s
constexpr size_t kBlockLen = 64;       // BLAKE2s
constexpr size_t kKeyLen = 32;         // ChaCha20-Poly1305 and Curve25519
constexpr size_t kMacLen = 16;         // Poly1305
constexpr uint64_t kMaxNonce = ~0ull;  // reserved: a cipher state never uses it

// The algorithms, fetched once per process; null members mean the provider lacks them.
struct Primitives {
    EVP_MD *blake2s = nullptr;
    EVP_CIPHER *chachapoly = nullptr;
};
const Primitives &primitives();

// BLAKE2s of the concatenation of up to three parts.
bool hash(uint8_t out[kHashLen], const uint8_t *a, size_t alen, const uint8_t *b = nullptr,
          size_t blen = 0, const uint8_t *c = nullptr, size_t clen = 0);
// HKDF over HMAC-BLAKE2s with two or three outputs of kHashLen (out3 may be null).
bool hkdf(const uint8_t ck[kHashLen], const uint8_t *ikm, size_t ikm_len, uint8_t out1[kHashLen],
          uint8_t out2[kHashLen], uint8_t out3[kHashLen] = nullptr);

// Zeroing that the compiler keeps.
void wipe(void *p, size_t n);

}  // namespace noise_internal

struct NoiseCipherState_s {
    uint64_t n;
    bool has_key;
    // Keyed once; each message only sets the nonce, which keeps the per-packet cost to the
    // cipher's own work.
    EVP_CIPHER_CTX *ctx;
    // The key itself, for the explicit-nonce calls that run on the caller's own context (so
    // that several threads can use one state at once); wiped with the state.
    uint8_t key[noise_internal::kKeyLen];
    // Told afresh, process-wide, each time a key is set (never 0 for a keyed state): a thread's
    // context keyed for this state and generation holds this key, even when a new state was
    // made where an old one was freed.
    uint64_t generation;
};

struct NoiseDHState_s {
    uint8_t private_key[noise_internal::kKeyLen];
    uint8_t public_key[noise_internal::kKeyLen];
    bool has_private;
    bool has_public;
    EVP_PKEY *pkey;  // the private key in OpenSSL form, made when the key pair is set
};

namespace noise_internal {

NoiseCipherState *cipherstate_new();
// Sets the key and resets the nonce to 0.
int cipherstate_init_key(NoiseCipherState *cs, const uint8_t key[kKeyLen]);
// The AEAD itself, with an explicit buffer: in place over `len` bytes, MAC after them.
int cipherstate_seal(NoiseCipherState *cs, const uint8_t *ad, size_t ad_len, uint8_t *data,
                     size_t len);
// `len` counts the MAC; on failure the data is left as it came in.
int cipherstate_open(NoiseCipherState *cs, const uint8_t *ad, size_t ad_len, uint8_t *data,
                     size_t len);

NoiseDHState *dhstate_new();
int dhstate_copy_keypair(NoiseDHState *to, const NoiseDHState *from);

}  // namespace noise_internal

#endif
