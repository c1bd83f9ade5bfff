/*
 * Sends tunnelled IP frames to a peer through other peers and takes such frames in on the far
 * side. On the tun side a relay is picked from the destination's candidates, a trailer is appended
 * and the frame goes to the relay, or, in multi-path form, directly and to several relays under
 * one sequence number. On the network side the trailer is checked first; the frame is then
 * stripped for the local node or passed on with its trailer intact. Both sides write the peer's
 * uf_node_id and uf_time, so answers can follow the relay that brought frames in.
 */
#include "vyn_unified_forwarding.h"

#include <iterator>
#include <mutex>

#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf_ctx.h"
#include "vyn_send.h"
#include "vyn_time.h"

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The struct is laid directly over the frame's bytes, so padding in it would shift the fields on
// the wire.
static_assert(sizeof(vyn_uf_trailer) == VYN_UF_TRAILER);

// Copies of one frame reach the receiving chain on several threads at once: the window of a
// peer is checked and updated under one of these locks (by node slot).
std::mutex g_window_locks[64];

uint8_t *bytes(vyn_payload16 *f) {
    return reinterpret_cast<uint8_t *>(f);
}

uint64_t now_of(const vyn_pf_ctx *ctx) {
    return ctx->now_sec != 0 ? ctx->now_sec : vyn_timestamp_sec();
}

bool usable_relay(const vyn_core *core, const vyn_node *relay, const vyn_node *dst) {
    return relay != nullptr && relay != dst && relay != core->local_node &&
           vyn_node_connection_status(relay) == VYN_NODE_CONNECTED;
}

// The first entry with this id decides. The subtraction is unsigned: with now 1000, a notice of
// 910 still counts (90) and one of 909 does not, while a time ahead of now wraps to a huge age and
// is stale.
bool fresh_candidate(const vyn_node *dst, uint64_t id, uint64_t now) {
    for (const vyn_node_relay_candidate &c : dst->relay_candidates) {
        if (c.node_id == id && id != 0) return now - c.time <= VYN_UF_CANDIDATE_SEC;
    }
    return false;
}

// Keeps the last relay while it is recent and still usable, so a flow does not change relays
// whenever a newer notice arrives; otherwise the newest notice wins. A relay used at 100 is kept
// at 115 and chosen anew at 116. Keeping does not renew uf_time; the caller does that after
// sending.
vyn_node *choose_relay(vyn_core *core, vyn_node *dst, uint64_t now) {
    if (dst->uf_node_id != 0 && now - dst->uf_time <= VYN_UF_KEEP_SEC &&
        fresh_candidate(dst, dst->uf_node_id, now)) {
        vyn_node *kept = vyn_node_find(core, dst->uf_node_id);
        if (usable_relay(core, kept, dst)) return kept;
    }
    vyn_node *best = nullptr;
    uint64_t best_time = 0;
    for (const vyn_node_relay_candidate &c : dst->relay_candidates) {
        if (c.node_id == 0 || now - c.time > VYN_UF_CANDIDATE_SEC) continue;
        if (best != nullptr && c.time <= best_time) continue;
        vyn_node *n = vyn_node_find(core, c.node_id);
        if (!usable_relay(core, n, dst)) continue;
        best = n;
        best_time = c.time;
    }
    dst->uf_node_id = best != nullptr ? best->node_id : 0;
    dst->uf_time = now;
    return best;
}

