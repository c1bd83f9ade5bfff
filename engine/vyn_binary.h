// Byte order of protocol fields and hexadecimal text of binary values.
#pragma once

#include <cstddef>
#include <cstdint>

// The engine runs on little-endian hosts: every 64-bit node id and time stamp of a frame
// passes through these on its way in and out.
inline uint64_t vyn_htonll(uint64_t v) {
    return __builtin_bswap64(v);
}
inline uint64_t vyn_ntohll(uint64_t v) {
    return __builtin_bswap64(v);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Big-endian fields of a frame, read from or written to any byte position.
inline uint16_t vyn_get_be16(const uint8_t *p) {
    return static_cast<uint16_t>(uint16_t{p[0]} << 8 | p[1]);
}
inline void vyn_put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t vyn_get_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void vyn_put_be32(uint8_t *p, uint32_t v) {
    vyn_put_be16(p, v >> 16);
    vyn_put_be16(p + 2, v);
}
inline uint64_t vyn_get_be64(const uint8_t *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return vyn_ntohll(v);
}
inline void vyn_put_be64(uint8_t *p, uint64_t v) {
    v = vyn_htonll(v);
    __builtin_memcpy(p, &v, 8);
}

// Little-endian fields: the Noise frame counter, the 64-bit fields of the trace frames and the
// control block's own numbers.
inline uint32_t vyn_get_le32(const uint8_t *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void vyn_put_le32(uint8_t *p, uint32_t v) {
    __builtin_memcpy(p, &v, 4);
}
inline uint64_t vyn_get_le64(const uint8_t *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
inline void vyn_put_le64(uint8_t *p, uint64_t v) {
    __builtin_memcpy(p, &v, 8);
}

// 2n lower-case hex digits of n bytes, without a terminator.
void vyn_bin2hex(const void *in, size_t n, char *out);
// The same with a terminating zero (out holds 2n + 1 bytes).
void vyn_bin2hex_string(const void *in, size_t n, char *out);
// As above; a non-zero upper flag gives upper-case digits.
void vyn_bin2hex_case(const void *in, size_t n, char *out, int upper);
void vyn_bin2hex_case_string(const void *in, size_t n, char *out, int upper);

// Fixed-width forms: 4, 8, 16, 32, 64 or 128 bytes as 8 .. 256 digits and a terminating zero.
void vyn_get_hex_string8(const void *in, char *out);
void vyn_get_hex_string16(const void *in, char *out);
void vyn_get_hex_string32(const void *in, char *out);
void vyn_get_hex_string64(const void *in, char *out);
void vyn_get_hex_string128(const void *in, char *out);
void vyn_get_hex_string256(const void *in, char *out);

// Reads 2n hex digits (either case) into n bytes. Returns out, or null at the first character
// that is not a hex digit (the bytes before it are already written).
uint8_t *vyn_hex2bin(const char *text, uint8_t *out, size_t n);
