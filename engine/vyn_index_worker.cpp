/*
 * Keeps this node's addresses known to the index nodes and works out by direct probes which peers
 * can be reached over UDP. A worker thread repeats one pass: it reads the clock, drains a batch of
 * queued frames, posts the node's addresses when due, then asks the index about peers not yet
 * reachable and probes the addresses held for them. Received frames are checked for type and
 * length, then handled under the core's read lock, where they fill the address lists that later
 * passes probe. Outgoing frames are built in one shared buffer, so each must be sent before the
 * next is built. Per-peer timers, probe counts and replay floors sit in an array parallel to the
 * core's node array.
 */
#include "vyn_index_worker.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_worker.h"

namespace {

// Signed lengths count from byte 4 of the frame, because signing and verifying both start at frame
// + 4. Moving that start means changing these lengths, sign(), vyn_index_detect_build and the
// verify call in handle_detect together.
constexpr uint32_t kPostSigned = offsetof(vyn_index_post, sig) - 4;
constexpr uint32_t kPostLocalSigned = offsetof(vyn_index_post_local, capacity) + 24 - 4;
constexpr uint32_t kRequestSigned = offsetof(vyn_index_request, sig) - 4;
constexpr uint32_t kDetectSigned = offsetof(vyn_index_detect, sig) - 4;

// uint64_t is unsigned long on common 64-bit platforms, so values are cast to fit the %llu format.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_log_ctx *logc(const vyn_index_worker_ctx *ctx) {
    return ctx->core->log;
}

bool lite(const vyn_core *core) {
    return core->conf->lite_mode != 0;
}

// A silent local node talks only to forward nodes; silent peers are left alone.
bool eligible(const vyn_core *core, const vyn_node *peer) {
    // The null test comes first so that callers can pass the result of vyn_node_find straight in;
    // they look at the pointer again afterwards only to choose the drop counter.
    if (peer == nullptr || peer == core->local_node || (peer->type & VYN_NODE_TYPE_SILENT))
        return false;
    const vyn_node *local = core->local_node;
    return !(local->type & VYN_NODE_TYPE_SILENT) ||
           (peer->type & (VYN_NODE_TYPE_FORWARD | VYN_NODE_TYPE_WS_FORWARD)) != 0;
}

// Must be the last step in building a frame, since a field changed afterwards no longer matches
// the signature. In lite mode the signature field keeps the zeros start_frame put there.
void sign(vyn_core *core, uint8_t *frame, uint32_t signed_len, uint8_t *sig) {
    if (lite(core)) return;
    ed25519_sign1(sig, frame + 4, signed_len, core->ed25519_public_key, core->ed25519_private_key);
}

// Begins a frame of layout T in the shared ctx->frame buffer and returns that same memory, so
// whatever frame was there before is lost. Only sizeof(T) bytes are cleared, header included,
// which is why length, type and subtype are set after the memset. The stored length leaves the
// header out.
template <typename T>
T *start_frame(vyn_index_worker_ctx *ctx, uint8_t sub) {
    vyn_payload16 *f = ctx->frame;
    memset(f, 0, sizeof(T));
    vyn_payload16_set_data_len(f, static_cast<uint16_t>(sizeof(T) - VYN_PAYLOAD16_HEADER_LEN));
    f->type = VYN_PAYLOAD_INDEX;
    f->sub_type = sub;
    return reinterpret_cast<T *>(f);
}

// Writes 128 lower-case digits and a terminating null, hence the 129-byte buffers of the callers.
void hex64(const uint8_t *key, char out[129]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 64; i++) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    out[128] = '\0';
}

// The address entry of a received frame's source (family, address, port), time stamp now.
vyn_address source_entry(const vyn_queue_slot *slot, uint64_t now) {
    // A source of neither family leaves type, address and port zeroed; only the socket index and
    // the time are then filled in. The socket index matters later, since an answer sent to this
    // entry goes out through it.
    vyn_address a{};
    if (slot->src.family == VYN_AF_INET6) {
        vyn_set_address6(&a, &slot->src.addr.v6);
    } else if (slot->src.family == VYN_AF_INET) {
        vyn_set_address4(&a, &slot->src.addr.v4);
    }
    a.sock_idx = slot->sock_idx;
    a.time = now;
    return a;
}

// The configured index entry the frame came from (family and address; ports differ behind
// port-translating routers), or null.
vyn_address *from_index(vyn_core *core, const vyn_queue_slot *slot) {
    vyn_address_list *list = core->index_addresses;
    if (list == nullptr) return nullptr;
    const vyn_address src = source_entry(slot, 0);
    if (src.type == VYN_AF_NONE) return nullptr;
    uint64_t count;
    memcpy(&count, &list->count, sizeof(count));
    const int i = vyn_address_list_find(list, &src);
    // A match at or past count is not a configured entry and is treated as no match. The pointer
    // returned leads into the core's own list, so handle_echo changes the shared entry through it.
    return i >= 0 && static_cast<uint64_t>(i) < count ? &list->entries[i] : nullptr;
}

void address_text(const vyn_core *core, const vyn_address *a, char out[VYN_SOCKET6_TEXT]) {
    vyn_get_ip_port_string(a, out, core->conf->addr_secure);
}

