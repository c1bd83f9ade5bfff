// vyn_reassembly_session: the state of the reassembly worker. Fragments of one frame gather in
// a session keyed by the sender's node id, its session id and the address the fragments come
// from, within a fixed budget: at most 64 sessions and 16 MiB of buffers, each session at most
// 30 seconds old. Fragments carry no proof of their sender, so each source address (whatever its
// port; an IPv6 one by its /64) has a share of its own (8 sessions, 2 MiB): a source at its
// share makes room from its own sessions, and a full budget evicts the session
// updated longest ago of the source that holds the most, so that a flood from one address
// cannot push out the handshakes of others. Complete handshake frames go to the handshake worker's
// reassembly queue together with their buffer. Everything here belongs to the worker's thread.
#pragma once

#include <cstdint>

#include "vyn_fragment.h"

struct vyn_core;
struct vyn_hash32_map;

constexpr uint32_t VYN_REASSEMBLY_MAX_SESSIONS = 64;
constexpr uint64_t VYN_REASSEMBLY_MAX_BYTES = 16777216;
constexpr uint64_t VYN_REASSEMBLY_TIMEOUT_USEC = 30000000;
constexpr uint32_t VYN_REASSEMBLY_MAP_BUCKETS = 128;
constexpr uint32_t VYN_REASSEMBLY_SOURCE_SESSIONS = 8;
constexpr uint64_t VYN_REASSEMBLY_SOURCE_BYTES = VYN_REASSEMBLY_MAX_BYTES / 8;
// The worker's receive queue is shared the same way: fragments of one source address (an IPv6
// one by its /64) wait in it at most this many at once, so that a source that sends faster
// than the worker takes them fills a quarter of the queue, not all of it, and the fragments of
// others still find room. Sources are counted in buckets of their address's hash.
constexpr uint32_t VYN_REASSEMBLY_QUEUE_SHARE = 16;
constexpr uint32_t VYN_REASSEMBLY_QUEUE_BUCKETS = 256;

enum : int { VYN_REASSEMBLY_ACTIVE = 0, VYN_REASSEMBLY_TIMED_OUT = 2 };

// Kind of a slot of the handshake worker's reassembly queue.
constexpr uint32_t VYN_REASSEMBLED_SLOT_KIND = 16;

// A slot of the handshake worker's reassembly queue: a complete frame whose buffer (from the
// instance heap) now belongs to the handshake worker, which frees it with vyn_heap_free.
struct vyn_reassembled_slot {
    uint32_t kind;  // VYN_REASSEMBLED_SLOT_KIND
    uint32_t reserved;
    uint8_t *frame;
    uint32_t size;
    uint8_t type;
};

// The address fragments came from (all zero for none).
struct vyn_reassembly_source {
    uint32_t family;
    uint16_t port;  // network order
    uint8_t addr[16];
};

struct vyn_reassembly_session {
    vyn_reassembly_source from;
    uint64_t src_id;
    uint32_t session_id;
    uint32_t session_key;  // (u32)(src >> 32) ^ (u32)src ^ session id: only for the log lines
    uint8_t inner_type;
    uint8_t inner_sub_type;
    uint16_t count;
    uint16_t received;
    uint32_t total;
    uint32_t buffer_size;
    uint8_t *buffer;  // null once handed over
    uint64_t bitmap;  // received indexes
    uint64_t created_usec;
    uint64_t updated_usec;
    int state;
};

struct vyn_reassembly_ctx {
    vyn_core *core;
    vyn_hash32_map *sessions;  // key {source id, session id, source address} -> session
    vyn_reassembly_session *list[VYN_REASSEMBLY_MAX_SESSIONS];  // the same sessions, for scans
    uint32_t active;
    uint64_t total_bytes;
    // diagnostics
    uint64_t errors;
    uint64_t completed;
    uint64_t fragments;
    uint64_t timeouts;
    uint64_t duplicates;
    uint64_t queue_full;
    uint32_t passes;
    // Fragments of each source bucket waiting in the receive queue: raised by the thread that
    // queues them (the select thread), lowered by the worker once it took them (atomic).
    uint16_t queued[VYN_REASSEMBLY_QUEUE_BUCKETS];
};

uint32_t vyn_reassembly_session_key(uint64_t src_id, uint32_t session_id);

// One received fragment frame of frame_size bytes from the address `from` (null: none).
// Returns 0 (taken), 1 (a frame was completed and handed on or dropped), 2 (duplicate) or a
// negative code (dropped).
int vyn_reassembly_handle(vyn_reassembly_ctx *ctx, const uint8_t *frame, uint32_t frame_size,
                          const vyn_sockaddress *from);
// Whether a fragment from `from` may wait in the worker's queue: false when its source has its
// share waiting already. An admitted fragment is given back by vyn_reassembly_queue_release,
// by the worker once it took the fragment, or by the caller when the queue had no slot.
bool vyn_reassembly_queue_admit(vyn_reassembly_ctx *ctx, const vyn_sockaddress *from);
void vyn_reassembly_queue_release(vyn_reassembly_ctx *ctx, const vyn_sockaddress *from);
// Frees the sessions created more than 30 seconds before now; how many.
uint32_t vyn_reassembly_expire(vyn_reassembly_ctx *ctx, uint64_t now_usec);
// Frees the session updated longest ago; its session id, or 0 when there is none.
uint32_t vyn_frag_evict_lru_session(vyn_reassembly_ctx *ctx);
// Frees every session (stop and release).
uint32_t vyn_reassembly_free_all(vyn_reassembly_ctx *ctx);
