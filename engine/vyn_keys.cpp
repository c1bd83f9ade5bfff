// Key derivations and key files.
#include "vyn_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ed25519/ed25519.h"
#include "ed25519/sha512.h"
#include "vyn_binary.h"
#include "vyn_wipe.h"

namespace {

// Decodes 2*n hex characters into n bytes, stopping at the first bad pair; false then.
bool hex_decode(uint8_t *out, const char *text, size_t n) {
    return vyn_hex2bin(text, out, n) != nullptr;
}

// Reads up to n characters from the start of a file; -1 when it cannot be opened, else the
// count read.
ssize_t read_prefix(const char *path, char *buf, size_t n) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    // read may deliver less than asked, so the loop goes on until n characters or the end of the
    // file. An interrupted read is retried; another error ends the loop like an end of file, and
    // callers see it as a short count.
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return static_cast<ssize_t>(got);
}

// UTC keeps the derived periods and seeds independent of a node's time zone, and gmtime_r fills
// the caller's struct instead of a buffer shared between threads.
bool utc(int64_t now, struct tm *out) {
    const time_t t = static_cast<time_t>(now);
    return gmtime_r(&t, out) != nullptr;
}

// The built-in values these settings start from; nodes that rely on the defaults must agree.
constexpr char kDefaultPasscodeText[] = "0x5a56504e";
constexpr char kDefaultPskText[] = "zelvornetworks";

// The two process-wide settings and the mutex that guards them. Setters and getters copy whole
// values under mu, so a reader cannot get half of an old value and half of a new one.
struct Defaults {
    std::mutex mu;
    uint8_t passcode[VYN_PASSCODE_SIZE];
    uint8_t psk[VYN_DEFAULT_PSK_SIZE];
    Defaults() {
        vyn_build_passcode(passcode, kDefaultPasscodeText);
        // The text has 14 characters without its terminator, so the last 18 of the 32 bytes stay
        // zero.
        vyn_wipe(psk, sizeof psk);
        memcpy(psk, kDefaultPskText, sizeof kDefaultPskText - 1);
    }
};

// A function-local static is built on first use, and C++ makes that safe between threads, so the
// built-in values are in place before a setter or getter touches them.
Defaults &defaults() {
    static Defaults d;
    return d;
}

}  // namespace

