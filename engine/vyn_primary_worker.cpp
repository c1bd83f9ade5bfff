#include "vyn_primary_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_ctl_block.h"
#include "vyn_drv_linux.h"
#include "vyn_interface.h"
#include "vyn_local_routes.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pf_worker.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_udp.h"
#include "vyn_worker.h"

namespace {

// Readiness of one socket is drained with up to this many receive batches per pass before the
// thread looks at the other descriptors again.
constexpr int kBatchesPerSocket = 4;
constexpr int kPollTimeoutMs = 1010;
constexpr int kMaxPollFds = 1 + 1 + VYN_MAX_SOCKETS6 + VYN_MAX_SOCKETS4 + 1;

// A source of relay frames in the current second and the frames sent on for it.
struct relay_source {
    uint64_t prefix;  // an IPv4 address, or an IPv6 address's first 64 bits
    uint32_t family;
    uint32_t relayed;
};

struct primary_ctx {
    vyn_core *core;
    // This thread's own chain: every frame without packet-filter workers, else the frames
    // that go to none of them.
    vyn_pf_array *chain;
    int wake_fd;  // eventfd in the poll set: notify and stop end the wait at once
    vyn_udp_batch *batch;
    vyn_noise_reader *reader;  // this thread's chain seals and opens
    // Receive batch: coalesced datagrams land in large buffers and are split from there.
    uint8_t *gro;
    mmsghdr msgs[VYN_PRIMARY_GRO_MESSAGES];
    iovec iov[VYN_PRIMARY_GRO_MESSAGES];
    sockaddr_in6 from[VYN_PRIMARY_GRO_MESSAGES];
    alignas(cmsghdr) uint8_t control[VYN_PRIMARY_GRO_MESSAGES][CMSG_SPACE(sizeof(int))];
    // A slot of the largest frame for frames that go elsewhere than a queue slot.
    vyn_queue_slot *staging;
    // The ticket of the last frame offered to the packet-filter workers (vyn_pf_worker_offer).
    uint32_t ticket;
    // What relay-by-address frames are checked against, on the thread that dispatches: this
    // host's local and broadcast addresses (made at the first such frame; the select thread
    // watches its socket for changes), and the address each IPv4 socket is bound to, read once
    // for the descriptor it was read from.
    vyn_local_routes *routes;
    sockaddr_in bound4[VYN_MAX_SOCKETS4];
    int bound4_fd[VYN_MAX_SOCKETS4];
    // The second of the wall clock and the frames relayed in it: in all, for each of the first
    // sources of the second (relay_from[0, relay_sources)), and for the sources beyond them.
    uint64_t relay_second;
    uint32_t relayed;
    uint32_t relay_sources;
    uint32_t relayed_beyond;
    relay_source relay_from[VYN_PRIMARY_RELAY_SOURCES];
};

uint32_t next_ticket(primary_ctx *ctx) {
    do {
        ctx->ticket = (ctx->ticket + 1) & VYN_PF_TICKET_MASK;
    } while (ctx->ticket == 0);
    return ctx->ticket;
}

primary_ctx *ctx_of(vyn_worker *w) {
    return static_cast<primary_ctx *>(w->ctx);
}

bool tun_enabled(const vyn_core *core) {
    return core->conf->activate_tun != 0;
}

bool use_pf_workers(const vyn_core *core) {
    return tun_enabled(core) && core->pf_worker_count > 0 && core->pf_workers != nullptr;
}

void drop(vyn_core *core, vyn_drop_reason reason) {
    vyn_core_count_drop(core, reason);
}

// Hands a frame to another worker's receive queue; false when the queue is missing or full.
bool queue_to(vyn_worker *w, const vyn_queue_slot *slot, const vyn_payload16 *frame) {
    if (w == nullptr) return false;
    if (make_worker_receive_queue_data(w, &slot->src, slot->sock_idx, frame) == nullptr) {
        return false;
    }
    vyn_ring_buffer_fixed_push_submit(w->receive_queue);
    w->notify(w);
    return true;
}

// The reason a relay-by-address frame with this inner frame is refused, or VYN_DROP_REASONS
// for an IP frame, the one kind it carries. The system sends only those through a relay
// (vyn_send_ur0_frame, from the tun side of the chain once Noise has sealed the frame; an
// oversize frame is dropped before, so never a fragment). A relayed frame reaches its
// destination from this node's own address, the one thing a stranger cannot send from, so only
// frames whose receivers never read the sender's address may pass. An IP frame's do not: the
// chain takes source and destination from the node ids inside the frame and, with Noise, opens
// it with the source's keys (no stage reads the address it is handed); the address only picks
// the packet-filter worker, which keeps one sender's frames in order. Without Noise ("crypto":
// "none") nothing vouches for those ids from any address, so a relay adds nothing. The trace
// sub types are the exception: the tracer takes them only from a keyed peer found by the source
// address, and answers and passes them on unsealed with ids of the sender's choosing. Every
// other type fails too: fragments squatting the sessions of this node's own handshakes,
// handshake and node frames, index answers that pass the index-source check when this node is
// an index node, and relay frames handed on once more.
vyn_drop_reason relayed_type_refusal(const vyn_payload16 *inner) {
    switch (inner->type) {
        case VYN_PAYLOAD_IP_FRAME:
            if (inner->sub_type == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE ||
                inner->sub_type == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY) {
                return VYN_DROP_RELAY_TRACE;
            }
            return VYN_DROP_REASONS;
        case VYN_PAYLOAD_HANDSHAKE:
            return VYN_DROP_RELAY_HANDSHAKE;
        case VYN_PAYLOAD_FRAGMENT:
            return VYN_DROP_RELAY_FRAGMENT;
        case VYN_PAYLOAD_INDEX:
            return VYN_DROP_RELAY_INDEX;
        case VYN_PAYLOAD_NODE:
            return VYN_DROP_RELAY_NODE;
        case VYN_PAYLOAD_RELAY_BY_ADDRESS:
            return VYN_DROP_RELAY_BY_ADDRESS;
        case VYN_PAYLOAD_RELAY_BY_NODE_ID:
            return VYN_DROP_RELAY_BY_NODE_ID;
        default:
            return VYN_DROP_RELAY_OTHER_TYPE;
    }
}

// The address IPv4 socket i of this node is bound to, or null.
const sockaddr_in *bound4(primary_ctx *ctx, const vyn_core *core, int i) {
    const int fd = core->sock4[i];
    if (fd < 0) return nullptr;
    if (ctx->bound4_fd[i] != fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            a.sin_family != AF_INET) {
            return nullptr;
        }
        ctx->bound4[i] = a;
        ctx->bound4_fd[i] = fd;
    }
    return &ctx->bound4[i];
}

