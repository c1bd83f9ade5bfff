// The arc4 stream cipher of the legacy "arc4" crypto setting. It is RC4 as published except
// for one detail that every engine of a network shares: two state bytes are exchanged by three
// XORs in place, so an exchange of a byte with itself (both indexes equal) sets it to zero.
// The keystream therefore differs from RC4's; OpenSSL's RC4 cannot stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>

struct vyn_arc4_state {
    uint32_t i;
    uint32_t j;
    uint8_t s[256];
};
static_assert(sizeof(vyn_arc4_state) == 264);

// Key scheduling over key_len bytes (key_len > 0).
void arc4_setup(vyn_arc4_state *state, const uint8_t *key, size_t key_len);
// XORs len keystream bytes into data, advancing the state.
void arc4_crypt(vyn_arc4_state *state, uint8_t *data, size_t len);
