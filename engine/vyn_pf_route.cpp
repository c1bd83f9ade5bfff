/*
 * Fills in and reads the route header of IP frames and chooses where each goes next, as four
 * callbacks of one chain module. Packets from the device pass tun_frame, which builds the header,
 * then tun_route, which picks the next node; frames from the network pass inet_frame, which checks
 * lengths and hop count, then inet_route, which delivers or forwards. Within each pair the second
 * relies on what the first left in the context. The two directions meet in the node table:
 * inet_route records which relay a peer's frames came through, and tun_route sends replies back
 * through it.
 */
#include "vyn_pf_route.h"

#include <cstring>

#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"

namespace {

uint8_t *bytes(vyn_payload16 *f) {
    return reinterpret_cast<uint8_t *>(f);
}

// Accepts null, so callers can pass a failed lookup or an absent forward node without a test of
// their own.
bool reachable(const vyn_node *n) {
    return n != nullptr && vyn_node_connection_status(n) == VYN_NODE_CONNECTED;
}

bool dump(const vyn_core *core) {
    return core->conf->if_dump != 0;
}

unsigned long long ull(uint64_t v) {
    // The %llu format needs exactly this type, while uint64_t may be unsigned long on some
    // platforms.
    return static_cast<unsigned long long>(v);
}

// The relay trailer of a received frame: k ids from byte 32 + IP size.
const uint8_t *trailer(vyn_pf_ctx *ctx) {
    // Valid once inet_frame has set ip_packet and ip_size; it works because ip_size there already
    // leaves the trailer out.
    return ctx->ip_packet + ctx->ip_size;
}

int route_init(vyn_core *core, vyn_pf *pf) {
    pf->priv = vyn_heap_zalloc(core->heap, 8);
    if (pf->priv == nullptr) return -1;
    // A head room that is already set for the tun side is kept, while the network side's is
    // overwritten. Both stay untouched when the allocation above fails.
    if (core->tun_head_room == 0) core->tun_head_room = VYN_ROUTE_HEAD_ROOM;
    core->net_head_room = VYN_ROUTE_HEAD_ROOM;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 1, "%s init\n", pf->name);
    return 0;
}

int route_conf(vyn_core *, vyn_pf *) {
    return 0;
}

int route_release(vyn_core *core, vyn_pf *pf) {
    vyn_heap_free(core->heap, pf->priv);
    pf->priv = nullptr;
    return 0;
}

int tun_frame(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_payload16 *f = ctx->frame;
    if (f == nullptr) return VYN_PF_ERROR;
    const uint32_t data_len = vyn_payload16_data_len(f);
    // Guarantees at least one byte of IP packet, so that ip[0] can be read and the subtraction for
    // ip_size cannot wrap.
    if (data_len <= VYN_ROUTE_HEAD_ROOM) return vyn_pf_refuse(ctx, VYN_DROP_NOT_IP, VYN_PF_DROP);
    uint8_t *ip = bytes(f) + VYN_IPFRAME_HEADER;
    const uint32_t ip_size = data_len - VYN_ROUTE_HEAD_ROOM;
    // The mask ignores bit 0x20, the one in which versions 4 and 6 differ: 0x45 and 0x60 both give
    // 0x40 and pass, 0x50 gives 0x50 and is refused.
    if ((ip[0] & 0xD0) != 0x40) return vyn_pf_refuse(ctx, VYN_DROP_NOT_IP, VYN_PF_DROP);
    vyn_node *dst;
    if ((ip[0] >> 4) == 6) {
        // The fixed IPv6 header is 40 bytes: next header at byte 6, destination address at byte
        // 24. The length test comes first so that neither read runs past the packet.
        if (ip_size < 40) return vyn_pf_refuse(ctx, VYN_DROP_TRUNCATED, VYN_PF_DROP);
        ctx->ip_protocol = ip[6];
        dst = vyn_query_route6(core, ip + 24);
    } else {
        // The shortest IPv4 header is 20 bytes, with the protocol at byte 9 and the destination
        // address at byte 16.
        if (ip_size < 20) return vyn_pf_refuse(ctx, VYN_DROP_TRUNCATED, VYN_PF_DROP);
        ctx->ip_protocol = ip[9];
        dst = vyn_query_route4(core, ip + 16);
    }
    vyn_node *local = core->local_node;
    // Besides unknown destinations this refuses packets that would come back to this node,
    // including those whose route leads to another node entry with this node's own tun address.
    // Nothing has been written to the frame yet at this point.
    if (dst == nullptr || local == nullptr || dst == local ||
        memcmp(dst->tun_ipv4, local->tun_ipv4, 4) == 0) {
        return vyn_pf_refuse(ctx, VYN_DROP_NO_ROUTE, VYN_PF_DROP);
    }
    vyn_ipframe_header *h = vyn_ipframe(f);
    // inet_frame on the receiving node rejects a frame without this mark.
    vyn_ipframe_set_mark(h);
    h->cipher = core->conf->crypto;
    h->ttl = VYN_IPFRAME_TTL;
    vyn_put_be64(h->src_id, local->node_id);
    vyn_put_be64(h->dst_id, dst->node_id);
    vyn_ipframe_set_counter(h, 0);
    ctx->src_id = local->node_id;
    ctx->dst_id = dst->node_id;
    ctx->src_node = local;
    ctx->dst_node = dst;
    ctx->header = &h->cipher;
    ctx->ip_packet = ip;
    ctx->ip_size = ip_size;
    ctx->direction = VYN_PF_TO_INET;
    return VYN_PF_NEXT;
}