// Gives the larger of the last number and the microsecond clock, plus one: last 500 and clock 900
// give 901, and a second call in the same microsecond gives 902. The numbers thus keep rising when
// the clock stands still or steps back.
uint64_t next_sequence(vyn_node *dst) {
    const uint64_t clock = vyn_timestamp_usec();
    // Through a member pointer, as vyn_node_count does: the record is packed, yet its 8-byte
    // fields lie on their natural boundary.
    uint64_t vyn_node::*field = &vyn_node::uf_send_seq;
    uint64_t *seq = &(dst->*field);
    uint64_t last = __atomic_load_n(seq, __ATOMIC_RELAXED);
    uint64_t next;
    // A failed exchange loads the current value into last, so the number is worked out again and
    // two threads cannot take the same one.
    do {
        next = (last > clock ? last : clock) + 1;
    } while (
        !__atomic_compare_exchange_n(seq, &last, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return next;
}

// Appends the trailer and sets the sub type; the frame's size grows by 32.
void add_trailer(vyn_payload16 *f, uint8_t sub, uint64_t src, uint64_t dst, uint64_t via,
                 uint64_t seq) {
    const uint32_t size = vyn_payload16_size(f);
    // The trailer goes just past the present end, so the buffer needs 32 spare bytes there. The
    // new size is set last because the offset comes from the old one.
    auto *t = reinterpret_cast<vyn_uf_trailer *>(bytes(f) + size);
    vyn_put_be64(t->src_id, src);
    vyn_put_be64(t->dst_id, dst);
    vyn_put_be64(t->via_id, via);
    vyn_put_be64(t->seq, seq);
    f->sub_type = sub;
    vyn_payload16_set_size(f, static_cast<uint16_t>(size + VYN_UF_TRAILER));
}

vyn_uf_trailer *trailer_of(vyn_payload16 *f) {
    return reinterpret_cast<vyn_uf_trailer *>(bytes(f) + vyn_payload16_size(f) - VYN_UF_TRAILER);
}

void set_via(vyn_payload16 *f, uint64_t via) {
    vyn_put_be64(trailer_of(f)->via_id, via);
}

// A frame of 1420 bytes just fits (1420 + 32 = 1452); one of 1421 does not.
bool fits(const vyn_payload16 *f) {
    return vyn_payload16_size(f) + VYN_UF_TRAILER <= VYN_UF_FRAME_MAX;
}

struct trailer {
    uint64_t src, dst, via, seq;
};

// The trailer of a received frame and its nodes; -1 when malformed or naming an unknown node.
int read_trailer(vyn_core *core, vyn_pf_ctx *ctx, trailer *t, const char *dst_missing) {
    vyn_payload16 *f = ctx->frame;
    const uint32_t size = vyn_payload16_size(f);
    // Leaves at least one byte between header and trailer. The test must come before trailer_of,
    // whose offset could otherwise lie ahead of the frame's start.
    if (size < VYN_IPFRAME_HEADER + VYN_UF_TRAILER + 1) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "Unified Forwarding inet frame error size=%u\n", size);
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return -1;
    }
    const vyn_uf_trailer *p = trailer_of(f);
    t->src = vyn_get_be64(p->src_id);
    t->dst = vyn_get_be64(p->dst_id);
    t->via = vyn_get_be64(p->via_id);
    t->seq = vyn_get_be64(p->seq);
    ctx->src_node = nullptr;
    vyn_node *src = vyn_node_find(core, t->src);
    if (src == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "Unified Forwarding inet src node %llu not found!\n", ull(t->src));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return -1;
    }
    // The trailer speaks for the frame's own sender only.
    if (vyn_ipframe_src(vyn_ipframe(f)) != t->src) {
        vyn_core_count_drop(core, VYN_DROP_BAD_HEADER);
        return -1;
    }
    if (vyn_node_find(core, t->dst) == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, dst_missing, ull(t->dst));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return -1;
    }
    return 0;
}

void strip(vyn_payload16 *f) {
    vyn_payload16_set_size(f, static_cast<uint16_t>(vyn_payload16_size(f) - VYN_UF_TRAILER));
}

bool local_silent(const vyn_core *core) {
    return (core->local_node->type & VYN_NODE_TYPE_SILENT) != 0;
}

// The trailer stays on, since the destination needs it. The out counters move only when the send
// succeeds, so they fall behind the in counters by what failed here.
void pass_on(vyn_core *core, vyn_payload16 *f, uint64_t dst) {
    vyn_node *to = vyn_node_find(core, dst);
    const uint32_t size = vyn_payload16_size(f);
    vyn_node_count(core->local_node, &vyn_node::fwd_in_packets, 1);
    vyn_node_count(core->local_node, &vyn_node::fwd_in_bytes, size);
    if (vyn_forward_payload_to_node(core, to, f) == 0) {
        vyn_node_count(core->local_node, &vyn_node::fwd_out_packets, 1);
        vyn_node_count(core->local_node, &vyn_node::fwd_out_bytes, size);
    }
}

}  // namespace

