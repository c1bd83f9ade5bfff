// The handshake worker's shell: its queues, the dispatch of received frames by sub type, the
// relay of frames for other nodes, the per-peer schedule of each turn, and the frame buffer
// with its sending (the parts are in vyn_noise_handshake, vyn_noise_pqc, vyn_noise_ping and
// vyn_noise_rekey).
#include "vyn_noise_handshake_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_fwd_ring.h"
#include "vyn_noise_frames.h"
#include "vyn_noise_internal.h"
#include "vyn_payload16.h"
#include "vyn_pqc_algo.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_wipe.h"

namespace vyn_noise {

// Room for a signature as the schemes write it (some above the table's bound).
constexpr uint32_t kSignatureRoom = 8192;
constexpr uint64_t kPqcFallbackSec = 3600;
// How long an initial handshake waits for an answer that may be under way before a peer's
// report that it has none restarts it (whole seconds: one to two seconds in time).
constexpr uint64_t kLostMessageGraceSec = 2;

// The Kyber secret key of a running phase-1 exchange: process memory, wiped when it goes.
void drop_kyber_secret(vyn_node *peer) {
    if (peer->kyber_secret_key == nullptr) return;
    vyn_wipe(peer->kyber_secret_key, kKyberSecretKey);
    free(peer->kyber_secret_key);
    peer->kyber_secret_key = nullptr;
}

void free_handshake(vyn_node *peer) {
    if (peer->handshake == nullptr) return;
    noise_handshakestate_free(static_cast<NoiseHandshakeState *>(peer->handshake));
    peer->handshake = nullptr;
}

vyn_node_pqc_kem *kem_of(const vyn_node *peer) {
    return static_cast<vyn_node_pqc_kem *>(peer->pqc_kem);
}

// The post-quantum phase-1 state goes whenever the classic pre-shared key takes over, so that
// both sides key phase 2 from the same source.
void drop_kem(vyn_node *peer) {
    if (peer->pqc_kem == nullptr) return;
    vyn_node_pqc_kem_free(kem_of(peer));
    peer->pqc_kem = nullptr;
}

void set_status(vyn_node *peer, uint32_t handshake, uint32_t key) {
    __atomic_store_n(&peer->handshake_status, handshake, __ATOMIC_RELEASE);
    peer->key_status = key;
}

void set_handshake_status(vyn_node *peer, uint32_t handshake) {
    __atomic_store_n(&peer->handshake_status, handshake, __ATOMIC_RELEASE);
}

// A new frame of the sub type in the worker's buffer: zeroed, ids and TTL set.
uint8_t *begin_frame(vyn_noise_worker_ctx *ctx, const vyn_node *peer, uint8_t sub, uint32_t size) {
    uint8_t *b = bytes(ctx->frame);
    memset(b, 0, size);
    vyn_payload16_set_size(ctx->frame, static_cast<uint16_t>(size));
    ctx->frame->type = VYN_PAYLOAD_HANDSHAKE;
    ctx->frame->sub_type = sub;
    vyn_put_be64(b + 4, local_id(ctx->core));
    vyn_put_be64(b + 12, peer->node_id);
    const int ttl = vyn_noise_ttl_offset(sub);
    if (ttl >= 0) b[ttl] = VYN_NOISE_TTL;
    return b;
}

bool reachable(const vyn_node *n) {
    return vyn_node_connection_status(n) == VYN_NODE_CONNECTED;
}

// Whether a frame for the peer can leave now: directly, or through a forward node that is
// itself connected. A lone forward node is chosen whatever its state, and a relay whose
// websocket is still connecting drops what it is handed, so its state is looked at here.
bool path_up(vyn_core *core, vyn_node *peer) {
    if (reachable(peer)) return true;
    const vyn_node *fwd = vyn_select_forward_node(core, peer);
    return fwd != nullptr && fwd != peer && reachable(fwd);
}

// Sends the frame in the buffer to the peer: directly when reachable, else through its forward
// node; "what" names the frame in the log lines.
int send_to_peer(vyn_noise_worker_ctx *ctx, vyn_node *peer, const char *what) {
    vyn_core *core = ctx->core;
    if (reachable(peer)) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "Sending %s %llu Direct \n", what, ull(peer->node_id));
        return vyn_forward_payload_to_node(core, peer, ctx->frame);
    }
    vyn_node *fwd = vyn_select_forward_node(core, peer);
    if (fwd == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 3, "Sending %s %llu via Forward Node is NULL \n", what,
               ull(peer->node_id));
        return -1;
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send %s src %llu ---> dst %llu via fwd %llu \n", what,
           ull(local_id(core)), ull(peer->node_id), ull(fwd->node_id));
    return vyn_forward_payload_to_node(core, fwd, ctx->frame);
}

