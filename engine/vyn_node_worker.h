// The node worker ("node_worker"): keeps the engine's picture of which peers are reachable
// over UDP, by which address and with what latency. It pings every eligible peer, answers
// pings with pongs (and pongs with pong2), learns a peer's address from its signed frames,
// measures latencies, clears reachability of silent peers, sends unified-forwarding notices,
// picks the lowest-latency forward node and rebuilds the crypto keys when the key period
// changes.
//
// A signed ping or pong moves a peer's address only when its sender clock is newer than that
// of the last one accepted from the peer over the same family, so a replayed frame cannot
// redirect the peer.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;
struct vyn_worker;

extern const vyn_worker vyn_node_worker_mod;

constexpr uint32_t VYN_NODE_QUEUE_SLOT = 720;
constexpr uint32_t VYN_NODE_FRAME_BUFFER = 1600;
constexpr int VYN_NODE_WORKER_BATCH = 1024;
constexpr uint64_t VYN_NODE_WORKER_SLEEP_USEC = 150000;
constexpr uint64_t VYN_NODE_PING_INTERVAL = 4;     // seconds between pings of a peer
constexpr uint64_t VYN_NODE_SILENCE_TIMEOUT = 11;  // seconds without a frame: unreachable
constexpr uint64_t VYN_NODE_PEER_PASS_INTERVAL = 10;
constexpr uint64_t VYN_NODE_LATENCY_SCAN_INTERVAL = 60;
// A receiver takes a relay candidate for VYN_NODE_RELAY_CANDIDATE_AGE seconds after its notice:
// notices come often enough that a candidate stays fresh while it lasts, with a lost notice
// to spare.
constexpr uint64_t VYN_NODE_UF_NOTIFY_INTERVAL = 30;
constexpr uint64_t VYN_NODE_RELAY_CANDIDATE_AGE = 90;

struct vyn_node_worker_ctx {
    vyn_core *core;
    vyn_payload16 *frame;  // VYN_NODE_FRAME_BUFFER bytes, type 9
    uint64_t now_usec;
    uint64_t now_sec;
    uint64_t last_peer_pass;
    uint64_t last_latency_scan;
};

// One queued frame (a worker queue slot). The caller holds nothing; the handler takes the
// core's read lock.
void vyn_node_worker_handle(vyn_node_worker_ctx *ctx, const vyn_queue_slot *slot);
// The per-peer pass: pings, unified-forwarding notices and time-outs.
void vyn_node_worker_peer_pass(vyn_node_worker_ctx *ctx);
// Stores the lowest-latency forward node id in the core.
void vyn_node_worker_latency_scan(vyn_node_worker_ctx *ctx);
// One pass of the thread loop at the given time (what the thread does between sleeps).
void vyn_node_worker_pass(vyn_node_worker_ctx *ctx);
// A peer's latency for forwarding: the lower confirmed UDP latency, else the websocket one,
// else UINT64_MAX.
uint64_t fwd_min_latency(const vyn_node *node);
