// The per-slot request lock of the command-pipe clients: one request in flight per instance.
// stop_vyn takes it too (after vyn_api_mutex), so no client reads the stop request's answer.
#pragma once

#include <cstdint>

void vyn_api_slot_lock(uint64_t index);
void vyn_api_slot_unlock(uint64_t index);
