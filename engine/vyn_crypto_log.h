// Log lines of the crypto modules. They go to the instance log of the core a caller passes,
// under the usual level gate; a null core logs nothing.
#ifndef VYN_CRYPTO_LOG_H
#define VYN_CRYPTO_LOG_H

#include <stdarg.h>
#include <stdint.h>

struct vyn_core;

// Line kinds and the log ids these modules write under.
enum : uint8_t { VYN_CRYPTO_LOG_NORMAL = 0, VYN_CRYPTO_LOG_DEBUG = 1, VYN_CRYPTO_LOG_ERROR = 2 };
enum : uint8_t { VYN_CRYPTO_LOG_ID_CORE = 0, VYN_CRYPTO_LOG_ID_NOISE = 8 };

void vyn_crypto_vlogf(const struct vyn_core *core, uint8_t kind, uint8_t log_id, uint8_t level,
                      const char *format, va_list ap);

__attribute__((format(printf, 5, 6))) inline void vyn_crypto_logf(const struct vyn_core *core,
                                                                  uint8_t kind, uint8_t log_id,
                                                                  uint8_t level, const char *format,
                                                                  ...) {
    if (!core) return;
    va_list ap;
    va_start(ap, format);
    vyn_crypto_vlogf(core, kind, log_id, level, format, ap);
    va_end(ap);
}

#endif
