/*
 * Runs traceroute between nodes on one worker thread that drains three queues in passes: frames
 * received directly, frames received over websocket relays, and trace starts queued locally. A
 * start sends a request and opens an entry in a fixed store. A peer's request is answered to its
 * initiator and passed on toward its destination, while a reply is either passed on or recorded as
 * a hop in the entry with its requestor code. The handlers share one frame buffer and one clock
 * per pass, so they must stay on a single thread. Callers elsewhere go through the send queue and
 * the store, which has its own mutex.
 */
#include "vyn_pkt_tracer_worker.h"

#include <arpa/inet.h>

#include <cstring>

#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_fwd_ring.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_worker.h"

// Both log macros read a variable named core from the calling scope, so a function that uses them
// must have a non-null core by that name.
#define TRACE_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PKT_TRACER, (level), __VA_ARGS__)
#define TRACE_ERR(...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PKT_TRACER, 1, __VA_ARGS__)

namespace {

// Marks a trace start on the send queue: vyn_pkt_tracer_start stamps it and start_trace accepts
// nothing else.
constexpr uint8_t kApiFrame = 2;

// The width behind uint64_t differs between platforms; the cast makes the argument match %llu
// everywhere.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Without the Noise channel there is no handshake: every peer counts as ready.
bool handshake_done(const vyn_core *core, const vyn_node *node) {
    // A missing Noise bit settles the answer before the node's status is read, since that status
    // means nothing in this mode.
    if ((core->conf->crypto & VYN_CRYPTO_NOISE) == 0) return true;
    return __atomic_load_n(&node->handshake_status, __ATOMIC_ACQUIRE) == 2;
}

// Builds a trace frame of a sub type in the context's buffer.
vyn_payload16 *build(vyn_pkt_tracer_worker_ctx *ctx, uint8_t sub, uint64_t a, uint64_t b,
                     uint64_t code, uint64_t usec) {
    vyn_payload16 *f = ctx->frame;
    f->type = VYN_PAYLOAD_IP_FRAME;
    f->sub_type = sub;
    vyn_payload16_set_data_len(f, VYN_TRACE_DATA_LEN);
    // The buffer is reused for each frame, so it is cleared first: the four numbers fill bytes 0
    // to 31, and without this bytes 32 to 203 could carry leftovers of an earlier frame.
    memset(f->data, 0, VYN_TRACE_DATA_LEN);
    vyn_put_le64(f->data, a);
    vyn_put_le64(f->data + 8, b);
    vyn_put_le64(f->data + 16, code);
    vyn_put_le64(f->data + 24, usec);
    return f;
}

// Repeats a received frame's data unchanged, so the ids and the clock stay those of the node that
// built it. It overwrites the same buffer as build, so the earlier frame must have been sent by
// then; data must point outside that buffer, as it does for a queue slot.
vyn_payload16 *copy_on(vyn_pkt_tracer_worker_ctx *ctx, uint8_t sub, const uint8_t *data) {
    vyn_payload16 *f = ctx->frame;
    f->type = VYN_PAYLOAD_IP_FRAME;
    f->sub_type = sub;
    vyn_payload16_set_data_len(f, VYN_TRACE_DATA_LEN);
    memcpy(f->data, data, VYN_TRACE_DATA_LEN);
    return f;
}

// The send itself; the caller holds the core's read lock.
void send_locked(vyn_core *core, vyn_node *node, const vyn_payload16 *frame) {
    // A null node is an ordinary case: callers pass the result of vyn_node_find straight in, and
    // it is null for an id this node does not know. A null core returns silently because the log
    // hangs off it.
    if (core == nullptr || node == nullptr || frame == nullptr) {
        if (core != nullptr) TRACE_ERR("Empty node, payload or vyn_core");
        return;
    }
    // The check is on the final target and comes before the route is chosen, so having a forward
    // node does not get a frame out to a target that is not ready.
    if (!handshake_done(core, node)) {
        TRACE_LOG(1,
                  "Unable to send traceroutr frame as Noise Handshake not completed for node = "
                  "%llu\n",
                  ull(node->node_id));
        return;
    }
    // Either a UDP path or a websocket connection that is up counts as direct; a forward node is
    // looked for only when both are lacking.
    if (vyn_node_udp_reachable(node) ||
        __atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP) {
        TRACE_LOG(1, "Sending Traceroute frame to dst node %llu directly \n", ull(node->node_id));
        vyn_forward_payload_to_node(core, node, frame);
        return;
    }
    vyn_node *fwd = vyn_select_forward_node(core, node);
    if (fwd == nullptr) {
        TRACE_ERR("Failed to send Traceroute frame src %llu via Forward Node is NULL \n",
                  ull(node->node_id));
        return;
    }
    TRACE_LOG(1, "Send the Traceroute frame %llu ---> dst %llu via fwd %llu \n",
              ull(core->local_node != nullptr ? core->local_node->node_id : 0), ull(node->node_id),
              ull(fwd->node_id));
    // The frame still names its final target in its data. The forward node reads it from there,
    // which is how it comes to answer a request itself and show up as a hop.
    vyn_forward_payload_to_node(core, fwd, frame);
}

uint64_t local_id(const vyn_core *core) {
    return core->local_node != nullptr ? core->local_node->node_id : 0;
}

// The peer that sent a frame over the last hop, by its source address; null for a stranger.
// A frame from a websocket relay has no address: it carries the node of its connection.
vyn_node *sender_of(vyn_core *core, const vyn_sockaddress *src) {
    // Family 0 means the address bytes hold a node id instead. It is copied out with memcpy, which
    // needs no alignment, and id 0 counts as no sender.
    if (src->family == 0) {
        uint64_t id;
        memcpy(&id, src->addr.raw, sizeof(id));
        return id != 0 ? vyn_node_find(core, id) : nullptr;
    }
    // Address and port are passed as the socket address holds them, in network byte order.
    if (src->family == VYN_AF_INET) {
        return vyn_node_find_by_address(core, VYN_AF_INET,
                                        reinterpret_cast<const uint8_t *>(&src->addr.v4.sin_addr),
                                        src->addr.v4.sin_port);
    }
    if (src->family == VYN_AF_INET6) {
        return vyn_node_find_by_address(core, VYN_AF_INET6,
                                        reinterpret_cast<const uint8_t *>(&src->addr.v6.sin6_addr),
                                        src->addr.v6.sin6_port);
    }
    return nullptr;
}

// Turns one queued start into a request frame and a store entry. The destination is looked up by
// the first field that is set: node id, then IPv4 tunnel address, then IPv6. With both an id and
// an IPv4 text given, only the id is used. Nothing is stored when the lookup fails or names the
// local node.
void start_trace(vyn_pkt_tracer_worker_ctx *ctx, const vyn_payload16 *f) {
    vyn_core *core = ctx->core;
    const uint32_t len = vyn_payload16_data_len(f);
    // The request struct is 78 bytes (8 + 16 + 46 + 8), so lengths 78 to 80 pass and the copy
    // below never reads beyond the frame's data.
    if (f->type != kApiFrame || len > 80 || len < sizeof(vyn_pkt_trace_request)) {
        TRACE_ERR(
            "Received invalid traceroute payload from API: Type %d,                         "
            "subtype %d payload %p size %d\n",
            f->type, f->sub_type, static_cast<const void *>(f), static_cast<int>(len));
        return;
    }
    vyn_pkt_trace_request req;
    memcpy(&req, f->data, sizeof req);
    // The texts come from a queue as raw bytes; ending them here keeps inet_pton from running past
    // the arrays when no terminator was sent.
    req.dst_ipv4[sizeof req.dst_ipv4 - 1] = '\0';
    req.dst_ipv6[sizeof req.dst_ipv6 - 1] = '\0';

    // Held from the lookup until the send is done, because dst points into the core's node tables.
    // Each early return below has to release it.
    pthread_rwlock_rdlock(&core->rwlock);
    vyn_node *dst = nullptr;
    if (req.dst_node_id != 0) {
        dst = vyn_node_find(core, req.dst_node_id);
    } else if (req.dst_ipv4[0] != '\0') {
        uint8_t key[4] = {0};
        if (inet_pton(AF_INET, req.dst_ipv4, key) != 1) memset(key, 0, sizeof key);
        dst = vyn_node_map_get(core->tun4_map, key, sizeof key);
    } else if (req.dst_ipv6[0] != '\0') {
        uint8_t key[16] = {0};
        if (inet_pton(AF_INET6, req.dst_ipv6, key) != 1) memset(key, 0, sizeof key);
        dst = vyn_node_map_get(core->tun6_map, key, sizeof key);
    } else {
        pthread_rwlock_unlock(&core->rwlock);
        TRACE_ERR("Unable to fetch dst_node, no information from api\n");
        return;
    }
    if (dst == nullptr) {
        pthread_rwlock_unlock(&core->rwlock);
        TRACE_ERR("Unable to fetch dst_node, incorrect information from api\n");
        return;
    }
    if (dst == core->local_node) {
        pthread_rwlock_unlock(&core->rwlock);
        TRACE_LOG(1,
                  "Not Sending Traceroute initiattor frame as trace uuid is same as local uuid\n");
        return;
    }
    // The id is copied out under the lock, since dst must not be touched once the lock is released
    // and the id is still needed for the entry.
    const uint64_t dst_id = dst->node_id;
    send_locked(core, dst,
                build(ctx, VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE, local_id(core), dst_id,
                      req.requestor_code, ctx->now_usec));
    pthread_rwlock_unlock(&core->rwlock);
    TRACE_LOG(5, "Successfully sent Traceroute initiator frame for dst_node %llu\n", ull(dst_id));

    // The entry is made after the send, yet no reply can miss it: replies are handled by this same
    // thread, in a later pass. The core's lock is already released, so the two locks are never
    // nested here.
    pthread_mutex_lock(&ctx->store_lock);
    // A full store starts over instead of refusing. Traces 1 to 100 take entries 0 to 99; the next
    // one finds count at 100, resets it and takes entry 0, leaving count at 1. The older 99 are
    // then outside the searched range, so they can no longer be read and their late replies are
    // ignored.
    if (ctx->count > VYN_TRACE_STORE - 1) {
        TRACE_LOG(5,
                  "Maximum trace request limit reached...... Resetting trace request count to 0\n");
        ctx->count = 0;
    }
    vyn_pkt_trace_data &t = ctx->store[ctx->count];
    // Clears what an earlier trace left in the entry, which also sets hop_count and end_time to 0.
    memset(&t, 0, sizeof t);
    t.src_node_id = local_id(core);
    t.dst_node_id = dst_id;
    t.requestor_code = req.requestor_code;
    t.start_time = ctx->now_sec;
    t.status = VYN_TRACE_IN_PROGRESS;
    ctx->count++;
    pthread_mutex_unlock(&ctx->store_lock);
}

// Answers the initiator first, then passes the request on. If A traces D through F, F sends A a
// reply holding F, A, the code and F's clock, then sends D the request as it came. D answers A in
// the same way and stops, since the destination id is its own.
void on_request(vyn_pkt_tracer_worker_ctx *ctx, const uint8_t *data) {
    vyn_core *core = ctx->core;
    TRACE_LOG(5, "Received VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE packet\n");
    const uint64_t initiator = vyn_get_le64(data), dst = vyn_get_le64(data + 8),
                   code = vyn_get_le64(data + 16);
    pthread_rwlock_rdlock(&core->rwlock);
    send_locked(core, vyn_node_find(core, initiator),
                build(ctx, VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, local_id(core), initiator,
                      code, ctx->now_usec));
    TRACE_LOG(5, "Successfully sent the traceroute reply back to initiator node = %llu\n",
              ull(initiator));
    if (dst != local_id(core)) {
        // Reuses the buffer that held the reply, so this has to come after the reply's send. The
        // data comes from the queue slot, which stays unreleased until the handler returns.
        send_locked(core, vyn_node_find(core, dst),
                    copy_on(ctx, VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE, data));
        TRACE_LOG(5, "Successfully sent the traceroute init frame to actual dst node = %llu\n",
                  ull(dst));
    }
    pthread_rwlock_unlock(&core->rwlock);
}

// Relays a reply meant for another initiator, or records it when this node started the trace. A
// reply whose code matches no entry changes nothing.
void on_reply(vyn_pkt_tracer_worker_ctx *ctx, const uint8_t *data) {
    vyn_core *core = ctx->core;
    TRACE_LOG(5, "Received VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY packet\n");
    const uint64_t replier = vyn_get_le64(data), initiator = vyn_get_le64(data + 8),
                   code = vyn_get_le64(data + 16);
    const uint64_t remote_usec = vyn_get_le64(data + 24);
    if (initiator != local_id(core)) {
        pthread_rwlock_rdlock(&core->rwlock);
        send_locked(core, vyn_node_find(core, initiator),
                    copy_on(ctx, VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, data));
        pthread_rwlock_unlock(&core->rwlock);
        TRACE_LOG(5, "Successfully sent the traceroute reply frame to actual dst node = %llu\n",
                  ull(initiator));
        return;
    }
    pthread_mutex_lock(&ctx->store_lock);
    // Stops at the first entry with the code, the same one get_pkt_trace_data returns. Two stored
    // traces with one code would therefore both feed the earlier entry, so codes need to differ.
    for (int32_t i = 0; i < ctx->count; i++) {
        vyn_pkt_trace_data &t = ctx->store[i];
        if (t.requestor_code != code) continue;
        // A trace keeps its first 100 hops; later replies are not recorded.
        if (t.hop_count < VYN_TRACE_HOPS) {
            vyn_pkt_trace_hop &h = t.hops[t.hop_count];
            h.src_node_id = local_id(core);
            h.node_id = replier;
            h.requestor_code = code;
            h.remote_usec = remote_usec;
            h.local_usec = ctx->now_usec;
            t.hop_count++;
            TRACE_LOG(5, "Updated Traceroute hop for uinq-requestor-code = %lu\n",
                      static_cast<unsigned long>(code));
        }
        // Kept apart from the hop limit, so a destination's reply completes the trace even when
        // 100 hops are already stored. The status test keeps a repeated reply from moving
        // end_time. Hops are stored in order of arrival, and replies from other nodes may still be
        // added after completion.
        if (replier == t.dst_node_id && t.status != VYN_TRACE_COMPLETED) {
            t.status = VYN_TRACE_COMPLETED;
            t.end_time = ctx->now_sec;
            TRACE_LOG(1, "Traceroute completed for uinq-requestor-code = %lu\n",
                      static_cast<unsigned long>(code));
        }
        break;
    }
    pthread_mutex_unlock(&ctx->store_lock);
}

// Checks a received frame's form and its sender before a handler sees it. The ids inside the frame
// are not compared with the sender, because a frame that was passed on names other nodes than the
// one that delivered it.
void on_frame(vyn_pkt_tracer_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *f = reinterpret_cast<const vyn_payload16 *>(slot->frame);
    const uint32_t len = vyn_payload16_data_len(f);
    const bool trace = f->type == VYN_PAYLOAD_IP_FRAME &&
                       (f->sub_type == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE ||
                        f->sub_type == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY);
    // Guarantees the handlers 204 readable bytes. A longer frame is accepted, but only its first
    // 204 bytes are read or passed on.
    if (!trace || len < VYN_TRACE_DATA_LEN) {
        TRACE_ERR(
            "Received Invalid Payload Type %d , subtype %d payload %p size %d in "
            "Pkt_Tracer_Worker\n",
            f->type, f->sub_type, static_cast<const void *>(f), static_cast<int>(len));
        return;
    }
    pthread_rwlock_rdlock(&core->rwlock);
    const vyn_node *sender = sender_of(core, &slot->src);
    const bool ready = sender != nullptr && handshake_done(core, sender);
    // Released before the handlers run because they take this lock themselves; taking a read lock
    // twice on one thread can deadlock once a writer waits in between. Only the yes or no is kept,
    // not the node pointer.
    pthread_rwlock_unlock(&core->rwlock);
    if (!ready) {
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (f->sub_type == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE) {
        on_request(ctx, f->data);
    } else {
        on_reply(ctx, f->data);
    }
}

void *tracer_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<vyn_pkt_tracer_worker_ctx *>(w->ctx);
    vyn_core *core = ctx->core;
    vyn_worker_started(w);
    // When the wait reports failure the loop is skipped, but the thread still goes through
    // vyn_worker_leave below.
    if (vyn_core_wait_primary(core, w)) {
        TRACE_LOG(1, "start %s success!\n", w->name);
        while (vyn_worker_running(w)) {
            uint64_t sec = 0, usec = 0;
            vyn_worker_sync_time(&sec, &usec);
            vyn_pkt_tracer_pass(w, sec, usec);
            vyn_worker_sleep(w, VYN_TRACE_SLEEP_USEC);
        }
    }
    TRACE_LOG(1, "loop worker %s ended!\n", w->name);
    vyn_worker_leave(w);
    return nullptr;
}

int tracer_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<vyn_pkt_tracer_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_pkt_tracer_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    w->ctx = ctx;
    // Until the mutex exists, a failure is undone by hand, because release would destroy a mutex
    // that was never initialised. Later failures go through release, which copes with a partly
    // built worker.
    if (pthread_mutex_init(&ctx->store_lock, nullptr) != 0) {
        vyn_heap_free(core->heap, ctx);
        w->ctx = nullptr;
        return -1;
    }
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, VYN_TRACE_FRAME_BUFFER));
    const uint64_t slot = core->conf->payload_block_size + 4;
    w->receive_queue = vyn_worker_queue_create(core->heap, slot, core->conf->pkt_tracer_queue_len);
    w->send_queue = vyn_worker_queue_create(core->heap, slot, core->conf->pkt_tracer_queue_len);
    // Trace frames that came over a websocket relay: the relay workers produce here, under the
    // websocket send mutex, and the select thread alone into the receive queue.
    w->ws_receive_queue =
        vyn_worker_queue_create(core->heap, slot, core->conf->pkt_tracer_queue_len);
    if (ctx->frame == nullptr || w->receive_queue == nullptr || w->send_queue == nullptr ||
        w->ws_receive_queue == nullptr) {
        w->release(w);
        return -1;
    }
    TRACE_LOG(1, "%s init finish\n", w->name);
    return 0;
}