// Returns host order, so callers apply htons. The configured listen port serves only while no
// bound port is recorded.
uint16_t local_port4(const vyn_core *core) {
    const uint16_t p = core->conf->bound4_ports[0];
    return p != 0 ? p : core->conf->listen4_ports[0];
}

// Calls fn with every port a probe to port P (host order) with range R also goes to: P - 1
// down to but excluding the larger of P - R and 1024, then (R above 1) P + 1 upwards while
// below P + R and 65536. In 32 bits, so that no port near either end wraps round.
template <typename Fn>
void for_sweep(uint32_t port, uint32_t range, Fn fn) {
    // Comparing with range + floor avoids an unsigned underflow in port - range. With port 5000
    // and range 3, low is 4997 and the loop below visits 4999 and 4998; with port 1030 and range
    // 10, low stays at 1024 and it visits 1029 down to 1025.
    const uint32_t low =
        port > range + VYN_INDEX_SWEEP_FLOOR ? port - range : VYN_INDEX_SWEEP_FLOOR;
    // The p < port test is for port 0, where port - 1 wraps to the largest 32-bit value and the
    // loop must end at once.
    for (uint32_t p = port - 1; p > low && p < port; p--) fn(p);
    if (range > 1) {
        // With port 5000 and range 3 this visits 5001 and 5002. With port 65534 and range 5 it
        // stops after 65535.
        for (uint32_t p = port + 1; p < port + range && p < 65536; p++) fn(p);
    }
}

// Sends a 'd' detect frame to one address and, when sweep is set, to the neighbouring ports as
// well. The sweep applies to IPv4 alone and needs a nonzero port_detect_range. Port 0 marks an
// empty entry and sends nothing.
void send_probe(vyn_index_worker_ctx *ctx, vyn_node *peer, const vyn_address *addr, bool sweep) {
    if (addr->port == 0) return;
    vyn_core *core = ctx->core;
    const uint64_t local_id = core->local_node->node_id;
    // The frame names the peer but no target address or port, so it is built and signed once and
    // the same bytes serve the whole sweep. The copies therefore share one time stamp, which
    // detect_fresh on the receiving side has to allow for.
    vyn_index_detect_build(core, ctx->frame, peer->node_id, 'd', "DETECT_ADDR", ctx->now_usec,
                           !lite(core));
    vyn_send_to_address_through_all_sockets(core, addr, ctx->frame);
    const uint32_t range = core->conf->port_detect_range;
    if (!sweep || addr->type != VYN_AF_INET || range == 0) return;
    char text[VYN_SOCKET6_TEXT];
    address_text(core, addr, text);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 3,
             "send DETECT %llu ==> %llu address %s port range[%d]\n", ull(local_id),
             ull(peer->node_id), text, static_cast<int>(range));
    for_sweep(ntohs(addr->port), range, [&](uint32_t p) {
        vyn_address swept = *addr;
        swept.port = htons(static_cast<uint16_t>(p));
        vyn_send_to_address_through_all_sockets(core, &swept, ctx->frame);
    });
}

// Asks the index about one peer; sub chooses between the plain and the local request, which share
// one layout. The caller notes the time of the request whether or not anything was sent, so a
// failed attempt waits for the next interval.
void send_request(vyn_index_worker_ctx *ctx, vyn_node *peer, uint8_t sub) {
    vyn_core *core = ctx->core;
    auto *r = start_frame<vyn_index_request>(ctx, sub);
    const uint64_t local_id = core->local_node->node_id;
    r->mark = 'g';
    r->slot = 'a';
    memcpy(r->key512, core->local_node->key512, 64);
    memcpy(r->peer_key512, peer->key512, 64);
    vyn_put_be64(r->node_id, local_id);
    vyn_put_be64(r->peer_id, peer->node_id);
    vyn_put_be64(r->time, ctx->now_usec);
    snprintf(r->text, sizeof(r->text), "%s %llu==>%llu",
             sub == VYN_INDEX_REQUEST ? "REQUEST_ADDR" : "REQUEST_LOC_ADDR", ull(local_id),
             ull(peer->node_id));
    sign(core, reinterpret_cast<uint8_t *>(r), kRequestSigned, r->sig);
    // Type 3 sends the request to the whole index list. Other types send it to one selected index,
    // and when none can be selected the request is dropped silently.
    if (core->conf->multi_index_type == 3) {
        vyn_send_address_list(core, core->index_addresses, ctx->frame);
    } else if (const vyn_address *a = vyn_select_index_address(core, ctx->now_sec)) {
        vyn_send_to_address(core, a, ctx->frame);
    }
}

void log_posted(vyn_index_worker_ctx *ctx) {
    const vyn_address_list *list = ctx->core->index_addresses;
    uint64_t count;
    memcpy(&count, &list->count, sizeof(count));
    for (uint64_t i = 0; i < count; i++) {
        if (list->entries[i].port == 0) continue;
        char text[VYN_SOCKET6_TEXT];
        address_text(ctx->core, &list->entries[i], text);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 3,
                 "post local address to index %s\n", text);
    }
}

