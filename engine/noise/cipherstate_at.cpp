// Explicit-nonce sealing and opening for the data path. The packet-filter workers run in
// parallel and may hold consecutive frames of one peer at once; each thread keys a context of
// its own per call (for ChaCha20-Poly1305 that is a copy of the key and the nonce, no
// allocation once the thread's context exists), so a cipher state is only read here.
#include <cstring>

#include "noise/internal.h"

namespace {

using namespace noise_internal;

// The calling thread's cipher context, made on its first use and freed (which wipes it) when
// the thread ends. It remembers the state, the state's key generation and the direction it was
// last keyed with: consecutive packets of one peer and direction then set only their nonce,
// which spares the cipher's key set-up and its parameter look-ups. No secret is compared for
// that, and a new state at a freed one's address carries another generation.
struct ThreadCtx {
    EVP_CIPHER_CTX *ctx = nullptr;
    bool ready = false;
    const NoiseCipherState *state = nullptr;  // keyed for; null when not keyed
    uint64_t generation = 0;
    int enc = 0;
    ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
    EVP_CIPHER_CTX *get() {
        if (ready) return ctx;
        const EVP_CIPHER *cipher = primitives().chachapoly;
        if (cipher == nullptr) return nullptr;
        if (ctx == nullptr) ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) != 1) {
            return nullptr;
        }
        ready = true;
        return ctx;
    }
};
thread_local ThreadCtx tls_ctx;

bool key_ctx(EVP_CIPHER_CTX *ctx, const NoiseCipherState *cs, uint64_t nonce, int enc) {
    uint8_t iv[12] = {0};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    if (tls_ctx.state == cs && tls_ctx.generation == cs->generation && tls_ctx.enc == enc) {
        return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
    }
    tls_ctx.state = nullptr;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, cs->key, iv, enc) != 1) return false;
    tls_ctx.state = cs;
    tls_ctx.generation = cs->generation;
    tls_ctx.enc = enc;
    return true;
}

bool crypt(EVP_CIPHER_CTX *ctx, uint8_t *data, size_t len) {
    int outl = 0;
    return len == 0 || EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len)) == 1;
}

int check(const NoiseCipherState *cs, uint64_t nonce, const uint8_t *data) {
    if (cs == nullptr || data == nullptr) return NOISE_ERROR_INVALID_PARAM;
    if (!cs->has_key) return NOISE_ERROR_INVALID_STATE;
    if (nonce == kMaxNonce) return NOISE_ERROR_INVALID_NONCE;
    return NOISE_ERROR_NONE;
}

}  // namespace

extern "C" {

int noise_cipherstate_encrypt_at(const NoiseCipherState *state, uint64_t nonce, uint8_t *data,
                                 size_t len) {
    int err = check(state, nonce, data);
    if (err != NOISE_ERROR_NONE) return err;
    if (len > NOISE_MAX_PAYLOAD_LEN - kMacLen) return NOISE_ERROR_INVALID_LENGTH;
    EVP_CIPHER_CTX *ctx = tls_ctx.get();
    int outl = 0;
    if (ctx == nullptr || !key_ctx(ctx, state, nonce, 1) || !crypt(ctx, data, len) ||
        EVP_CipherFinal_ex(ctx, data + len, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int{kMacLen}, data + len) != 1) {
        return NOISE_ERROR_SYSTEM;
    }
    return NOISE_ERROR_NONE;
}

int noise_cipherstate_decrypt_at(const NoiseCipherState *state, uint64_t nonce, uint8_t *data,
                                 size_t len) {
    int err = check(state, nonce, data);
    if (err != NOISE_ERROR_NONE) return err;
    if (len < kMacLen || len > NOISE_MAX_PAYLOAD_LEN) return NOISE_ERROR_INVALID_LENGTH;
    EVP_CIPHER_CTX *ctx = tls_ctx.get();
    if (ctx == nullptr) return NOISE_ERROR_SYSTEM;
    const size_t plain = len - kMacLen;
    uint8_t tag[kMacLen];
    memcpy(tag, data + plain, kMacLen);
    if (!key_ctx(ctx, state, nonce, 0) || !crypt(ctx, data, plain) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int{kMacLen}, tag) != 1) {
        return NOISE_ERROR_SYSTEM;
    }
    int outl = 0;
    if (EVP_CipherFinal_ex(ctx, data + plain, &outl) != 1) {
        // ChaCha20 is a stream: running the key stream over the garbage once more restores the
        // ciphertext, so the caller can try another slot's key on the same bytes.
        if (key_ctx(ctx, state, nonce, 1)) crypt(ctx, data, plain);
        return NOISE_ERROR_MAC_FAILURE;
    }
    return NOISE_ERROR_NONE;
}

}  // extern "C"