void tracer_release(vyn_worker *w) {
    auto *ctx = static_cast<vyn_pkt_tracer_worker_ctx *>(w->ctx);
    // A null context means there is nothing left to release, so a second call returns here.
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    TRACE_LOG(1, "%s release finish\n", w->name);
    vyn_heap_free(core->heap, w->receive_queue);
    vyn_heap_free(core->heap, w->send_queue);
    vyn_heap_free(core->heap, w->ws_receive_queue);
    // Cleared along with the context below, because vyn_pkt_tracer_start and get_pkt_trace_data
    // test these pointers to tell whether the tracer is there.
    w->receive_queue = w->send_queue = w->ws_receive_queue = nullptr;
    vyn_heap_free(core->heap, ctx->frame);
    pthread_mutex_destroy(&ctx->store_lock);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
}

int tracer_start(vyn_worker *w) {
    return vyn_worker_spawn(w, tracer_thread);
}

// Asks the thread to stop and returns. It reads the core through the context, so it has to run
// before release.
int tracer_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    vyn_core *core = static_cast<vyn_pkt_tracer_worker_ctx *>(w->ctx)->core;
    TRACE_LOG(1, "%s stop worker\n", w->name);
    return 0;
}

}  // namespace

// Filled by position, so the order must follow the fields of vyn_worker: name, init, release,
// start, stop, notify.
const vyn_worker vyn_pkt_tracer_worker_mod = {"pkt_tracer_worker", tracer_init, tracer_release,
                                              tracer_start,        tracer_stop, vyn_worker_wakeup};