void send_error_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t code, const char *text) {
    uint8_t *b = begin_frame(ctx, peer, NOISE_ERROR, VYN_NOISE_ERROR_SIZE);
    b[20] = code;
    // The text field is NUL-padded and followed by a zero terminator byte.
    memcpy(b + 21, text, strnlen(text, 254));
    send_to_peer(ctx, peer, "Error");
}

static int forward_noise_frame(vyn_noise_worker_ctx *ctx, vyn_node *dst, uint8_t *b,
                               uint32_t size) {
    vyn_core *core = ctx->core;
    const uint8_t sub = b[3];
    const int ttl_at = vyn_noise_ttl_offset(sub);
    if (ttl_at < 0 || static_cast<uint32_t>(ttl_at) >= size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 2, "data channel invalid packet %d\n", sub);
        return -1;
    }
    if (b[ttl_at] < 2) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Dropped handshake packet ttl over \n");
        vyn_core_count_drop(core, VYN_DROP_TTL);
        return -1;
    }
    b[ttl_at]--;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Forward handshake src[%llu] --> dst[%llu] ttl %d \n",
           ull(vyn_get_be64(b + 4)), ull(dst->node_id), b[ttl_at]);
    vyn_node *to = dst;
    if (!reachable(dst)) {
        to = vyn_select_forward_node(core, dst);
        if (to == nullptr ||
            (!vyn_node_udp_reachable(to) &&
             __atomic_load_n(&to->ws_state, __ATOMIC_RELAXED) != VYN_WS_STATE_UP)) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
                   "Forward noise frame Dropped src[%llu] --> dst[%llu] \n",
                   ull(vyn_get_be64(b + 4)), ull(dst->node_id));
            return -1;
        }
        NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "Forward Node %llu \n", ull(to->node_id));
    }
    return vyn_forward_payload_to_node(core, to, reinterpret_cast<vyn_payload16 *>(b));
}

// handle_noise_frame: one received frame, its size from its size field (already checked
// against the bytes that arrived).
static void handle_noise_frame(vyn_noise_worker_ctx *ctx, uint8_t *b, uint32_t size) {
    vyn_core *core = ctx->core;
    if (size < 20 || b[2] != VYN_PAYLOAD_HANDSHAKE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 2,
               "handle_noise_frame VYN_PAYLOAD_TYPE_NOISE_FRAME != payload->type[%x]\n",
               size < 3 ? 0u : b[2]);
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    const uint8_t sub = b[3];
    const uint32_t need = vyn_noise_min_size(sub);
    if (need == 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "Unknown noise frame sub_type: 0x%02x\n", sub);
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return;
    }
    // Every read of a frame stays inside it.
    if (size < need) {
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    // Not addressed by node ids: only logged, never relayed.
    if (sub == PQC_ERROR) {
        handle_pqc_error(ctx, b, size);
        return;
    }
    const uint64_t src_id = vyn_get_be64(b + 4), dst_id = vyn_get_be64(b + 12);
    vyn_node *src = vyn_node_find(core, src_id);
    if (src == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "node not found for %llu\n", ull(src_id));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (src == core->local_node) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Skipping for self node %llu\n", ull(src_id));
        return;
    }
    vyn_node *dst = vyn_node_find(core, dst_id);
    if (dst == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Dropped Handshake src[%llu] --> dst[%llu] not found \n",
               ull(src_id), ull(dst_id));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (dst != core->local_node) {
        forward_noise_frame(ctx, dst, b, size);
        return;
    }
    const bool initiator = vyn_noise_role(core, src_id) == VYN_NOISE_ROLE_INITIATOR;
    switch (sub) {
        case NOISE_HANDSHAKE:
            handle_handshake_frame(ctx, src, b);
            break;
        case NOISE_PSK_INIT:
            // Only the lower id starts phase 1.
            if (!initiator) handle_psk_init(ctx, src, b);
            break;
        case NOISE_PSK_RESP:
            if (initiator) handle_psk_resp(ctx, src, b);
            break;
        case NOISE_PING:
            handle_ping(ctx, src, b);
            break;
        case NOISE_PONG:
            handle_pong(ctx, src, b);
            break;
        case NOISE_ERROR:
            handle_error(ctx, src, b);
            break;
        case PQC_KEM_INIT:
            if (!initiator) handle_pqc_kem_init(ctx, src, b, size);
            break;
        case PQC_KEM_RESP:
            if (initiator) handle_pqc_kem_resp(ctx, src, b, size);
            break;
        case PQC_HANDSHAKE:
            handle_pqc_handshake_frame(ctx, src, b, size);
            break;
        default:
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Noise frame sub_type 0x%02x from %llu not handled\n",
                   sub, ull(src_id));
            break;
    }
}

