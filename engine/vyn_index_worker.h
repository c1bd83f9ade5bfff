// The index worker ("index_worker"): how a node learns where its peers are. Every 20 seconds it
// posts its identity to every index node (which echoes the public address the post came
// from), every 30 seconds it posts its interface addresses, and for every peer that is not
// reachable it asks the index for the peer's addresses and probes every address it knows for
// that peer with signed detect frames, sweeping the neighbouring ports to get through
// port-translating routers. Echoes, pushes and the peers' detect frames fill the peer's
// address lists and UDP status bits.
//
// Index frames carry no signature on the index side (index nodes hold no node keys), so a push
// is believed only when it comes from a configured index address and names the pushed node by
// the key512 this node holds for it; only then does it restart the peer's probing. A signed
// detect frame moves a peer only when its sender clock is newer than the last one taken from
// that peer over the same family, so a replayed detect cannot redirect the peer.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;
struct vyn_worker;

extern const vyn_worker vyn_index_worker_mod;

constexpr uint32_t VYN_INDEX_QUEUE_SLOT = 720;
constexpr uint32_t VYN_INDEX_FRAME_BUFFER = 65535;
constexpr int VYN_INDEX_WORKER_BATCH = 1024;
constexpr uint64_t VYN_INDEX_WORKER_SLEEP_USEC = 150000;
constexpr uint64_t VYN_INDEX_POST_INTERVAL = 20;        // seconds between posts
constexpr uint64_t VYN_INDEX_POST_LOCAL_INTERVAL = 30;  // seconds between posts local
constexpr uint64_t VYN_INDEX_REQUEST_INTERVAL = 9;      // a request after more than this
constexpr uint64_t VYN_INDEX_REQUEST_LOCAL_INTERVAL = 30;
constexpr uint32_t VYN_INDEX_MAX_PROBES = 32;  // probing passes until a push restarts them
constexpr uint32_t VYN_INDEX_SWEEP_FLOOR = 1024;

// A peer stamps every detect frame of one pass (its probes to all our addresses and port
// neighbours, its answers to our probes) with one clock value: frames at the newest stamp are
// told apart by kind, source address and socket, and only a repeat of one of them is a replay.
constexpr uint32_t VYN_INDEX_DETECT_SEEN = 32;
// Seconds without a detect frame taken from a peer over a family after which its floor there is
// forgotten, as the node worker forgets its ping floor: a clock stepped back is taken again.
constexpr uint64_t VYN_INDEX_DETECT_FLOOR_SEC = 11;

struct vyn_index_detect_seen {
    char kind;  // 'd' probe, 'e' answer
    uint8_t sock;
    uint16_t port;  // network order
    uint8_t addr[16];
};

struct vyn_index_detect_floor {
    uint64_t stamp;  // sender clock of the newest detect frame taken, 0 = none
    uint64_t time;   // seconds, when the last frame was taken
    uint32_t seen_count;
    vyn_index_detect_seen seen[VYN_INDEX_DETECT_SEEN];  // the frames taken at stamp
};

// What the worker keeps per node-table slot besides the record itself.
struct vyn_index_peer {
    uint64_t node_id;  // the node the record is about: a slot given to another starts at zero
    uint64_t request_local_time;  // seconds
    uint64_t push_local_time;     // seconds
    uint64_t detect4_time;        // a detect answer last arrived over IPv4, seconds
    uint64_t detect6_time;
    vyn_index_detect_floor detect4;  // replay floor of detect frames over IPv4
    vyn_index_detect_floor detect6;
    uint32_t probe_count;
};

struct vyn_index_worker_ctx {
    vyn_core *core;
    vyn_payload16 *frame;   // VYN_INDEX_FRAME_BUFFER bytes, type 8
    vyn_index_peer *peers;  // one per node-table slot
    uint32_t peer_count;
    uint64_t now_sec;
    uint64_t now_usec;
    uint64_t last_post;  // seconds, 0 = never
    uint64_t last_post_local;
};

// Writes a detect frame (probe 'd' or answer 'e') of the local node for the peer into frame:
// text "[local]<kind>[peer]", stamped with the node-frame clock, signed when sign_it is set.
void vyn_index_detect_build(vyn_core *core, vyn_payload16 *frame, uint64_t peer_id, char mark,
                            const char *kind, uint64_t now_usec, bool sign_it);

// One queued frame. Takes the core's read lock itself.
void vyn_index_worker_handle(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot);
// One pass of the thread loop: the queue, then posts and requests when they are due.
void vyn_index_worker_pass(vyn_index_worker_ctx *ctx);
// The per-peer requests and probes (under the core's read lock).
void vyn_index_worker_peer_pass(vyn_index_worker_ctx *ctx);
// The worker's per-slot record of a node of the core's table.
vyn_index_peer *vyn_index_peer_of(vyn_index_worker_ctx *ctx, const vyn_node *node);
// Ports a detect probe to port P (host order) with range R also goes to, in sending order,
// the first max of them written to out; returns how many there are.
uint32_t vyn_index_sweep_ports(uint32_t port, uint32_t range, uint16_t *out, uint32_t max);
// Up to three IPv4 addresses of interfaces that are up, running and broadcast-capable and
// neither loopback nor point-to-point, in the system's order, with the port (network order).
uint32_t vyn_index_local_addresses(vyn_address out[VYN_INDEX_LIST_ENTRIES], uint16_t port);