// Posts this node's identity to the index list, after reporting if the previous post went
// unanswered. It reads entries[0] without a check, so the list must not be empty;
// vyn_index_worker_pass makes sure of that.
void send_post(vyn_index_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    vyn_address_list *list = core->index_addresses;
    // The list's reserved field holds the second of the last valid echo, written by handle_echo.
    // An echo older than the last post means that post got no answer: with a post at 100, an echo
    // at 90 and the clock at 111, the log says 11s and 21s ago. The first post has nothing to
    // compare with and is skipped, and a missing echo is printed as 0.
    uint64_t last_echo;
    memcpy(&last_echo, &list->reserved, sizeof(last_echo));
    if (ctx->last_post != 0 && last_echo < ctx->last_post) {
        char text[VYN_SOCKET6_TEXT];
        address_text(core, &list->entries[0], text);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_INDEX_WORKER, 2,
                 "no response from index server %s (last post %lus ago, last echo %lus ago)\n",
                 text, static_cast<unsigned long>(ctx->now_sec - ctx->last_post),
                 static_cast<unsigned long>(last_echo == 0 ? 0 : ctx->now_sec - last_echo));
    }
    auto *p = start_frame<vyn_index_post>(ctx, VYN_INDEX_POST);
    const uint64_t local_id = core->local_node->node_id;
    p->mark = 'p';
    p->slot = 'a';
    memcpy(p->key512, core->local_node->key512, 64);
    vyn_put_be64(p->node_id, local_id);
    vyn_put_be64(p->time, ctx->now_usec);
    snprintf(p->text, sizeof(p->text), "[%llu]POST ADDR", ull(local_id));
    sign(core, reinterpret_cast<uint8_t *>(p), kPostSigned, p->sig);
    vyn_send_address_list(core, list, ctx->frame);
    // Set only after the check above, which needs the time of the previous post.
    ctx->last_post = ctx->now_sec;
    log_posted(ctx);
}

// Posts the node's interface addresses, each with the local IPv4 port in network order. A host
// with no suitable interface still sends the frame, with a count of 0.
void send_post_local(vyn_index_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    auto *p = start_frame<vyn_index_post_local>(ctx, VYN_INDEX_POST_LOCAL);
    const uint64_t local_id = core->local_node->node_id;
    p->mark = 'p';
    p->slot = 'a';
    memcpy(p->key512, core->local_node->key512, 64);
    vyn_put_be64(p->node_id, local_id);
    vyn_put_be64(p->time, ctx->now_usec);
    snprintf(p->text, sizeof(p->text), "[%llu]POST LOCAL_ADDR", ull(local_id));
    vyn_address local[VYN_INDEX_LIST_ENTRIES];
    const uint64_t count = vyn_index_local_addresses(local, htons(local_port4(core)));
    const uint64_t capacity = VYN_INDEX_LIST_ENTRIES;
    memcpy(&p->capacity, &capacity, 8);
    memcpy(&p->count, &count, 8);
    // Only the first count entries of local were written, so only those are copied; the rest of
    // the frame's entries stay zero from start_frame. The count cannot exceed the array, since
    // vyn_index_local_addresses stops at VYN_INDEX_LIST_ENTRIES.
    memcpy(p->entries, local, sizeof(vyn_address) * count);
    sign(core, reinterpret_cast<uint8_t *>(p), kPostLocalSigned, p->sig);
    vyn_send_address_list(core, core->index_addresses, ctx->frame);
    ctx->last_post_local = ctx->now_sec;
    log_posted(ctx);
}

// Takes the address an index saw this node's post come from and stores it as the local node's
// address of that family. The frame must name this node's id and come from a configured index
// address.
void handle_echo(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *e = reinterpret_cast<const vyn_index_echo *>(slot->frame);
    if (vyn_get_be64(e->node_id) != core->local_node->node_id) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
        return;
    }
    vyn_address *index = from_index(core, slot);
    if (index == nullptr) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FROM_INDEX);
        return;
    }
    char from[VYN_SOCKET6_TEXT];
    address_text(core, index, from);
    vyn_node *local = core->local_node;
    vyn_address echoed{};
    if (e->family == '6') {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, e->addr, 16);
        // The port is already in network order in the frame, as the socket structures need it, so
        // it is copied without conversion.
        sa.sin6_port = e->port;
        local->addr6 = sa;
        vyn_set_address6(&echoed, &sa);
    } else if (e->family == '4') {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        memcpy(&sa.sin_addr, e->addr, 4);
        sa.sin_port = e->port;
        local->addr4 = sa;
        vyn_set_address4(&echoed, &sa);
    } else {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_INDEX_WORKER, 2,
                 "handle echo address type error%.*s from %s\n", 128, e->text, from);
        vyn_core_count_drop(core, VYN_DROP_BAD_HEADER);
        return;
    }
    // Reached only once the family has proved valid, so a malformed echo does not count as an
    // answer. send_post reads this field to decide whether the index has gone quiet.
    memcpy(&core->index_addresses->reserved, &ctx->now_sec, 8);
    index->time = ctx->now_sec;
    char text[VYN_SOCKET6_TEXT];
    address_text(core, &echoed, text);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 3,
             "get echo address %s from index %s\n", text, from);
}

