// The primary worker ("primary_worker"): owns the instance's UDP sockets and the select
// thread, the one thread that reads from the network. It checks each datagram, hands it by
// payload type to the worker of that type or to the packet-filter chain, and relays the two
// kinds of relay frames itself. The packet-filter workers read the tun device's queues; only an
// instance without them has the select thread read the device and run the whole chain.
//
// The select thread waits with poll(), takes whatever is ready in batches (recvmmsg of
// coalesced datagrams, split into the queue slots of the sender's packet-filter worker) and
// notifies each worker once per batch. A lone frame for a packet-filter worker that sleeps
// with empty queues is handled on the select thread itself, which spares sparse traffic the
// cross-thread wake-up.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;
struct vyn_worker;
struct vyn_pf_array;

extern const vyn_worker vyn_primary_worker_mod;

// Tun reads per pass, where the select thread reads the device.
constexpr uint32_t VYN_PRIMARY_BATCH = 64;
// Receive messages per system call, each of which may hold several coalesced datagrams.
constexpr uint32_t VYN_PRIMARY_GRO_MESSAGES = 8;
constexpr uint32_t VYN_PRIMARY_GRO_BUFFER = 65536;
// Relay-by-address frames sent on for others in a second of the wall clock, at most. Sending
// one costs about what receiving one does (more where its destination shares the host), so a
// stranger's flood of them would cost the node twice what junk does; beyond this many they are
// refused as cheaply as junk is dropped. Nodes run by the daemon send none (they keep no
// universal relay list).
constexpr uint32_t VYN_PRIMARY_RELAYED_PER_SECOND = 4000;
// Of those, at most this many from one source in the same second: a flood from one address
// takes a quarter of the bound and leaves the rest to the others, where one counter for all
// would let it starve every other user of the relay. A source is its address without the port
// (rotating ports buys nothing), an IPv6 source its /64 (one host is commonly given a whole
// one), as the fragment queue counts them. The first VYN_PRIMARY_RELAY_SOURCES sources of a
// second are counted each on its own; sources beyond them share one more share among them, so
// the count stays a small fixed table searched in bounded time, and the node's bound above
// holds over all of them.
constexpr uint32_t VYN_PRIMARY_RELAYED_PER_SOURCE = VYN_PRIMARY_RELAYED_PER_SECOND / 4;
constexpr uint32_t VYN_PRIMARY_RELAY_SOURCES = 64;

// The packet-filter worker for the next frame (rotation over the ring), or null without one.
vyn_worker *select_pf_worker(vyn_core *core);

// Checks one received datagram of n_recv bytes held in a queue slot (source address and socket
// index filled in) and hands it on by type. Returns 1 when the slot holds an IP frame for the
// packet-filter chain (the caller passes the slot on), 0 when it was handled or dropped here.
// The caller holds the core's read lock.
int vyn_primary_dispatch(vyn_core *core, vyn_queue_slot *slot, uint32_t n_recv);

// The chain the select thread runs itself: for every frame when the instance has no
// packet-filter workers, for a lone frame that arrives while its worker sleeps with nothing
// queued, and for a frame larger than a worker's queue slot.
vyn_pf_array *vyn_primary_worker_chain(vyn_worker *primary);