static void handle_reassembled(vyn_noise_worker_ctx *ctx, const vyn_reassembled_slot *slot) {
    vyn_core *core = ctx->core;
    if (slot->frame == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Reassembled payload ptr is NULL\n");
        return;
    }
    const uint32_t size = slot->size >= 2 ? vyn_get_be16(slot->frame) : 0;
    if (slot->type != VYN_PAYLOAD_HANDSHAKE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "Reassembled payload wrong orig_type: expected 0x%x, got 0x%x\n",
               VYN_PAYLOAD_HANDSHAKE, slot->type);
    } else if (slot->size < 3 || slot->frame[2] != VYN_PAYLOAD_HANDSHAKE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "Reassembled payload type mismatch: expected 0x%x, got 0x%x\n",
               VYN_PAYLOAD_HANDSHAKE, slot->size < 3 ? 0u : slot->frame[2]);
    } else if (size > slot->size) {
        vyn_core_count_drop(core, VYN_DROP_SIZE_MISMATCH);
    } else {
        // The frame is handled in the buffer it came in; nothing reads past its size field.
        handle_noise_frame(ctx, slot->frame, size);
    }
    vyn_heap_free(core->heap, slot->frame);
}

static bool drain_one(vyn_noise_worker_ctx *ctx, vyn_ring_buffer_fixed *q, bool reassembled) {
    if (q == nullptr) return false;
    void *mem = vyn_ring_buffer_fixed_pop(q);
    if (mem == nullptr) return false;
    if (reassembled) {
        vyn_reassembled_slot slot;
        memcpy(&slot, mem, sizeof slot);
        handle_reassembled(ctx, &slot);
    } else {
        auto *s = static_cast<vyn_queue_slot *>(mem);
        handle_noise_frame(ctx, s->frame,
                           vyn_payload16_size(reinterpret_cast<vyn_payload16 *>(s->frame)));
    }
    vyn_ring_buffer_fixed_pop_submit(q);
    return true;
}

static void drain(vyn_worker *w) {
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    pthread_rwlock_rdlock(&ctx->core->rwlock);
    for (uint32_t i = 0; i < VYN_NOISE_DRAIN_PASSES; i++) {
        const bool a = drain_one(ctx, w->receive_queue, false);
        const bool b = drain_one(ctx, w->ws_receive_queue, false);
        const bool c = drain_one(ctx, w->reassembly_queue, true);
        if (!a && !b && !c) break;
    }
    pthread_rwlock_unlock(&ctx->core->rwlock);
}

// Whether the first message of our initial handshake was lost: it waits for an answer, and the
// peer reported no handshake with us after it had left. A relay drops what comes for a node
// that has not connected to it yet, so the first message sent the moment our own link came up
// is often lost; the peer's first ping, sent when its link comes up, says so. The grace of a
// few seconds lets an answer already under way arrive first.
static bool first_message_lost(vyn_noise_worker_ctx *ctx, const vyn_node *peer) {
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 1 || in_rekey(peer) ||
        __atomic_load_n(&peer->rekey_state, __ATOMIC_RELAXED) != REKEY_NONE ||
        peer->handshake_start_time == 0) {
        return false;
    }
    const vyn_noise_channel *ch = vyn_noise_channel_of(ctx->core, peer);
    return ch != nullptr && ch->peer_pending != 0 &&
           ch->pending_report_time >= peer->handshake_start_time &&
           ctx->now - peer->handshake_start_time >= kLostMessageGraceSec;
}

