/* The random source of the post-quantum schemes: the operating system's generator through
 * OpenSSL. A key or nonce made from anything less is worse than no key, so a failure aborts. */
#include <openssl/rand.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "randombytes.h"

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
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
