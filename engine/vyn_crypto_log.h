// Log lines of the crypto modules. They go to the instance log of the core a caller passes;
// a null core logs nothing. Until the engine core (and its log context) is part of the
// library, no core can be passed and the lines are formatted for the compiler's checks only.
#ifndef VYN_CRYPTO_LOG_H
#define VYN_CRYPTO_LOG_H

#include <stdint.h>

struct vyn_core;

// Line kinds and the log ids these modules write under.
enum : uint8_t { VYN_CRYPTO_LOG_NORMAL = 0, VYN_CRYPTO_LOG_DEBUG = 1, VYN_CRYPTO_LOG_ERROR = 2 };
enum : uint8_t { VYN_CRYPTO_LOG_ID_CORE = 0, VYN_CRYPTO_LOG_ID_NOISE = 8 };

__attribute__((format(printf, 5, 6))) inline void vyn_crypto_logf(const struct vyn_core *core,
                                                                  uint8_t kind, uint8_t log_id,
                                                                  uint8_t level, const char *format,
                                                                  ...) {
    (void)kind;
    (void)log_id;
    (void)level;
    (void)format;
    if (!core) return;
}

#endif
