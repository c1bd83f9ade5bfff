// Node keys and what the engine derives from them: the passcode, the time seed and its
// key-update period, the per-peer crypto key, key512, the key files of the file-based
// configuration, and the default passcode and pre-shared key settings. Everything here takes
// the values it works on; vyn_core_keys.h applies it to an instance's fields.
#ifndef VYN_KEYS_H
#define VYN_KEYS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYN_ED25519_SECRET_KEY_SIZE 64
#define VYN_ED25519_PUBLIC_KEY_SIZE 32
#define VYN_SHARED_SECRET_SIZE 32
#define VYN_CRYPTO_KEY_SIZE 64
#define VYN_KEY512_SIZE 64
#define VYN_TIME_SEED_SIZE 64
#define VYN_PASSCODE_SIZE 4
#define VYN_DEFAULT_PSK_SIZE 32
#define VYN_KEY_FILE_PATH_SIZE 4351

// Key-update interval of node-conf "crypto-key-update-interval".
enum { VYN_KEY_UPDATE_NONE = 0, VYN_KEY_UPDATE_MINUTE = 1, VYN_KEY_UPDATE_HOUR = 2 };

// Eight hex digits (optionally after "0x") spell the 4 bytes; any other text gives its first
// four characters, zero-padded. A null text gives four zero bytes.
void vyn_build_passcode(uint8_t passcode_out[VYN_PASSCODE_SIZE], const char *text);

// SHA-512 of the big-endian 32-bit sum month + years since 1900 + day of year + hour (+ minute
// for the minute interval) of `now` in UTC.
void vyn_compute_time_seed(uint8_t time_seed_out[VYN_TIME_SEED_SIZE], int64_t now,
                           uint8_t interval);
// The key-update period of `now`: minute + 1 for the minute interval, else hour + 1.
int32_t vyn_key_update_period(int64_t now, uint8_t interval);
// Stores the period of `now` in *last_period and returns how far it moved (0: same period).
int32_t vyn_check_key_update_period(int32_t *last_period, int64_t now, uint8_t interval);

// SHA-512 of (first half of the time seed, or the shared secret when the interval is none) ||
// shared secret || passcode.
void vyn_compute_crypto_key(uint8_t crypto_key_out[VYN_CRYPTO_KEY_SIZE],
                            const uint8_t time_seed[VYN_TIME_SEED_SIZE],
                            const uint8_t shared_secret[VYN_SHARED_SECRET_SIZE],
                            const uint8_t passcode[VYN_PASSCODE_SIZE], uint8_t interval);
// SHA-512 of public key || passcode.
void vyn_compute_key512(uint8_t key512_out[VYN_KEY512_SIZE],
                        const uint8_t public_key[VYN_ED25519_PUBLIC_KEY_SIZE],
                        const uint8_t passcode[VYN_PASSCODE_SIZE]);

// Key files: "%s/dodozeda/%llu.private" and ".public" for the local node, "%s/ed25519/%llu.public"
// for peers; hex text of either case, only the leading characters count.
enum {
    VYN_KEY_FILE_OK = 0,
    VYN_KEY_FILE_PRIVATE_OPEN = -1,
    VYN_KEY_FILE_PRIVATE_SHORT = -2,
    VYN_KEY_FILE_PRIVATE_HEX = -3,
    VYN_KEY_FILE_PUBLIC_OPEN = -4,
    VYN_KEY_FILE_PUBLIC_SHORT = -5,
    VYN_KEY_FILE_PUBLIC_HEX = -6,
    VYN_KEY_FILE_MISMATCH = -7,  // the public key is not the private key's
};
// Reads the local key pair; on failure `path_out` names the file concerned and
// vyn_key_file_error_format gives the log line for the code (a format with one %s, the path).
int32_t vyn_read_local_keypair(const char *conf_dir, uint64_t node_id,
                               uint8_t secret_key_out[VYN_ED25519_SECRET_KEY_SIZE],
                               uint8_t public_key_out[VYN_ED25519_PUBLIC_KEY_SIZE],
                               char path_out[VYN_KEY_FILE_PATH_SIZE]);
const char *vyn_key_file_error_format(int32_t code);
// A peer's public key: 0, -1 when the file cannot be opened, -2 when it holds fewer than 64
// characters. A bad hex digit is not reported: the bytes before it stay.
int32_t vyn_read_peer_public_key(const char *conf_dir, uint64_t node_id,
                                 uint8_t public_key_out[VYN_ED25519_PUBLIC_KEY_SIZE],
                                 char path_out[VYN_KEY_FILE_PATH_SIZE]);

// The default passcode and default pre-shared key are settings: every node that relies on
// them must hold the same values. Setting the passcode takes the text form of
// vyn_build_passcode; the pre-shared key is ASCII text of at most 32 characters, zero-padded.
// 0, or -1 for a null or unusable text (the setting then stays as it was).
int32_t vyn_set_default_passcode(const char *text);
void vyn_default_passcode(uint8_t passcode_out[VYN_PASSCODE_SIZE]);
int32_t vyn_set_default_psk(const char *text);
void vyn_default_psk(uint8_t psk_out[VYN_DEFAULT_PSK_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
