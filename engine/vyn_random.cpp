#include "vyn_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

int vyn_random_data(void *out, size_t n) {
    auto *p = static_cast<uint8_t *>(out);
    while (n > 0) {
        // getrandom blocks only until the pool is first initialised, and returns at most
        // 32 MiB per call; a signal can cut a large request short.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}
