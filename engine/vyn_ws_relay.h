// The websocket relay workers: "ws_client_worker" keeps one websocket connection to every relay
// node (websocket forward node, letter "w") of the configuration; "ws_server_worker" runs on a
// relay node and accepts those connections. Every websocket message carries exactly one
// vyn_payload16 frame; frames that arrive go where frames from UDP go (packet-filter chain,
// handshake worker), frames to send are queued by vyn_forward_payload_to_node.
//
// Threads: each worker drives its own libwebsockets context from its own thread (lws_service);
// every library callback runs there. Other threads push frames into the worker's send queue
// (under the core's ws_send_mutex, the slot naming the node it is for) and wake the thread with
// lws_cancel_service; the thread then moves each frame into the send queue of that node's
// connection, so a node that stops reading holds up only its own frames.
//
// Authentication: a client's first frame on a connection is the auth frame, the 20-byte form
// followed by a time stamp and an Ed25519 signature by the client's node key over both node
// ids and the stamp. A relay maps a connection to a node only for an auth frame that names the
// relay and a node of its table. A signed auth must verify, be newer than the last one taken
// from that node and be near the relay's clock; an unsigned one (the 20 bytes alone, as older
// peers send) is taken with a warning unless the relay refuses unsigned auth, and never
// replaces a mapping made by a signed auth. Frames from a connection that has not
// authenticated are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vyn_wire.h"

struct lws_retry_bo;
struct vyn_core;
struct vyn_node;
struct vyn_worker;

extern const vyn_worker vyn_ws_client_worker_mod;
extern const vyn_worker vyn_ws_server_worker_mod;

// Auth frame, integers big-endian:
//   0  2  total size (20 unsigned, 92 signed)
//   2  1  type 48
//   3  1  sub type 2
//   4  8  node id of the sender (the client)
//  12  8  node id of the relay
//  20  8  sender clock, microseconds          (signed form only)
//  28 64  Ed25519 signature of bytes 4 to 27   (signed form only)
struct vyn_ws_auth_frame {
    uint8_t size[2];
    uint8_t type;
    uint8_t sub_type;
    uint8_t sender[8];
    uint8_t relay[8];
    uint8_t stamp[8];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_ws_auth_frame) == 92);
constexpr uint32_t VYN_WS_AUTH_LEN = 20;
constexpr uint32_t VYN_WS_AUTH_SIGNED_LEN = 92;
constexpr uint8_t VYN_WS_AUTH_SUB_TYPE = 2;

// Limits of our own, beyond what peers agree on.
constexpr int VYN_WS_MAX_SOCKETS = 64;               // sockets per worker, listening one included
constexpr uint32_t VYN_WS_CONN_QUEUE_FRAMES = 1024;  // frames waiting per connection
constexpr uint32_t VYN_WS_DELETE_WAIT_MS = 5000;     // hot update's wait for the client worker
// The websocket protocol's own check that a relay connection lives, on both ends: a ping after
// this long with nothing received, and a close when nothing, a pong included, has come for
// this long. A healthy connection may carry no frame for hours, so only pings decide; a peer
// that vanished without a close frees its node on the relay within the bound.
constexpr uint16_t VYN_WS_IDLE_PING_SEC = 30;
constexpr uint16_t VYN_WS_IDLE_HANGUP_SEC = 45;
constexpr uint16_t VYN_WS_INTAKE_MASK = 4095;       // slots - 1 of a worker's send queue
constexpr size_t VYN_WS_RX_BUFFER = 65536;          // bytes the library reads at once
constexpr uint32_t VYN_WS_WRITE_BURST = 64;         // frames written with one send at most
constexpr size_t VYN_WS_WRITE_BATCH_BYTES = 65536;  // bytes after which a burst ends

// The library's retry and idle policy of both workers' connections (the idle part only).
const lws_retry_bo *vyn_ws_idle_policy();
// Changes the policy's times for the workers made from now on (tests).
void vyn_ws_set_idle_policy(uint16_t ping_sec, uint16_t hangup_sec);

// The next reconnect back-off: a value of 3600 or less grows by 5, a larger one starts again
// at 5 (5, 10, 15, ... 3605, 5, ...).
uint32_t set_ws_reconn_timeout(uint32_t seconds);
// The name of a library callback reason, for log lines.
const char *get_enum_string(int reason);

