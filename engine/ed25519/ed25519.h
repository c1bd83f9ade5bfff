// The engine's node signatures (Ed25519 as RFC 8032 defines it) and the shared secret of two
// node key pairs. Secret keys are in the 64-byte expanded form: SHA-512 of the seed with the
// first half clamped (the secret scalar) and the second half the nonce prefix.
#ifndef VYN_ED25519_H
#define VYN_ED25519_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void ed25519_create_keypair(uint8_t *public_key, uint8_t *private_key, const uint8_t *seed);
// 1 when the public key is the one of the expanded secret key, else 0. A signature made with
// a public key that does not belong to the secret key gives the secret scalar away to whoever
// also sees one made with the right key, so key pairs are checked before they sign.
int ed25519_keypair_matches(const uint8_t *public_key, const uint8_t *private_key);
// Signs with the given public key hashed into the signature; it is not derived again.
void ed25519_sign1(uint8_t *signature, const uint8_t *message, size_t message_len,
                   const uint8_t *public_key, const uint8_t *private_key);
// 1 when the signature is valid for the message and key, else 0.
int ed25519_verify(const uint8_t *signature, const uint8_t *message, size_t message_len,
                   const uint8_t *public_key);
// X25519 of the local secret scalar and the peer's public point in Montgomery form; both
// sides of a pair compute the same 32 bytes.
void ed25519_key_exchange(uint8_t *shared_secret, const uint8_t *public_key,
                          const uint8_t *private_key);

#ifdef __cplusplus
}
#endif

#endif
