// The keys of an instance: vyn_keys.h applied to the core's fields and key files.
#pragma once

#include <cstdint>

#include "vyn_keys.h"

struct vyn_core;

// Recomputes the core's time seed for a time in seconds since the epoch.
void vyn_update_time_seed(vyn_core *core, int64_t now);
// 0 when the key-update period of `now` is the one seen last time, else how far it moved.
int32_t vyn_verify_seed_time(vyn_core *core, int64_t now);
// The local key pair from the key files: 0, or -1 after the reason was logged (the caller
// fails the start).
int32_t vyn_load_keypair(vyn_core *core);
// A peer's public key from its key file: 0, -1 (cannot be opened, logged), -2 (too short).
int32_t vyn_load_public_key(vyn_core *core, uint64_t node_id,
                            uint8_t public_key_out[VYN_ED25519_PUBLIC_KEY_SIZE]);
