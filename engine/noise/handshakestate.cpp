// Handshake states for the IK pattern over 25519, ChaChaPoly and BLAKE2s, in its plain form and
// in the older pre-shared-key form ("NoisePSK_"): there the key is mixed into the chaining key
// right after the prologue, and every ephemeral public key is also mixed in as key material, so
// the pre-shared key binds the ephemerals.
//
//   IK:  <- s
//        ...
//        -> e, es, s, ss
//        <- e, ee, se
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "noise/internal.h"

using namespace noise_internal;

// Runs the two-message handshake as a state machine, from a protocol name to a pair of transport
// ciphers. Keys, prologue and pre-shared key are set first; start then mixes in what both sides
// already know and picks the first action by role. From there write_message and read_message walk
// the token list of the current message, and advance flips the action until split can run. Both
// peers must feed h and ck the same bytes in the same order, or the next MAC check fails. An error
// while tokens are handled ends in the failed action, which no call here leaves.
struct NoiseHandshakeState_s {
    int role;
    // Gates the calls: NONE while keys are being set, then WRITE and READ in turn, then SPLIT and
    // COMPLETE.
    int action;
    int message;  // index of the next handshake message
    bool psk_protocol;
    bool has_psk;
    bool prologue_mixed;
    uint8_t psk[kKeyLen];
    // Chaining key: each mix_key replaces it, and split derives the transport keys from its last
    // value.
    uint8_t ck[kHashLen];
    // Running hash of the handshake so far; its current value is also the associated data of each
    // encrypted field.
    uint8_t h[kHashLen];
    // The cipher and the five DH states belong to this object and are freed with it.
    NoiseCipherState *cipher;
    NoiseDHState *s;
    NoiseDHState *e;
    NoiseDHState *rs;
    NoiseDHState *re;
    // When this holds a private key, it is copied into e in place of a freshly generated pair.
    NoiseDHState *fixed_e;
};

