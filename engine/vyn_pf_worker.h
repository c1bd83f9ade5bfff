// The packet-filter worker ("pf_worker_<n>"): runs its own chain over the frames the select
// thread and the websocket relay workers queue to it and over what it reads from its own queue
// of the tun device (queue n, where the device has that many), and sends what the chain sends
// in one batch per pass and per tun read. With nothing of its own to do it opens frames ahead
// for a busy worker (below). Between passes it sleeps in poll on its tun queue and on the
// eventfd through which its producers notify it.
#pragma once

#include <cstdint>

struct vyn_conf;
struct vyn_core;
struct vyn_queue_slot;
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

// Opening ahead. A peer's frames all go to one worker, which passes them in the order they
// came; a worker with nothing of its own to do opens frames at the back of a busy worker's
// receive queue meanwhile (vyn_noise_open_ahead), so that the opening of one peer's traffic,
// the bulk of its cost, runs on several cores while its order holds. A slot's reserved word
// arbitrates: the select thread offers a slot with a ticket (never 0; a slot with the word 0
// is not offered), the queue's worker takes each slot before it passes it, or waits for the
// helper that took it first to finish.
// Tickets are VYN_PF_TICKET_BITS wide, beside the helper's result and the slot's state.
constexpr uint32_t VYN_PF_TICKET_BITS = 22;
constexpr uint32_t VYN_PF_TICKET_MASK = (1u << VYN_PF_TICKET_BITS) - 1;
void vyn_pf_worker_offer(vyn_queue_slot *slot, uint32_t ticket);
// Wakes a worker other than busy, to help it.
void vyn_pf_worker_call_help(vyn_core *core, const vyn_worker *busy);
// Opens ahead what the other workers' receive queues hold behind their first frames, when a
// queue holds at least VYN_PF_HELP_BACKLOG; the number opened (or refused). Takes the core's
// read lock.
int vyn_pf_worker_help(vyn_worker *worker);
constexpr uint32_t VYN_PF_HELP_BACKLOG = 8;

vyn_pf_array *vyn_pf_worker_chain(vyn_worker *worker);
// One pass over the queues and the tun queue under the core's read lock (what the thread does
// between sleeps), then the pass's datagrams leave and its coalesced segments are written;
// the number of queue slots taken and tun reads that gave a packet.
int vyn_pf_worker_pass(vyn_worker *worker);
