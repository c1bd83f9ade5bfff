// The Noise protocol interface the engine's handshake and cipher module are written against:
// handshake states by protocol name, cipher states, Curve25519 key pairs and error texts, with
// the usual Noise library names and semantics. Only what the engine uses is here; the cipher
// suite behind it is OpenSSL's (X25519, ChaCha20-Poly1305, BLAKE2s).
#ifndef VYN_NOISE_PROTOCOL_H
#define VYN_NOISE_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOISE_ID(ch, num) ((((int)(ch)) << 8) | ((int)(num)))

#define NOISE_ROLE_INITIATOR NOISE_ID('R', 1)
#define NOISE_ROLE_RESPONDER NOISE_ID('R', 2)

#define NOISE_ACTION_NONE 0
#define NOISE_ACTION_WRITE_MESSAGE NOISE_ID('A', 1)
#define NOISE_ACTION_READ_MESSAGE NOISE_ID('A', 2)
#define NOISE_ACTION_FAILED NOISE_ID('A', 3)
#define NOISE_ACTION_SPLIT NOISE_ID('A', 4)
#define NOISE_ACTION_COMPLETE NOISE_ID('A', 5)

#define NOISE_ERROR_NONE 0
#define NOISE_ERROR_NO_MEMORY NOISE_ID('E', 1)
#define NOISE_ERROR_UNKNOWN_ID NOISE_ID('E', 2)
#define NOISE_ERROR_UNKNOWN_NAME NOISE_ID('E', 3)
#define NOISE_ERROR_MAC_FAILURE NOISE_ID('E', 4)
#define NOISE_ERROR_NOT_APPLICABLE NOISE_ID('E', 5)
#define NOISE_ERROR_SYSTEM NOISE_ID('E', 6)
#define NOISE_ERROR_REMOTE_KEY_REQUIRED NOISE_ID('E', 7)
#define NOISE_ERROR_LOCAL_KEY_REQUIRED NOISE_ID('E', 8)
#define NOISE_ERROR_PSK_REQUIRED NOISE_ID('E', 9)
#define NOISE_ERROR_INVALID_LENGTH NOISE_ID('E', 10)
#define NOISE_ERROR_INVALID_PARAM NOISE_ID('E', 11)
#define NOISE_ERROR_INVALID_STATE NOISE_ID('E', 12)
#define NOISE_ERROR_INVALID_NONCE NOISE_ID('E', 13)
#define NOISE_ERROR_INVALID_PRIVATE_KEY NOISE_ID('E', 14)
#define NOISE_ERROR_INVALID_PUBLIC_KEY NOISE_ID('E', 15)

// Largest Noise message, handshake or transport, including its MAC.
#define NOISE_MAX_PAYLOAD_LEN 65535

// A window onto caller memory: `size` bytes hold data, `max_size` bytes may be written.
typedef struct NoiseBuffer_s {
    uint8_t *data;
    size_t size;
    size_t max_size;
} NoiseBuffer;

#define noise_buffer_init(buffer) ((buffer).data = 0, (buffer).size = 0, (buffer).max_size = 0)
#define noise_buffer_set_output(buffer, ptr, len) \
    ((buffer).data = (ptr), (buffer).size = 0, (buffer).max_size = (len))
#define noise_buffer_set_input(buffer, ptr, len) \
    ((buffer).data = (ptr), (buffer).size = (buffer).max_size = (len))
#define noise_buffer_set_inout(buffer, ptr, len, max) \
    ((buffer).data = (ptr), (buffer).size = (len), (buffer).max_size = (max))

typedef struct NoiseCipherState_s NoiseCipherState;
typedef struct NoiseDHState_s NoiseDHState;
typedef struct NoiseHandshakeState_s NoiseHandshakeState;

// Library set-up: checks that every primitive the protocols need is available. 0 or an error.
int noise_init(void);

// Error texts: writes the message for `err` into `buf` (always terminated); 0, or
// NOISE_ERROR_INVALID_PARAM for a null or empty buffer. noise_perror prints "s: text" to stderr.
int noise_strerror(int err, char *buf, size_t size);
void noise_perror(const char *s, int err);

// Diffie-Hellman objects. The only algorithm is "25519" (32-byte keys).
int noise_dhstate_new_by_name(NoiseDHState **state, const char *name);
int noise_dhstate_free(NoiseDHState *state);
size_t noise_dhstate_get_public_key_length(const NoiseDHState *state);
size_t noise_dhstate_get_private_key_length(const NoiseDHState *state);
size_t noise_dhstate_get_shared_key_length(const NoiseDHState *state);
int noise_dhstate_has_keypair(const NoiseDHState *state);
int noise_dhstate_has_public_key(const NoiseDHState *state);
int noise_dhstate_generate_keypair(NoiseDHState *state);
int noise_dhstate_set_keypair(NoiseDHState *state, const uint8_t *private_key,
                              size_t private_key_len, const uint8_t *public_key,
                              size_t public_key_len);
int noise_dhstate_set_keypair_private(NoiseDHState *state, const uint8_t *private_key,
                                      size_t private_key_len);