// The node an index push names, when this node may take it: known, not silent, not the local
// node, and with the key512 this node holds for it.
vyn_node *pushed_node(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot, const uint8_t *id,
                      const uint8_t *key512) {
    vyn_core *core = ctx->core;
    // Index nodes sign nothing, so the index address is what vouches for the frame.
    if (from_index(core, slot) == nullptr) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FROM_INDEX);
        return nullptr;
    }
    vyn_node *node = vyn_node_find(core, vyn_get_be64(id));
    // The drop counter tells the two cases apart: a null node is unknown, while a known one that
    // is refused is silent, the local node, or not a forward node while this node is silent.
    if (!eligible(core, node)) {
        vyn_core_count_drop(core, node == nullptr ? VYN_DROP_UNKNOWN_NODE : VYN_DROP_NOT_FOR_US);
        return nullptr;
    }
    // The id alone is not enough: a frame about a node with the same id but another key512 would
    // attach foreign addresses to the node held here. Such frames are counted with bad signatures.
    if (memcmp(key512, node->key512, 64) != 0) {
        char frame_key[129], node_key[129];
        hex64(node->key512, node_key);
        hex64(key512, frame_key);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_INDEX_WORKER, 2,
                 "handle push_addr frame node key not match node[%s] frame[%s]\n", node_key,
                 frame_key);
        vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        return nullptr;
    }
    return node;
}

// The text comes from a received frame and need not end in a null, so it is printed with an
// explicit length.
void log_pushed(vyn_index_worker_ctx *ctx, const char *what, const vyn_node *node,
                const vyn_address *a, const char *text, int text_len, uint8_t action) {
    char addr[VYN_SOCKET6_TEXT];
    address_text(ctx->core, a, addr);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 3,
             "%s node=%llu %s text='%.*s' action=%c\n", what, ull(node->node_id), addr, text_len,
             text, action);
}

// Stores the public addresses an index pushed for a peer, so that probe_all finds them in later
// passes. Entries with port 0 are unused and skipped. For action 'C' the IPv6 addresses are also
// probed here, on their exact port without a sweep.
void handle_push(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *p = reinterpret_cast<const vyn_index_push *>(slot->frame);
    vyn_node *node = pushed_node(ctx, slot, p->node_id, p->key512);
    if (node == nullptr) return;
    vyn_index_peer *peer = vyn_index_peer_of(ctx, node);
    // Fresh addresses deserve fresh attempts: once a peer has used up VYN_INDEX_MAX_PROBES rounds,
    // the peer pass stops probing it until a push resets this count.
    peer->probe_count = 0;
    node->push_time = ctx->now_sec;
    for (const vyn_index_push_addr6 &s : p->v6) {
        if (s.port == 0) continue;
        vyn_address a{};
        a.type = VYN_AF_INET6;
        memcpy(a.addr, s.addr, 16);
        a.port = s.port;
        a.time = ctx->now_sec;
        vyn_address_list_update(node->pushed_addresses.list(), &a);
        vyn_node_address_enter(core, node, &a);
        log_pushed(ctx, "RECEIVE_PUSH_ADDR", node, &a, p->text, sizeof(p->text), p->action);
        if (p->action == 'C') send_probe(ctx, node, &a, false);
    }
    // Runs from the last entry to the first, so that v4[0] enters the lists last and counts as the
    // latest arrival in the first-in, first-out list. Turning the loop round would change which
    // addresses that list keeps longest.
    for (int i = 2; i >= 0; i--) {
        const vyn_index_push_addr4 &s = p->v4[i];
        if (s.port == 0) continue;
        vyn_address a{};
        a.type = VYN_AF_INET;
        memcpy(a.addr, s.addr, 4);
        a.port = s.port;
        a.time = ctx->now_sec;
        vyn_address_list_update(node->pushed_addresses.list(), &a);
        vyn_address_list3_fifo(node->pushed2_addresses.list(), &a);
        vyn_node_address_enter(core, node, &a);
        log_pushed(ctx, "RECEIVE_PUSH_ADDR", node, &a, p->text, sizeof(p->text), p->action);
    }
}

// Stores the interface addresses an index pushed for a peer, which matter when both nodes share a
// network. An empty list returns before the peer's probe count or push time is touched.
void handle_push_local(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *p = reinterpret_cast<const vyn_index_push_local *>(slot->frame);
    uint64_t count;
    memcpy(&count, &p->count, 8);
    if (count == 0) return;
    // The count comes from the frame, while the length check in vyn_index_worker_handle covers
    // only the fixed structure. Without this limit a larger count would read past the entries.
    if (count > VYN_INDEX_LIST_ENTRIES) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 1,
                 "RECEIVE_PUSH_LOCAL_ADDR node=%llu invalid address4_list num=%d, truncate\n",
                 ull(vyn_get_be64(p->node_id)), static_cast<int>(count));
        count = VYN_INDEX_LIST_ENTRIES;
    }
    vyn_node *node = pushed_node(ctx, slot, p->node_id, p->key512);
    if (node == nullptr) return;
    vyn_index_peer *peer = vyn_index_peer_of(ctx, node);
    peer->probe_count = 0;
    peer->push_local_time = ctx->now_sec;
    for (uint64_t i = 0; i < count; i++) {
        vyn_address a;
        memcpy(&a, &p->entries[i], sizeof(a));
        // The entry names the socket to send through; an index out of range would reach
        // past the core's socket tables.
        if ((a.type != VYN_AF_INET && a.type != VYN_AF_INET6) || a.sock_idx >= VYN_MAX_SOCKETS4) {
            // Only the bad entry is skipped; the ones after it are still taken.
            vyn_core_count_drop(core, VYN_DROP_BAD_HEADER);
            continue;
        }
        vyn_address_list_update(node->local_pushed_addresses.list(), &a);
        vyn_node_address_enter(core, node, &a);
        log_pushed(ctx, "RECEIVE_PUSH_LOCAL_ADDR", node, &a, p->text, sizeof(p->text), p->action);
        // An entry with port 0 is still stored, but there is nothing to probe.
        if (p->action == 'C' && a.port != 0) send_probe(ctx, node, &a, false);
    }
}

