// Error texts of the Noise layer.
#include <cstdio>
#include <cstring>

#include "noise/protocol.h"

namespace {

// Turns the numeric error codes of the Noise layer into English text for callers of its C
// interface. A switch maps the listed codes to string literals, and null from it marks an unlisted
// code, which noise_strerror then prints as a hex number. noise_perror gets its text from
// noise_strerror through a stack buffer and writes one line to stderr.
const char *error_text(int err) {
    switch (err) {
        case NOISE_ERROR_NONE:
            return "No error";
        case NOISE_ERROR_NO_MEMORY:
            return "Out of memory";
        case NOISE_ERROR_UNKNOWN_ID:
            return "Unknown algorithm identifier";
        case NOISE_ERROR_UNKNOWN_NAME:
            return "Unknown algorithm name";
        case NOISE_ERROR_MAC_FAILURE:
            return "MAC check failed";
        case NOISE_ERROR_NOT_APPLICABLE:
            return "Operation not applicable";
        case NOISE_ERROR_SYSTEM:
            return "System error";
        case NOISE_ERROR_REMOTE_KEY_REQUIRED:
            return "Remote static public key required";
        case NOISE_ERROR_LOCAL_KEY_REQUIRED:
            return "Local static keypair required";
        case NOISE_ERROR_PSK_REQUIRED:
            return "Pre shared key required";
        case NOISE_ERROR_INVALID_LENGTH:
            return "Invalid length";
        case NOISE_ERROR_INVALID_PARAM:
            return "Invalid parameter";
        case NOISE_ERROR_INVALID_STATE:
            return "Operation not valid in current state";
        case NOISE_ERROR_INVALID_NONCE:
            return "Invalid nonce";
        case NOISE_ERROR_INVALID_PRIVATE_KEY:
            return "Invalid private key";
        case NOISE_ERROR_INVALID_PUBLIC_KEY:
            return "Invalid public key";
        default:
            return nullptr;
    }
}

}  // namespace

// The result tells whether the buffer was usable, not whether err was known: an unlisted code
// still gives NOISE_ERROR_NONE. A long text is cut to fit and ends with a zero, so with size 4
// "Invalid nonce" becomes "Inv".
extern "C" int noise_strerror(int err, char *buf, size_t size) {
    if (!buf || size == 0) return NOISE_ERROR_INVALID_PARAM;
    const char *text = error_text(err);
    if (text) {
        snprintf(buf, size, "%s", text);
    } else {
        snprintf(buf, size, "Unknown error 0x%x", static_cast<unsigned>(err));
    }
    return NOISE_ERROR_NONE;
}

extern "C" void noise_perror(const char *s, int err) {
    char text[128];
    noise_strerror(err, text, sizeof text);
    // A null or empty prefix is dropped along with its colon.
    if (s && *s) {
        fprintf(stderr, "%s: %s\n", s, text);
    } else {
        fprintf(stderr, "%s\n", text);
    }
}
