// What the two websocket relay workers share inside the engine: the connection record with its
// own send queue and message gatherer, the worker context both build on, and the library glue.
// Everything here is touched only on the worker's own thread, except the two flags (atomic).
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "vyn_core.h"
#include "vyn_node.h"
#include "vyn_ws_relay.h"

struct vyn_pf_array;
struct vyn_noise_reader;

struct vyn_ws_base;

struct vyn_ws_conn {
    vyn_ws_base *owner;
    lws *wsi;          // null for a test connection
    uint64_t node_id;  // the node the connection serves (client: the relay), 0 until known
    int auth;          // server: 0 not yet, VYN_WS_AUTH_UNSIGNED or VYN_WS_AUTH_SIGNED
    // Frames to write, each with the library's head room (LWS_PRE) in front.
    std::deque<std::vector<uint8_t>> out;
    // The message being gathered from its fragments; too_large drops it when it ends.
    std::vector<uint8_t> rx;
    bool too_large;
};

struct vyn_ws_base {
    vyn_core *core;
    vyn_worker *worker;
    lws_context *lws;
    bool server;
    int log_id;
    const char *tag;           // "WSClient" / "WSServer" in log lines
    uint32_t interrupted;      // atomic: run a connection sync, or stop
    uint32_t delete_complete;  // atomic: the relays marked for deletion are closed
    uint32_t wake_pending;     // atomic: a wake-up is on its way (one per service pass)
    vyn_pf_array *chain;       // the worker's own packet-filter chain, or null
    vyn_noise_reader *reader;  // with a chain of its own: its passes open
    std::vector<vyn_ws_conn *> conns;
    std::vector<std::vector<uint8_t>> spare;  // buffers of written frames, for reuse
    std::vector<uint8_t> work;                // the copy a frame goes through the chain in
    std::vector<uint8_t> batch;               // websocket frames written with one send
    lws_protocols protocols[2];
    lws_sorted_usec_list_t tick;
    uint64_t now_sec;
    uint64_t now_usec;
};

// The connection a node record points at (any thread) and its change (the worker's thread).
// Through a member pointer, as vyn_node_count does: the record is packed, yet every 8-byte
// field lies on its natural boundary.
inline void *vyn_ws_node_conn(const vyn_node *n) {
    void *vyn_node::*field = &vyn_node::ws_conn;
    return __atomic_load_n(&(n->*field), __ATOMIC_ACQUIRE);
}
inline void vyn_ws_node_set_conn(vyn_node *n, void *conn) {
    void *vyn_node::*field = &vyn_node::ws_conn;
    __atomic_store_n(&(n->*field), conn, __ATOMIC_RELEASE);
}

// The largest frame a message may carry: the core's frame bound (set from the post-quantum
// algorithms), or the largest vyn_payload16 frame where none is set.
inline uint64_t vyn_ws_frame_bound(const vyn_core *core) {
    return core->pqc_max_frame_size != 0 ? core->pqc_max_frame_size : 65535;
}

// Creates the worker's send queue, chain (when own_chain) and protocol table. 0 or -1.
int vyn_ws_base_init(vyn_ws_base *b, vyn_worker *w, vyn_core *core, bool server, bool own_chain,
                     lws_callback_function *cb);
void vyn_ws_base_release(vyn_ws_base *b);
// The thread loop shared by both workers: services the library until the run flag clears;
// before every service pass it calls pass(b).
void vyn_ws_base_loop(vyn_ws_base *b, void (*pass)(vyn_ws_base *));
// A new connection record (added to the worker's list), or null at the socket limit.
vyn_ws_conn *vyn_ws_conn_new(vyn_ws_base *b, lws *wsi);
// Removes the record from the list, detaches it from its library connection and frees it.
void vyn_ws_conn_free(vyn_ws_base *b, vyn_ws_conn *c);
// The record of a library connection, or null when it has none (any more).
vyn_ws_conn *vyn_ws_conn_of(vyn_ws_base *b, lws *wsi);
// Queues a frame on the connection (false when its queue is full) and asks for a writable
// callback.
bool vyn_ws_conn_push(vyn_ws_base *b, vyn_ws_conn *c, const uint8_t *frame, uint32_t size);
// Appends one whole binary websocket message carrying msg, as the library frames it: masked
// with the 4 bytes at key (a client's frame), or unmasked when key is null (a server's).
void vyn_ws_frame_append(std::vector<uint8_t> &out, const uint8_t *msg, size_t len,
                         const uint8_t *key);
// Writes a burst of queued frames with one send; -1 when the library refused the write.
int vyn_ws_conn_flush(vyn_ws_base *b, vyn_ws_conn *c);
// Adds a received fragment; true, with the message in c->rx, when a whole message is there.
bool vyn_ws_conn_gather(vyn_ws_base *b, vyn_ws_conn *c, const void *in, size_t len, bool final);
// The whole message a received piece completes, or null: the piece itself when it is a whole
// message (no copy), else what vyn_ws_conn_gather gathered. vyn_ws_conn_done after handling.
const uint8_t *vyn_ws_conn_message(vyn_ws_base *b, vyn_ws_conn *c, const void *in, size_t len,
                                   bool final, size_t *msg_len);
// Empties the gathered message, keeping its buffer for the next one.
inline void vyn_ws_conn_done(vyn_ws_conn *c) {
    c->rx.clear();
}
// Moves the frames of the worker's send queue into the queues of their nodes' connections.
void vyn_ws_base_drain(vyn_ws_base *b);
// Hands a checked IP or handshake frame of the connection on as a frame from the network (no
// source address; a trace frame carries the node of the connection to the tracer instead).
void vyn_ws_deliver(vyn_ws_base *b, const vyn_ws_conn *c, const uint8_t *frame, uint32_t size);
// Switches Nagle's delay off on the connection's socket.
void vyn_ws_no_delay(lws *wsi);
// The notify operation of both workers: ends the current service wait (once per pass).
int vyn_ws_base_notify(vyn_ws_base *b);
// The connection a node record points at, when it belongs to this worker.
vyn_ws_conn *vyn_ws_conn_of_node(vyn_ws_base *b, const vyn_node *node);
