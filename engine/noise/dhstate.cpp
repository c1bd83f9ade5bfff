// Curve25519 key pairs and X25519 over OpenSSL.
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "noise/internal.h"

namespace noise_internal {

namespace {

// Holds X25519 key pairs or lone public keys and computes shared secrets from them. A private key
// is kept both as raw bytes and as an OpenSSL object; install_private sets the two together with
// the derived public key, and forget_private drops both but leaves the public key. So has_private
// implies a usable pkey and a matching public key, while has_public alone marks a state such as a
// peer's. Every path that sets a private key goes through install_private, and
// noise_dhstate_calculate combines one state's private key with another's public key.
void forget_private(NoiseDHState *st) {
    EVP_PKEY_free(st->pkey);
    st->pkey = nullptr;
    wipe(st->private_key, kKeyLen);
    st->has_private = false;
}

// Installs a private key and derives its public key.
int install_private(NoiseDHState *st, const uint8_t *private_key) {
    // The steps that can fail work on locals, so an error leaves the state with the keys it had.
    EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, kKeyLen);
    if (!pkey) return NOISE_ERROR_INVALID_PRIVATE_KEY;
    size_t publen = kKeyLen;
    uint8_t pub[kKeyLen];
    if (EVP_PKEY_get_raw_public_key(pkey, pub, &publen) != 1 || publen != kKeyLen) {
        EVP_PKEY_free(pkey);
        return NOISE_ERROR_SYSTEM;
    }
    // This wipes the stored private key before the copy below, so private_key must not point into
    // st itself.
    forget_private(st);
    st->pkey = pkey;
    memcpy(st->private_key, private_key, kKeyLen);
    memcpy(st->public_key, pub, kKeyLen);
    st->has_private = true;
    st->has_public = true;
    return NOISE_ERROR_NONE;
}

}  // namespace

// Zeroed memory is a valid empty state: no keys and a null pkey. Returns null when memory runs
// out.
NoiseDHState *dhstate_new() {
    return static_cast<NoiseDHState *>(calloc(1, sizeof(NoiseDHState)));
}

// Copies a key pair, a lone public key or an empty state. The two states must be distinct, since
// the target's private key is wiped on the way.
int dhstate_copy_keypair(NoiseDHState *to, const NoiseDHState *from) {
    if (from->has_private) return install_private(to, from->private_key);
    // Without this, an old private key would stay beside a public key it does not belong to.
    forget_private(to);
    memcpy(to->public_key, from->public_key, kKeyLen);
    to->has_public = from->has_public;
    return NOISE_ERROR_NONE;
}

}  // namespace noise_internal

using namespace noise_internal;

extern "C" {

int noise_dhstate_new_by_name(NoiseDHState **state, const char *name) {
    // Cleared early, so the caller finds null after any later failure.
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    *state = nullptr;
    if (!name) return NOISE_ERROR_INVALID_PARAM;
    if (strcmp(name, "25519") != 0) return NOISE_ERROR_UNKNOWN_NAME;
    *state = dhstate_new();
    return *state ? NOISE_ERROR_NONE : NOISE_ERROR_NO_MEMORY;
}

int noise_dhstate_free(NoiseDHState *state) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    // Must precede the wipe, which would erase the pointer to the OpenSSL object and leak it.
    forget_private(state);
    wipe(state, sizeof *state);
    free(state);
    return NOISE_ERROR_NONE;
}

// X25519 uses one size for public, private and shared keys, so the three length calls agree; 0
// means a null state.
size_t noise_dhstate_get_public_key_length(const NoiseDHState *state) {
    return state ? kKeyLen : 0;
}

size_t noise_dhstate_get_private_key_length(const NoiseDHState *state) {
    return state ? kKeyLen : 0;
}

size_t noise_dhstate_get_shared_key_length(const NoiseDHState *state) {
    return state ? kKeyLen : 0;
}

// A true result covers the public key too, because it is derived whenever a private key is
// installed.
int noise_dhstate_has_keypair(const NoiseDHState *state) {
    return state && state->has_private;
}

int noise_dhstate_has_public_key(const NoiseDHState *state) {
    return state && state->has_public;
}

int noise_dhstate_generate_keypair(NoiseDHState *state) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    uint8_t priv[kKeyLen];
    if (RAND_bytes(priv, sizeof priv) != 1) return NOISE_ERROR_SYSTEM;
    // Stored clamped, the form every X25519 implementation turns it into anyway.
    priv[0] &= 0xF8;
    // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    priv[31] = static_cast<uint8_t>((priv[31] & 0x7F) | 0x40);
    int err = install_private(state, priv);
    // Runs on success and failure alike, so the stack keeps no copy of the key.
    wipe(priv, sizeof priv);
    return err;
}

