// vyn_pf_crypto_noise: the packet-filter module "pf_crypto_noise". It seals every IP packet
// that the tun side sends to a peer and opens every IP packet a peer sends to the local tun
// device, with the cipher states that the handshake installed in the peer's record.
//
// Each frame carries its 64-bit counter (little-endian, bytes 24 to 31) and the counter is the
// nonce; every thread seals and opens on a cipher context of its own, with no allocation per
// packet. A peer may drop any frame whose counter is below the last one it took, so the frames
// of one peer leave in the order of their counters: a thread takes the peer's send lock before
// it takes a counter and keeps it until its send batch has left (vyn_udp_batch_lock), and the
// packet-filter workers that read the tun device's queues in parallel seal for one peer in
// turn. On receipt a sliding window of 4064 counters per slot accepts each counter once, in
// any order inside the window, and only after the frame's tag verified, so a forged frame
// moves nothing.
//
// Publication: the handshake worker fills the inactive slot (vyn_noise_slot_install resets its
// counters and window first), then switches the active index between full fences
// (vyn_noise_slot_activate). During the re-key grace period frames sealed with the previous
// keys still open through the inactive slot.
//
// Lifetime: a thread seals and opens only inside a pass (vyn_noise_reader_enter .. leave, on a
// reader record of its own), and a state leaves a slot in two steps (vyn_noise_slot_clear):
// unlinked, then freed, together with the reset of the slot's counters, once every pass that
// was running at the unlink has ended. A pass that loaded a state before the unlink is then
// over, and one that began after it found the slot empty.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vyn_pf.h"

struct vyn_core;
struct vyn_node;

// Atomic access to the 8-byte fields of a node record: they sit on their natural boundary at
// run time (see vyn_node's first field), which the packed record type cannot tell a compiler.
template <typename T>
inline T vyn_noise_load(const T *p, int order) {
    return __atomic_load_n(p, order);
}
template <typename T>
inline void vyn_noise_store(T *p, T v, int order) {
    __atomic_store_n(p, v, order);
}

// Re-key states of a peer (vyn_node::rekey_state).
enum : uint32_t {
    REKEY_NONE = 0,
    PENDING_P2 = 2,
    INPROGRESS_P2 = 4,
    REKEY_GRACE = 5,
};

// The replay window: words of a 32-bit block tag and 32 received bits. A word is claimed by the
// newest block that maps to it, so every counter within (words - 1) x 32 of the newest one
// accepted has its own bit.
constexpr uint32_t VYN_NOISE_REPLAY_WORDS = 128;
constexpr uint64_t VYN_NOISE_REPLAY_WINDOW = (VYN_NOISE_REPLAY_WORDS - 1) * 32;

// Every field is read and written with atomic operations only.
struct vyn_noise_slot {
    uint64_t send_counter;  // the next counter (and nonce) to seal with
    uint64_t recv_top;      // newest counter accepted + 1; 0 before the first
    uint64_t window[VYN_NOISE_REPLAY_WORDS];
};

struct vyn_noise_channel {
    vyn_noise_slot slot[2];
    // Held from taking a counter until the frame has left (vyn_udp_batch_lock). Made with the
    // table and kept for its life: whatever resets a channel for a new node leaves it alone.
    pthread_mutex_t send_lock;
    // Set by the packet-filter threads when a frame of the peer fails to open, cleared by the
    // next one that opens (atomic): a peer that lost its keys may then ask for a new handshake.
    uint32_t decrypt_failing;
    // Handshake worker only.
    uint32_t peer_pending;         // the peer's last ping or pong reported no complete handshake
    uint64_t pending_report_time;  // when that report came (seconds)
    uint64_t request_time;         // when a reset request of the peer was last honoured
    uint64_t request_stamp;        // sender time of the last signed reset request honoured
    uint64_t phase1_answer_time;   // when this side last answered the peer's phase-1 frame
    // The peer restarted (a PQC_HANDSHAKE without the re-key flag while keys were held): the
    // keys of before go as soon as the new ones are in, with no grace.
    uint32_t peer_restarted;
};