namespace {

constexpr char kPskName[] = "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s";
constexpr char kPlainName[] = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
constexpr int kMessages = 2;

// E and S put a public key into the message; the two-letter DH tokens add no bytes and only change
// ck and the cipher key.
enum Token { E, S, EE, ES, SE, SS };
struct Pattern {
    const Token *tokens;
    int count;
};
// ES stands before S so that the cipher has a key when the initiator's static key is sent. That
// makes message 1 32 bytes for E, 32 + 16 for S, and the payload with its 16-byte MAC: 96 bytes
// when the payload is empty.
constexpr Token kMessage1[] = {E, ES, S, SS};
constexpr Token kMessage2[] = {E, EE, SE};
constexpr Pattern kPattern[kMessages] = {{kMessage1, 4}, {kMessage2, 3}};

bool is_initiator(const NoiseHandshakeState *st) {
    return st->role == NOISE_ROLE_INITIATOR;
}

// The digest is written out after all input is read, so h can be both input and output. Null data
// of length 0 still moves h on, to the hash of itself.
bool mix_hash(NoiseHandshakeState *st, const uint8_t *data, size_t len) {
    return hash(st->h, st->h, kHashLen, data, len);
}

// The first HKDF output becomes the new ck, the second the cipher key. Setting the key resets the
// nonce, so the fields sealed under one key count up from 0. If hkdf fails, ck keeps its old
// value.
int mix_key(NoiseHandshakeState *st, const uint8_t *ikm, size_t len) {
    uint8_t temp[kHashLen];
    if (!hkdf(st->ck, ikm, len, st->ck, temp)) return NOISE_ERROR_SYSTEM;
    int err = cipherstate_init_key(st->cipher, temp);
    wipe(temp, sizeof temp);
    return err;
}

// EncryptAndHash in place: `len` bytes at `data`, room for the MAC after them checked by the
// caller. Returns the length written through `out_len`.
int encrypt_and_hash(NoiseHandshakeState *st, uint8_t *data, size_t len, size_t *out_len) {
    size_t n = len;
    // Without a key the data stays plain and is only hashed. In both messages a DH token comes
    // before the first field that gets here, so a key is set by then.
    if (st->cipher->has_key) {
        int err = cipherstate_seal(st->cipher, st->h, kHashLen, data, len);
        if (err != NOISE_ERROR_NONE) return err;
        n += kMacLen;
    }
    // Must follow the seal: the MAC is bound to the old h, while the new h covers the ciphertext
    // and its MAC, which is what the reader hashes too.
    if (!mix_hash(st, data, n)) return NOISE_ERROR_SYSTEM;
    *out_len = n;
    return NOISE_ERROR_NONE;
}

// With a key set, len must be at least kMacLen, or the subtraction below would wrap; read_tokens
// checks this before both of its calls.
int decrypt_and_hash(NoiseHandshakeState *st, uint8_t *data, size_t len, size_t *out_len) {
    uint8_t next_h[kHashLen];
    // Hashed first because the open overwrites the ciphertext in place. The result waits in
    // next_h, since the open still needs the old h as associated data, and it replaces h only once
    // the MAC has been accepted.
    if (!hash(next_h, st->h, kHashLen, data, len)) return NOISE_ERROR_SYSTEM;
    size_t n = len;
    if (st->cipher->has_key) {
        int err = cipherstate_open(st->cipher, st->h, kHashLen, data, len);
        if (err != NOISE_ERROR_NONE) return err;
        n -= kMacLen;
    }
    memcpy(st->h, next_h, kHashLen);
    *out_len = n;
    return NOISE_ERROR_NONE;
}

int mix_dh(NoiseHandshakeState *st, const NoiseDHState *priv, const NoiseDHState *pub) {
    uint8_t shared[kKeyLen];
    int err = noise_dhstate_calculate(priv, pub, shared, sizeof shared);
    if (err == NOISE_ERROR_NONE) err = mix_key(st, shared, sizeof shared);
    wipe(shared, sizeof shared);
    return err;
}

int mix_ephemeral(NoiseHandshakeState *st, const uint8_t *pub) {
    if (!mix_hash(st, pub, kKeyLen)) return NOISE_ERROR_SYSTEM;
    // In the pre-shared-key form this already keys the cipher, before the first DH token.
    return st->psk_protocol ? mix_key(st, pub, kKeyLen) : NOISE_ERROR_NONE;
}

// The DH tokens name the initiator's key first: "es" is the initiator's ephemeral with the
// responder's static.
int mix_token(NoiseHandshakeState *st, Token t) {
    const bool ini = is_initiator(st);
    switch (t) {
        // EE and SS need no look at the role: both sides pair their own key with the other's of
        // the same kind.
        case EE:
            return mix_dh(st, st->e, st->re);
        case SS:
            return mix_dh(st, st->s, st->rs);
        case ES:
            // The initiator joins its e with rs, the responder its s with re, and both arrive at
            // the same secret. A swapped pair would give the two sides different keys.
            return ini ? mix_dh(st, st->e, st->rs) : mix_dh(st, st->s, st->re);
        case SE:
            return ini ? mix_dh(st, st->s, st->re) : mix_dh(st, st->e, st->rs);
        default:
            return NOISE_ERROR_INVALID_STATE;
    }
}

int write_tokens(NoiseHandshakeState *st, NoiseBuffer *message, const NoiseBuffer *payload) {
    // Each step checks what is left before pos grows, so pos never passes room and room - pos
    // cannot wrap.
    const size_t room =
        message->max_size < NOISE_MAX_PAYLOAD_LEN ? message->max_size : NOISE_MAX_PAYLOAD_LEN;
    uint8_t *out = message->data;
    size_t pos = 0;
    const Pattern &p = kPattern[st->message];
    for (int i = 0; i < p.count; ++i) {
        int err = NOISE_ERROR_NONE;
        size_t n = 0;
        switch (p.tokens[i]) {
            case E:
                if (room - pos < kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
                err = st->fixed_e->has_private ? dhstate_copy_keypair(st->e, st->fixed_e)
                                               : noise_dhstate_generate_keypair(st->e);
                // Must be checked before the copy below, which would otherwise send a public key
                // that was not set up.
                if (err != NOISE_ERROR_NONE) return err;
                memcpy(out + pos, st->e->public_key, kKeyLen);
                err = mix_ephemeral(st, out + pos);
                pos += kKeyLen;
                break;
            case S:
                if (room - pos < kKeyLen + (st->cipher->has_key ? kMacLen : 0)) {
                    return NOISE_ERROR_INVALID_LENGTH;
                }
                memcpy(out + pos, st->s->public_key, kKeyLen);
                err = encrypt_and_hash(st, out + pos, kKeyLen, &n);
                pos += n;
                break;
            default:
                err = mix_token(st, p.tokens[i]);
                break;
        }
        if (err != NOISE_ERROR_NONE) return err;
    }
    // A null payload counts as an empty one; with a key set it still adds a 16-byte MAC, which
    // confirms the whole transcript.
    const size_t plen = payload ? payload->size : 0;
    if (plen && !payload->data) return NOISE_ERROR_INVALID_PARAM;
    // Two comparisons instead of a sum, so that a huge plen cannot overflow. In message 1 pos is
    // 80 here: with room 200 a payload of 110 passes the first test, but leaves 10 bytes, too few
    // for the MAC.
    if (room - pos < plen || room - pos - plen < (st->cipher->has_key ? kMacLen : 0)) {
        return NOISE_ERROR_INVALID_LENGTH;
    }
    // memmove lets the payload overlap its place in the message. It must not lie in the first pos
    // bytes, though, as the keys have been written there by now.
    if (plen) memmove(out + pos, payload->data, plen);
    size_t n = 0;
    int err = encrypt_and_hash(st, out + pos, plen, &n);
    if (err != NOISE_ERROR_NONE) return err;
    message->size = pos + n;
    return NOISE_ERROR_NONE;
}

// Mirrors write_tokens over the same pattern, so both sides mix in the same order. Decryption runs
// in place: the caller's message buffer is changed.
int read_tokens(NoiseHandshakeState *st, NoiseBuffer *message, NoiseBuffer *payload) {
    uint8_t *in = message->data;
    const size_t len = message->size;
    size_t pos = 0;
    const Pattern &p = kPattern[st->message];
    for (int i = 0; i < p.count; ++i) {
        int err = NOISE_ERROR_NONE;
        size_t n = 0;
        switch (p.tokens[i]) {
            case E:
                if (len - pos < kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
                err = noise_dhstate_set_public_key(st->re, in + pos, kKeyLen);
                if (err == NOISE_ERROR_NONE) err = mix_ephemeral(st, in + pos);
                pos += kKeyLen;
                break;
            case S: {
                const size_t want = kKeyLen + (st->cipher->has_key ? kMacLen : 0);
                if (len - pos < want) return NOISE_ERROR_INVALID_LENGTH;
                err = decrypt_and_hash(st, in + pos, want, &n);
                if (err == NOISE_ERROR_NONE)
                    err = noise_dhstate_set_public_key(st->rs, in + pos, n);
                // Moves on by the size in the message, 48 bytes with a key, not by n, which is 32
                // after the MAC is taken off.
                pos += want;
                break;
            }
            default:
                err = mix_token(st, p.tokens[i]);
                break;
        }
        if (err != NOISE_ERROR_NONE) return err;
    }
    const size_t rest = len - pos;
    if (st->cipher->has_key && rest < kMacLen) return NOISE_ERROR_INVALID_LENGTH;
    size_t n = 0;
    int err = decrypt_and_hash(st, in + pos, rest, &n);
    if (err != NOISE_ERROR_NONE) return err;
    // A null payload pointer means the contents are still authenticated, then dropped. If the
    // buffer given is too small, the error comes after h has moved on, so the caller fails the
    // handshake and the message cannot be read again.
    if (payload) {
        if (!payload->data && n) return NOISE_ERROR_INVALID_PARAM;
        if (payload->max_size < n) return NOISE_ERROR_INVALID_LENGTH;
        if (n) memmove(payload->data, in + pos, n);
        payload->size = n;
    }
    return NOISE_ERROR_NONE;
}

// Gives the initiator write, read, split and the responder read, write, split.
void advance(NoiseHandshakeState *st) {
    ++st->message;
    if (st->message >= kMessages) {
        st->action = NOISE_ACTION_SPLIT;
    } else {
        st->action = st->action == NOISE_ACTION_WRITE_MESSAGE ? NOISE_ACTION_READ_MESSAGE
                                                              : NOISE_ACTION_WRITE_MESSAGE;
    }
}

NoiseCipherState *keyed_cipher(const uint8_t key[kKeyLen]) {
    NoiseCipherState *cs = cipherstate_new();
    if (cs && cipherstate_init_key(cs, key) != NOISE_ERROR_NONE) {
        noise_cipherstate_free(cs);
        return nullptr;
    }
    return cs;
}

}  // namespace

extern "C" {

int noise_handshakestate_new_by_name(NoiseHandshakeState **state, const char *protocol_name,
                                     int role) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    *state = nullptr;
    if (!protocol_name) return NOISE_ERROR_INVALID_PARAM;
    if (role != NOISE_ROLE_INITIATOR && role != NOISE_ROLE_RESPONDER) {
        return NOISE_ERROR_INVALID_PARAM;
    }
    const bool psk = strcmp(protocol_name, kPskName) == 0;
    if (!psk && strcmp(protocol_name, kPlainName) != 0) return NOISE_ERROR_UNKNOWN_NAME;
    // Must come before the hashing below, which needs the fetched algorithms.
    if (noise_init() != NOISE_ERROR_NONE) return NOISE_ERROR_SYSTEM;

    // Zeroed memory matters here: it starts at message 0 with the flags false, pads a short name
    // in h, and leaves null pointers that noise_handshakestate_free can skip when a later
    // allocation fails.
    auto *st = static_cast<NoiseHandshakeState *>(calloc(1, sizeof(NoiseHandshakeState)));
    if (!st) return NOISE_ERROR_NO_MEMORY;
    st->role = role;
    st->action = NOISE_ACTION_NONE;
    st->psk_protocol = psk;
    st->cipher = cipherstate_new();
    st->s = dhstate_new();
    st->e = dhstate_new();
    st->rs = dhstate_new();
    st->re = dhstate_new();
    st->fixed_e = dhstate_new();
    if (!st->cipher || !st->s || !st->e || !st->rs || !st->re || !st->fixed_e) {
        noise_handshakestate_free(st);
        return NOISE_ERROR_NO_MEMORY;
    }
    // A name longer than the hash is hashed; a shorter one is used zero-padded.
    const size_t len = strlen(protocol_name);
    // The plain name has 33 characters and the pre-shared-key name 36, so with a 32-byte hash both
    // take the hashing branch.
    if (len <= kHashLen) {
        memcpy(st->h, protocol_name, len);
    } else if (!hash(st->h, reinterpret_cast<const uint8_t *>(protocol_name), len)) {
        noise_handshakestate_free(st);
        return NOISE_ERROR_SYSTEM;
    }
    memcpy(st->ck, st->h, kHashLen);
    *state = st;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_free(NoiseHandshakeState *state) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    if (state->cipher) noise_cipherstate_free(state->cipher);
    for (NoiseDHState *dh : {state->s, state->e, state->rs, state->re, state->fixed_e}) {
        if (dh) noise_dhstate_free(dh);
    }
    // The struct holds the pre-shared key and the chaining key, so it is zeroed before the memory
    // goes back to the heap.
    wipe(state, sizeof *state);
    free(state);
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_get_role(const NoiseHandshakeState *state) {
    return state ? state->role : 0;
}

// The pointer stays owned by the state and dies with it. The local key pair has to be in place
// before start, which checks for it.
NoiseDHState *noise_handshakestate_get_local_keypair_dh(const NoiseHandshakeState *state) {
    return state ? state->s : nullptr;
}

NoiseDHState *noise_handshakestate_get_remote_public_key_dh(const NoiseHandshakeState *state) {
    return state ? state->rs : nullptr;
}

NoiseDHState *noise_handshakestate_get_fixed_ephemeral_dh(NoiseHandshakeState *state) {
    return state ? state->fixed_e : nullptr;
}

// Turns false once the key is set, and is false from the outset for the plain form.
int noise_handshakestate_needs_pre_shared_key(const NoiseHandshakeState *state) {
    return state && state->psk_protocol && !state->has_psk;
}

int noise_handshakestate_has_pre_shared_key(const NoiseHandshakeState *state) {
    return state && state->has_psk;
}

int noise_handshakestate_set_pre_shared_key(NoiseHandshakeState *state, const uint8_t *key,
                                            size_t key_len) {
    if (!state || !key) return NOISE_ERROR_INVALID_PARAM;
    if (key_len != kKeyLen) return NOISE_ERROR_INVALID_LENGTH;
    if (!state->psk_protocol) return NOISE_ERROR_NOT_APPLICABLE;
    // start mixes the key in, so a later change would have no effect on the handshake.
    if (state->action != NOISE_ACTION_NONE) return NOISE_ERROR_INVALID_STATE;
    memcpy(state->psk, key, kKeyLen);
    state->has_psk = true;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_set_prologue(NoiseHandshakeState *state, const void *prologue,
                                      size_t prologue_len) {
    if (!state || (!prologue && prologue_len)) return NOISE_ERROR_INVALID_PARAM;
    // The prologue goes straight into h, so it can be given once and only before start.
    if (state->action != NOISE_ACTION_NONE || state->prologue_mixed) {
        return NOISE_ERROR_INVALID_STATE;
    }
    if (!mix_hash(state, static_cast<const uint8_t *>(prologue), prologue_len)) {
        return NOISE_ERROR_SYSTEM;
    }
    state->prologue_mixed = true;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_needs_local_keypair(const NoiseHandshakeState *state) {
    return state && !state->s->has_private;
}

int noise_handshakestate_has_local_keypair(const NoiseHandshakeState *state) {
    return state && state->s->has_private;
}

// The responder needs none: it learns the initiator's static key from the S token of message 1.
int noise_handshakestate_needs_remote_public_key(const NoiseHandshakeState *state) {
    return state && is_initiator(state) && !state->rs->has_public;
}

int noise_handshakestate_has_remote_public_key(const NoiseHandshakeState *state) {
    return state && state->rs->has_public;
}

int noise_handshakestate_start(NoiseHandshakeState *state) {
    if (!state) return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_NONE) return NOISE_ERROR_INVALID_STATE;
    if (state->psk_protocol && !state->has_psk) return NOISE_ERROR_PSK_REQUIRED;
    if (!state->s->has_private) return NOISE_ERROR_LOCAL_KEY_REQUIRED;
    if (is_initiator(state) && !state->rs->has_public) return NOISE_ERROR_REMOTE_KEY_REQUIRED;

    // An unset prologue is hashed as an empty one, so a peer that sets an empty prologue and a
    // peer that sets none still agree on h.
    if (!state->prologue_mixed) {
        if (!mix_hash(state, nullptr, 0)) return NOISE_ERROR_SYSTEM;
        state->prologue_mixed = true;
    }
    if (state->psk_protocol) {
        uint8_t temp[kHashLen];
        // Unlike in mix_key, the second output goes into h and the cipher stays without a key.
        bool ok = hkdf(state->ck, state->psk, kKeyLen, state->ck, temp) &&
                  mix_hash(state, temp, kHashLen);
        wipe(temp, sizeof temp);
        if (!ok) return NOISE_ERROR_SYSTEM;
    }
    /* <- s */
    const NoiseDHState *responder_static = is_initiator(state) ? state->rs : state->s;
    // Both sides hash the same 32 bytes, the initiator from rs and the responder from its own s.
    // If the initiator holds another key, the responder's first MAC check fails.
    if (!mix_hash(state, responder_static->public_key, kKeyLen)) return NOISE_ERROR_SYSTEM;
    state->action = is_initiator(state) ? NOISE_ACTION_WRITE_MESSAGE : NOISE_ACTION_READ_MESSAGE;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_get_action(const NoiseHandshakeState *state) {
    return state ? state->action : NOISE_ACTION_NONE;
}

int noise_handshakestate_write_message(NoiseHandshakeState *state, NoiseBuffer *message,
                                       const NoiseBuffer *payload) {
    // Bad arguments and calls out of turn are turned away before anything changes, so the
    // handshake can go on after them.
    if (!state || !message || !message->data) return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_WRITE_MESSAGE) return NOISE_ERROR_INVALID_STATE;
    message->size = 0;
    int err = write_tokens(state, message, payload);
    if (err != NOISE_ERROR_NONE) {
        // Part of a message may already be in the buffer; size 0 keeps it from being taken for a
        // whole one.
        message->size = 0;
        state->action = NOISE_ACTION_FAILED;
        return err;
    }
    advance(state);
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_read_message(NoiseHandshakeState *state, NoiseBuffer *message,
                                      NoiseBuffer *payload) {
    if (!state || !message || !message->data) return NOISE_ERROR_INVALID_PARAM;
    if (state->action != NOISE_ACTION_READ_MESSAGE) return NOISE_ERROR_INVALID_STATE;
    if (message->size > message->max_size || message->size > NOISE_MAX_PAYLOAD_LEN) {
        state->action = NOISE_ACTION_FAILED;
        return NOISE_ERROR_INVALID_LENGTH;
    }
    int err = read_tokens(state, message, payload);
    if (err != NOISE_ERROR_NONE) {
        state->action = NOISE_ACTION_FAILED;
        return err;
    }
    advance(state);
    return NOISE_ERROR_NONE;
}

// Hands out ciphers that the caller owns and must free. Either pointer may be null, but success
// ends the handshake, so a direction not asked for now cannot be had later.
int noise_handshakestate_split(NoiseHandshakeState *state, NoiseCipherState **send,
                               NoiseCipherState **receive) {
    if (!state || (!send && !receive)) return NOISE_ERROR_INVALID_PARAM;
    if (send) *send = nullptr;
    if (receive) *receive = nullptr;
    if (state->action != NOISE_ACTION_SPLIT) return NOISE_ERROR_INVALID_STATE;
    uint8_t k1[kHashLen];
    uint8_t k2[kHashLen];
    if (!hkdf(state->ck, nullptr, 0, k1, k2)) return NOISE_ERROR_SYSTEM;
    // The initiator sends with the first key, the responder with the second.
    const bool ini = is_initiator(state);
    NoiseCipherState *c_send = send ? keyed_cipher(ini ? k1 : k2) : nullptr;
    NoiseCipherState *c_recv = receive ? keyed_cipher(ini ? k2 : k1) : nullptr;
    wipe(k1, sizeof k1);
    wipe(k2, sizeof k2);
    // All or nothing: a cipher already made is freed and the action stays at SPLIT, so the call
    // can be repeated.
    if ((send && !c_send) || (receive && !c_recv)) {
        if (c_send) noise_cipherstate_free(c_send);
        if (c_recv) noise_cipherstate_free(c_recv);
        return NOISE_ERROR_NO_MEMORY;
    }
    if (send) *send = c_send;
    if (receive) *receive = c_recv;
    // Bars a second split, which would give another pair with the same keys and nonces starting at
    // 0 again.
    state->action = NOISE_ACTION_COMPLETE;
    return NOISE_ERROR_NONE;
}

int noise_handshakestate_get_handshake_hash(const NoiseHandshakeState *state, uint8_t *hash,
                                            size_t max_len) {
    if (!state || !hash) return NOISE_ERROR_INVALID_PARAM;
    // Before both messages are through, h is still changing and the two sides need not agree on
    // it.
    if (state->action != NOISE_ACTION_SPLIT && state->action != NOISE_ACTION_COMPLETE) {
        return NOISE_ERROR_INVALID_STATE;
    }
    // A short buffer gets the leading bytes, a long one is filled up with zeros: max_len 48 gives
    // 32 hash bytes and 16 zeros.
    if (max_len <= kHashLen) {
        memcpy(hash, state->h, max_len);
    } else {
        memcpy(hash, state->h, kHashLen);
        memset(hash + kHashLen, 0, max_len - kHashLen);
    }
    return NOISE_ERROR_NONE;
}

}  // extern "C"