// The per-peer schedule of one turn: ping, phase 1, phase 2 in progress, re-keying, then the
// time-outs and the (re)initiation of phase 2.
static void schedule_peer(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const bool initiator = vyn_noise_role(core, peer->node_id) == VYN_NOISE_ROLE_INITIATOR;
    // Without a path to the peer no frame can leave: starting an exchange now would only make
    // both phases wait out their 20-second timers once the path is there, and a ping spent now
    // would not tell the peer about this side until the next period.
    if (!path_up(core, peer)) return;
    keep_alive(ctx, peer);
    if (peer->key_status == 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 4,
               "Node[%llu] enterprise crypto settings: core=%s, node=%s\n", ull(peer->node_id),
               on_off(core->enterprise_crypto), on_off(peer->enterprise_crypto));
        if (!enterprise(core, peer)) {
            NW_LOG(
                core, VYN_LOG_TYPE_LOG, 3,
                "Skipping Phase1 for node[%llu] - enterprise crypto disabled, using default PSK\n",
                ull(peer->node_id));
            use_default_psk(ctx, peer);
        }
    }
    // An abandoned post-quantum path is tried again after an hour.
    if (peer->pqc_fallback != 0 && ctx->now - peer->pqc_fallback_time >= kPqcFallbackSec) {
        peer->pqc_fallback = 0;
        peer->pqc_retries = 0;
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
               "PQC FALLBACK RESET for node %llu, will retry PQC handshake\n", ull(peer->node_id));
    }
    if (initiator) {
        if (peer->key_status == 0) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
                   "Initiate  Phase1 PreSharedKey Handshake for local[%llu] node[%llu] \n",
                   ull(local_id(core)), ull(peer->node_id));
            send_presharedkey_frame_initiator(ctx, peer);
            peer->key_request_time = ctx->now;
            if (peer->key_status == 1) return;
        } else if (peer->key_status == 1) {
            // An error frame may have put the request time ahead of the clock.
            if (ctx->now < peer->key_request_time + VYN_NOISE_RETRY_SEC) return;
            NW_LOG(core, VYN_LOG_TYPE_LOG, 4,
                   "No PreSharedKey Handshake response for %d sec for node %llu, restart "
                   "PreSharedKey handshake\n",
                   static_cast<int>(VYN_NOISE_RETRY_SEC), ull(peer->node_id));
            count_pqc_timeout(ctx, peer);
            send_presharedkey_frame_initiator(ctx, peer);
            peer->key_request_time = ctx->now;
        }
    }
    if (peer->key_status != 2) return;
    if (initiator && first_message_lost(ctx, peer)) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "Node %llu reports no handshake after ours went out, restart handshake\n",
               ull(peer->node_id));
        free_handshake(peer);
        set_handshake_status(peer, 0);
        peer->handshake_start_time = 0;
    }
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 1) {
        run_handshake_sequence(ctx, peer);
    }
    rekey_schedule(ctx, peer, initiator);
    if (rekey_timed_out(ctx, peer)) return;
    const uint64_t elapsed = ctx->now - peer->handshake_start_time;
    if (peer->handshake_start_time == 0 || elapsed >= VYN_NOISE_RETRY_SEC) {
        if (initiator) {
            handle_handshake_request(ctx, peer, 1);
        } else if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 2) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 4, "Responder: waiting for handshake from node %llu\n",
                   ull(peer->node_id));
        }
        if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 1) {
            run_handshake_sequence(ctx, peer);
        }
    }
}

static void schedule(vyn_noise_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    pthread_rwlock_rdlock(&core->rwlock);
    const uint32_t extent = vyn_node_extent(core);
    const vyn_node *local = core->local_node;
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *peer = vyn_node_at(core, i);
        if (peer == nullptr || peer->in_use == 0 || peer == local) continue;
        if (local != nullptr && (local->type & VYN_NODE_TYPE_SILENT) != 0 &&
            (peer->type & (VYN_NODE_TYPE_FORWARD | VYN_NODE_TYPE_WS_FORWARD)) == 0) {
            continue;
        }
        schedule_peer(ctx, peer);
    }
    pthread_rwlock_unlock(&core->rwlock);
}

static void clocks(vyn_noise_worker_ctx *ctx) {
    ctx->now_usec = vyn_timestamp_usec();
    ctx->now = ctx->now_usec / 1000000;
}

static void *noise_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    vyn_worker_started(w);
    vyn_core_wait_primary(ctx->core, w);
    NW_LOG(ctx->core, VYN_LOG_TYPE_LOG, 1, "start %s success!\n", w->name);
    while (vyn_worker_running(w)) {
        clocks(ctx);
        const uint32_t count = ctx->core->node_count;
        drain(w);
        vyn_worker_sleep(w, VYN_NOISE_TURN_SLEEP_USEC);
        if (count == 0) {
            vyn_worker_sleep(w, VYN_NOISE_IDLE_SLEEP_USEC);
            continue;
        }
        clocks(ctx);
        schedule(ctx);
    }
    vyn_worker_leave(w);
    return nullptr;
}