// Accepts the pair only if the private key really yields the given public key; a mismatch leaves
// the state untouched.
int noise_dhstate_set_keypair(NoiseDHState *state, const uint8_t *private_key,
                              size_t private_key_len, const uint8_t *public_key,
                              size_t public_key_len) {
    if (!state || !private_key || !public_key) return NOISE_ERROR_INVALID_PARAM;
    if (private_key_len != kKeyLen || public_key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    // A zeroed scratch state on the stack. Its null pkey lets forget_private run on it even when
    // the install fails.
    NoiseDHState probe{};
    int err = install_private(&probe, private_key);
    bool match = err == NOISE_ERROR_NONE && memcmp(probe.public_key, public_key, kKeyLen) == 0;
    // Comes before the returns below so that each of them leaves the scratch private key wiped and
    // its OpenSSL object freed.
    forget_private(&probe);
    if (err != NOISE_ERROR_NONE) return err;
    if (!match) return NOISE_ERROR_INVALID_PUBLIC_KEY;
    return install_private(state, private_key);
}

int noise_dhstate_set_keypair_private(NoiseDHState *state, const uint8_t *private_key,
                                      size_t private_key_len) {
    if (!state || !private_key) return NOISE_ERROR_INVALID_PARAM;
    if (private_key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    return install_private(state, private_key);
}

// Both buffers are written only after all checks pass. The caller then holds a copy of the secret
// and has to wipe it.
int noise_dhstate_get_keypair(const NoiseDHState *state, uint8_t *private_key,
                              size_t private_key_len, uint8_t *public_key, size_t public_key_len) {
    if (!state || !private_key || !public_key) return NOISE_ERROR_INVALID_PARAM;
    if (private_key_len != kKeyLen || public_key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    if (!state->has_private) return NOISE_ERROR_INVALID_STATE;
    memcpy(private_key, state->private_key, kKeyLen);
    memcpy(public_key, state->public_key, kKeyLen);
    return NOISE_ERROR_NONE;
}

// Turns the state into a public-only one: a private key it held is dropped, as it would not match
// the new public key.
int noise_dhstate_set_public_key(NoiseDHState *state, const uint8_t *public_key,
                                 size_t public_key_len) {
    if (!state || !public_key) return NOISE_ERROR_INVALID_PARAM;
    if (public_key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    forget_private(state);
    memcpy(state->public_key, public_key, kKeyLen);
    state->has_public = true;
    return NOISE_ERROR_NONE;
}

int noise_dhstate_get_public_key(const NoiseDHState *state, uint8_t *public_key,
                                 size_t public_key_len) {
    if (!state || !public_key) return NOISE_ERROR_INVALID_PARAM;
    if (public_key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    if (!state->has_public) return NOISE_ERROR_INVALID_STATE;
    memcpy(public_key, state->public_key, kKeyLen);
    return NOISE_ERROR_NONE;
}

// The state itself stays allocated and can take new keys.
int noise_dhstate_clear_key(NoiseDHState *state) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    forget_private(state);
    wipe(state->public_key, kKeyLen);
    state->has_public = false;
    return NOISE_ERROR_NONE;
}

// Argument and missing-key errors return before shared_key is touched; a failed derivation wipes
// it.
int noise_dhstate_calculate(const NoiseDHState *private_key_state,
                            const NoiseDHState *public_key_state, uint8_t *shared_key,
                            size_t shared_key_len) {
    if (!private_key_state || !public_key_state || !shared_key) return NOISE_ERROR_INVALID_PARAM;
    if (shared_key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    if (!private_key_state->has_private) return NOISE_ERROR_INVALID_PRIVATE_KEY;
    if (!public_key_state->has_public) return NOISE_ERROR_INVALID_PUBLIC_KEY;
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                 public_key_state->public_key, kKeyLen);
    if (!peer) return NOISE_ERROR_INVALID_PUBLIC_KEY;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(private_key_state->pkey, nullptr);
    // Passes the buffer size in and receives the number of bytes written, which must again be
    // kKeyLen.
    size_t len = kKeyLen;
    // OpenSSL refuses an all-zero result (a low-order public key), which keeps such a key
    // from ever keying a session.
    int err = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                      EVP_PKEY_derive(ctx, shared_key, &len) == 1 && len == kKeyLen
                  ? NOISE_ERROR_NONE
                  : NOISE_ERROR_INVALID_PUBLIC_KEY;
    // ctx may be null here if its creation failed; OpenSSL's free function accepts that.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (err != NOISE_ERROR_NONE) wipe(shared_key, shared_key_len);
    return err;
}

}  // extern "C"