int noise_dhstate_get_keypair(const NoiseDHState *state, uint8_t *private_key,
                              size_t private_key_len, uint8_t *public_key, size_t public_key_len);
int noise_dhstate_set_public_key(NoiseDHState *state, const uint8_t *public_key,
                                 size_t public_key_len);
int noise_dhstate_get_public_key(const NoiseDHState *state, uint8_t *public_key,
                                 size_t public_key_len);
int noise_dhstate_clear_key(NoiseDHState *state);
int noise_dhstate_calculate(const NoiseDHState *private_key_state,
                            const NoiseDHState *public_key_state, uint8_t *shared_key,
                            size_t shared_key_len);

// Cipher states (ChaCha20-Poly1305). Encryption and decryption work in place: the buffer
// holds the plaintext (or ciphertext with its MAC) in `size` bytes and must have room for the
// MAC when encrypting. A cipher state is used by one thread at a time.
int noise_cipherstate_free(NoiseCipherState *state);
size_t noise_cipherstate_get_key_length(const NoiseCipherState *state);
size_t noise_cipherstate_get_mac_length(const NoiseCipherState *state);
int noise_cipherstate_has_key(const NoiseCipherState *state);
int noise_cipherstate_encrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_len,
                                      NoiseBuffer *buffer);
int noise_cipherstate_decrypt_with_ad(NoiseCipherState *state, const uint8_t *ad, size_t ad_len,
                                      NoiseBuffer *buffer);
int noise_cipherstate_encrypt(NoiseCipherState *state, NoiseBuffer *buffer);
int noise_cipherstate_decrypt(NoiseCipherState *state, NoiseBuffer *buffer);
int noise_cipherstate_set_nonce(NoiseCipherState *state, uint64_t nonce);
uint64_t noise_cipherstate_get_nonce(const NoiseCipherState *state);
// Beyond the noise-c interface: seal and open with an explicit nonce, leaving the state's own
// nonce untouched, on a cipher context that belongs to the calling thread. Several threads may
// use one keyed state at once this way (the data path does, with the frame counter as nonce).
// encrypt_at seals len bytes in place and writes the MAC after them (room: len + MAC length);
// decrypt_at opens len bytes (MAC included) in place. On a MAC failure the data is left as it
// came in. The nonce 2^64-1 is refused.
int noise_cipherstate_encrypt_at(const NoiseCipherState *state, uint64_t nonce, uint8_t *data,
                                 size_t len);
int noise_cipherstate_decrypt_at(const NoiseCipherState *state, uint64_t nonce, uint8_t *data,
                                 size_t len);

// Handshake states. The protocols known are "Noise_IK_25519_ChaChaPoly_BLAKE2s" and its
// pre-shared-key form "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s".
int noise_handshakestate_new_by_name(NoiseHandshakeState **state, const char *protocol_name,
                                     int role);
int noise_handshakestate_free(NoiseHandshakeState *state);
int noise_handshakestate_get_role(const NoiseHandshakeState *state);
NoiseDHState *noise_handshakestate_get_local_keypair_dh(const NoiseHandshakeState *state);
NoiseDHState *noise_handshakestate_get_remote_public_key_dh(const NoiseHandshakeState *state);
// The ephemeral key pair to use instead of a fresh one; for known-answer tests only.
NoiseDHState *noise_handshakestate_get_fixed_ephemeral_dh(NoiseHandshakeState *state);
int noise_handshakestate_needs_pre_shared_key(const NoiseHandshakeState *state);
int noise_handshakestate_has_pre_shared_key(const NoiseHandshakeState *state);
int noise_handshakestate_set_pre_shared_key(NoiseHandshakeState *state, const uint8_t *key,
                                            size_t key_len);
int noise_handshakestate_set_prologue(NoiseHandshakeState *state, const void *prologue,
                                      size_t prologue_len);
int noise_handshakestate_needs_local_keypair(const NoiseHandshakeState *state);
int noise_handshakestate_has_local_keypair(const NoiseHandshakeState *state);
int noise_handshakestate_needs_remote_public_key(const NoiseHandshakeState *state);
int noise_handshakestate_has_remote_public_key(const NoiseHandshakeState *state);
int noise_handshakestate_start(NoiseHandshakeState *state);
int noise_handshakestate_get_action(const NoiseHandshakeState *state);
// `payload` may be null (empty payload). On success `message` holds the whole message.
int noise_handshakestate_write_message(NoiseHandshakeState *state, NoiseBuffer *message,
                                       const NoiseBuffer *payload);
// `payload` may be null when no payload is expected; a payload that does not fit fails.
int noise_handshakestate_read_message(NoiseHandshakeState *state, NoiseBuffer *message,
                                      NoiseBuffer *payload);
int noise_handshakestate_split(NoiseHandshakeState *state, NoiseCipherState **send,
                               NoiseCipherState **receive);
int noise_handshakestate_get_handshake_hash(const NoiseHandshakeState *state, uint8_t *hash,
                                            size_t max_len);

#ifdef __cplusplus
}
#endif

#endif
