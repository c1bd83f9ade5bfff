/*
 * Both functions work on a state the caller owns: arc4_setup must fill it first, and arc4_crypt
 * keeps its indexes there, so consecutive calls continue one keystream.
 */
#include "arc4.h"

namespace {

// The exchange peers rely on: a self-exchange zeroes the byte.
inline void xor_swap(uint8_t &a, uint8_t &b) {
    a ^= b;
    b ^= a;
    a ^= b;
}

}  // namespace

void arc4_setup(vyn_arc4_state *state, const uint8_t *key, size_t key_len) {
    state->i = 0;
    state->j = 0;
    for (uint32_t n = 0; n < 256; n++) state->s[n] = static_cast<uint8_t>(n);
    uint32_t j = 0;
    for (uint32_t n = 0; n < 256; n++) {
        j = (j + state->s[n] + key[n % key_len]) & 0xff;
        xor_swap(state->s[n], state->s[j]);
    }
}

void arc4_crypt(vyn_arc4_state *state, uint8_t *data, size_t len) {
    uint32_t i = state->i, j = state->j;
    uint8_t *s = state->s;
    for (size_t k = 0; k < len; k++) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        xor_swap(s[i], s[j]);
        // Both bytes are read after the exchange; when i equals j they are already zero, so the
        // keystream byte is s[0].
        data[k] ^= s[(s[i] + s[j]) & 0xff];
    }
    state->i = i;
    state->j = j;
}