// Answers a probe with an 'e' frame to the exact address it came from. The entry made by
// source_entry carries the receiving socket's index, so the answer leaves through the socket the
// probe arrived on.
void answer_detect(vyn_index_worker_ctx *ctx, vyn_node *peer, const vyn_address *to) {
    vyn_core *core = ctx->core;
    vyn_index_detect_build(core, ctx->frame, peer->node_id, 'e', "DETECT_ADDR", ctx->now_usec,
                           !lite(core));
    vyn_send_to_address(core, to, ctx->frame);
}

// Whether a detect frame is new: above the floor, or at it from a kind, source address and
// socket not yet taken at that stamp. Records the frame when it is.
bool detect_fresh(vyn_index_worker_ctx *ctx, vyn_index_detect_floor *fl, const vyn_index_detect *d,
                  const vyn_queue_slot *slot) {
    // The time is renewed only when a frame is taken. After more than VYN_INDEX_DETECT_FLOOR_SEC
    // without one the floor is forgotten, so a peer that returns with its clock set back is heard
    // again.
    if (fl->stamp != 0 && ctx->now_sec - fl->time > VYN_INDEX_DETECT_FLOOR_SEC) {
        memset(fl, 0, sizeof(*fl));
    }
    // Zeroed first because entries are compared as whole blocks: an IPv4 source fills just 4 of
    // the address bytes, and stray values in the rest would make equal sources look different.
    vyn_index_detect_seen frame{};
    frame.kind = static_cast<char>(d->mark);
    frame.sock = slot->sock_idx;
    if (slot->src.family == VYN_AF_INET6) {
        frame.port = slot->src.addr.v6.sin6_port;
        memcpy(frame.addr, &slot->src.addr.v6.sin6_addr, 16);
    } else {
        frame.port = slot->src.addr.v4.sin_port;
        memcpy(frame.addr, &slot->src.addr.v4.sin_addr, 4);
    }
    const uint64_t stamp = vyn_get_be64(d->time);
    // Equal stamps are legitimate, since one probe goes out through several sockets and to several
    // ports. Say the floor is 500 with a 'd' from A recorded: another 'd' from A at 500 is
    // refused, a 'd' from B at 500 is taken and added, anything at 499 is refused, and a frame at
    // 501 raises the floor and starts the record anew.
    if (stamp < fl->stamp) return false;
    if (stamp == fl->stamp) {
        for (uint32_t i = 0; i < fl->seen_count; i++) {
            if (memcmp(&fl->seen[i], &frame, sizeof frame) == 0) return false;
        }
        // A full record refuses further frames at this stamp, because they could no longer be told
        // from repeats; it also keeps the write below inside the array.
        if (fl->seen_count == VYN_INDEX_DETECT_SEEN) return false;
    } else {
        fl->stamp = stamp;
        fl->seen_count = 0;
    }
    fl->seen[fl->seen_count++] = frame;
    fl->time = ctx->now_sec;
    return true;
}

