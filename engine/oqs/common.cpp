// Library set-up, the shared random source and memory wiping.

#include <cstdlib>

#include "oqs/oqs.h"

#include "vyn_wipe.h"

extern "C" {

int PQCLEAN_randombytes(uint8_t *output, size_t n);
void zelvor_pqclean_set_source(void (*source)(uint8_t *, size_t));

// Nothing to set up: every scheme is plain code, and the random source is the operating
// system's through OpenSSL.
void OQS_init(void) {}
void OQS_destroy(void) {}

void OQS_randombytes(uint8_t *random_array, size_t bytes_to_read) {
    PQCLEAN_randombytes(random_array, bytes_to_read);
}

void OQS_randombytes_custom_algorithm(void (*algorithm_ptr)(uint8_t *, size_t)) {
    zelvor_pqclean_set_source(algorithm_ptr);
}

void OQS_MEM_cleanse(void *ptr, size_t len) {
    if (ptr && len) vyn_wipe(ptr, len);
}

void OQS_MEM_secure_free(void *ptr, size_t len) {
    if (!ptr) return;
    OQS_MEM_cleanse(ptr, len);
    free(ptr);
}

}  // extern "C"
