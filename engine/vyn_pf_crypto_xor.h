// pf_crypto_xor: the legacy "xor" cipher. It XORs the IP packet end to end with the 64-byte
// crypto key the local node shares with the peer, and a relayed frame's hop range once more
// with the key of the node on the current hop. It hides nothing from anyone who sees two
// packets and protects no packet against change; it stays for peers that still speak it.
#pragma once

#include <cstddef>
#include <cstdint>

struct vyn_pf;

extern const vyn_pf vyn_pf_crypto_xor;

// Byte k of data is XORed with byte (k mod 64) of the key; applying it twice restores data.
void vyn_xor_crypt(uint8_t *data, size_t len, const uint8_t key[64]);