// Frees the buffers of reassembled frames still queued (they are this worker's).
static int free_reassembled(vyn_worker *w) {
    int n = 0;
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    while (w->reassembly_queue != nullptr) {
        void *mem = vyn_ring_buffer_fixed_pop(w->reassembly_queue);
        if (mem == nullptr) break;
        vyn_reassembled_slot slot;
        memcpy(&slot, mem, sizeof slot);
        if (slot.frame != nullptr) vyn_heap_free(ctx->core->heap, slot.frame);
        vyn_ring_buffer_fixed_pop_submit(w->reassembly_queue);
        n++;
    }
    return n;
}

static void noise_release(vyn_worker *w) {
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    const int n = free_reassembled(w);
    if (n > 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "release: freed %d reassembled buffer(s) pushed after in-thread drain\n", n);
    }
    vyn_ring_buffer_fixed **queues[] = {&w->receive_queue, &w->ws_receive_queue,
                                        &w->reassembly_queue};
    for (vyn_ring_buffer_fixed **q : queues) {
        vyn_heap_free(core->heap, *q);
        *q = nullptr;
    }
    vyn_heap_free(core->heap, ctx->frame);
    vyn_heap_free(core->heap, ctx->signature);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s release finish\n", w->name);
}

static int noise_init(vyn_worker *w, vyn_core *core) {
    // The protocol name is checked once, here: a Noise layer without it fails this start.
    NoiseHandshakeState *probe = nullptr;
    const int err = noise_handshakestate_new_by_name(&probe, kProtocol, NOISE_ROLE_INITIATOR);
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "protocol name - %s\n", text);
        return -1;
    }
    noise_handshakestate_free(probe);
    auto *ctx = static_cast<vyn_noise_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_noise_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    w->ctx = ctx;
    // Room for the largest frame of the configured schemes, whoever set the core's bound.
    uint64_t room = std::max<uint64_t>(
        {core->pqc_max_frame_size, VYN_NOISE_PSK_INIT_SIZE,
         vyn_pqc_max_frame_size(static_cast<uint8_t>(core->conf->pqc_ds_algo_type),
                                static_cast<int32_t>(core->conf->pqc_kem_algo_type))});
    ctx->frame_room = static_cast<uint32_t>(room);
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, room));
    ctx->signature = static_cast<uint8_t *>(vyn_heap_zalloc(core->heap, kSignatureRoom));
    const uint64_t slot = core->conf->payload_block_size + 4u;
    const uint32_t mask = core->conf->noise_queue_len;
    w->receive_queue = vyn_worker_queue_create(core->heap, slot, mask);
    w->ws_receive_queue = vyn_worker_queue_create(core->heap, slot, mask);
    w->reassembly_queue = vyn_worker_queue_create(core->heap, slot, mask);
    w->send_queue = nullptr;
    if (ctx->frame == nullptr || ctx->signature == nullptr || w->receive_queue == nullptr ||
        w->ws_receive_queue == nullptr || w->reassembly_queue == nullptr) {
        noise_release(w);
        return -1;
    }
    ctx->frame->type = VYN_PAYLOAD_HANDSHAKE;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s init finish\n", w->name);
    return 0;
}

static int noise_start(vyn_worker *w) {
    return vyn_worker_spawn(w, noise_thread);
}

static int noise_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    NW_LOG(ctx_of(w)->core, VYN_LOG_TYPE_LOG, 1, "%s stop worker\n", w->name);
    return 0;
}

}  // namespace vyn_noise

int vyn_noise_role(const vyn_core *core, uint64_t peer_id) {
    return vyn_noise::local_id(core) < peer_id ? VYN_NOISE_ROLE_INITIATOR
                                               : VYN_NOISE_ROLE_RESPONDER;
}

void vyn_noise_worker_turn(vyn_worker *w) {
    vyn_noise_worker_ctx *ctx = vyn_noise::ctx_of(w);
    vyn_noise::clocks(ctx);
    vyn_noise::drain(w);
    vyn_noise::schedule(ctx);
}

const vyn_worker vyn_noise_handshake_worker_mod = {"noise_handshake_worker", vyn_noise::noise_init,
                                                   vyn_noise::noise_release, vyn_noise::noise_start,
                                                   vyn_noise::noise_stop,    vyn_worker_wakeup};