// Handles a probe or an answer that came directly from a peer. The checks run from cheap to costly
// (known node, address family, key512, signature, replay) and nothing about the peer changes until
// they have passed. After that the peer's status, current address and detected list are updated,
// and a probe is answered.
void handle_detect(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *d = reinterpret_cast<const vyn_index_detect *>(slot->frame);
    const uint64_t src = vyn_get_be64(d->src);
    vyn_node *node = vyn_node_find(core, src);
    if (!eligible(core, node)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 4,
                 "handle detect addr from src=%llu \n", ull(src));
        vyn_core_count_drop(core, node == nullptr ? VYN_DROP_UNKNOWN_NODE : VYN_DROP_NOT_FOR_US);
        return;
    }
    const uint32_t family = slot->src.family;
    // From here on, whatever is not IPv6 is IPv4; detect_fresh and the branches below rely on
    // this.
    if (family != VYN_AF_INET && family != VYN_AF_INET6) {
        vyn_core_count_drop(core, VYN_DROP_BAD_HEADER);
        return;
    }
    vyn_address from = source_entry(slot, ctx->now_sec);
    char text[VYN_SOCKET6_TEXT];
    address_text(core, &from, text);
    if (memcmp(d->key512, node->key512, 64) != 0) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_INDEX_WORKER, 2,
                 "handle detect addr invalid key512 src=%llu %s !!\n", ull(src), text);
        vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    // Checked with the key held for the sender, over the same bytes vyn_index_detect_build signs.
    if (!lite(core) &&
        ed25519_verify(d->sig, slot->frame + 4, kDetectSigned, node->public_key) != 1) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_INDEX_WORKER, 2,
                 "handle detect addr src=%llu invalid signature %s !!\n", ull(src), text);
        vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    vyn_index_peer *peer = vyn_index_peer_of(ctx, node);
    // Signed frames are only replay-proof through their clock: each family's frames are taken
    // at or above the newest stamp only. Lite mode signs nothing, so there the clock proves
    // nothing either.
    if (!lite(core) &&
        !detect_fresh(ctx, family == VYN_AF_INET6 ? &peer->detect6 : &peer->detect4, d, slot)) {
        vyn_core_count_drop(core, VYN_DROP_REPLAY);
        return;
    }
    // An 'e' shows that a probe from here reached the peer and its answer came back, so it sets
    // the reach bit. Any other mark shows only that the peer's frames arrive here, and sets the
    // ping bit.
    const bool answer = d->mark == 'e';
    const uint64_t dst = vyn_get_be64(d->dst);
    bool moved;
    if (family == VYN_AF_INET6) {
        vyn_node_set_udp_bits(node, answer ? VYN_UDP_REACH6 : VYN_UDP_PING6);
        if (answer) peer->detect6_time = ctx->now_sec;
        node->recv6_time = ctx->now_sec;
        // A change of receiving socket counts as a move even when the address is the same, because
        // replies have to leave through the socket the peer now reaches.
        moved = vyn_cmp_sockaddr_in6(&node->addr6, &slot->src.addr.v6) != 0 ||
                node->sock6_idx != slot->sock_idx;
        if (moved) {
            node->addr6 = slot->src.addr.v6;
            node->sock6_idx = slot->sock_idx;
            vyn_node_address_enter(core, node, &node->addr6);
        }
    } else {
        vyn_node_set_udp_bits(node, answer ? VYN_UDP_REACH4 : VYN_UDP_PING4);
        if (answer) peer->detect4_time = ctx->now_sec;
        node->recv4_time = ctx->now_sec;
        moved = vyn_cmp_sockaddr_in(&node->addr4, &slot->src.addr.v4) != 0 ||
                node->sock4_idx != slot->sock_idx;
        if (moved) {
            node->addr4 = slot->src.addr.v4;
            node->sock4_idx = slot->sock_idx;
            vyn_node_address_enter(core, node, &node->addr4);
        }
    }
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 4,
             "UDP Status change UUID:%llu UDP status:%d\n", ull(src),
             static_cast<int>(vyn_node_udp_status(node)));
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 3,
             family == VYN_AF_INET6
                 ? "==###== RECEIVE_DETECT_ADDR6 node[%llu]->[%llu] idx[%u]%s[%c] ==###==\n"
                 : "==###== RECEIVE_DETECT_ADDR4 node[%llu]->[%llu] idx[%u]%s[%c] ==###==\n",
             ull(src), ull(dst), static_cast<unsigned>(slot->sock_idx), text, d->mark);
    // Recorded whether or not the address moved, so that probe_all tries it again if the peer
    // later stops being reachable.
    vyn_address_list_update(node->detected_addresses.list(), &from);
    vyn_node_address_enter(core, node, &from);
    // Only probes are answered. Answering an 'e' as well would keep two nodes replying to each
    // other without end.
    if (!answer && from.port != 0) {
        answer_detect(ctx, node, &from);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 3,
                 "ECHO DETECT -> node[%llu] idx[%u]%s\n", ull(src),
                 static_cast<unsigned>(slot->sock_idx), text);
    }
}

// Probes the addresses from the peer's five lists, with the port sweep. Nothing is compared across
// lists, so an address held in two of them is probed twice.
void probe_all(vyn_index_worker_ctx *ctx, vyn_node *peer) {
    const vyn_address_list *lists[] = {peer->static_addresses.list(), peer->pushed_addresses.list(),
                                       peer->detected_addresses.list(),
                                       peer->dynamic_addresses.list(),
                                       peer->local_pushed_addresses.list()};
    for (const vyn_address_list *list : lists) {
        uint64_t cap;
        memcpy(&cap, &list->capacity, 8);
        // Walks the capacity rather than the count, since empty entries show themselves by port 0.
        // Each entry is copied out before use.
        for (uint64_t i = 0; i < cap; i++) {
            vyn_address a;
            memcpy(&a, &list->entries[i], sizeof(a));
            if (a.port != 0) send_probe(ctx, peer, &a, true);
        }
    }
}

void *index_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<vyn_index_worker_ctx *>(w->ctx);
    vyn_worker_started(w);
    if (vyn_core_wait_primary(ctx->core, w)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 1, "start %s success!\n",
                 w->name);
    }
    while (vyn_worker_running(w)) {
        vyn_index_worker_pass(ctx);
        vyn_worker_sleep(w, VYN_INDEX_WORKER_SLEEP_USEC);
    }
    vyn_worker_leave(w);
    return nullptr;
}

// Allocates the worker's context, frame buffer, per-peer array and receive queue. On failure it
// returns -1 with whatever it had allocated released.
int index_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<vyn_index_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_index_worker_ctx)));
    if (ctx == nullptr) return -1;
    // The core and w->ctx are set before the other allocations because index_release, called below
    // on failure, finds the heap and the blocks to free through them.
    ctx->core = core;
    w->ctx = ctx;
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, VYN_INDEX_FRAME_BUFFER));
    // At least one element is needed even with no node capacity, since vyn_index_peer_of falls
    // back to peers[0].
    ctx->peer_count = core->node_capacity > 0 ? core->node_capacity : 1;
    ctx->peers = static_cast<vyn_index_peer *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_index_peer) * ctx->peer_count));
    w->receive_queue =
        vyn_worker_queue_create(core->heap, VYN_INDEX_QUEUE_SLOT, core->conf->index_queue_len);
    if (ctx->frame == nullptr || ctx->peers == nullptr || w->receive_queue == nullptr) {
        w->release(w);
        return -1;
    }
    ctx->frame->type = VYN_PAYLOAD_INDEX;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 1, "%s init finish\n", w->name);
    return 0;
}

