// The worker table for the ThreadSanitizer build of the queue and wake-up tests, which link the
// worker framework without any worker module.
#include "vyn_worker.h"

const vyn_worker *const vyn_worker_array[] = {nullptr};
