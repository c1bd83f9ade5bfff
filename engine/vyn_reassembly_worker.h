// The reassembly worker ("reassembly_worker", node-conf "reassembly-worker"): takes the fragment
// frames that the primary worker queues (payload type 7), puts them together per session
// (vyn_reassembly_session) and hands complete handshake frames to the handshake worker. It
// expires sessions about once a second.
#pragma once

#include <cstdint>

struct vyn_worker;

constexpr uint64_t VYN_REASSEMBLY_QUEUE_SLOT = 89668;
constexpr uint32_t VYN_REASSEMBLY_QUEUE_MASK = 63;
constexpr uint32_t VYN_REASSEMBLY_BATCH = 1024;
constexpr uint64_t VYN_REASSEMBLY_SLEEP_USEC = 100000;
constexpr uint32_t VYN_REASSEMBLY_EXPIRY_PASSES = 10;

extern const vyn_worker vyn_reassembly_worker_mod;

// One pass of the worker's loop without its sleep: the queued fragments, and the expiry on
// every tenth pass (tests drive the worker through this).
void vyn_reassembly_worker_pass(vyn_worker *worker);
