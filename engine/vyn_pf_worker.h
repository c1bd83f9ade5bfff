// The packet-filter worker ("pf_worker_<n>"): runs its own chain over the frames the select
// thread queues to it, received frames from its receive and websocket receive queues and tun
// packets from its send queue, in batches of up to 1024 steps, and sends what the chain sends
// in one batch per pass.
#pragma once

struct vyn_worker;
struct vyn_pf_array;

extern const vyn_worker vyn_pf_worker_mod;

constexpr int VYN_PF_WORKER_BATCH = 1024;

vyn_pf_array *vyn_pf_worker_chain(vyn_worker *worker);
// One pass over the queues (what the thread does between sleeps); the number of frames
// handled.
int vyn_pf_worker_pass(vyn_worker *worker);