// Whether a datagram to this address and port (network order) would reach one of this node's
// own IPv4 listening sockets: one bound to exactly it, or one bound to any address at its port
// when the address is this host's.
bool own_socket4(primary_ctx *ctx, const vyn_core *core, in_addr dst, uint16_t port, bool local) {
    const uint8_t count = core->conf->socket4_count;
    for (uint8_t i = 0; i < count && i < VYN_MAX_SOCKETS4; i++) {
        const sockaddr_in *bound = bound4(ctx, core, i);
        if (bound == nullptr || bound->sin_port != port) continue;
        if (bound->sin_addr.s_addr == dst.s_addr) return true;
        if (bound->sin_addr.s_addr == htonl(INADDR_ANY) && local) return true;
    }
    return false;
}

// Why a relay-by-address frame may not go to this destination, or VYN_DROP_REASONS when it may:
// only to a peer's address, and never to multicast, to broadcast or back to this node (a loop).
// Relaying only to peers, rather than to any address the frame names, is sound because the
// daemon writes only the address attributes "i" and "f", so no node it runs keeps a universal
// relay list, and a universal relay outside the network runs its own receive path. A loopback
// address stays allowed when a peer holds it: nodes on one host (and the tests) meet there.
// The check asks nothing of the system per frame (a stranger may send them as fast as junk);
// when the host's routes cannot be read it refuses.
vyn_drop_reason relay_destination_refusal(vyn_core *core, primary_ctx *ctx,
                                          const vyn_ur0_frame *f) {
    in_addr dst;
    memcpy(&dst, f->addr4, sizeof(dst));
    const uint32_t host = ntohl(dst.s_addr);
    if (IN_MULTICAST(host)) return VYN_DROP_RELAY_TO_MULTICAST;
    if (host == INADDR_BROADCAST) return VYN_DROP_RELAY_TO_BROADCAST;
    const vyn_node *peer = vyn_node_find_by_address(core, VYN_AF_INET, f->addr4, f->port);
    if (peer != nullptr && peer == core->local_node) return VYN_DROP_RELAY_TO_SELF;
    if (peer == nullptr) return VYN_DROP_RELAY_NOT_PEER;
    // A peer's address that is a subnet's broadcast, or that lands on this node's own socket
    // (an address a peer was seen at that is this host's).
    if (ctx == nullptr) return VYN_DROP_RELAY_UNCHECKED;
    if (ctx->routes == nullptr) ctx->routes = vyn_local_routes_open(core->heap);
    if (ctx->routes == nullptr) return VYN_DROP_RELAY_UNCHECKED;
    const vyn_local_route kind = vyn_local_routes_kind(ctx->routes, dst.s_addr);
    if (kind == VYN_ROUTE_UNKNOWN) return VYN_DROP_RELAY_UNCHECKED;
    if (kind == VYN_ROUTE_BROADCAST) return VYN_DROP_RELAY_TO_BROADCAST;
    // Loopback addresses and "this host" are local whatever the tables say.
    const bool local =
        kind == VYN_ROUTE_LOCAL || (host >> 24) == IN_LOOPBACKNET || host == INADDR_ANY;
    if (own_socket4(ctx, core, dst, f->port, local)) return VYN_DROP_RELAY_TO_SELF;
    return VYN_DROP_REASONS;
}

