// One-time set-up of the libraries the engine stands on.
#include "vyn_lib.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "noise/protocol.h"

namespace {

pthread_once_t vyn_lib_once = PTHREAD_ONCE_INIT;
std::atomic<int32_t> vyn_lib_init_result{0};

void vyn_lib_init_once() {
    if (noise_init() != NOISE_ERROR_NONE) {
        fputs("Noise initialization failed\n", stderr);
        vyn_lib_init_result.store(-1);
    }
}

}  // namespace

extern "C" int32_t vyn_lib_init(void) {
    pthread_once(&vyn_lib_once, vyn_lib_init_once);
    return vyn_lib_init_result.load();
}
