/*
 * Converts between bytes and hexadecimal text, high digit first. The encoders all end in
 * vyn_bin2hex_case, and the fixed-width forms merely supply a byte count, so output buffers are
 * the caller's to size. vyn_hex2bin goes the other way through hex_value.
 */
#include "vyn_binary.h"

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

// Gives 0 to 15, or -1 for any other character: 'b' is 1 + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void vyn_bin2hex_case(const void *in, size_t n, char *out, int upper) {
    const char *digits = upper ? kUpper : kLower;
    const auto *p = static_cast<const uint8_t *>(in);
    for (size_t i = 0; i < n; i++) {
        // The byte 0xa7 becomes 'a' (0xa7 >> 4 = 10) and then '7'.
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0f];
    }
}

void vyn_bin2hex_case_string(const void *in, size_t n, char *out, int upper) {
    vyn_bin2hex_case(in, n, out, upper);
    out[2 * n] = '\0';
}

void vyn_bin2hex(const void *in, size_t n, char *out) {
    vyn_bin2hex_case(in, n, out, 0);
}

void vyn_bin2hex_string(const void *in, size_t n, char *out) {
    vyn_bin2hex_case_string(in, n, out, 0);
}

void vyn_get_hex_string8(const void *in, char *out) {
    vyn_bin2hex_string(in, 4, out);
}
void vyn_get_hex_string16(const void *in, char *out) {
    vyn_bin2hex_string(in, 8, out);
}
void vyn_get_hex_string32(const void *in, char *out) {
    vyn_bin2hex_string(in, 16, out);
}
void vyn_get_hex_string64(const void *in, char *out) {
    vyn_bin2hex_string(in, 32, out);
}
void vyn_get_hex_string128(const void *in, char *out) {
    vyn_bin2hex_string(in, 64, out);
}
void vyn_get_hex_string256(const void *in, char *out) {
    vyn_bin2hex_string(in, 128, out);
}

uint8_t *vyn_hex2bin(const char *text, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        int hi = hex_value(text[2 * i]);
        // Checking the high digit before reading the low one keeps a short text from being read
        // past its terminating zero, which is no hex digit.
        if (hi < 0) return nullptr;
        int lo = hex_value(text[2 * i + 1]);
        if (lo < 0) return nullptr;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}