// The count of this second's frames relayed for the source of `from`: its own entry, a new one
// while the table has room, else the one that the sources beyond the table share.
uint32_t *relayed_for(primary_ctx *ctx, const vyn_sockaddress *from) {
    relay_source src{0, from->family, 0};
    if (from->family == VYN_AF_INET) {
        src.prefix = from->addr.v4.sin_addr.s_addr;
    } else if (from->family == VYN_AF_INET6) {
        memcpy(&src.prefix, &from->addr.v6.sin6_addr, sizeof(src.prefix));
    }
    for (uint32_t i = 0; i < ctx->relay_sources; i++) {
        relay_source &known = ctx->relay_from[i];
        if (known.prefix == src.prefix && known.family == src.family) return &known.relayed;
    }
    if (ctx->relay_sources == VYN_PRIMARY_RELAY_SOURCES) return &ctx->relayed_beyond;
    relay_source &added = ctx->relay_from[ctx->relay_sources++];
    added = src;
    return &added.relayed;
}

// Whether the frames relayed this second, in all and for the frame's source, leave room for one
// more; counts it when they do.
bool relay_budget(primary_ctx *ctx, const vyn_sockaddress *from) {
    const uint64_t now = vyn_timestamp_sec();
    if (now != ctx->relay_second) {
        ctx->relay_second = now;
        ctx->relayed = 0;
        ctx->relay_sources = 0;
        ctx->relayed_beyond = 0;
    }
    if (ctx->relayed >= VYN_PRIMARY_RELAYED_PER_SECOND) return false;
    uint32_t *mine = relayed_for(ctx, from);
    if (*mine >= VYN_PRIMARY_RELAYED_PER_SOURCE) return false;
    ++*mine;
    ctx->relayed++;
    return true;
}

void handle_ur0(vyn_core *core, const vyn_queue_slot *slot, uint32_t size) {
    const auto *f = reinterpret_cast<const vyn_ur0_frame *>(slot->frame);
    if (size < VYN_UR0_HEADER + VYN_PAYLOAD16_HEADER_LEN) {
        drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    char dst[VYN_SOCKET4_TEXT] = {0};
    const bool dump = core->conf->if_dump != 0;
    if (dump) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        memcpy(&sa.sin_addr, f->addr4, 4);
        sa.sin_port = f->port;
        vyn_get_socket4string(&sa, dst, core->conf->addr_secure);
    }
    if (memcmp(f->passcode, core->conf->passcode, sizeof(f->passcode)) != 0) {
        if (dump) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3,
                     "handle ur0 =>[%s] passcode invalid\n", dst);
        }
        drop(core, VYN_DROP_BAD_PASSCODE);
        return;
    }
    const uint32_t inner = vyn_get_be16(f->inner);
    if (inner < VYN_PAYLOAD16_HEADER_LEN || inner > size - VYN_UR0_HEADER) {
        drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    // The passcode proves nothing: the daemon never sets one, so every node holds the built-in
    // passcode. What is relayed is therefore limited to what the relay may send for anyone.
    const auto *inner_frame = reinterpret_cast<const vyn_payload16 *>(f->inner);
    primary_ctx *ctx = core->primary_worker != nullptr ? ctx_of(core->primary_worker) : nullptr;
    vyn_drop_reason refused = relayed_type_refusal(inner_frame);
    if (refused == VYN_DROP_REASONS) refused = relay_destination_refusal(core, ctx, f);
    if (refused == VYN_DROP_REASONS && !relay_budget(ctx, &slot->src)) {
        refused = VYN_DROP_RELAY_OVER_RATE;
    }
    if (refused != VYN_DROP_REASONS) {
        if (dump) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3,
                     "handle ur0 =>[%s] type %u refused: %s\n", dst,
                     static_cast<unsigned>(inner_frame->type), vyn_drop_reason_names[refused]);
        }
        drop(core, refused);
        return;
    }
    vyn_address to{};
    to.type = VYN_AF_INET;
    memcpy(to.addr, f->addr4, 4);
    to.port = f->port;
    vyn_send_to_address(core, &to, inner_frame);
    if (dump) {
        char src[VYN_SOCKET6_TEXT] = {0};
        vyn_get_sockaddress_string(&slot->src, src, core->conf->addr_secure);
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3, "handle ur0 %s => %s\n",
                 src, dst);
    }
}