extern "C" {

void vyn_build_passcode(uint8_t passcode_out[VYN_PASSCODE_SIZE], const char *text) {
    char taken[8] = {};
    const size_t n = text ? strlen(text) : 0;
    size_t start = 0, count = n;
    // The prefix is dropped only when something follows it: "0x" alone is taken as two plain
    // characters. It is also dropped from text that is not hex, so "0xhello" gives the bytes of
    // "hell".
    if (n > 2 && text[0] == '0' && text[1] == 'x') {
        start = 2;
        count = n - 2;
    }
    // Characters after the eighth are ignored. For "0x5a56504e" start is 2 and count is 8, which
    // decodes to the bytes 5a 56 50 4e.
    if (count > 8) count = 8;
    if (count) memcpy(taken, text + start, count);
    // Decoding goes to a separate buffer, because a bad pair may come after some bytes were
    // already decoded. The output is then filled from the characters alone, as "abc" gives 61 62
    // 63 00.
    uint8_t spelled[VYN_PASSCODE_SIZE];
    if (hex_decode(spelled, taken, VYN_PASSCODE_SIZE)) {
        memcpy(passcode_out, spelled, VYN_PASSCODE_SIZE);
    } else {
        memcpy(passcode_out, taken, VYN_PASSCODE_SIZE);
    }
}

void vyn_compute_time_seed(uint8_t time_seed_out[VYN_TIME_SEED_SIZE], int64_t now,
                           uint8_t interval) {
    struct tm tm = {};
    utc(now, &tm);
    // tm_mon and tm_yday count from 0. For 1 March 2024, 05:07 UTC, the sum is 2 + 124 + 60 + 5 =
    // 191, or 198 with the minute.
    uint32_t n = static_cast<uint32_t>(tm.tm_mon + tm.tm_year + tm.tm_yday + tm.tm_hour);
    if (interval == VYN_KEY_UPDATE_MINUTE) n += static_cast<uint32_t>(tm.tm_min);
    // The byte order is fixed by hand so that nodes of either endianness hash the same four bytes:
    // 191 becomes 00 00 00 bf.
    const uint8_t be[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    sha512(be, sizeof be, time_seed_out);
}

int32_t vyn_key_update_period(int64_t now, uint8_t interval) {
    struct tm tm = {};
    utc(now, &tm);
    return interval == VYN_KEY_UPDATE_MINUTE ? tm.tm_min + 1 : tm.tm_hour + 1;
}

int32_t vyn_check_key_update_period(int32_t *last_period, int64_t now, uint8_t interval) {
    const int32_t period = vyn_key_update_period(now, interval);
    // The difference turns negative when the clock wraps: from minute 59 to minute 0 the period
    // goes from 60 to 1 and the result is -59. Test it against zero, not for being positive.
    const int32_t moved = period - *last_period;
    *last_period = period;
    return moved;
}

void vyn_compute_crypto_key(uint8_t crypto_key_out[VYN_CRYPTO_KEY_SIZE],
                            const uint8_t time_seed[VYN_TIME_SEED_SIZE],
                            const uint8_t shared_secret[VYN_SHARED_SECRET_SIZE],
                            const uint8_t passcode[VYN_PASSCODE_SIZE], uint8_t interval) {
    // The 68 bytes are 32 + 32 + 4 in a fixed order. Both ends of a link must build them alike to
    // get the same key. Without a timed interval the shared secret fills the first two parts.
    uint8_t in[68];
    const bool timed = interval == VYN_KEY_UPDATE_MINUTE || interval == VYN_KEY_UPDATE_HOUR;
    memcpy(in, timed ? time_seed : shared_secret, 32);
    memcpy(in + 32, shared_secret, 32);
    memcpy(in + 64, passcode, 4);
    sha512(in, sizeof in, crypto_key_out);
    vyn_wipe(in, sizeof in);
}

void vyn_compute_key512(uint8_t key512_out[VYN_KEY512_SIZE],
                        const uint8_t public_key[VYN_ED25519_PUBLIC_KEY_SIZE],
                        const uint8_t passcode[VYN_PASSCODE_SIZE]) {
    uint8_t in[36];
    memcpy(in, public_key, 32);
    memcpy(in + 32, passcode, 4);
    sha512(in, sizeof in, key512_out);
}

int32_t vyn_read_local_keypair(const char *conf_dir, uint64_t node_id,
                               uint8_t secret_key_out[VYN_ED25519_SECRET_KEY_SIZE],
                               uint8_t public_key_out[VYN_ED25519_PUBLIC_KEY_SIZE],
                               char path_out[VYN_KEY_FILE_PATH_SIZE]) {
    // Holds the 128 characters of the private key without a terminator, which is enough because
    // the decoder is told how many bytes to make. The public key text reuses the buffer.
    char text[128];
    snprintf(path_out, VYN_KEY_FILE_PATH_SIZE, "%s/dodozeda/%llu.private", conf_dir,
             static_cast<unsigned long long>(node_id));
    ssize_t n = read_prefix(path_out, text, 128);
    if (n < 0) return VYN_KEY_FILE_PRIVATE_OPEN;
    int32_t rc = VYN_KEY_FILE_OK;
    if (n < 128) {
        rc = VYN_KEY_FILE_PRIVATE_SHORT;
    } else if (!hex_decode(secret_key_out, text, VYN_ED25519_SECRET_KEY_SIZE)) {
        rc = VYN_KEY_FILE_PRIVATE_HEX;
    }
    // Wiped before the result is looked at, so the private key's text leaves the stack on the
    // failing paths as well.
    vyn_wipe(text, sizeof text);
    if (rc != VYN_KEY_FILE_OK) return rc;

    snprintf(path_out, VYN_KEY_FILE_PATH_SIZE, "%s/dodozeda/%llu.public", conf_dir,
             static_cast<unsigned long long>(node_id));
    n = read_prefix(path_out, text, 64);
    if (n < 0) return VYN_KEY_FILE_PUBLIC_OPEN;
    if (n < 64) return VYN_KEY_FILE_PUBLIC_SHORT;
    if (!hex_decode(public_key_out, text, VYN_ED25519_PUBLIC_KEY_SIZE)) {
        return VYN_KEY_FILE_PUBLIC_HEX;
    }
    // Two well-formed files can still come from different pairs. This check catches that here,
    // before the node signs with one key and announces the other.
    if (!ed25519_keypair_matches(public_key_out, secret_key_out)) return VYN_KEY_FILE_MISMATCH;
    return VYN_KEY_FILE_OK;
}

const char *vyn_key_file_error_format(int32_t code) {
    switch (code) {
        case VYN_KEY_FILE_PRIVATE_OPEN:
            return "load node private file[%s] error\n";
        case VYN_KEY_FILE_PRIVATE_SHORT:
            return "load node private file[%s] key error\n";
        case VYN_KEY_FILE_PRIVATE_HEX:
            return "setup private key error\n";
        case VYN_KEY_FILE_PUBLIC_OPEN:
            return "load node public file [%s] error\n";
        case VYN_KEY_FILE_PUBLIC_SHORT:
            return "load node public file[%s] key error\n";
        case VYN_KEY_FILE_PUBLIC_HEX:
            return "setup public key error\n";
        case VYN_KEY_FILE_MISMATCH:
            return "node public file [%s] does not hold the private key's public key\n";
        default:
            return "";
    }
}

int32_t vyn_read_peer_public_key(const char *conf_dir, uint64_t node_id,
                                 uint8_t public_key_out[VYN_ED25519_PUBLIC_KEY_SIZE],
                                 char path_out[VYN_KEY_FILE_PATH_SIZE]) {
    char text[64];
    snprintf(path_out, VYN_KEY_FILE_PATH_SIZE, "%s/ed25519/%llu.public", conf_dir,
             static_cast<unsigned long long>(node_id));
    const ssize_t n = read_prefix(path_out, text, sizeof text);
    if (n < 0) return -1;
    if (n < 64) return -2;
    for (size_t i = 0; i < VYN_ED25519_PUBLIC_KEY_SIZE; ++i) {
        // Decoding one byte per call stops exactly at the first bad pair: the bytes before it are
        // kept, and those after it hold whatever the caller had there.
        if (!hex_decode(public_key_out + i, text + 2 * i, 1)) break;
    }
    return 0;
}

int32_t vyn_set_default_passcode(const char *text) {
    if (!text) return -1;
    uint8_t p[VYN_PASSCODE_SIZE];
    vyn_build_passcode(p, text);
    Defaults &d = defaults();
    std::lock_guard<std::mutex> lock(d.mu);
    memcpy(d.passcode, p, sizeof p);
    return 0;
}

void vyn_default_passcode(uint8_t passcode_out[VYN_PASSCODE_SIZE]) {
    Defaults &d = defaults();
    std::lock_guard<std::mutex> lock(d.mu);
    memcpy(passcode_out, d.passcode, VYN_PASSCODE_SIZE);
}

int32_t vyn_set_default_psk(const char *text) {
    if (!text) return -1;
    const size_t n = strlen(text);
    if (n > VYN_DEFAULT_PSK_SIZE) return -1;
    // The whole text is checked before the lock is taken and the old value wiped, so a refused
    // text changes nothing. A text of exactly 32 characters fills the key with no terminator, so
    // the setting must be handled as bytes.
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(text[i]) > 0x7f) return -1;
    }
    Defaults &d = defaults();
    std::lock_guard<std::mutex> lock(d.mu);
    vyn_wipe(d.psk, sizeof d.psk);
    memcpy(d.psk, text, n);
    return 0;
}

void vyn_default_psk(uint8_t psk_out[VYN_DEFAULT_PSK_SIZE]) {
    Defaults &d = defaults();
    std::lock_guard<std::mutex> lock(d.mu);
    memcpy(psk_out, d.psk, VYN_DEFAULT_PSK_SIZE);
}

}  // extern "C"