// Clearing w->ctx makes a second call return at once. The core pointer is taken out first because
// the log line at the end runs after ctx is freed.
void index_release(vyn_worker *w) {
    auto *ctx = static_cast<vyn_index_worker_ctx *>(w->ctx);
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    vyn_heap_free(core->heap, w->receive_queue);
    w->receive_queue = nullptr;
    vyn_heap_free(core->heap, ctx->peers);
    vyn_heap_free(core->heap, ctx->frame);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_WORKER, 1, "%s release finish\n",
             w->name);
}

int index_start(vyn_worker *w) {
    return vyn_worker_spawn(w, index_thread);
}

int index_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    // Reads w->ctx, so stop has to come before release.
    VYN_LOGF(static_cast<vyn_index_worker_ctx *>(w->ctx)->core->log, VYN_LOG_TYPE_LOG,
             VYN_LOG_ID_INDEX_WORKER, 1, "%s stop worker\n", w->name);
    return 0;
}

}  // namespace

// The initialisers are positional and must follow the order of vyn_worker's members.
const vyn_worker vyn_index_worker_mod = {"index_worker", index_init, index_release,
                                         index_start,    index_stop, vyn_worker_wakeup};

// Finds a peer's worker state by the node's position in the core's node array, so node must point
// into that array. Any position out of range gets element 0 instead of a pointer outside the
// block.
vyn_index_peer *vyn_index_peer_of(vyn_index_worker_ctx *ctx, const vyn_node *node) {
    const ptrdiff_t i = node - ctx->core->nodes;
    if (i < 0 || static_cast<uint64_t>(i) >= ctx->peer_count) return &ctx->peers[0];
    // A hot delete frees the slot and the next node added takes it: what was kept for the
    // node before (replay floors, back-off) is not the new one's.
    vyn_index_peer *st = &ctx->peers[i];
    // A slot never used holds id 0, so its first use by a node with a nonzero id passes through
    // here too.
    if (st->node_id != node->node_id) {
        memset(st, 0, sizeof(*st));
        st->node_id = node->node_id;
    }
    return st;
}

// Builds a complete detect frame in the caller's buffer, with mark 'd' for a probe and 'e' for an
// answer. With sign_it false the signature stays zero, which a receiver accepts only in lite mode.
void vyn_index_detect_build(vyn_core *core, vyn_payload16 *frame, uint64_t peer_id, char mark,
                            const char *kind, uint64_t now_usec, bool sign_it) {
    auto *d = reinterpret_cast<vyn_index_detect *>(frame);
    memset(d, 0, sizeof(*d));
    vyn_payload16_set_data_len(frame, sizeof(*d) - VYN_PAYLOAD16_HEADER_LEN);
    frame->type = VYN_PAYLOAD_INDEX;
    frame->sub_type = VYN_INDEX_DETECT;
    const uint64_t local_id = core->local_node->node_id;
    d->mark = static_cast<uint8_t>(mark);
    memcpy(d->key512, core->local_node->key512, 64);
    vyn_put_be64(d->src, local_id);
    vyn_put_be64(d->dst, peer_id);
    // The receiver's detect_fresh refuses a stamp below the newest it has taken, so stamps sent to
    // a peer must not run backwards.
    vyn_put_be64(d->time, vyn_core_node_frame_stamp(core, now_usec));
    snprintf(d->text, sizeof(d->text), "[%llu]%s[%llu]", ull(local_id), kind, ull(peer_id));
    if (sign_it) {
        ed25519_sign1(d->sig, reinterpret_cast<uint8_t *>(d) + 4, kDetectSigned,
                      core->ed25519_public_key, core->ed25519_private_key);
    }
}

// Lists the ports a sweep would visit, in sending order. The return value counts them all, even
// those beyond max that were not written: port 5000 with range 3 and max 2 writes 4999 and 4998
// and returns 4. Callers must compare the result with max before reading out.
uint32_t vyn_index_sweep_ports(uint32_t port, uint32_t range, uint16_t *out, uint32_t max) {
    uint32_t n = 0;
    for_sweep(port, range, [&](uint32_t p) {
        if (n < max) out[n] = static_cast<uint16_t>(p);
        n++;
    });
    return n;
}

// Collects the IPv4 addresses of interfaces that are up, running and able to broadcast, leaving
// out loopback and point-to-point links such as many tunnels. The port is stored as given, so it
// must be in network order. Returns 0 when the interfaces cannot be read.
uint32_t vyn_index_local_addresses(vyn_address out[VYN_INDEX_LIST_ENTRIES], uint16_t port) {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    uint32_t n = 0;
    for (ifaddrs *i = all; i != nullptr && n < VYN_INDEX_LIST_ENTRIES; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that is tested before
        // the family.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || !(flags & IFF_BROADCAST) ||
            (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)))
            continue;
        vyn_address a{};
        a.type = VYN_AF_INET;
        memcpy(a.addr, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, 4);
        a.port = port;
        out[n++] = a;
    }
    freeifaddrs(all);
    return n;
}