void handle_ur1(vyn_core *core, const vyn_queue_slot *slot, uint32_t size) {
    const auto *f = reinterpret_cast<const vyn_ur1_frame *>(slot->frame);
    const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
    if (size < VYN_UR1_MIN_SIZE) {
        drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    if (memcmp(f->passcode, core->conf->passcode, sizeof(f->passcode)) != 0) {
        drop(core, VYN_DROP_BAD_PASSCODE);
        return;
    }
    const uint64_t dst = vyn_get_be64(f->dst_id);
    if (core->local_node != nullptr && dst == core->local_node->node_id) {
        // The frame has arrived. Sending it on to the address it carries would hand it to an
        // engine that forwards it straight back here by its destination id, for ever; nothing
        // in the system writes these frames, so the last hop ends them.
        drop(core, VYN_DROP_RELAY_LAST_HOP);
        return;
    }
    vyn_node *node = vyn_node_find(core, dst);
    if (node == nullptr) {
        drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    vyn_forward_payload_to_node(core, node, frame);
}

// A packet-filter worker asleep with nothing queued has sent everything handed to it before.
// A lone frame for it is then handled on this thread: handing it over would cost a wake-up of
// the worker's thread (tens of microseconds here) for a few microseconds of work, on every
// frame of sparse traffic such as a ping. Frames that come in numbers still go to the worker.
// The frame runs through this thread's own chain and send batch under the same read lock the
// worker takes; nothing of the worker's own is touched, so a worker that wakes meanwhile is no
// concern.
bool worker_idle(vyn_worker *pf) {
    return pf != nullptr && vyn_wake_sleeping(&pf->wake) &&
           vyn_ring_buffer_fixed_empty(pf->receive_queue) &&
           vyn_ring_buffer_fixed_empty(pf->ws_receive_queue);
}

// The packet-filter worker of a sender's frames. One sender's frames always go to one worker,
// which opens and writes them in the order they came: a TCP flow inside them reaches the tun
// device in order, and its segments can be coalesced.
vyn_worker *worker_of_sender(vyn_core *core, const sockaddr_in6 *from) {
    const uint8_t count = core->pf_worker_count;
    if (count <= 1) return core->pf_workers[0];
    uint32_t h = 2166136261u;
    const auto *b = reinterpret_cast<const uint8_t *>(from);
    const size_t n = from->sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 16777619u;
    return core->pf_workers[h % count];
}

void fill_source(vyn_queue_slot *slot, uint32_t family, socklen_t len, uint8_t idx) {
    slot->src.family = family;
    slot->src.sock_type = SOCK_DGRAM;
    slot->src.addr_len = len;
    slot->sock_idx = idx;
}

// Receives what one socket holds and dispatches it. The sockets take coalesced datagrams (UDP
// GRO): one message may carry several datagrams of one size, which are split again here. An
// IP frame is copied once, straight into a slot of its sender's packet-filter worker's queue
// (one larger than a slot runs through this thread's chain); other frames go through the
// staging slot to their worker. Returns the datagrams read.
int handle_udp(vyn_core *core, primary_ctx *ctx, int fd, uint32_t family, uint8_t idx) {
    for (uint32_t i = 0; i < VYN_PRIMARY_GRO_MESSAGES; i++) {
        ctx->iov[i].iov_base = ctx->gro + static_cast<size_t>(i) * VYN_PRIMARY_GRO_BUFFER;
        ctx->iov[i].iov_len = VYN_PRIMARY_GRO_BUFFER;
        msghdr &h = ctx->msgs[i].msg_hdr;
        h.msg_name = &ctx->from[i];
        h.msg_namelen = sizeof(ctx->from[i]);
        h.msg_iov = &ctx->iov[i];
        h.msg_iovlen = 1;
        h.msg_control = ctx->control[i];
        h.msg_controllen = sizeof(ctx->control[i]);
        h.msg_flags = 0;
    }
    const int n = recvmmsg(fd, ctx->msgs, VYN_PRIMARY_GRO_MESSAGES, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;

    const bool workers = use_pf_workers(core);
    // Slots pushed so far on each worker's receive queue in this call, submitted at the end.
    uint32_t used[VYN_PRIMARY_GRO_MESSAGES] = {0};
    vyn_worker *touched[VYN_PRIMARY_GRO_MESSAGES] = {nullptr};
    uint32_t touched_count = 0;
    const bool tun = tun_enabled(core);
    int datagrams = 0;
    for (int i = 0; i < n; i++) {
        const msghdr &h = ctx->msgs[i].msg_hdr;
        const uint32_t len = ctx->msgs[i].msg_len;
        if (h.msg_flags & MSG_TRUNC) {
            drop(core, VYN_DROP_SIZE_MISMATCH);
            datagrams++;
            continue;
        }
        uint32_t seg = len;
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr *>(&h), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size;
                memcpy(&size, CMSG_DATA(c), sizeof(size));
                if (size > 0) seg = static_cast<uint32_t>(size);
            }
        }
        if (seg == 0) seg = 1;
        vyn_worker *pf = workers ? worker_of_sender(core, &ctx->from[i]) : nullptr;
        if (n == 1 && h.msg_controllen == 0 && worker_idle(pf)) pf = nullptr;
        uint32_t t = 0;
        while (t < touched_count && touched[t] != pf) t++;
        if (pf != nullptr && t == touched_count) touched[touched_count++] = pf;
        vyn_ring_buffer_fixed *q = pf != nullptr ? pf->receive_queue : nullptr;
        const uint32_t free = q != nullptr ? vyn_ring_buffer_fixed_free(q) : 0;
        uint64_t room = q != nullptr ? q->slot_size - VYN_QUEUE_SLOT_HEADER_LEN : 0;
        if (room > core->conf->payload_block_size) room = core->conf->payload_block_size;
        const auto *base = static_cast<const uint8_t *>(ctx->iov[i].iov_base);
        for (uint32_t off = 0; off < len || (len == 0 && off == 0); off += seg) {
            const uint32_t part = len - off < seg ? len - off : seg;
            const uint8_t *data = base + off;
            datagrams++;
            const bool ip_frame = part > 3 && data[2] == VYN_PAYLOAD_IP_FRAME &&
                                  data[3] != VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE &&
                                  data[3] != VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY;
            vyn_queue_slot *slot = ctx->staging;
            bool queued = false;
            if (q != nullptr && tun && ip_frame && part <= room) {
                if (used[t] >= free) {
                    drop(core, VYN_DROP_QUEUE_FULL);
                    if (len == 0) break;
                    continue;
                }
                slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_push_at(q, used[t]++));
                queued = true;
            }
            memcpy(slot->frame, data, part);
            memcpy(slot->src.addr.raw, &ctx->from[i], sizeof(slot->src.addr.raw));
            fill_source(slot, family, h.msg_namelen, idx);
            const int keep = vyn_primary_dispatch(core, slot, part);
            if (queued) {
                slot->kind = keep ? static_cast<uint32_t>(VYN_QUEUE_KIND_RECEIVED) : 0u;
                if (keep) {
                    vyn_pf_worker_offer(slot, next_ticket(ctx));
                } else {
                    slot->reserved = 0;
                }
            } else if (keep) {
                // Not queued: a lone frame for an idle worker, or one larger than a queue
                // slot, which is sized for this node's own tunnel MTU (a frame in transit, or
                // from a peer whose MTU is larger). This thread's chain takes it; a large one
                // may then pass frames of its sender still queued, which beats losing it.
                if (part > core->conf->payload_block_size) {
                    drop(core, VYN_DROP_TOO_LARGE);
                } else {
                    vyn_pf_inet(core, ctx->chain, reinterpret_cast<vyn_payload16 *>(slot->frame),
                                &slot->src);
                }
            }
            if (len == 0) break;
        }
    }
    // A frame this thread forwarded leaves before anything handed over later.
    vyn_udp_batch_flush();
    for (uint32_t t = 0; t < touched_count; t++) {
        if (used[t] == 0) continue;
        vyn_ring_buffer_fixed_push_submit_n(touched[t]->receive_queue, used[t]);
        touched[t]->notify(touched[t]);
        // A batch that takes its worker a while: another one opens its back half meanwhile.
        if (used[t] >= 2 * VYN_PF_HELP_BACKLOG) vyn_pf_worker_call_help(core, touched[t]);
    }
    return datagrams;
}