// Checks one whole websocket message: at least a frame header, the frame's size field equal
// to the message length and within max_frame. The frame size, or -1.
int vyn_ws_message_check(const uint8_t *msg, size_t len, uint64_t max_frame);
// The node a relayed frame is for: the node id at offset 16 of an IP frame, at offset 12 of a
// handshake frame; 0 for other frames and frames too short to hold it.
uint64_t vyn_ws_frame_destination(const uint8_t *frame, uint32_t size);
// Writes the signed auth frame of the local node for the relay (unsigned, 20 bytes, in lite
// mode, which has no node keys); returns its length.
uint32_t vyn_ws_auth_build(vyn_core *core, uint64_t relay_id, uint64_t stamp_usec,
                           vyn_ws_auth_frame *out);

enum : int {
    VYN_WS_AUTH_REFUSED = -1,
    VYN_WS_AUTH_UNSIGNED = 1,
    VYN_WS_AUTH_SIGNED = 2,
};

// The server worker --------------------------------------------------------------------------

struct vyn_ws_server_ctx;
struct vyn_ws_conn;

// Handles one whole message of a connection as the server callback does (the test and fuzz
// seam: conn may be one made by vyn_ws_server_test_conn). Caller holds no lock. 0, or -1 when
// the connection is to be closed (a refused auth: the relay answers nothing, and the close is
// what sends a client into its back-off).
int vyn_ws_server_handle_message(vyn_ws_server_ctx *ctx, vyn_ws_conn *conn, const uint8_t *msg,
                                 size_t len);
// The server context of a created worker.
vyn_ws_server_ctx *vyn_ws_server_ctx_of(vyn_worker *worker);
// The stamp of the newest signed auth taken from the node while its connection is open, as the
// worker judges the next one (tests; the worker is not running).
uint64_t vyn_ws_server_auth_floor(vyn_ws_server_ctx *ctx, const vyn_node *node);
// A connection record with no library connection behind it, and its release (tests, fuzzing).
vyn_ws_conn *vyn_ws_server_test_conn(vyn_ws_server_ctx *ctx);
void vyn_ws_server_test_conn_free(vyn_ws_server_ctx *ctx, vyn_ws_conn *conn);
// The node a connection is mapped to (0: none) and how it authenticated (0 not yet, or
// VYN_WS_AUTH_UNSIGNED / VYN_WS_AUTH_SIGNED).
uint64_t vyn_ws_conn_node(const vyn_ws_conn *conn);
int vyn_ws_conn_auth(const vyn_ws_conn *conn);
// Frames waiting in the connection's own send queue.
size_t vyn_ws_conn_queued(const vyn_ws_conn *conn);
// Moves the frames of the worker's send queue to the queues of their connections (done by the
// worker thread after every wake-up).
void vyn_ws_server_drain(vyn_ws_server_ctx *ctx);
// The listening port (host order), 0 when not listening.
int vyn_ws_server_port(vyn_ws_server_ctx *ctx);

// The client worker --------------------------------------------------------------------------

// Per node-table slot state of the client worker, written by its thread under the core's read
// lock. The worker's own fields start afresh when the slot holds another node than they were
// kept for (a relay deleted, another added).
struct vyn_ws_peer {
    uint64_t node_id;            // the relay the fields below are about
    uint32_t reconnect_pending;  // the connection was lost; reconnect at reconnect_at
    uint32_t backoff;            // seconds of the last wait
    uint64_t reconnect_at;       // microseconds
    uint32_t marked_delete;      // a hot update removes the relay (atomic; not reset here)
};

// Marks the relay for deletion (or clears the mark); false when the node or worker is missing.
bool vyn_ws_client_mark_delete(vyn_worker *worker, const vyn_node *node, bool marked);
// The hot update's wait: sets the worker's interrupted flag, wakes it and waits (10 ms steps,
// at most wait_ms) until it has closed the relays marked for deletion. 0, or -1 at the
// time-out (the marks are then cleared and the flags reset).
int vyn_ws_client_delete_wait(vyn_worker *worker, uint32_t wait_ms);
// After the deletion: clears the interrupted and delete-complete flags.
void vyn_ws_client_delete_done(vyn_worker *worker);
// Asks the worker to run a connection sync (relays added).
void vyn_ws_client_interrupt(vyn_worker *worker);
// Back-off state of a relay as the worker sees it (tests). The worker writes it under the
// core's read lock: the caller holds the write lock, or the worker is not running.
vyn_ws_peer *vyn_ws_client_peer(vyn_worker *worker, const vyn_node *node);
