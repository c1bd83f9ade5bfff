// The packet-filter worker ("pf_worker_<n>"): runs its own chain over the frames the select
// thread and the websocket relay workers queue to it and over what it reads from its own queue
// of the tun device (queue n, where the device has that many), and sends what the chain sends
// in one batch per pass and per tun read. Between passes it sleeps in poll on its tun queue
// and on the eventfd through which its producers notify it.
#pragma once

#include <cstdint>

struct vyn_conf;
struct vyn_worker;
struct vyn_pf_array;

extern const vyn_worker vyn_pf_worker_mod;

constexpr int VYN_PF_WORKER_BATCH = 1024;
// Reads of the tun queue per pass, between which the received frames get their turn: super-
// packets of up to 64 KiB with offloads, single packets without.
constexpr int VYN_PF_WORKER_TUN_READS = 8;
constexpr int VYN_PF_WORKER_TUN_PACKETS = 64;
constexpr uint64_t VYN_PF_WORKER_SLEEP_USEC = 100000;
// Room in a queue slot beyond the MTU: the frame header with the route module's head room
// (32), a relay trailer of six ids (48), and spare bytes.
constexpr uint32_t VYN_PF_SLOT_FRAME_EXTRA = 128;

// Slot size of the packet-filter queues: the largest IP frame of the configured MTU (never
// more than the payload block size), after the 49-byte slot header. Slots of the whole payload
// block size would pin 2 x 4096 x 16 KiB per worker for frames that never exceed the MTU.
uint32_t vyn_pf_slot_size(const vyn_conf *conf);

vyn_pf_array *vyn_pf_worker_chain(vyn_worker *worker);
// One pass over the queues and the tun queue under the core's read lock (what the thread does
// between sleeps), then the pass's datagrams leave and its coalesced segments are written;
// the number of queue slots taken and tun reads that gave a packet.
int vyn_pf_worker_pass(vyn_worker *worker);
