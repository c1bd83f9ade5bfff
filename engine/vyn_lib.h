// The engine library's one-time set-up.
#ifndef VYN_LIB_H
#define VYN_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 once the library is set up, -1 when its set-up failed; the work is done once per process
// and every later call gives the same answer. Any thread may call it.
int32_t vyn_lib_init(void);

#ifdef __cplusplus
}
#endif

#endif