// Opens a frame ahead of its chain, on a worker that helps the one whose queue holds it: an IP
// frame for this node from a keyed peer, without relay trailer or other sub type, whose counter
// is below `before`, is opened in place as the module's network-side route stage would open
// it. 1 opened (the chain then passes it with vyn_pf_ctx::opened 1), 0 left to the chain, or
// minus the reason to refuse it. The caller holds the core's read lock and is inside a pass.
int vyn_noise_open_ahead(vyn_core *core, vyn_payload16 *frame, uint64_t before);

// The threads that seal and open: the packet-filter workers, the select thread and a relay
// worker with a chain of its own. Each takes a record once (null when Noise is off or the heap
// is exhausted; enter and leave then do nothing) and brackets every read-locked pass that may
// run the cipher module with enter and leave: a store and a fence per pass, nothing per frame.
// A record stays on the core's list until the core goes.
struct vyn_noise_reader {
    uint64_t pass;  // odd while inside a pass; written by its own thread only
    vyn_noise_reader *next;
    uint8_t spare[48];  // one record per cache line: the passes of two threads never share one
};
vyn_noise_reader *vyn_noise_reader_join(vyn_core *core);
void vyn_noise_reader_enter(vyn_noise_reader *reader);
void vyn_noise_reader_leave(vyn_noise_reader *reader);
// Returns once every pass that was running when it was called has ended. Never called inside a
// pass (that pass would wait for itself).
void vyn_noise_readers_wait(vyn_core *core);

// Test seam, null in the product. loaded: called with a state between its load from a peer's
// slot and its use for a frame, so that a test can widen that window. waiting: called when
// vyn_noise_readers_wait begins, so that a test can tell the passes it holds that they are
// waited for.
struct vyn_noise_seam {
    void (*loaded)(const void *state);
    void (*waiting)();
};
extern const vyn_noise_seam *vyn_noise_test_seam;

// The channel state of a node of this core's table; made on first use (the module's init).
// Null only when the instance heap is exhausted.
vyn_noise_channel *vyn_noise_channel_of(vyn_core *core, const vyn_node *node);

// Replay window of one slot. check: whether the counter may still be accepted (not behind
// the window, not seen). accept: marks it seen; false when it was behind the window or already
// seen (a racing copy of the same frame), in which case the frame is dropped.
bool vyn_noise_replay_check(const vyn_noise_slot *slot, uint64_t counter);
bool vyn_noise_replay_accept(vyn_noise_slot *slot, uint64_t counter);

// Handshake side, outside any pass. clear: empties slot i of the peer; its states are freed
// (a state the other slot holds as well stays) once no pass can hold them. install: puts a send
// and a receive cipher state into slot i, which must be empty (cleared) and not the active one,
// with fresh counters and an empty window. activate: makes slot i the active one between full
// fences.
void vyn_noise_slot_clear(vyn_core *core, vyn_node *node, int i);
void vyn_noise_slot_install(vyn_core *core, vyn_node *node, int i, void *send_cipher,
                            void *recv_cipher);
void vyn_noise_slot_activate(vyn_node *node, int i);

// The largest tun MTU whose encrypted frames stay within one 1400-byte datagram: the 32-byte
// header, the packet, the 16-byte tag and the longest trailer (a relay trailer of 48 bytes;
// unified forwarding adds 32).
constexpr int32_t VYN_NOISE_TUN_MTU_MAX = 1400 - 32 - 16 - 48;
// Lowers conf->mtu to VYN_NOISE_TUN_MTU_MAX when the cipher module is on; logs the clamp.
void vyn_noise_clamp_mtu(vyn_core *core);

extern const vyn_pf vyn_pf_crypto_noise;
