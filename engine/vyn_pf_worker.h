// The packet-filter worker ("pf_worker_<n>"): runs its own chain over the frames the select
// thread queues to it, received frames from its receive and websocket receive queues and tun
// packets from its send queue, in batches of up to 1024 steps, and sends what the chain sends
// in one batch per pass.
#pragma once

#include <cstdint>

struct vyn_conf;
struct vyn_worker;
struct vyn_pf_array;

extern const vyn_worker vyn_pf_worker_mod;

constexpr int VYN_PF_WORKER_BATCH = 1024;
constexpr uint64_t VYN_PF_WORKER_SLEEP_USEC = 100000;
// How long an idle worker watches its queues before it sleeps.
constexpr uint64_t VYN_PF_WORKER_SPIN_USEC = 50;
// Room in a queue slot beyond the MTU: the frame header with the route module's head room
// (32), a relay trailer of six ids (48), and spare bytes.
constexpr uint32_t VYN_PF_SLOT_FRAME_EXTRA = 128;

// Slot size of the packet-filter queues: the largest IP frame of the configured MTU (never
// more than the payload block size), after the 49-byte slot header. Slots of the whole payload
// block size would pin 3 x 4096 x 16 KiB per worker for frames that never exceed the MTU.
uint32_t vyn_pf_slot_size(const vyn_conf *conf);

vyn_pf_array *vyn_pf_worker_chain(vyn_worker *worker);
// One pass over the queues under the core's read lock (what the thread does between sleeps),
// then the pass's datagrams leave; the number of queue slots taken.
int vyn_pf_worker_pass(vyn_worker *worker);
