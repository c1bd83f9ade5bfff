// The detect worker ("detect_worker"): when an index node has just pushed a peer's public
// addresses and still no UDP path works, the peer may sit behind a NAT that maps its port to
// another number. This worker sweeps the configured port range of one pushed IPv4 address
// after the other with signed detect probes, one port per pass, so that the mapping the peer's
// own traffic opened is hit; the peer's answer (handled by the index worker) makes the path
// known. Each completed sweep lengthens the wait before the next.
//
// The pause between sweep steps is taken outside the core's read lock, so that a
// configuration update never waits behind a sweep.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;
struct vyn_worker;

extern const vyn_worker vyn_detect_worker_mod;

constexpr uint64_t VYN_DETECT_PUSH_ADDRESS_INTERVAL_SEC = 145;
constexpr uint64_t VYN_DETECT_MAX_ATTEMPTS = 99;

// The sweep of one peer (one per node-table slot).
struct vyn_detect_peer {
    uint64_t node_id;    // the node the record is about: a slot given to another starts at zero
    uint8_t addr_index;  // entry of the pushed list being swept, 0 to 2
    uint8_t addr[4];     // current detect address
    uint32_t port;       // current detect port, host order (32 bits: 65535 + 1 does not wrap)
    uint64_t attempts;   // sweeps completed since the peer was last reachable
    uint64_t last_full_sweep;  // seconds, 0 = never
    uint64_t last_probe_usec;
    uint64_t empty_list_time;
};

struct vyn_detect_worker_ctx {
    vyn_core *core;
    vyn_payload16 *frame;  // type 8
    vyn_detect_peer *peers;
    uint32_t peer_count;
    uint64_t now_sec;
    uint64_t now_usec;
    uint8_t sent;  // the pass sent at least one probe
};

// The sweep state of a node of the core's table.
vyn_detect_peer *vyn_detect_peer_of(vyn_detect_worker_ctx *ctx, const vyn_node *node);
// One pass at the context's time: a step for every eligible peer. Returns 1 when it sent.
int vyn_detect_worker_pass(vyn_detect_worker_ctx *ctx);
