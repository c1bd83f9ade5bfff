// The packet tracer worker ("pkt_tracer_worker"): traces the path of the engine's frames to a
// peer. The initiator sends a trace request toward the destination; every node the request
// reaches (a forward node as well as the destination) answers the initiator with a trace reply
// and, unless it is the destination, passes the request on. The initiator records one hop per
// reply and completes the trace when the destination's reply arrives. The daemon starts traces
// and reads them by a requestor code it chooses.
//
// Trace frames are IP frames (type 4) of sub type 0x20 (request) or 0x40 (reply) with exactly
// 204 data bytes, every field a 64-bit little-endian number, bytes 32 to 203 zero:
//   request:  0 initiator id   8 destination id  16 requestor code  24 initiator clock (usec)
//   reply:    0 replying id    8 initiator id    16 requestor code  24 replier clock (usec)
// A node that passes a frame on sends its 204 data bytes unchanged.
//
// Frames shorter than 204 data bytes are dropped, a trace records at most 100 hops, and trace
// frames are taken only from peers with a completed handshake (every peer, when the instance
// runs without the Noise channel, which has no handshake).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;
struct vyn_worker;

extern const vyn_worker vyn_pkt_tracer_worker_mod;

constexpr uint32_t VYN_TRACE_DATA_LEN = 204;
constexpr int VYN_TRACE_STORE = 100;
constexpr int VYN_TRACE_HOPS = 100;
constexpr int VYN_TRACE_BATCH = 1024;
constexpr uint64_t VYN_TRACE_SLEEP_USEC = 500000;
constexpr uint32_t VYN_TRACE_FRAME_BUFFER = 1600;
constexpr int32_t VYN_TRACE_IN_PROGRESS = 1;
constexpr int32_t VYN_TRACE_COMPLETED = 2;

struct vyn_pkt_trace_hop {
    uint64_t src_node_id;  // the local node
    uint64_t node_id;      // the replying node
    uint64_t requestor_code;
    uint64_t remote_usec;  // the replying node's clock when it sent the reply
    uint64_t local_usec;   // the local clock of the pass that handled the reply
};

struct vyn_pkt_trace_data {
    uint64_t src_node_id;
    uint64_t dst_node_id;
    uint64_t requestor_code;
    uint64_t start_time;  // seconds
    uint64_t end_time;    // seconds, 0 until completed
    int32_t hop_count;
    vyn_pkt_trace_hop hops[VYN_TRACE_HOPS];
    int32_t status;  // VYN_TRACE_IN_PROGRESS or VYN_TRACE_COMPLETED
};

// A trace start from the command thread: the data of a type-2 frame on the send queue.
struct __attribute__((packed)) vyn_pkt_trace_request {
    uint64_t dst_node_id;
    char dst_ipv4[16];
    char dst_ipv6[46];
    uint64_t requestor_code;
};
static_assert(sizeof(vyn_pkt_trace_request) <= 80);

struct vyn_pkt_tracer_worker_ctx {
    vyn_core *core;
    vyn_payload16 *frame;  // VYN_TRACE_FRAME_BUFFER bytes: every trace frame sent is built here
    uint64_t now_sec;
    uint64_t now_usec;
    pthread_mutex_t store_lock;  // guards count and store
    int32_t count;
    vyn_pkt_trace_data store[VYN_TRACE_STORE];
};

// Sends a trace frame toward a node: directly when it is reachable, else through a forward
// node. Nothing is sent to a node whose handshake has not completed.
void vyn_send_trace_data_to_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame);
// Copies the stored trace of a requestor code: 0; -1 when none has it or out is null; -2 when
// the instance's packet tracer is switched off.
int get_pkt_trace_data(vyn_core *core, uint64_t requestor_code, vyn_pkt_trace_data *out);
// Queues a trace start for the tracer thread: 0, or -1 when the tracer is off or its queue is
// full.
int vyn_pkt_tracer_start(vyn_core *core, const vyn_pkt_trace_request *request);
// One pass of the thread loop at the given clock (what the thread does between sleeps).
void vyn_pkt_tracer_pass(vyn_worker *worker, uint64_t now_sec, uint64_t now_usec);