// Appends the selected relay route of the destination and makes its last hop the next hop.
int apply_relay_route(vyn_core *core, vyn_pf_ctx *ctx, vyn_node *d) {
    // A static relay mode pins route 0; otherwise relay_selected decides, with an index outside
    // the table falling back to 0. Each return of -1 below comes before the frame is changed, so
    // tun_route can then keep the result it already had.
    uint8_t idx = (d->relay_mode & VYN_RELAY_STATIC) ? 0 : d->relay_selected;
    if (idx >= VYN_NODE_RELAY_ROUTES) idx = 0;
    const uint8_t c = d->relay_hops[idx];
    if (c == 0 || c > VYN_NODE_RELAY_HOPS) return -1;
    vyn_payload16 *f = ctx->frame;
    const uint32_t size = vyn_payload16_size(f);
    // One id of 8 bytes for each hop plus one for this node: a route of 2 hops adds 24 bytes.
    const uint32_t grow = 8u * (c + 1u);
    if (size + grow > VYN_PAYLOAD16_MAX_SIZE) return -1;
    uint8_t *b = bytes(f);
    f->sub_type |= VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY;
    uint8_t *t = b + size;
    // The route is stored with the hop nearest the destination first, and is walked from the back.
    // For hops A, B the trailer is A, B, this node: the frame goes to B, then A, then the
    // destination.
    for (uint8_t i = 0; i < c; i++) vyn_put_be64(t + 8u * i, d->relay_routes[idx][i]);
    vyn_put_be64(t + 8u * c, core->local_node->node_id);
    // For a relayed frame the ttl is also the number of ids in the trailer, which is how receivers
    // find its start. Every hop must therefore lower both together.
    vyn_ipframe(f)->ttl = static_cast<uint8_t>(c + 1);
    vyn_payload16_set_size(f, static_cast<uint16_t>(size + grow));
    if (dump(core)) {
        for (uint8_t i = 0; i < c; i++) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "pf_tun_route_cb idx=%u relay node=%llu\n", i, ull(d->relay_routes[idx][i]));
        }
    }
    vyn_node *next = vyn_node_find(core, d->relay_routes[idx][c - 1]);
    // Takes effect for the next packet, as this one already carries route idx. With only routes 0
    // and 1 filled, successive packets use 0, 1, 0. The bound is tested first so that relay_routes
    // is not read past its last route.
    if ((d->relay_mode & VYN_RELAY_BALANCE) && next != nullptr) {
        const int nxt = idx + 1;
        d->relay_selected = static_cast<uint8_t>(
            nxt >= VYN_NODE_RELAY_ROUTES || d->relay_routes[nxt][0] == 0 ? 0 : nxt);
    }
    // The trailer and the relay bit are already in the frame here, unlike with the -1 returns
    // above.
    if (next == nullptr) {
        ctx->fwd_node = nullptr;
        return VYN_PF_NOROUTE;
    }
    ctx->fwd_node = next;
    ctx->relay = 1;
    ctx->header = &vyn_ipframe(f)->cipher;
    return VYN_PF_NEXT;
}

int tun_route(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_node *d = ctx->dst_node;
    if (d == nullptr) return VYN_PF_DROP;
    vyn_node *f = ctx->chain_fwd;
    const vyn_conf *conf = core->conf;
    int result;
    // Without direct forwarding the destination's own connection is not looked at: the forward
    // node takes everything, and its status is not checked either.
    if (!conf->direct_forwarding) {
        if (f != nullptr) {
            ctx->fwd_node = f;
            ctx->forward = 1;
            result = VYN_PF_NEXT;
        } else {
            uint64_t relays = 0;
            if (core->relay_addresses != nullptr) {
                memcpy(&relays, &core->relay_addresses->count, sizeof(relays));
            }
            if (relays > 0) {
                // Returns at once, so neither the peer's relay mode nor its last relay is
                // considered for this packet.
                ctx->universal_relay = 1;
                return VYN_PF_NOROUTE;
            }
            result = VYN_PF_ERROR;
        }
    } else {
        const uint32_t st = vyn_node_udp_status(d);
        // An answered ping alone counts as a direct path only when there is no forward ring and
        // unified forwarding is off.
        const bool pinged_only = core->fwd_ring_count == 0 && conf->unified_forwarding == 0 &&
                                 (st & (VYN_UDP_PING4 | VYN_UDP_PING6)) != 0;
        uint64_t relays = 0;
        if (core->relay_addresses != nullptr) {
            memcpy(&relays, &core->relay_addresses->count, sizeof(relays));
        }
        // The order is the preference: UDP to the peer, its websocket, then a connected forward
        // node. The last two mark the frame as indirect. A forward node that exists but is not
        // connected leads to a drop even when relay addresses are known, since NOROUTE requires
        // that there be none.
        if ((st & VYN_UDP_REACHABLE) != 0 || pinged_only) {
            ctx->fwd_node = d;
            ctx->direct = 1;
            result = VYN_PF_NEXT;
        } else if (__atomic_load_n(&d->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP) {
            ctx->fwd_node = d;
            ctx->direct = 1;
            ctx->frame->sub_type |= VYN_PAYLOAD_SUB_TYPE_IPFRAME_INDIRECT;
            result = VYN_PF_NEXT;
        } else if (reachable(f)) {
            ctx->fwd_node = f;
            ctx->forward = 1;
            ctx->frame->sub_type |= VYN_PAYLOAD_SUB_TYPE_IPFRAME_INDIRECT;
            result = VYN_PF_NEXT;
        } else if (f == nullptr && relays > 0) {
            result = VYN_PF_NOROUTE;
        } else {
            result = VYN_PF_DROP;
        }
    }

    const uint8_t mode = d->relay_mode;
    if (mode != 0) {
        bool relay;
        // With a path found, only FORCE without AUTO replaces it by the relay route. Without one,
        // either bit is enough, so AUTO acts as a fallback and FORCE with AUTO behaves like AUTO
        // alone.
        if (result == VYN_PF_NEXT) {
            relay = (mode & VYN_RELAY_FORCE) && !(mode & VYN_RELAY_AUTO);
        } else {
            relay = (mode & (VYN_RELAY_AUTO | VYN_RELAY_FORCE)) != 0;
        }
        if (relay) {
            const int r = apply_relay_route(core, ctx, d);
            // A negative value means that no relay route could be applied, and the choice made
            // above stands.
            if (r >= 0) result = r;
        }
    }

    // Answers a peer by the relay its latest frame came through, for up to 145 seconds: one
    // received at second 1000 counts until 1145. An id of 0 means that the latest frame came
    // without a relay trailer. The test of relay is needed because direct stays set when a relay
    // route was applied above. Only the next node changes here; the frame gets no trailer, so the
    // relay forwards it by its destination id.
    if (ctx->direct && !ctx->relay && d->last_relay_nodeid != 0 &&
        ctx->now_sec - d->last_relay_time <= VYN_LAST_RELAY_SECONDS) {
        vyn_node *r = vyn_node_find(core, d->last_relay_nodeid);
        if (r != nullptr && vyn_node_udp_reachable(r)) {
            ctx->fwd_node = r;
            if (dump(core)) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                         "pf_tun_route_cb forward through last relay node %llu => %llu => %llu\n",
                         ull(core->local_node->node_id), ull(r->node_id), ull(d->node_id));
            }
        }
    }
    return result;
}

int inet_frame(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_payload16 *f = ctx->frame;
    if (f == nullptr) return VYN_PF_ERROR;
    const uint32_t data_len = vyn_payload16_data_len(f);
    vyn_ipframe_header *h = vyn_ipframe(f);
    // The length is tested first, so the mark is not read from a frame too short to hold the
    // header.
    if (data_len < VYN_IPFRAME_MIN_DATA || !vyn_ipframe_marked(h)) return VYN_PF_ERROR;
    ctx->src_id = vyn_ipframe_src(h);
    ctx->dst_id = vyn_ipframe_dst(h);
    ctx->header = &h->cipher;
    const uint8_t ttl = h->ttl;
    const bool relayed = (f->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) != 0;
    int result = VYN_PF_NEXT;
    // Also bounds the trailer: at most 5 ids, or 40 bytes, are ever looked for.
    if (ttl > VYN_IPFRAME_TTL) {
        result = vyn_pf_refuse(ctx, VYN_DROP_TTL, VYN_PF_DROP);
    } else {
        const uint32_t trailer_len = relayed ? 8u * ttl : 0u;
        // A relayed frame carries one id per hop; one too short for its ttl is refused
        // before anything behind its end is read.
        if (relayed && (ttl == 0 || data_len < VYN_ROUTE_HEAD_ROOM + trailer_len)) {
            result = vyn_pf_refuse(ctx, VYN_DROP_TRUNCATED, VYN_PF_ERROR);
        } else {
            ctx->ip_packet = bytes(f) + VYN_IPFRAME_HEADER;
            ctx->ip_size = data_len - VYN_ROUTE_HEAD_ROOM - trailer_len;
            // Kept because the header's ttl is lowered next, while the trailer still holds as many
            // ids as arrived.
            ctx->in_ttl = ttl;
            // Stops at 0 instead of wrapping to 255. A frame addressed to this node gets 0
            // whatever it had left; inet_route delivers it before it tests the ttl.
            if (h->ttl != 0) h->ttl--;
            if (core->local_node != nullptr && ctx->dst_id == core->local_node->node_id) {
                h->ttl = 0;
            }
            // The last id is that of the node which sent the frame here: with ttl 3 it lies at
            // byte 16 of the trailer.
            if (relayed) ctx->prev_hop_id = vyn_get_be64(trailer(ctx) + 8u * (ttl - 1u));
        }
    }
    // May stay null for an unknown destination; inet_route then uses the forward node for a frame
    // without a trailer.
    if (ctx->dst_node == nullptr) ctx->dst_node = vyn_node_find(core, ctx->dst_id);
    if (result == VYN_PF_NEXT && dump(core) && vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) {
        if (relayed) {
            vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "pf_inet_frame_cb src_fwd[%llu] [%llu]>[%llu] in_ttl[%u] ip_frame_size[%u]\n",
                     ull(ctx->prev_hop_id), ull(ctx->src_id), ull(ctx->dst_id), ctx->in_ttl,
                     ctx->ip_size);
            for (uint32_t i = 0; i < ctx->in_ttl; i++) {
                vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                         "pf_inet_frame_cb [%llu]>[%llu] relay[%llu]\n", ull(ctx->src_id),
                         ull(ctx->dst_id), ull(vyn_get_be64(trailer(ctx) + 8u * i)));
            }
        } else {
            vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "pf_inet_frame_cb [%llu]>[%llu] in_ttl[%u] ip_frame_size[%u]\n",
                     ull(ctx->src_id), ull(ctx->dst_id), ctx->in_ttl, ctx->ip_size);
        }
    }
    return result;
}

int inet_route(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_payload16 *f = ctx->frame;
    vyn_node *src = vyn_node_find(core, ctx->src_id);
    ctx->src_node = src;
    if (src == nullptr) return vyn_pf_refuse(ctx, VYN_DROP_UNKNOWN_NODE, VYN_PF_DROP);
    const bool relayed = (f->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) != 0;
    vyn_node *local = core->local_node;
    if (local != nullptr && ctx->dst_id == local->node_id) {
        ctx->direction = VYN_PF_TO_TUN;
        const uint64_t via = relayed ? ctx->prev_hop_id : 0;
        // Remembers the relay for tun_route, and a frame that came without one clears both fields.
        // Comparing before storing spares the shared node entry a write per frame: in a steady
        // relayed flow only the time changes, once a second.
        if (src->last_relay_nodeid != via) src->last_relay_nodeid = via;
        const uint64_t when = relayed ? ctx->now_sec : 0;
        if (src->last_relay_time != when) src->last_relay_time = when;
        if (relayed && dump(core)) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "pf_inet_route_cb VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY src_nodeid=%llu set "
                     "last_relay_nodeid=%llu\n",
                     ull(src->node_id), ull(via));
        }
        return VYN_PF_NEXT;
    }
    const uint8_t out_ttl = vyn_ipframe(f)->ttl;
    // This is the ttl after inet_frame lowered it, so a frame that arrived with 1 and is not for
    // this node ends here.
    if (out_ttl == 0) return vyn_pf_refuse(ctx, VYN_DROP_TTL, VYN_PF_DROP);
    if (!relayed) {
        vyn_node *d = ctx->dst_node;
        // Falls back to the chain's forward node, which may itself be null; the result is NEXT
        // either way.
        ctx->fwd_node = reachable(d) ? d : ctx->chain_fwd;
        ctx->direction = VYN_PF_TO_INET;
        if (dump(core)) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "pf_inet_route_cb [%llu]>[%llu] out_ttl[%u] ip_frame_size[%u] route node\n",
                     ull(ctx->src_id), ull(ctx->dst_id), out_ttl, ctx->ip_size);
        }
        return VYN_PF_NEXT;
    }
    const uint8_t in_ttl = ctx->in_ttl;
    const uint8_t *t = trailer(ctx);
    uint64_t next_id;
    // The trailer ends with the next hop, this node and the sender. With ids A, B, S and in_ttl 3,
    // node B finds itself second to last and sends to A. The frame is refused if this node is not
    // in that place, or if the next hop would be this node again.
    if (in_ttl > 2) {
        const uint64_t second_last = vyn_get_be64(t + 8u * (in_ttl - 2u));
        const uint64_t third_last = vyn_get_be64(t + 8u * (in_ttl - 3u));
        if (local == nullptr || second_last != local->node_id || third_last == local->node_id) {
            return vyn_pf_refuse(ctx, VYN_DROP_NOT_FOR_US, VYN_PF_ERROR);
        }
        next_id = third_last;
    } else {
        // With two ids left this node is the last relay, and the frame goes to its destination.
        next_id = ctx->dst_id;
    }
    vyn_node *next = vyn_node_find(core, next_id);
    // Tested before the trailer is shortened, so the frame keeps its full length on this return.
    if (next == nullptr) {
        ctx->dst_node = nullptr;
        return vyn_pf_refuse(ctx, VYN_DROP_UNKNOWN_NODE, VYN_PF_NOROUTE);
    }
    ctx->fwd_node = next;
    ctx->direction = VYN_PF_TO_INET;
    // Cuts off the sender's id, which leaves this node's own id last for the next hop to read as
    // its previous hop. It matches the ttl lowered by inet_frame: A, B, S with ttl 3 leaves as A,
    // B with ttl 2.
    vyn_payload16_set_size(f, static_cast<uint16_t>(vyn_payload16_size(f) - 8));
    if (dump(core) && vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) {
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "pf_inet_route_cb [%llu]>[%llu] out_ttl[%u] ip_frame_size[%u] route relay node\n",
                 ull(ctx->src_id), ull(ctx->dst_id), out_ttl, ctx->ip_size);
        // Stops one short of in_ttl, as the last id is no longer part of the frame.
        for (uint32_t i = 0; i + 1 < in_ttl; i++) {
            vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "pf_inet_frame_cb [%llu]>[%llu] in_ttl[%u] relay[%llu]\n", ull(ctx->src_id),
                     ull(ctx->dst_id), in_ttl, ull(vyn_get_be64(t + 8u * i)));
        }
    }
    return VYN_PF_NEXT;
}

}  // namespace

// The entries are matched by position, and the packet callbacks share one signature, so two
// swapped entries would still compile. A null marks a stage this module does not take part in.
const vyn_pf vyn_pf_route = {
    "pf_route", nullptr,    route_init, route_conf, tun_frame,     tun_route,
    nullptr,    inet_frame, inet_route, nullptr,    route_release,
};