// The frame is changed only after the size check and the choice of a relay have succeeded, so
// after 0 or -1 the caller can still send it directly.
int vyn_unified_forwarding_tun(vyn_core *core, vyn_pf_ctx *ctx) {
    vyn_node *dst = ctx->dst_node;
    vyn_payload16 *f = ctx->frame;
    if (dst == nullptr || core->local_node == nullptr || f == nullptr) return -2;
    if (!fits(f)) return 0;
    const uint64_t now = now_of(ctx);
    vyn_node *relay = choose_relay(core, dst, now);
    if (relay == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "unified forwarding from tun dst=%llu nodeid not found!\n", ull(dst->node_id));
        return -1;
    }
    const uint64_t seq = next_sequence(dst);
    add_trailer(f, VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED, core->local_node->node_id, dst->node_id,
                relay->node_id, seq);
    vyn_forward_payload_to_node(core, relay, f);
    dst->uf_time = now;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
             "*>> unified forwarding from tun %llu=>%llu=>%llu seq=%lu *>>\n",
             ull(core->local_node->node_id), ull(relay->node_id), ull(dst->node_id),
             static_cast<unsigned long>(seq));
    return 1;
}

int vyn_unified_forwarding_with_multi_path_tun(vyn_core *core, vyn_pf_ctx *ctx) {
    vyn_node *dst = ctx->dst_node;
    vyn_payload16 *f = ctx->frame;
    if (dst == nullptr || core->local_node == nullptr || f == nullptr) return -2;
    const bool all = core->conf->unified_forwarding == 4 || ctx->ip_protocol == 6;
    if (!all) {
        // With any result but 1 the frame has no trailer yet and can go out directly.
        if (vyn_unified_forwarding_tun(core, ctx) == 1) return 1;
        vyn_forward_payload_to_node(core, dst, f);
        return 0;
    }
    // Too large for a trailer: one plain copy leaves, to the forward node when ctx names one, and
    // zero relayed copies are reported.
    if (!fits(f)) {
        vyn_forward_payload_to_node(core, ctx->fwd_node != nullptr ? ctx->fwd_node : dst, f);
        return 0;
    }
    const uint64_t now = now_of(ctx);
    const uint64_t local = core->local_node->node_id;
    // One number serves the direct and the relayed copies; by it the receiver tells that they are
    // the same frame.
    const uint64_t seq = next_sequence(dst);
    add_trailer(f, VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED_MULTI, local, dst->node_id, 0, seq);
    vyn_forward_payload_to_node(core, dst, f);
    int copies = 0;
    uint64_t used[VYN_UF_MAX_RELAYED_COPIES] = {0};
    for (const vyn_node_relay_candidate &c : dst->relay_candidates) {
        if (copies >= VYN_UF_MAX_RELAYED_COPIES) break;
        if (c.node_id == 0 || now - c.time > VYN_UF_CANDIDATE_SEC) continue;
        bool again = false;
        // A node listed twice gets one copy; a second over the same relay would use up one of the
        // five places.
        for (int i = 0; i < copies; i++) again = again || used[i] == c.node_id;
        if (again) continue;
        vyn_node *relay = vyn_node_find(core, c.node_id);
        if (!usable_relay(core, relay, dst)) continue;
        dst->uf_node_id = relay->node_id;
        set_via(f, relay->node_id);
        vyn_forward_payload_to_node(core, relay, f);
        used[copies++] = relay->node_id;
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "*>> unified forwarding with multi-path to tun %llu=>%llu=>%llu seq=%lu *>>\n",
                 ull(local), ull(relay->node_id), ull(dst->node_id),
                 static_cast<unsigned long>(seq));
    }
    dst->uf_time = now;
    return copies;
}

