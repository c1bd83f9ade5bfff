// SHA-512 (FIPS 180-4), one-shot and in steps. Each function returns 0, or 1 when a pointer
// argument is null.
#ifndef VYN_SHA512_H
#define VYN_SHA512_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sha512_context_ {
    uint64_t length;  // bits hashed so far
    uint64_t state[8];
    size_t curlen;  // bytes waiting in buf
    uint8_t buf[128];
} sha512_context;

int sha512_init1(sha512_context *md);
int sha512_update1(sha512_context *md, const uint8_t *in, size_t inlen);
int sha512_final1(sha512_context *md, uint8_t *out);
int sha512(const uint8_t *message, size_t message_len, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif
