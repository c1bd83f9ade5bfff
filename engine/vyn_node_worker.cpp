/*
 * Runs the node worker, a thread that handles node frames from its queue and keeps the UDP state
 * of peers. A pass reads the clock once, renews crypto keys when the time seed is out of date,
 * handles a batch of queued frames, and then runs the peer pass and the latency scan if they are
 * due. A ping is answered with a pong and a pong with a pong2; these frames set a peer's address,
 * status bits and times, from which the peer pass decides whom to ping and which bits to clear.
 * Outgoing frames share one buffer in the context, so each is built, signed and sent before the
 * next. The frame handlers and senders expect their caller to hold core->rwlock for reading.
 */
#include "vyn_node_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_core_keys.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_worker.h"

namespace {

constexpr uint32_t kPingData = sizeof(vyn_node_ping);
constexpr uint32_t kPongData = sizeof(vyn_node_pong);
constexpr uint32_t kNotifyData = sizeof(vyn_node_uf_notify);
// A signature covers the bytes in front of the sig field, so a field placed after sig in one of
// these layouts would travel unsigned.
constexpr uint32_t kPingSigned = offsetof(vyn_node_ping, sig);
constexpr uint32_t kPongSigned = offsetof(vyn_node_pong, sig);
constexpr uint32_t kNotifySigned = offsetof(vyn_node_uf_notify, sig);
// Peers with one of these types are pinged even while their UDP status is 0. Another peer must
// have some status bit first.
constexpr uint8_t kAddressTypes = VYN_NODE_TYPE_INDEX | VYN_NODE_TYPE_FORWARD |
                                  VYN_NODE_TYPE_RELAY | VYN_NODE_TYPE_SPECIAL |
                                  VYN_NODE_TYPE_WS_FORWARD;

// uint64_t is unsigned long on some platforms, and the variadic log calls need exactly the type
// that %llu names.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_log_ctx *logc(vyn_node_worker_ctx *ctx) {
    return ctx->core->log;
}

bool lite(const vyn_core *core) {
    return core->conf->lite_mode != 0;
}

// A peer's socket address starts from its configured address until a frame tells better
// (the configured address is in the core's address index already).
void adopt_configured(vyn_node *n) {
    // Port 0 means that no address of the family is configured. Configured ports are stored in
    // network order, so they are copied without conversion.
    if (!vyn_node_has_addr4(n) && n->conf_addr4.port != 0) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        memcpy(&sa.sin_addr, n->conf_addr4.addr, 4);
        sa.sin_port = n->conf_addr4.port;
        n->addr4 = sa;
    }
    if (!vyn_node_has_addr6(n) && n->conf_addr6.port != 0) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, n->conf_addr6.addr, 16);
        sa.sin6_port = n->conf_addr6.port;
        n->addr6 = sa;
    }
}

// Silent peers are neither pinged nor heard; a silent local node only talks to forward nodes.
bool ignored(const vyn_core *core, const vyn_node *peer) {
    if (peer->type & VYN_NODE_TYPE_SILENT) return true;
    const vyn_node *local = core->local_node;
    return local != nullptr && (local->type & VYN_NODE_TYPE_SILENT) &&
           !(peer->type & (VYN_NODE_TYPE_FORWARD | VYN_NODE_TYPE_WS_FORWARD));
}

// Has to be the last step before sending, since a field changed afterwards would break the
// signature. In lite mode sig keeps the zeros from start_frame().
void sign(vyn_core *core, uint8_t *data, uint32_t signed_len, uint8_t *sig) {
    if (lite(core)) return;
    ed25519_sign1(sig, data, signed_len, core->ed25519_public_key, core->ed25519_private_key);
}

// Callers check this before judge(), which moves the replay floor: an unverified frame with a
// stamp far ahead would make the peer's own later frames look old.
bool verified(vyn_core *core, const vyn_node *peer, const uint8_t *data, uint32_t signed_len,
              const uint8_t *sig) {
    return lite(core) || ed25519_verify(sig, data, signed_len, peer->public_key) == 1;
}

// What the replay floor makes of a signed frame.
enum class Stamp {
    replay,   // below the floor, or a repeat of a frame taken at it: refused
    new_one,  // above the floor, or at it from a source address already taken there
    copy,     // at the floor from another source address: answered, but moves nothing
};

// The sender clock of signed node frames only moves forward per family. A peer stamps every
// frame of one pass with one clock value, so at the newest stamp a frame is new when no frame
// of its kind, source address and local socket was taken there yet. A peer's stamps are judged
// against its own earlier ones, never against our clock: clocks of peers differ. LAN pings
// come from the peer's LAN worker, whose clock runs apart from its node worker's: they are
// judged against a floor of their own.
Stamp judge(vyn_core *core, vyn_node *peer, const vyn_queue_slot *slot, uint64_t ts, uint64_t now) {
    if (lite(core)) return Stamp::new_one;
    const uint32_t family = slot->src.family;
    const bool v6 = family == VYN_AF_INET6;
    const bool lan = slot->frame[3] == VYN_PAYLOAD_SUB_TYPE_LAN_PING;
    // A reference into the peer's record, so the changes below last beyond this call.
    vyn_node_frame_floor &fl = lan ? (v6 ? peer->lan_floor6 : peer->lan_floor4)
                                   : (v6 ? peer->node_floor6 : peer->node_floor4);
    // A floor outlives the peer's silence only until the next frame, not until the next peer
    // pass (every 11 s): a peer whose clock stepped back is answered again within 15 s.
    const uint64_t heard = v6 ? peer->recv6_time : peer->recv4_time;
    // A stamp above the floor passes anyway, so the floor is only dropped when it would stand in
    // the way.
    if (ts <= fl.stamp && now - heard > VYN_NODE_SILENCE_TIMEOUT) fl = vyn_node_frame_floor{};
    // The record starts zeroed because an IPv4 source fills only 4 of the 16 address bytes, and
    // the comparisons below take in the whole field.
    vyn_node_frame_seen frame{};
    frame.kind = slot->frame[3];
    frame.sock = slot->sock_idx;
    if (v6) {
        frame.port = slot->src.addr.v6.sin6_port;
        memcpy(frame.addr, &slot->src.addr.v6.sin6_addr, 16);
    } else {
        frame.port = slot->src.addr.v4.sin_port;
        memcpy(frame.addr, &slot->src.addr.v4.sin_addr, 4);
    }
    // Take a floor of 100 set by a ping from address A. Stamp 99 is refused, and so is the same
    // ping again. A pong from A with stamp 100 is new, a ping from address B with stamp 100 is a
    // copy, and stamp 101 starts the next floor. Stamp 0 is refused by itself, because it equals
    // the stamp of an empty floor.
    if (ts < fl.stamp || ts == 0) return Stamp::replay;
    if (ts > fl.stamp) {
        fl.stamp = ts;
        // The frames remembered belong to the old stamp, so the list starts again with this one.
        fl.seen[0] = frame;
        fl.seen_count = 1;
        return Stamp::new_one;
    }
    bool known_source = false;
    for (uint32_t i = 0; i < fl.seen_count; i++) {
        const vyn_node_frame_seen &seen = fl.seen[i];
        if (memcmp(&seen, &frame, sizeof frame) == 0) return Stamp::replay;
        known_source = known_source || (seen.port == frame.port &&
                                        memcmp(seen.addr, frame.addr, sizeof frame.addr) == 0);
    }
    // With the list full a frame can no longer be told from a repeat, so it is refused. This also
    // keeps the index below inside the array.
    if (fl.seen_count == VYN_NODE_FRAME_SEEN) return Stamp::replay;
    // Copies are remembered too, so a copy is answered once and its repeat is refused.
    fl.seen[fl.seen_count++] = frame;
    return known_source ? Stamp::new_one : Stamp::copy;
}

// A peer silent on a family past the time-out loses its replay floors there. Otherwise one
// frame stamped far ahead (a clock stepped forward, then corrected by NTP) would make every
// later frame of that peer look old until its clock passed that stamp: its frames would be
// refused, it would fall silent and stay cut off. Once it is silent anyway, its next signed
// frame starts a new floor.
void forget_silent_stamps(vyn_node *peer, uint64_t now) {
    // The families are judged apart: a peer still heard over IPv6 but silent over IPv4 loses only
    // its two IPv4 floors.
    if (now - peer->recv4_time > VYN_NODE_SILENCE_TIMEOUT) {
        peer->node_floor4 = vyn_node_frame_floor{};
        peer->lan_floor4 = vyn_node_frame_floor{};
    }
    if (now - peer->recv6_time > VYN_NODE_SILENCE_TIMEOUT) {
        peer->node_floor6 = vyn_node_frame_floor{};
        peer->lan_floor6 = vyn_node_frame_floor{};
    }
}

// Prepares the shared frame buffer and returns its data area. The pointer is good until the next
// call, which overwrites the same buffer. Data is zeroed first, so fields that a sender leaves
// alone go out as 0 and nothing of the previous frame leaks into them; a pong2 depends on this for
// att_kind.
uint8_t *start_frame(vyn_node_worker_ctx *ctx, uint8_t sub, uint32_t data_len) {
    vyn_payload16 *f = ctx->frame;
    memset(f->data, 0, data_len);
    vyn_payload16_set_data_len(f, static_cast<uint16_t>(data_len));
    f->type = VYN_PAYLOAD_NODE;
    f->sub_type = sub;
    return f->data;
}

// Called for each IPv4 or IPv6 ping or pong that is taken, so the line is logged even when the
// status bits stay the same.
void status_changed(vyn_node_worker_ctx *ctx, const vyn_node *peer) {
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 4,
             "UDP Status change UUID:%llu UDP status:%d\n", ull(peer->node_id),
             static_cast<int>(vyn_node_udp_status(peer)));
}

void address_text(const vyn_core *core, const vyn_sockaddress *src, char out[VYN_SOCKET6_TEXT]) {
    // Makes the buffer a valid string even if the formatter writes nothing.
    out[0] = '\0';
    vyn_get_sockaddress_string(src, out, core->conf->addr_secure);
}

// Builds and sends both kinds of answer. A pong returns the stamp of the ping in ts_echo, which
// lets the pinging side measure the round trip. A pong2 has no ping stamp to return, so it carries
// its own stamp there and the echo argument is not used. The argument kinds selects the address
// family for sending.
void send_pong(vyn_node_worker_ctx *ctx, vyn_node *peer, uint8_t sub, uint64_t echo, int kinds) {
    vyn_core *core = ctx->core;
    auto *d = reinterpret_cast<vyn_node_pong *>(start_frame(ctx, sub, kPongData));
    const uint64_t local_id = core->local_node->node_id;
    const uint64_t stamp = vyn_core_node_frame_stamp(core, ctx->now_usec);
    vyn_put_be64(d->src, local_id);
    vyn_put_be64(d->dst, peer->node_id);
    vyn_put_be64(d->ts, stamp);
    if (sub == VYN_PAYLOAD_SUB_TYPE_PONG) {
        vyn_put_be64(d->ts_echo, echo);
        d->att_size[1] = 32;
        d->att_kind = 1;
        memcpy(d->tun4, core->local_node->tun_ipv4, 4);
        // The port that was really bound comes first, and the configured listening port is used
        // when no bound port is recorded.
        d->port4 = htons(core->conf->bound4_ports[0] != 0 ? core->conf->bound4_ports[0]
                                                          : core->conf->listen4_ports[0]);
        snprintf(d->text, sizeof(d->text), "%llu --PONG-> %llu", ull(local_id), ull(peer->node_id));
    } else {
        vyn_put_be64(d->ts_echo, stamp);
        d->att_size[1] = 4;
        snprintf(d->text, sizeof(d->text), "%llu --PONG2-> %llu", ull(local_id),
                 ull(peer->node_id));
    }
    sign(core, reinterpret_cast<uint8_t *>(d), kPongSigned, d->sig);
    vyn_send_to_node(core, peer, ctx->frame, kinds);
}

// Checks a ping, notes that the peer can be heard on this family, follows it to a new address, and
// answers with a pong. The checks go from cheap to costly: ids, known peer, silent types, then the
// signature. A refused ping is counted as a drop and leaves the peer's address, status and times
// unchanged.
void handle_ping(vyn_node_worker_ctx *ctx, const vyn_queue_slot *slot, const uint8_t *data) {
    vyn_core *core = ctx->core;
    const auto *d = reinterpret_cast<const vyn_node_ping *>(data);
    const uint8_t sub = slot->frame[3];
    const uint64_t src = vyn_get_be64(d->src);
    const uint64_t dst = vyn_get_be64(d->dst);
    const uint64_t ts = vyn_get_be64(d->ts);
    const uint64_t local_id = core->local_node->node_id;
    if (src == local_id) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                 "handle_ping_frame local_node[%llu] src[%llu]=>dst[%llu]\n", ull(local_id),
                 ull(src), ull(dst));
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    // A signed ping from one peer to another, replayed here, would pass the signature and
    // freshness checks and move the sender's address to the replayer's. Lite mode signs
    // nothing, so there the check would only refuse what anybody can forge anyway.
    if (!lite(core) && dst != local_id) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                 "handle_ping_frame dst[%llu] != local_node[%llu] src[%llu]\n", ull(dst),
                 ull(local_id), ull(src));
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    vyn_node *peer = vyn_node_find(core, src);
    if (peer == nullptr) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_ping_frame node=%llu is miss\n", ull(src));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (ignored(core, peer)) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    char text[VYN_SOCKET6_TEXT];
    if (!verified(core, peer, data, kPingSigned, d->sig)) {
        address_text(core, &slot->src, text);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_ping_frame invalid signature src=%llu %s\n", ull(src), text);
        vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    const uint32_t family = slot->src.family;
    // Replay floors exist per IP family, so a frame that came by another way has no floor to be
    // judged against.
    const Stamp stamp = family == VYN_AF_INET || family == VYN_AF_INET6
                            ? judge(core, peer, slot, ts, ctx->now_sec)
                            : Stamp::new_one;
    if (stamp == Stamp::replay) {
        vyn_core_count_drop(core, VYN_DROP_REPLAY);
        return;
    }
    // A copy at the newest stamp from another address is answered, but the peer stays where
    // its first frame of that stamp placed it.
    const bool moves = stamp == Stamp::new_one;
    // The gap between our clock and the sender's, in microseconds. It is only logged, as the two
    // clocks may differ.
    const long different = static_cast<long>(ctx->now_usec - ts);
    int kinds;
    if (family == VYN_AF_INET6) {
        vyn_node_set_udp_bits(peer, VYN_UDP_PING6);
        unsigned up = 0;
        // The same address on another local socket counts as a move too, so that sock6_idx follows
        // the socket the peer was last heard on.
        if (moves && (vyn_cmp_sockaddr_in6(&peer->addr6, &slot->src.addr.v6) != 0 ||
                      peer->sock6_idx != slot->sock_idx)) {
            peer->addr6 = slot->src.addr.v6;
            peer->sock6_idx = slot->sock_idx;
            vyn_node_address_enter(core, peer, &peer->addr6);
            up = 1;
        }
        // The time and the ping bit are renewed by a copy as well, since it still shows that the
        // peer is alive on this family.
        peer->recv6_time = ctx->now_sec;
        status_changed(ctx, peer);
        if (vyn_log_enabled(logc(ctx), VYN_LOG_ID_NODE_WORKER, 3)) {
            address_text(core, &slot->src, text);
            vyn_logf(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                     "handle_ping_frame IPV6 src[%llu]->dst[%llu] idx=%u %s now=%lu src_ts=%lu "
                     "up=%u different=%ld\n",
                     ull(src), ull(dst), slot->sock_idx, text,
                     static_cast<unsigned long>(ctx->now_usec), static_cast<unsigned long>(ts), up,
                     different);
        }
        kinds = VYN_SEND_IPV6;
    } else if (family == VYN_AF_INET) {
        vyn_node_set_udp_bits(peer, VYN_UDP_PING4);
        unsigned up = 0;
        const bool lan = sub == VYN_PAYLOAD_SUB_TYPE_LAN_PING;
        // A LAN ping names the port to use in its data, and that replaces the source port of the
        // datagram. The field is copied as it stands, so it must already be in network order. The
        // address is entered each time, without the comparison made for an ordinary ping.
        if (moves && lan) {
            sockaddr_in sa = slot->src.addr.v4;
            sa.sin_port = d->lan_port;
            peer->addr4 = sa;
            peer->sock4_idx = slot->sock_idx;
            vyn_node_address_enter(core, peer, &peer->addr4);
            up = 1;
        } else if (moves && (vyn_cmp_sockaddr_in(&peer->addr4, &slot->src.addr.v4) != 0 ||
                             peer->sock4_idx != slot->sock_idx)) {
            peer->addr4 = slot->src.addr.v4;
            peer->sock4_idx = slot->sock_idx;
            vyn_node_address_enter(core, peer, &peer->addr4);
            up = 1;
        }
        peer->recv4_time = ctx->now_sec;
        status_changed(ctx, peer);
        if (vyn_log_enabled(logc(ctx), VYN_LOG_ID_NODE_WORKER, 3)) {
            address_text(core, &slot->src, text);
            vyn_logf(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                     lan ? "handle_ping_frame IPV4 LAN src[%llu]->dst[%llu] idx=%u %s now=%lu "
                           "src_ts=%lu up=%u different=%ld\n"
                         : "handle_ping_frame IPV4 src[%llu]->dst[%llu] idx=%u %s now=%lu "
                           "src_ts=%lu up=%u different=%ld\n",
                     ull(src), ull(dst), slot->sock_idx, text,
                     static_cast<unsigned long>(ctx->now_usec), static_cast<unsigned long>(ts), up,
                     different);
        }
        kinds = VYN_SEND_IPV4;
    } else {
        // A frame of neither family (a relay) changes no address, status or time.
        kinds = VYN_SEND_IPV4;
    }
    // The answer goes back over the family on which the ping came, and its echo is the sender's
    // own stamp, untouched.
    send_pong(ctx, peer, VYN_PAYLOAD_SUB_TYPE_PONG, ts, kinds);
}

// Handles pong and pong2. Either one sets the reach bit of its family, where a ping sets only the
// ping bit. A new frame also records its source as a recent address and may move the peer. A pong
// is answered with a pong2, and a pong2 with nothing, which ends the exchange.
void handle_pong(vyn_node_worker_ctx *ctx, const vyn_queue_slot *slot, const uint8_t *data) {
    vyn_core *core = ctx->core;
    const auto *d = reinterpret_cast<const vyn_node_pong *>(data);
    const uint8_t sub = slot->frame[3];
    const uint64_t src = vyn_get_be64(d->src);
    const uint64_t dst = vyn_get_be64(d->dst);
    const uint64_t local_id = core->local_node->node_id;
    const uint32_t family = slot->src.family;
    if (dst != local_id) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                 "handle_pong_frame dst_uuid64[%llu] != local_node[%llu] addr_type=%d\n", ull(dst),
                 ull(local_id), static_cast<int>(family));
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    vyn_node *peer = vyn_node_find(core, src);
    if (peer == nullptr) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_pong_frame node=%llu is miss\n", ull(src));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (ignored(core, peer)) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    if (!verified(core, peer, data, kPongSigned, d->sig)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_pong_frame node=%llu invalid signature\n", ull(src));
        vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    // The stamp judged here is ts, set by the peer's clock. The value in ts_echo is read further
    // down and serves for timing only.
    const Stamp stamp = family == VYN_AF_INET || family == VYN_AF_INET6
                            ? judge(core, peer, slot, vyn_get_be64(d->ts), ctx->now_sec)
                            : Stamp::new_one;
    if (stamp == Stamp::replay) {
        vyn_core_count_drop(core, VYN_DROP_REPLAY);
        return;
    }
    const bool moves = stamp == Stamp::new_one;
    const uint64_t ts = vyn_get_be64(d->ts_echo);
    const uint64_t now = ctx->now_usec;
    // The smallest sample is 1, which also stands for an echo that is not behind our clock, so the
    // unsigned subtraction cannot wrap.
    const uint64_t sample = ts < now ? now - ts : 1;
    char text[VYN_SOCKET6_TEXT];
    int kinds = VYN_SEND_IPV4;
    if (family == VYN_AF_INET6 || family == VYN_AF_INET) {
        const bool v6 = family == VYN_AF_INET6;
        vyn_node_set_udp_bits(peer, v6 ? VYN_UDP_REACH6 : VYN_UDP_REACH4);
        unsigned up = 0;
        if (moves) {
            vyn_address seen{};
            if (v6) {
                vyn_set_address6(&seen, &slot->src.addr.v6);
            } else {
                vyn_set_address4(&seen, &slot->src.addr.v4);
            }
            seen.sock_idx = slot->sock_idx;
            seen.time = ctx->now_sec;
            seen.latency = sample;
            // IPv4 and IPv6 sources have separate recent lists, so many addresses of one family
            // cannot push out those of the other.
            vyn_address_list3_fifo(
                v6 ? peer->recent6_addresses.list() : peer->recent4_addresses.list(), &seen);
            // The address is the record's now, as a recent one at least.
            vyn_node_address_enter(core, peer, &seen);
            if (v6 && (vyn_cmp_sockaddr_in6(&peer->addr6, &slot->src.addr.v6) != 0 ||
                       peer->sock6_idx != slot->sock_idx)) {
                peer->addr6 = slot->src.addr.v6;
                peer->sock6_idx = slot->sock_idx;
                up = 1;
            }
            if (!v6 && (vyn_cmp_sockaddr_in(&peer->addr4, &slot->src.addr.v4) != 0 ||
                        peer->sock4_idx != slot->sock_idx)) {
                peer->addr4 = slot->src.addr.v4;
                peer->sock4_idx = slot->sock_idx;
                up = 1;
            }
        }
        (v6 ? peer->recv6_time : peer->recv4_time) = ctx->now_sec;
        status_changed(ctx, peer);
        long latency = -1;
        // Only an echo of the latest ping gives a latency; a late answer to an earlier ping is
        // left out. For a ping stamped 1000 and answered at 1500 the result is 501, and the added
        // 1 keeps an answer within the same microsecond from counting as 0.
        if (ts == peer->ping_time_usec) {
            // A stamp ahead of the clock (several pings in one pass, a clock stepped back)
            // counts as the shortest time.
            const uint64_t l = ts <= now ? now + 1 - ts : 1;
            (v6 ? peer->latency6 : peer->latency4) = l;
            latency = static_cast<long>(l);
            if (l == 0) {
                VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                         v6 ? "addr6_ping_latency_usec==0 now=%lu dst_ts=%lu\n"
                            : "addr4_ping_latency_usec==0 now=%lu dst_ts=%lu\n",
                         static_cast<unsigned long>(now), static_cast<unsigned long>(ts));
            }
        }
        if (vyn_log_enabled(logc(ctx), VYN_LOG_ID_NODE_WORKER, 3)) {
            address_text(core, &slot->src, text);
            vyn_logf(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                     v6 ? "handle_pong_frame IPV6 src[%llu]->dst[%llu] idx=%u %s now=%lu "
                          "dst_ts=%lu up=%u latency=%ld\n"
                        : "handle_pong_frame IPV4 src[%llu]->dst[%llu] idx=%u %s now=%lu "
                          "dst_ts=%lu up=%u latency=%ld\n",
                     ull(src), ull(dst), slot->sock_idx, text, static_cast<unsigned long>(now),
                     static_cast<unsigned long>(ts), up, latency);
        }
        kinds = v6 ? VYN_SEND_IPV6 : VYN_SEND_IPV4;
    }
    // A pong carries att_kind 1 and a port, while a pong2 leaves att_kind at 0 and so does not
    // touch the known port. Both sides of the comparison are in network order.
    if (d->att_kind == 1 && peer->port4 != d->port4) peer->port4 = d->port4;
    if (sub == VYN_PAYLOAD_SUB_TYPE_PONG) {
        send_pong(ctx, peer, VYN_PAYLOAD_SUB_TYPE_PONG2, 0, kinds);
    } else {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                 "handle_pong2_frame  src[%llu]->dst[%llu] idx=%u\n", ull(src), ull(dst),
                 slot->sock_idx);
    }
}

// The node src reports that it can reach the node direct, so src is noted in the record of direct
// as a candidate for relaying to it. The notice is refused if it comes from the local node, is
// meant for another node, or is about the local node itself. Both nodes must have a record here.
void handle_notify(vyn_node_worker_ctx *ctx, const uint8_t *data) {
    vyn_core *core = ctx->core;
    const auto *d = reinterpret_cast<const vyn_node_uf_notify *>(data);
    const uint64_t src = vyn_get_be64(d->src);
    const uint64_t dst = vyn_get_be64(d->dst);
    const uint64_t df = vyn_get_be64(d->direct);
    const uint64_t local_id = core->local_node->node_id;
    if (src == local_id || dst != local_id || df == local_id) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_uf_node_notify_frame error local=%llu src=%llu dst=%llu\n", ull(local_id),
                 ull(src), ull(dst));
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    vyn_node *peer = vyn_node_find(core, src);
    if (peer == nullptr) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_uf_node_notify_frame src node=%llu is miss\n", ull(src));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (!verified(core, peer, data, kNotifySigned, d->sig)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_uf_node_notify_frame invalid signature src=%llu %s\n", ull(src), "");
        vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    vyn_node *direct = vyn_node_find(core, df);
    if (direct == nullptr) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_uf_node_notify_frame df node=%llu is miss\n", ull(df));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
             "handle_uf_node_notify_frame src_uuid64=%llu dst_uuid64=%llu df_uuid64=%llu\n",
             ull(src), ull(dst), ull(df));
    vyn_node_relay_candidate *slot = nullptr;
    // Node id 0 marks a free entry. An entry that already names src is renewed in place, and one
    // past the age limit may be taken over.
    for (auto &c : direct->relay_candidates) {
        if (c.node_id == src || c.node_id == 0 ||
            ctx->now_sec - c.time > VYN_NODE_RELAY_CANDIDATE_AGE) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &direct->relay_candidates[0];
        for (auto &c : direct->relay_candidates) {
            if (c.time > slot->time) slot = &c;
        }
    }
    slot->node_id = src;
    slot->time = ctx->now_sec;
}

// Sends one signed ping over both families and notes when it went out. The caller must have
// checked that the peer has an address and that a ping is due.
void send_ping(vyn_node_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    auto *d =
        reinterpret_cast<vyn_node_ping *>(start_frame(ctx, VYN_PAYLOAD_SUB_TYPE_PING, kPingData));
    const uint64_t local_id = core->local_node->node_id;
    const uint64_t stamp = vyn_core_node_frame_stamp(core, ctx->now_usec);
    vyn_put_be64(d->src, local_id);
    vyn_put_be64(d->dst, peer->node_id);
    vyn_put_be64(d->ts, stamp);
    snprintf(d->text, sizeof(d->text), "%llu --PING-> %llu", ull(local_id), ull(peer->node_id));
    sign(core, reinterpret_cast<uint8_t *>(d), kPingSigned, d->sig);
    vyn_send_to_node(core, peer, ctx->frame, VYN_SEND_BOTH);
    // The two times serve different ends: ping_time paces the pings in seconds, while
    // ping_time_usec is what handle_pong() compares with the echo. It has to be the stamp that was
    // sent and not now_usec, because the comparison is for equality.
    peer->ping_time = ctx->now_sec;
    peer->ping_time_usec = stamp;
    if (vyn_log_enabled(logc(ctx), VYN_LOG_ID_NODE_WORKER, 3)) {
        char a4[VYN_SOCKET4_TEXT] = {0};
        char a6[VYN_SOCKET6_TEXT] = {0};
        vyn_get_socket4string(&peer->addr4, a4, core->conf->addr_secure);
        vyn_get_socket6string(&peer->addr6, a6, core->conf->addr_secure);
        vyn_logf(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                 "ping src[%llu]->dst[%llu] %s %s ping_ts=%lu\n", ull(local_id), ull(peer->node_id),
                 a4, a6, static_cast<unsigned long>(stamp));
    }
}

// Tells one peer about the other nodes that this node reaches over UDP, with one frame for each.
// If this node is 1, the peer is 2, and nodes 3 and 4 are reachable, node 2 gets two notices with
// src 1, one with direct 3 and one with direct 4.
void send_notices(vyn_node_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const uint64_t local_id = core->local_node->node_id;
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
             "unifield_forwarding_notify nodeid=%llu\n", ull(peer->node_id));
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *other = &core->nodes[i];
        // The peer needs no notice about itself, and handle_notify() on its side would refuse one.
        // Free slots, the local node and nodes without a UDP path are left out as well.
        if (other->in_use == 0 || other == peer || other == core->local_node ||
            !vyn_node_udp_reachable(other)) {
            continue;
        }
        auto *d = reinterpret_cast<vyn_node_uf_notify *>(
            start_frame(ctx, VYN_PAYLOAD_SUB_TYPE_UF_NODE_NOTIFY, kNotifyData));
        vyn_put_be64(d->src, local_id);
        vyn_put_be64(d->dst, peer->node_id);
        vyn_put_be64(d->direct, other->node_id);
        const int n = snprintf(d->text, sizeof(d->text), "UNIFIED_NOTIFY src=%llu dst=%llu df=%llu",
                               ull(local_id), ull(peer->node_id), ull(other->node_id));
        if (n > 64) {
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                     "data.text is greater than 64\n");
        }
        sign(core, reinterpret_cast<uint8_t *>(d), kNotifySigned, d->sig);
        vyn_forward_payload_to_node(core, peer, ctx->frame);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                 "send_uf_node_notify_frame src=%llu notify=%llu direct_forwarding=%llu\n",
                 ull(local_id), ull(peer->node_id), ull(other->node_id));
    }
    // Set even when no notice went out, so the next attempt waits for the full interval.
    peer->uf_notify_time = ctx->now_sec;
}

// The body of the thread. It waits for the core's primary stage before the first pass, then
// alternates passes and sleeps until a stop is requested. The stop flag is looked at between
// passes, so a pass that has begun is always finished.
void *node_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<vyn_node_worker_ctx *>(w->ctx);
    vyn_worker_started(w);
    vyn_core_wait_primary(ctx->core, w);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 1, "start %s success!\n",
             w->name);
    while (vyn_worker_running(w)) {
        vyn_node_worker_pass(ctx);
        // Frames that came during the pass end this sleep at once.
        vyn_worker_sleep(w, VYN_NODE_WORKER_SLEEP_USEC);
    }
    vyn_worker_leave(w);
    return nullptr;
}

// Allocates the context, the shared frame buffer and the receive queue. Gives -1 if one of them
// cannot be had, and then nothing stays allocated.
int node_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<vyn_node_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_node_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    // Must be set before the other allocations are checked: the release below finds the context
    // through w->ctx and returns at once if that is null.
    w->ctx = ctx;
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, VYN_NODE_FRAME_BUFFER));
    w->receive_queue =
        vyn_worker_queue_create(core->heap, VYN_NODE_QUEUE_SLOT, core->conf->node_queue_len);
    if (ctx->frame == nullptr || w->receive_queue == nullptr) {
        w->release(w);
        return -1;
    }
    ctx->frame->type = VYN_PAYLOAD_NODE;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 1, "%s init finish\n", w->name);
    return 0;
}

// Frees the queue, the frame buffer and the context. The pointers in the worker are cleared, so a
// second call returns at the first check. The thread must be done by then, since its passes use
// all three.
void node_release(vyn_worker *w) {
    auto *ctx = static_cast<vyn_node_worker_ctx *>(w->ctx);
    if (ctx == nullptr) return;
    // Kept in a local because the log line at the end still needs the core after ctx has been
    // freed.
    vyn_core *core = ctx->core;
    vyn_heap_free(core->heap, w->receive_queue);
    w->receive_queue = nullptr;
    vyn_heap_free(core->heap, ctx->frame);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 1, "%s release finish\n",
             w->name);
}

int node_start(vyn_worker *w) {
    return vyn_worker_spawn(w, node_thread);
}

// Only asks the thread to stop. It reads w->ctx for the log, so it has to be called before
// node_release().
int node_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    VYN_LOGF(static_cast<vyn_node_worker_ctx *>(w->ctx)->core->log, VYN_LOG_TYPE_LOG,
             VYN_LOG_ID_NODE_WORKER, 1, "%s stop finish\n", w->name);
    return 0;
}

}  // namespace

// The initialiser goes by position, so these entries must keep the order of the members of
// vyn_worker.
const vyn_worker vyn_node_worker_mod = {"node_worker", node_init, node_release,
                                        node_start,    node_stop, vyn_worker_wakeup};

// The latency used to compare forward nodes. UDP comes before the ws connection: the ws latency
// counts only when neither UDP family is reachable, even if it is the lower one. With latency4 900
// and latency6 700 the result is 700 when both are reachable, and 900 when only IPv4 is.
// UINT64_MAX means no path, so such a node loses to one with a measured latency.
uint64_t fwd_min_latency(const vyn_node *node) {
    const uint32_t st = vyn_node_udp_status(node);
    if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
        return node->latency4 < node->latency6 ? node->latency4 : node->latency6;
    }
    if (st & VYN_UDP_REACH4) return node->latency4;
    if (st & VYN_UDP_REACH6) return node->latency6;
    if (__atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP)
        return node->latency_ws;
    return UINT64_MAX;
}

// Checks the type and length of one frame and hands it to its handler. It uses the times in ctx,
// so vyn_worker_sync_time() must have set them, as the pass does. A frame that is refused is
// counted under its reason.
void vyn_node_worker_handle(vyn_node_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
    if (frame->type != VYN_PAYLOAD_NODE) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_NODE_WORKER, 2,
                 "handle_node_frame VYN_PAYLOAD_TYPE_NODE != payload->type[%x]\n", frame->type);
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return;
    }
    const uint8_t sub = frame->sub_type;
    const uint32_t data_len = vyn_payload16_data_len(frame);
    uint32_t need;
    switch (sub) {
        case VYN_PAYLOAD_SUB_TYPE_PING:
        case VYN_PAYLOAD_SUB_TYPE_LAN_PING:
            need = kPingData;
            break;
        case VYN_PAYLOAD_SUB_TYPE_PONG:
        case VYN_PAYLOAD_SUB_TYPE_PONG2:
            need = kPongData;
            break;
        case VYN_PAYLOAD_SUB_TYPE_UF_NODE_NOTIFY:
            need = kNotifyData;
            break;
        default:
            vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
            return;
    }
    // Fixed layouts are read at fixed offsets: a frame shorter than its sub type is refused
    // before any of it is read.
    if (data_len < need) {
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    // The handlers look up peer records and keep using the pointers without locking, so the lock
    // is held over the whole call. They return early from many places, and having the unlock here
    // covers all of those ways out.
    pthread_rwlock_rdlock(&core->rwlock);
    // The handlers read the id of the local node without a check, so no frame may reach them
    // before that node exists.
    if (core->local_node == nullptr) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
    } else if (sub == VYN_PAYLOAD_SUB_TYPE_PING || sub == VYN_PAYLOAD_SUB_TYPE_LAN_PING) {
        handle_ping(ctx, slot, frame->data);
    } else if (sub == VYN_PAYLOAD_SUB_TYPE_UF_NODE_NOTIFY) {
        handle_notify(ctx, frame->data);
    } else {
        handle_pong(ctx, slot, frame->data);
    }
    pthread_rwlock_unlock(&core->rwlock);
}