void *select_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    primary_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3, "tun_fd[%d] is set\n",
             core->tun_fd);

    pollfd fds[kMaxPollFds];
    // -1 wake, -2 tun, -3 the local routes' socket, else socket slot (v6: 0..3, v4: 8..11)
    int kind[kMaxPollFds];
    nfds_t nfds = 0;
    fds[nfds] = {ctx->wake_fd, POLLIN, 0};
    kind[nfds++] = -1;
    // Before the sockets: a change the kernel told of is taken before the frames of the pass
    // are checked against the routes. The socket is made with the first relay-by-address frame.
    const nfds_t routes_at = nfds;
    fds[nfds] = {-1, POLLIN, 0};
    kind[nfds++] = -3;
    // With packet-filter workers every queue of the tun device is read by its worker; this
    // thread reads the device only when it runs the whole chain itself.
    const bool reads_tun = tun_enabled(core) && core->tun_fd >= 0 && !use_pf_workers(core);
    const nfds_t tun_at = nfds;
    if (reads_tun) {
        fds[nfds] = {core->tun_fd, POLLIN, 0};
        kind[nfds++] = -2;
    }

    if (conf->address_families & 2) {
        for (int i = 0; i < VYN_MAX_SOCKETS6; i++) {
            if (core->sock6[i] < 0) continue;
            fds[nfds] = {core->sock6[i], POLLIN, 0};
            kind[nfds++] = i;
        }
    }
    if (conf->address_families & 1) {
        for (int i = 0; i < VYN_MAX_SOCKETS4; i++) {
            if (core->sock4[i] < 0) continue;
            fds[nfds] = {core->sock4[i], POLLIN, 0};
            kind[nfds++] = 8 + i;
        }
    }

    vyn_udp_batch_open(ctx->batch);
    __atomic_store_n(&core->primary_run, 1, __ATOMIC_RELEASE);
    vyn_worker_started(w);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 1, "start %s success!\n",
             w->name);
    while (__atomic_load_n(&core->primary_run, __ATOMIC_ACQUIRE) == 1 && vyn_worker_running(w)) {
        assert(!vyn_udp_batch_holds_lock());  // the last pass's batch has left
        // A device in error is not watched (poll would report it at once, every time): it is
        // read again after each poll, at the latest after the poll's period.
        const bool tun_failed = reads_tun && vyn_pf_tun_watch(ctx->chain, core->tun_fd) < 0;
        if (reads_tun) fds[tun_at].fd = tun_failed ? -1 : core->tun_fd;
        fds[routes_at].fd = ctx->routes != nullptr ? vyn_local_routes_fd(ctx->routes) : -1;
        const int ready = poll(fds, nfds, kPollTimeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MAIN_WORKER, 1, "poll: %s\n",
                     strerror(errno));
            break;
        }
        if (ready == 0 && !tun_failed) continue;
        // The chain of this thread handles lone frames and, without packet-filter workers,
        // every frame of the pass.
        vyn_pf_pass_clock(ctx->chain);
        pthread_rwlock_rdlock(&core->rwlock);
        vyn_noise_reader_enter(ctx->reader);
        bool tun_ready = false;
        for (nfds_t i = 0; i < nfds; i++) {
            if (fds[i].revents == 0) continue;
            if (kind[i] == -1) {
                uint64_t v;
                if (read(ctx->wake_fd, &v, sizeof(v)) < 0) {
                    // Nothing to take: the counter was read by an earlier pass.
                }
            } else if (kind[i] == -2) {
                tun_ready = true;
            } else if (kind[i] == -3) {
                vyn_local_routes_drain(ctx->routes);
            } else {
                const bool v4 = kind[i] >= 8;
                const uint8_t idx = static_cast<uint8_t>(v4 ? kind[i] - 8 : kind[i]);
                for (int b = 0; b < kBatchesPerSocket; b++) {
                    if (handle_udp(core, ctx, fds[i].fd, v4 ? VYN_AF_INET : VYN_AF_INET6, idx) <
                        static_cast<int>(VYN_PRIMARY_GRO_MESSAGES)) {
                        break;
                    }
                }
            }
        }
        if (tun_ready || tun_failed) vyn_pf_tun_read(core, ctx->chain, VYN_PRIMARY_BATCH);
        vyn_noise_reader_leave(ctx->reader);
        pthread_rwlock_unlock(&core->rwlock);
        vyn_udp_batch_flush();
        vyn_pf_tun_flush(ctx->chain);
    }
    vyn_udp_batch_open(nullptr);
    vyn_worker_leave(w);
    return nullptr;
}