void vyn_index_worker_handle(vyn_index_worker_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
    if (frame->type != VYN_PAYLOAD_INDEX) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_INDEX_WORKER, 2,
                 "handle_index_frame VYN_PAYLOAD_TYPE_INDEX != payload->type[%x]\n", frame->type);
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return;
    }
    uint32_t need;
    // Each subtype has a minimum length, which lets the handlers cast the frame to its structure
    // and read its fixed fields. Posts and requests belong to the index's side and end in the
    // default case.
    switch (frame->sub_type) {
        case VYN_INDEX_ECHO:
            need = sizeof(vyn_index_echo);
            break;
        case VYN_INDEX_PUSH:
            need = sizeof(vyn_index_push);
            break;
        case VYN_INDEX_DETECT:
            need = sizeof(vyn_index_detect);
            break;
        case VYN_INDEX_PUSH_LOCAL:
            need = sizeof(vyn_index_push_local);
            break;
        default:
            vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
            return;
    }
    if (vyn_payload16_size(frame) < need) {
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    pthread_rwlock_rdlock(&core->rwlock);
    // Tested under the lock because the handlers use local_node without checking it. The lock is
    // held through the whole handler, and the handlers return here rather than unlocking
    // themselves.
    if (core->local_node == nullptr) {
        vyn_core_count_drop(core, VYN_DROP_NOT_FOR_US);
    } else if (frame->sub_type == VYN_INDEX_ECHO) {
        handle_echo(ctx, slot);
    } else if (frame->sub_type == VYN_INDEX_PUSH) {
        handle_push(ctx, slot);
    } else if (frame->sub_type == VYN_INDEX_DETECT) {
        handle_detect(ctx, slot);
    } else {
        handle_push_local(ctx, slot);
    }
    pthread_rwlock_unlock(&core->rwlock);
}

// Goes over the nodes in use and, for peers not yet reachable, sends local requests, probes and
// plain requests, each on its own timer. A peer that becomes reachable drops out here, which ends
// its requests and probes; if its status lapses, the same timers take it up again.
void vyn_index_worker_peer_pass(vyn_index_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    pthread_rwlock_rdlock(&core->rwlock);
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent && core->local_node != nullptr; i++) {
        vyn_node *peer = &core->nodes[i];
        if (peer->in_use == 0 || !eligible(core, peer)) continue;
        if (vyn_node_udp_status(peer) & VYN_UDP_REACHABLE) continue;
        vyn_index_peer *st = vyn_index_peer_of(ctx, peer);
        // The times start at 0, so a new peer is asked on its first pass. The comparison is
        // strict: a request goes out only once more than the interval has passed.
        if (ctx->now_sec - st->request_local_time > VYN_INDEX_REQUEST_LOCAL_INTERVAL) {
            send_request(ctx, peer, VYN_INDEX_REQUEST_LOCAL);
            st->request_local_time = ctx->now_sec;
        }
        if (ctx->now_sec - peer->addr_req_time > VYN_INDEX_REQUEST_INTERVAL) {
            // Limits the probing, not the asking: after VYN_INDEX_MAX_PROBES rounds the requests
            // continue, and a push in reply resets the count and so starts the probing again.
            if (st->probe_count < VYN_INDEX_MAX_PROBES) {
                probe_all(ctx, peer);
                st->probe_count++;
            }
            send_request(ctx, peer, VYN_INDEX_REQUEST);
            peer->addr_req_time = ctx->now_sec;
            char lkey[129], rkey[129];
            hex64(core->local_node->key512, lkey);
            hex64(peer->key512, rkey);
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_INDEX_WORKER, 5,
                     "SEND REQUEST ADDR %llu ==>%llu lkey[%s] rkey[%s]\n",
                     ull(core->local_node->node_id), ull(peer->node_id), lkey, rkey);
        }
    }
    pthread_rwlock_unlock(&core->rwlock);
}

// Does one round of work. The clock is read once at the start, so everything handled or sent in
// the round shares the same time, and queued frames come before the timers so that the peer pass
// sees the latest status.
void vyn_index_worker_pass(vyn_index_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec);
    vyn_worker *w = core->index_worker;
    if (w != nullptr && w->receive_queue != nullptr) {
        // The batch limit keeps a steady flow of frames from holding up the posts and requests
        // below.
        for (int i = 0; i < VYN_INDEX_WORKER_BATCH; i++) {
            auto *slot =
                static_cast<const vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->receive_queue));
            if (slot == nullptr) break;
            vyn_index_worker_handle(ctx, slot);
            // Gives the slot back to the queue, so it must follow the handler, which reads the
            // frame in place.
            vyn_ring_buffer_fixed_pop_submit(w->receive_queue);
        }
    }
    uint64_t count = 0;
    if (core->index_addresses != nullptr) memcpy(&count, &core->index_addresses->count, 8);
    // Stops posts and requests when no index is configured, but only after the queue is drained,
    // so probes from peers are still answered.
    if (count == 0 || core->local_node == nullptr) return;
    // The last post times start at 0, so the first pass posts at once. Both posts go before the
    // peer pass, so the index is sent this node's addresses before it is asked about peers.
    if (ctx->now_sec - ctx->last_post > VYN_INDEX_POST_INTERVAL) send_post(ctx);
    if (ctx->now_sec - ctx->last_post_local > VYN_INDEX_POST_LOCAL_INTERVAL) send_post_local(ctx);
    vyn_index_worker_peer_pass(ctx);
}