// Takes the core's read lock for callers that do not hold it; code already under the lock uses
// send_locked instead.
void vyn_send_trace_data_to_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame) {
    if (core == nullptr) return;
    pthread_rwlock_rdlock(&core->rwlock);
    send_locked(core, node, frame);
    pthread_rwlock_unlock(&core->rwlock);
}

// The clock is set once and stamped on everything the pass handles, so times are only as fine as
// the passes. Each queue gives at most 1024 slots per pass, which keeps one busy queue from
// starving the others; the rest wait for the next pass.
void vyn_pkt_tracer_pass(vyn_worker *w, uint64_t now_sec, uint64_t now_usec) {
    auto *ctx = static_cast<vyn_pkt_tracer_worker_ctx *>(w->ctx);
    vyn_core *core = ctx->core;
    ctx->now_sec = now_sec;
    ctx->now_usec = now_usec;
    TRACE_LOG(5, "Current time: %lu\n", static_cast<unsigned long>(now_usec));
    for (vyn_ring_buffer_fixed *q : {w->receive_queue, w->ws_receive_queue}) {
        for (int n = 0; n < VYN_TRACE_BATCH; n++) {
            auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(q));
            if (slot == nullptr) break;
            on_frame(ctx, slot);
            // The slot goes back to the queue only after the handler is done, since the handler
            // reads the frame in place.
            vyn_ring_buffer_fixed_pop_submit(q);
        }
    }
    for (int n = 0; n < VYN_TRACE_BATCH; n++) {
        auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->send_queue));
        if (slot == nullptr) break;
        start_trace(ctx, reinterpret_cast<const vyn_payload16 *>(slot->frame));
        vyn_ring_buffer_fixed_pop_submit(w->send_queue);
    }
}