int open_sockets(vyn_core *core) {
    vyn_conf *conf = core->conf;
    if ((conf->address_families & 2) != 0) {
        const int n =
            conf->socket6_count < VYN_MAX_SOCKETS6 ? conf->socket6_count : VYN_MAX_SOCKETS6;
        for (int i = 0; i < n; i++) {
            const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            core->sock6[i] = fd;
            vyn_udp_socket_buffers(fd);
            vyn_udp_socket_coalesce(fd);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3, "IPv6 fd %d\n", fd);
            char addr[sizeof(conf->listen6) + 1];
            snprintf(addr, sizeof(addr), "%.*s", static_cast<int>(sizeof(conf->listen6)),
                     conf->listen6);
            // A socket that cannot bind fails the start: an instance deaf on its port would
            // look alive to the daemon and reach nobody.
            if (vyn_bind_udp_socket_ipv6(fd, addr, conf->listen6_ports[i]) != 0) return -1;
            conf->listen6_ports[i] = vyn_udp_bound_port(fd);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3,
                     "bind addr6 [%s:%d] fd %d\n", addr, conf->listen6_ports[i], fd);
        }
    }
    if ((conf->address_families & 1) != 0) {
        const int n =
            conf->socket4_count < VYN_MAX_SOCKETS4 ? conf->socket4_count : VYN_MAX_SOCKETS4;
        for (int i = 0; i < n; i++) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            core->sock4[i] = fd;
            vyn_udp_socket_buffers(fd);
            vyn_udp_socket_coalesce(fd);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3, "IPv4 fd %d\n", fd);
            char addr[sizeof(conf->listen4) + 1];
            snprintf(addr, sizeof(addr), "%.*s", static_cast<int>(sizeof(conf->listen4)),
                     conf->listen4);
            if (vyn_bind_udp_socket_ipv4(fd, addr, conf->listen4_ports[i]) != 0) return -1;
            const uint16_t port = vyn_udp_bound_port(fd);
            if (conf->listen4_ports[i] == 0) conf->listen4_ports[i] = port;
            conf->bound4_ports[i] = port;
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3,
                     "bind addr4[%s:%d] fd %d\n", addr, port, fd);
        }
    }
    // The local node announces the ports it really has.
    if (core->local_node != nullptr) {
        if (conf->bound4_ports[0] != 0) {
            core->local_node->port4 = htons(conf->bound4_ports[0]);
            core->local_node->addr4.sin_port = htons(conf->bound4_ports[0]);
        }
        if (conf->listen6_ports[0] != 0)
            core->local_node->addr6.sin6_port = htons(conf->listen6_ports[0]);
    }
    if (core->ctl != nullptr) vyn_ctl_block_store_conf(core->ctl, conf);
    return bind_socket_if(core);
}

