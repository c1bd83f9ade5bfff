// Wiping secrets: key material, passwords and the texts that held them. A plain memset before
// the memory is freed or goes out of scope may be dropped by the compiler; this one is not.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>

inline void vyn_wipe(void *p, size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}
