// The handshake worker ("noise_handshake_worker"): owns payload type 6. It receives every
// handshake frame (UDP, websocket relays, and reassembled from fragments), relays those for
// other nodes, and once per turn walks the node table to run each peer's two phases: a
// pre-shared key (a Kyber-768 encapsulation when both sides run enterprise crypto for each
// other, else the default key), then "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s" with the nodes'
// static keys, whose cipher pair the worker publishes to the cipher module's slots.
//
// Everything here runs on the worker's thread, holding the core's read lock; the packet-filter
// threads only read the cipher slots (vyn_pf_crypto_noise).
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;
struct vyn_worker;

constexpr uint64_t VYN_NOISE_TURN_SLEEP_USEC = 150000;
constexpr uint64_t VYN_NOISE_IDLE_SLEEP_USEC = 1000000;
constexpr uint32_t VYN_NOISE_DRAIN_PASSES = 1024;
// Phase 1 resend and phase 2 restart, seconds.
constexpr uint64_t VYN_NOISE_RETRY_SEC = 20;

struct vyn_noise_worker_ctx {
    vyn_core *core;
    vyn_payload16 *frame;  // every frame the worker sends is built here
    uint32_t frame_room;
    uint8_t *signature;  // the signature of a post-quantum frame, before it joins the frame
    uint64_t reserved[2];
    uint64_t now;            // seconds, refreshed every turn
    uint64_t now_usec;       // microseconds, with the seconds
    bool default_psk_noted;  // the use of the default pre-shared key was logged
};

extern const vyn_worker vyn_noise_handshake_worker_mod;

// getNoiseRole: VYN_NOISE_ROLE_INITIATOR when the local id is the lower one.
int vyn_noise_role(const vyn_core *core, uint64_t peer_id);

// One turn without its sleeps: the clocks, the queued frames, the per-peer schedule (tests
// drive the worker through this, on a fake clock).
void vyn_noise_worker_turn(vyn_worker *worker);