// Walks over the peers to take up configured addresses, send pings and relay notices that are due,
// and clear the status bits of families that have gone silent. Like the handlers it works with the
// times the pass has stored in ctx. Without a local node there is no sender id, so nothing is
// done.
void vyn_node_worker_peer_pass(vyn_node_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    vyn_node *local = core->local_node;
    if (local == nullptr) return;
    uint64_t index_count = 0;
    if (core->index_addresses != nullptr) {
        // The count is only compared with 0, to learn whether index addresses are known at all.
        memcpy(&index_count, &core->index_addresses->count, sizeof(index_count));
    }
    const uint64_t now = ctx->now_sec;
    pthread_rwlock_rdlock(&core->rwlock);
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *peer = &core->nodes[i];
        if (peer->in_use == 0 || peer == local || ignored(core, peer)) continue;
        adopt_configured(peer);
        bool ping = true;
        // A peer without an address cannot be pinged. If there are index nodes, ping_time serves
        // as a timer for setting its status back to 0, and nothing more is done for it in this
        // pass. Without index nodes it goes on, but with pinging turned off.
        if (!vyn_node_has_addr4(peer) && !vyn_node_has_addr6(peer)) {
            if (index_count > 0) {
                if (now - peer->ping_time > VYN_NODE_PING_INTERVAL) {
                    peer->ping_time = now;
                    __atomic_store_n(&peer->udp_status, 0u, __ATOMIC_RELAXED);
                    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 4,
                             "Mark UDP Status unreachable nodeid=%llu udp status:%d\n",
                             ull(peer->node_id), 0);
                }
                continue;
            }
            ping = false;
        }
        // An address alone is not enough for an ordinary peer: it is pinged only once its status
        // shows some contact. The node types in kAddressTypes are pinged from the start.
        if (ping && now - peer->ping_time > VYN_NODE_PING_INTERVAL &&
            (vyn_node_udp_status(peer) != 0 || (peer->type & kAddressTypes) != 0)) {
            send_ping(ctx, peer);
        }
        if (core->conf->unified_forwarding != 0 &&
            now - peer->uf_notify_time > VYN_NODE_UF_NOTIFY_INTERVAL) {
            if (!vyn_node_udp_reachable(peer)) continue;
            send_notices(ctx, peer);
        }
        forget_silent_stamps(peer, now);
        // Index nodes keep their UDP bits however long they are silent.
        if (peer->type & VYN_NODE_TYPE_INDEX) continue;
        const uint32_t st = vyn_node_udp_status(peer);
        // Each family ages by itself. A peer with PING4, REACH4 and REACH6 that is still heard
        // over IPv6 but no longer over IPv4 keeps REACH6 and so stays reachable.
        if (now - peer->recv4_time > VYN_NODE_SILENCE_TIMEOUT &&
            (st & (VYN_UDP_PING4 | VYN_UDP_REACH4)) != 0) {
            vyn_node_clear_udp_bits(peer, VYN_UDP_PING4 | VYN_UDP_REACH4);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 4,
                     "UDP status change IPv4 nodeid=%llu udp status:%d\n", ull(peer->node_id),
                     static_cast<int>(vyn_node_udp_status(peer)));
        }
        if (now - peer->recv6_time > VYN_NODE_SILENCE_TIMEOUT &&
            (st & (VYN_UDP_PING6 | VYN_UDP_REACH6)) != 0) {
            vyn_node_clear_udp_bits(peer, VYN_UDP_PING6 | VYN_UDP_REACH6);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 3,
                     "UDP status change IPv6 nodeid=%llu udp status:%d\n", ull(peer->node_id),
                     static_cast<int>(vyn_node_udp_status(peer)));
        }
    }
    pthread_rwlock_unlock(&core->rwlock);
}

// Picks the forward node with the lowest latency and stores its id in min_latency_fwd_id. The id
// is 0 when the ring is empty.
void vyn_node_worker_latency_scan(vyn_node_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    pthread_rwlock_rdlock(&core->rwlock);
    uint64_t best = UINT64_MAX;
    uint64_t best_id = 0;
    bool any = false;
    for (const vyn_node *n : core->fwd_ring) {
        if (n == nullptr) continue;
        const uint64_t l = fwd_min_latency(n);
        // The flag any lets the first node through even at UINT64_MAX, so a ring in which no node
        // has a path still yields its first node. On equal latencies the earlier one stays: of
        // 900, 700 and 700 the second is chosen.
        if (!any || l < best) {
            best = l;
            best_id = n->node_id;
            any = true;
        }
    }
    core->min_latency_fwd_id = best_id;
    pthread_rwlock_unlock(&core->rwlock);
    // An empty ring is logged as latency 0 and not as UINT64_MAX.
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 4,
             "Min Latency is %lu for node %llu \n", static_cast<unsigned long>(any ? best : 0),
             ull(best_id));
}

// One round of the worker. The order matters: the clock is read first because all later steps use
// it, and the keys are renewed before queued frames are handled and answered.
void vyn_node_worker_pass(vyn_node_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec);
    if (core->node_count > 0 &&
        vyn_verify_seed_time(core, static_cast<int64_t>(ctx->now_sec)) != 0) {
        vyn_update_time_seed(core, static_cast<int64_t>(ctx->now_sec));
        pthread_rwlock_rdlock(&core->rwlock);
        const uint32_t extent = vyn_node_extent(core);
        for (uint32_t i = 0; i < extent; i++) {
            vyn_node *n = &core->nodes[i];
            // A crypto key belongs to the pair of this node and a peer, so the local record is
            // passed over.
            if (n->in_use != 0 && n != core->local_node) vyn_build_crypto_key(core, n);
        }
        pthread_rwlock_unlock(&core->rwlock);
    }
    vyn_worker *w = core->node_worker;
    // Without a worker or a queue the timed steps below still run.
    if (w != nullptr && w->receive_queue != nullptr) {
        // The limit keeps a steady stream of frames from holding up the peer pass and the latency
        // scan. What is left over waits in the queue for the next pass.
        for (int i = 0; i < VYN_NODE_WORKER_BATCH; i++) {
            auto *slot =
                static_cast<const vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->receive_queue));
            if (slot == nullptr) break;
            vyn_node_worker_handle(ctx, slot);
            // Comes after the handler because slot points at the frame being handled; it must not
            // be used once the pop has been submitted.
            vyn_ring_buffer_fixed_pop_submit(w->receive_queue);
        }
    }
    // The comparison is strict and in whole seconds, so an interval of 10 would mean a pass after
    // 11 seconds at the earliest. The context starts zeroed, which makes the first peer pass due
    // as soon as now_sec exceeds the interval.
    if (ctx->now_sec - ctx->last_peer_pass > VYN_NODE_PEER_PASS_INTERVAL) {
        vyn_node_worker_peer_pass(ctx);
        ctx->last_peer_pass = ctx->now_sec;
    }
    // The scan runs only while mds_forwarding is 0; otherwise min_latency_fwd_id is left alone
    // here.
    if (core->mds_forwarding == 0 &&
        ctx->now_sec - ctx->last_latency_scan > VYN_NODE_LATENCY_SCAN_INTERVAL) {
        vyn_node_worker_latency_scan(ctx);
        ctx->last_latency_scan = ctx->now_sec;
    }
}