// The checks run in order, so a switched-off tracer gives -2 even when out is null. The whole
// entry is copied under the store's mutex, so the caller gets a consistent picture of a trace that
// may still be gaining hops.
int get_pkt_trace_data(vyn_core *core, uint64_t requestor_code, vyn_pkt_trace_data *out) {
    if (core == nullptr) return -1;
    vyn_worker *w = core->pkt_tracer_worker;
    if (core->conf->pkt_tracer_worker == 0 || w == nullptr || w->ctx == nullptr) {
        TRACE_ERR("Unable to get trace data as Pkt tracer worker not running\n");
        return -2;
    }
    if (out == nullptr) {
        TRACE_ERR("Empty vyn_core or reply_trace_data\n");
        return -1;
    }
    auto *ctx = static_cast<vyn_pkt_tracer_worker_ctx *>(w->ctx);
    int result = -1;
    pthread_mutex_lock(&ctx->store_lock);
    for (int32_t i = 0; i < ctx->count; i++) {
        if (ctx->store[i].requestor_code == requestor_code) {
            memcpy(out, &ctx->store[i], sizeof *out);
            result = 0;
            break;
        }
    }
    pthread_mutex_unlock(&ctx->store_lock);
    if (result == 0) {
        TRACE_LOG(5, "Successfully found Trace Data with requestor code = %lu\n",
                  static_cast<unsigned long>(requestor_code));
    } else {
        TRACE_LOG(5, "Unable to find any Trace Data with requestor code = %lu\n",
                  static_cast<unsigned long>(requestor_code));
    }
    return result;
}

// Wraps the request in a small frame on the stack and copies it into the send queue; the trace
// itself begins when the tracer thread takes it. A return of 0 means queued, not that the
// destination was found. The request must not be null.
int vyn_pkt_tracer_start(vyn_core *core, const vyn_pkt_trace_request *request) {
    vyn_worker *w = core->pkt_tracer_worker;
    if (core->conf->pkt_tracer_worker == 0 || w == nullptr || w->send_queue == nullptr) return -1;
    alignas(8) uint8_t buf[VYN_PAYLOAD16_HEADER_LEN + sizeof(vyn_pkt_trace_request)] = {0};
    auto *f = reinterpret_cast<vyn_payload16 *>(buf);
    f->type = kApiFrame;
    f->sub_type = 0;
    vyn_payload16_set_data_len(f, sizeof(vyn_pkt_trace_request));
    memcpy(f->data, request, sizeof *request);
    // Null means no slot was available, and then nothing may be submitted. A filled slot becomes
    // visible to the tracer only with the submit, so the notify has to follow it.
    if (make_worker_send_queue_data(w, f) == nullptr) return -1;
    vyn_ring_buffer_fixed_push_submit(w->send_queue);
    w->notify(w);
    return 0;
}