int vyn_unified_forwarding_inet(vyn_core *core, vyn_pf_ctx *ctx) {
    if (core->local_node == nullptr) return -1;
    trailer t;
    if (read_trailer(core, ctx, &t, "Unified Forwarding inet dst node %llu not found!\n") != 0) {
        return -1;
    }
    vyn_payload16 *f = ctx->frame;
    // Remembering the relay steers answers: choose_relay keeps it for 15 seconds if it is also a
    // fresh, connected candidate. A via of 0 means no relay and leads to a new choice.
    if (t.dst == core->local_node->node_id) {
        vyn_node *src = vyn_node_find(core, t.src);
        src->uf_node_id = t.via;
        src->uf_time = now_of(ctx);
        strip(f);
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "*<< Unified Forwarding to tun %llu=>%llu=>%llu seq=%lu *<<\n", ull(t.src),
                 ull(t.via), ull(t.dst), static_cast<unsigned long>(t.seq));
        return 0;
    }
    if (local_silent(core)) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return -2;
    }
    pass_on(core, f, t.dst);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
             ">*> Unified Forwarding to inet %llu=>%llu=>%llu seq=%lu >*>\n", ull(t.src),
             ull(t.via), ull(t.dst), static_cast<unsigned long>(t.seq));
    return 1;
}

int vyn_unified_forwarding_multi_path_inet(vyn_core *core, vyn_pf_ctx *ctx) {
    if (core->local_node == nullptr) return -1;
    trailer t;
    if (read_trailer(core, ctx, &t, "Unified Forwarding inet error dst node %llu not found!\n") !=
        0) {
        return -1;
    }
    vyn_payload16 *f = ctx->frame;
    // Transit is decided before the window is looked at: a relaying node passes on duplicates too
    // and leaves finding them to the destination.
    if (t.dst != core->local_node->node_id) {
        if (local_silent(core)) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     ">*> Unified Forwarding Multi Path inet local node is slience dst=%llu frame "
                     "drop! >*>\n",
                     ull(t.dst));
            vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
            return -2;
        }
        pass_on(core, f, t.dst);
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 ">*> Unified Forwarding Multi Path %llu=>%llu=>%llu seq=%lu frame to inet >*>\n",
                 ull(t.src), ull(t.via), ull(t.dst), static_cast<unsigned long>(t.seq));
        return 1;
    }
    vyn_node *src = vyn_node_find(core, t.src);
    {
        // Check and entry happen under one lock, or two copies on different threads could both be
        // found new. Slots 3 and 67 share a lock (67 % 64 = 3), which can cost waiting but mixes
        // no windows.
        std::lock_guard<std::mutex> lock(
            g_window_locks[static_cast<size_t>(src - core->nodes) % std::size(g_window_locks)]);
        uint64_t *w = src->uf_recv_window;
        uint32_t lo = 0, hi = 0;
        for (uint32_t i = 0; i < VYN_NODE_UF_WINDOW; i++) {
            if (w[i] == t.seq) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                         "*<< Unified Forwarding Multi Path inet in_seq=%lu == recv_seq[%d]=%lu "
                         "frame drop! *<<\n",
                         static_cast<unsigned long>(t.seq), static_cast<int>(i),
                         static_cast<unsigned long>(w[i]));
                vyn_core_count_drop(core, VYN_DROP_DUPLICATE);
                vyn_node_count(src, &vyn_node::udp_packets_drop, 1);
                return -2;
            }
            // Tracks the slot of the smallest number, the one to give up next. A slot holding zero
            // is the smallest possible and is filled first.
            if (w[i] < w[lo]) lo = i;
            if (w[i] > w[hi]) hi = i;
        }
        // Below the window it can no longer be told whether the number was seen, so the frame
        // counts as a replay. With a smallest entry of 100, 99 is dropped, while an unseen 105
        // replaces the 100.
        if (t.seq < w[lo]) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "*<< Unified Forwarding Multi Path inet %llu=>%llu=>%llu in_seq=%lu < "
                     "min_seq=%lu frame drop! *<<\n",
                     ull(t.src), ull(t.via), ull(t.dst), static_cast<unsigned long>(t.seq),
                     static_cast<unsigned long>(w[lo]));
            vyn_core_count_drop(core, VYN_DROP_REPLAY);
            vyn_node_count(src, &vyn_node::udp_packets_drop, 1);
            return -2;
        }
        w[lo] = t.seq;
    }
    // The first copy accepted decides: the direct one carries via 0 and so clears the remembered
    // relay.
    src->uf_node_id = t.via;
    src->uf_time = now_of(ctx);
    strip(f);
    return 0;
}