int primary_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<primary_ctx *>(vyn_heap_zalloc(core->heap, sizeof(primary_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    ctx->wake_fd = -1;
    for (int &fd : ctx->bound4_fd) fd = -1;
    w->ctx = ctx;
    ctx->batch = vyn_udp_batch_create(core->heap, &core->drops);
    ctx->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool ok = ctx->batch != nullptr && ctx->wake_fd >= 0;
    ctx->gro = static_cast<uint8_t *>(vyn_heap_alloc(
        core->heap, static_cast<size_t>(VYN_PRIMARY_GRO_MESSAGES) * VYN_PRIMARY_GRO_BUFFER));
    ctx->staging = static_cast<vyn_queue_slot *>(
        vyn_heap_zalloc(core->heap, VYN_QUEUE_SLOT_HEADER_LEN + VYN_PRIMARY_GRO_BUFFER));
    ok = ok && ctx->gro != nullptr && ctx->staging != nullptr;
    if (ok) {
        ctx->chain = vyn_pf_chain_build(core);
        ctx->reader = vyn_noise_reader_join(core);
        ok = ctx->chain != nullptr &&
             (ctx->reader != nullptr || (core->conf->crypto & VYN_CRYPTO_NOISE) == 0);
    }
    if (!ok) {
        w->release(w);
        return -1;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 1, "%s init finish\n", w->name);
    return 0;
}

void primary_release(vyn_worker *w) {
    primary_ctx *ctx = ctx_of(w);
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    if (ctx->chain != nullptr) {
        vyn_pf_release(core, ctx->chain);
        vyn_pf_array_free(ctx->chain);
    }
    vyn_heap_free(core->heap, ctx->gro);
    vyn_heap_free(core->heap, ctx->staging);
    vyn_udp_batch_free(core->heap, ctx->batch);
    vyn_local_routes_close(core->heap, ctx->routes);
    if (ctx->wake_fd >= 0) close(ctx->wake_fd);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 1, "%s release finish\n",
             w->name);
}

int primary_start(vyn_worker *w) {
    primary_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    if (tun_enabled(core) && core->tun_fd < 0) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MAIN_WORKER, 1, "tun_fd[%d] err\n",
                 core->tun_fd);
        return -1;
    }
    if (open_sockets(core) != 0) return -1;
    // The device is open by now (the core opens it before it starts any worker).
    if (tun_enabled(core) &&
        vyn_pf_chain_attach_tun(core, ctx->chain, use_pf_workers(core) ? -1 : 0,
                                !use_pf_workers(core)) != 0) {
        return -1;
    }
    return vyn_worker_spawn(w, select_thread);
}

int primary_notify(vyn_worker *w) {
    primary_ctx *ctx = ctx_of(w);
    const uint64_t one = 1;
    if (ctx != nullptr && ctx->wake_fd >= 0 && write(ctx->wake_fd, &one, sizeof(one)) < 0) {
        return -1;
    }
    return 0;
}

int primary_stop(vyn_worker *w) {
    primary_ctx *ctx = ctx_of(w);
    __atomic_store_n(&ctx->core->primary_run, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&w->run, 0, __ATOMIC_RELEASE);
    primary_notify(w);
    VYN_LOGF(ctx->core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 1, "%s stop worker\n",
             w->name);
    return 0;
}

}  // namespace

const vyn_worker vyn_primary_worker_mod = {"primary_worker", primary_init, primary_release,
                                           primary_start,    primary_stop, primary_notify};

