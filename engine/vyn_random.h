// Random bytes for keys, seeds and nonces, from the kernel's cryptographically secure source.
#pragma once

#include <cstddef>

// Fills n bytes. Returns 0, or -1 when the source fails; the buffer must not be used then.
int vyn_random_data(void *out, size_t n);
