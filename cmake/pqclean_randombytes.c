/* The random source of the post-quantum schemes: the operating system's generator through
 * OpenSSL. A key or nonce made from anything less is worse than no key, so a failure aborts the
 * process. That is deliberate, unlike every other engine error (which fails only its instance):
 * a machine without a usable random source must not go on making keys.
 * Known-answer tests may put a deterministic source in its place (zelvor_pqclean_set_source);
 * nothing else does. */
#include <openssl/rand.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "randombytes.h"

typedef void (*zelvor_random_source)(uint8_t *output, size_t n);
static zelvor_random_source replacement;

void zelvor_pqclean_set_source(zelvor_random_source source) {
    __atomic_store_n(&replacement, source, __ATOMIC_RELEASE);
}

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
    zelvor_random_source source = __atomic_load_n(&replacement, __ATOMIC_ACQUIRE);
    if (source) {
        source(output, n);
        return 0;
    }
    while (n > 0) {
        int chunk = n > (size_t)1 << 30 ? 1 << 30 : (int)n;
        if (RAND_bytes(output, chunk) != 1) {
            fputs("pqclean: RAND_bytes failed, aborting\n", stderr);
            abort();
        }
        output += chunk;
        n -= (size_t)chunk;
    }
    return 0;
}