vyn_worker *select_pf_worker(vyn_core *core) {
    const uint8_t count = core->pf_worker_count;
    if (count == 0 || core->pf_workers == nullptr) return nullptr;
    if (count == 1) return core->pf_workers[0];
    uint8_t i = __atomic_load_n(&core->pf_worker_next, __ATOMIC_RELAXED);
    if (i >= count) i = 0;
    __atomic_store_n(&core->pf_worker_next, static_cast<uint8_t>(i + 1 >= count ? 0 : i + 1),
                     __ATOMIC_RELAXED);
    return core->pf_workers[i];
}

vyn_pf_array *vyn_primary_worker_chain(vyn_worker *primary) {
    return ctx_of(primary)->chain;
}

int vyn_primary_dispatch(vyn_core *core, vyn_queue_slot *slot, uint32_t n_recv) {
    const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
    if (n_recv < VYN_PAYLOAD16_HEADER_LEN) {
        drop(core, VYN_DROP_TRUNCATED);
        return 0;
    }
    const uint32_t size = vyn_payload16_size(frame);
    if (size != n_recv) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 2,
                 "handle_udp payload_size != n_recv n_recv[%lu] payload_size[%u]\n",
                 static_cast<unsigned long>(n_recv), size);
        drop(core, VYN_DROP_SIZE_MISMATCH);
        return 0;
    }
    const vyn_conf *conf = core->conf;
    const uint8_t type = frame->type;
    const uint8_t sub = frame->sub_type;
    if (tun_enabled(core) && type == VYN_PAYLOAD_IP_FRAME) {
        if (sub == 0x20 || sub == 0x40) {
            vyn_worker *tracer = conf->pkt_tracer_worker ? core->pkt_tracer_worker : nullptr;
            if (tracer == nullptr) {
                drop(core, VYN_DROP_DISABLED_TYPE);
            } else if (!queue_to(tracer, slot, frame)) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MAIN_WORKER, 2,
                         "unable to queue Traceroute packet\n");
                drop(core, VYN_DROP_QUEUE_FULL);
            }
            return 0;
        }
        return 1;
    }
    if (conf->noise_worker && type == VYN_PAYLOAD_HANDSHAKE) {
        vyn_worker *w = core->noise_handshake_worker;
        if (w == nullptr || vyn_worker_check(w) == 0) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MAIN_WORKER, 2,
                     "data channel packet dropped as worker not running");
            drop(core, VYN_DROP_DISABLED_TYPE);
        } else if (!queue_to(w, slot, frame)) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MAIN_WORKER, 2,
                     "unable to queue Noise handshake packet\n");
            drop(core, VYN_DROP_QUEUE_FULL);
        }
        return 0;
    }
    if (conf->reassembly_worker && type == VYN_PAYLOAD_FRAGMENT && core->reassembly_worker) {
        // A source that keeps its share of the queue waiting gets no more of it.
        auto *reassembly = static_cast<vyn_reassembly_ctx *>(core->reassembly_worker->ctx);
        if (!vyn_reassembly_queue_admit(reassembly, &slot->src)) {
            drop(core, VYN_DROP_QUEUE_FULL);
        } else if (!queue_to(core->reassembly_worker, slot, frame)) {
            vyn_reassembly_queue_release(reassembly, &slot->src);
            drop(core, VYN_DROP_QUEUE_FULL);
        }
        return 0;
    }
    if (type == VYN_PAYLOAD_INDEX) {
        vyn_worker *w = nullptr;
        if (sub == 1 || sub == 3 || sub == 6 || sub == 7) {
            w = core->index_service_worker;
        } else if (sub == 2 || sub == 4 || sub == 5 || sub == 8) {
            w = core->index_worker;
        } else {
            drop(core, VYN_DROP_UNKNOWN_TYPE);
            return 0;
        }
        if (w == nullptr) {
            drop(core, VYN_DROP_DISABLED_TYPE);
        } else if (!queue_to(w, slot, frame)) {
            drop(core, VYN_DROP_QUEUE_FULL);
        }
        return 0;
    }
    if (type == VYN_PAYLOAD_NODE) {
        if (core->node_worker == nullptr) {
            drop(core, VYN_DROP_DISABLED_TYPE);
        } else if (!queue_to(core->node_worker, slot, frame)) {
            drop(core, VYN_DROP_QUEUE_FULL);
        }
        return 0;
    }
    if (type == VYN_PAYLOAD_RELAY_BY_NODE_ID) {
        handle_ur1(core, slot, size);
        return 0;
    }
    if (conf->accept_relay_by_address && type == VYN_PAYLOAD_RELAY_BY_ADDRESS) {
        handle_ur0(core, slot, size);
        return 0;
    }
    const bool known = type == VYN_PAYLOAD_IP_FRAME || type == VYN_PAYLOAD_HANDSHAKE ||
                       type == VYN_PAYLOAD_FRAGMENT || type == VYN_PAYLOAD_RELAY_BY_ADDRESS;
    drop(core, known ? VYN_DROP_DISABLED_TYPE : VYN_DROP_UNKNOWN_TYPE);
    return 0;
}
