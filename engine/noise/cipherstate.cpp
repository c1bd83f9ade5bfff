// ChaCha20-Poly1305 cipher states: in-place AEAD with the Noise nonce (32 zero bits, then the
// 64-bit counter in little-endian order). The nonce 2^64-1 is reserved, so a state whose
// counter reaches it refuses to work instead of wrapping to a nonce it has used before.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "noise/internal.h"

namespace noise_internal {

namespace {

// Seals and opens data in place, using up one nonce of the state for each success. Setting a key
// restarts the counter and gives the state a new generation number. The extern "C" calls check
// arguments and buffer room, then pass to cipherstate_seal or cipherstate_open, which set the
// nonce, feed the associated data, process the text and finish with the tag. A state without a key
// lets text through unchanged. Sealing and opening change the state's context and counter without
// a lock, so two threads must not do so on one state at once.
void make_iv(uint8_t iv[12], uint64_t n) {
    memset(iv, 0, 4);
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// Sets the nonce and direction on the keyed context and feeds the associated data.
bool begin(NoiseCipherState *cs, const uint8_t *ad, size_t ad_len, int enc) {
    uint8_t iv[12];
    make_iv(iv, cs->n);
    int outl = 0;
    // The null cipher and key keep what cipherstate_init_key installed; only nonce and direction
    // change.
    if (EVP_CipherInit_ex(cs->ctx, nullptr, nullptr, nullptr, iv, enc) != 1) return false;
    // A null output pointer tells OpenSSL that these bytes are associated data, to be
    // authenticated but not encrypted.
    return ad_len == 0 ||
           EVP_CipherUpdate(cs->ctx, nullptr, &outl, ad, static_cast<int>(ad_len)) == 1;
}

// Works in place because a stream cipher puts out as many bytes as it takes in. begin must have
// run first.
bool run(NoiseCipherState *cs, uint8_t *data, size_t len) {
    int outl = 0;
    return len == 0 || EVP_CipherUpdate(cs->ctx, data, &outl, data, static_cast<int>(len)) == 1;
}

}  // namespace

// Zeroed memory means the state starts without a key. The caller owns the result and releases it
// with noise_cipherstate_free.
NoiseCipherState *cipherstate_new() {
    auto *cs = static_cast<NoiseCipherState *>(calloc(1, sizeof(NoiseCipherState)));
    if (!cs) return nullptr;
    cs->ctx = EVP_CIPHER_CTX_new();
    if (!cs->ctx) {
        free(cs);
        return nullptr;
    }
    return cs;
}

int cipherstate_init_key(NoiseCipherState *cs, const uint8_t key[kKeyLen]) {
    const EVP_CIPHER *cipher = primitives().chachapoly;
    if (!cipher) return NOISE_ERROR_SYSTEM;
    if (EVP_CipherInit_ex(cs->ctx, cipher, nullptr, key, nullptr, 1) != 1) {
        cs->has_key = false;
        return NOISE_ERROR_SYSTEM;
    }
    // The explicit-nonce calls key their per-thread contexts from this copy.
    memcpy(cs->key, key, kKeyLen);
    static std::atomic<uint64_t> generations{0};
    // Numbers start at 1, so none equals the 0 of a fresh per-thread context. Relaxed order is
    // enough because only uniqueness counts.
    cs->generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
    // Restarting at 0 requires a key that has not sealed anything before, otherwise nonces repeat.
    cs->n = 0;
    cs->has_key = true;
    return NOISE_ERROR_NONE;
}

// data must have room for len + kMacLen bytes, as the tag is written right behind the text.
int cipherstate_seal(NoiseCipherState *cs, const uint8_t *ad, size_t ad_len, uint8_t *data,
                     size_t len) {
    if (cs->n == kMaxNonce) return NOISE_ERROR_INVALID_NONCE;
    if (len > NOISE_MAX_PAYLOAD_LEN - kMacLen) return NOISE_ERROR_INVALID_LENGTH;
    int outl = 0;
    // The order is fixed: the tag can be fetched only after the final step has completed it.
    if (!begin(cs, ad, ad_len, 1) || !run(cs, data, len) ||
        EVP_CipherFinal_ex(cs->ctx, data + len, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(cs->ctx, EVP_CTRL_AEAD_GET_TAG, int{kMacLen}, data + len) != 1) {
        return NOISE_ERROR_SYSTEM;
    }
    ++cs->n;
    return NOISE_ERROR_NONE;
}

// data holds the ciphertext followed by its tag. The text is decrypted before the tag is checked,
// so it may be used only when the result is NOISE_ERROR_NONE.
int cipherstate_open(NoiseCipherState *cs, const uint8_t *ad, size_t ad_len, uint8_t *data,
                     size_t len) {
    if (cs->n == kMaxNonce) return NOISE_ERROR_INVALID_NONCE;
    // The lower bound also keeps the subtraction below from wrapping.
    if (len < kMacLen || len > NOISE_MAX_PAYLOAD_LEN) return NOISE_ERROR_INVALID_LENGTH;
    const size_t plain = len - kMacLen;
    uint8_t tag[kMacLen];
    memcpy(tag, data + plain, kMacLen);
    if (!begin(cs, ad, ad_len, 0) || !run(cs, data, plain) ||
        EVP_CIPHER_CTX_ctrl(cs->ctx, EVP_CTRL_AEAD_SET_TAG, int{kMacLen}, tag) != 1) {
        return NOISE_ERROR_SYSTEM;
    }
    int outl = 0;
    if (EVP_CipherFinal_ex(cs->ctx, data + plain, &outl) != 1) {
        // The stream cipher already turned the data into garbage; running the same key
        // stream over it once more gives the ciphertext back, so a caller can retry with
        // another nonce (the cipher module does, after lost frames).
        if (begin(cs, ad, ad_len, 1)) run(cs, data, plain);
        return NOISE_ERROR_MAC_FAILURE;
    }
    // A message that fails authentication does not get here, so it cannot move the counter away
    // from the nonce expected next.
    ++cs->n;
    return NOISE_ERROR_NONE;
}

}  // namespace noise_internal

using namespace noise_internal;

extern "C" {

int noise_cipherstate_free(NoiseCipherState *state) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    // The context goes first, because the wipe also clears the pointer to it.
    EVP_CIPHER_CTX_free(state->ctx);
    wipe(state, sizeof *state);
    free(state);
    return NOISE_ERROR_NONE;
}

size_t noise_cipherstate_get_key_length(const NoiseCipherState *state) {
    return state ? kKeyLen : 0;
}

// Gives 0 until a key is set, which matches the bytes encryption adds in either case.
size_t noise_cipherstate_get_mac_length(const NoiseCipherState *state) {
    return state && state->has_key ? kMacLen : 0;
}

int noise_cipherstate_has_key(const NoiseCipherState *state) {
    return state && state->has_key;
}

int noise_cipherstate_encrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_len,
                                      NoiseBuffer *buffer) {
    if (!state || !buffer || !buffer->data || (!ad && ad_len)) return NOISE_ERROR_INVALID_PARAM;
    if (!state->has_key) return NOISE_ERROR_NONE;  // no key yet: the text passes unchanged
    // The first comparison keeps the subtraction in the second from wrapping.
    if (buffer->max_size < buffer->size || buffer->max_size - buffer->size < kMacLen) {
        return NOISE_ERROR_INVALID_LENGTH;
    }
    int err = cipherstate_seal(state, ad, ad_len, buffer->data, buffer->size);
    if (err == NOISE_ERROR_NONE) buffer->size += kMacLen;
    return err;
}

int noise_cipherstate_decrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_len,
                                      NoiseBuffer *buffer) {
    if (!state || !buffer || !buffer->data || (!ad && ad_len)) return NOISE_ERROR_INVALID_PARAM;
    if (!state->has_key) return NOISE_ERROR_NONE;
    if (buffer->size > buffer->max_size) return NOISE_ERROR_INVALID_LENGTH;
    int err = cipherstate_open(state, ad, ad_len, buffer->data, buffer->size);
    if (err == NOISE_ERROR_NONE) buffer->size -= kMacLen;
    return err;
}

int noise_cipherstate_encrypt(NoiseCipherState *state, NoiseBuffer *buffer) {
    return noise_cipherstate_encrypt_with_ad(state, nullptr, 0, buffer);
}

int noise_cipherstate_decrypt(NoiseCipherState *state, NoiseBuffer *buffer) {
    return noise_cipherstate_decrypt_with_ad(state, nullptr, 0, buffer);
}

// Going back to a nonce already used for sealing under this key would break the cipher. Setting
// kMaxNonce is accepted, and sealing and opening are refused from then on.
int noise_cipherstate_set_nonce(NoiseCipherState *state, uint64_t nonce) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    if (!state->has_key) return NOISE_ERROR_INVALID_STATE;
    state->n = nonce;
    return NOISE_ERROR_NONE;
}

uint64_t noise_cipherstate_get_nonce(const NoiseCipherState *state) {
    return state ? state->n : 0;
}

}  // extern "C"
