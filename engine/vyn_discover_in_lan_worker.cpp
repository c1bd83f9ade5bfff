/*
 * Lets nodes on the same local network find each other by UDP broadcast. A single thread
 * alternates between taking one datagram from the shared discovery port and, when the interval has
 * passed, announcing this node on each eligible IPv4 interface. An announcement from a known peer
 * is checked and answered with a ping to the address and listen port it names, sent through one of
 * the core's ordinary sockets. Receiving and announcing use the same ctx->frame buffer, which
 * works without a lock because they take turns on that thread. The worker's init must succeed
 * before start, and its stop must come before release.
 */
#include "vyn_discover_in_lan_worker.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "vyn_udp.h"
#include "vyn_worker.h"

namespace {

constexpr uint32_t kAnnouncementData = sizeof(vyn_lan_discover) - VYN_PAYLOAD16_HEADER_LEN;
// The signature covers the bytes in front of the sig field, so each ping field placed there must
// be final before signing.
constexpr uint32_t kPingSigned = offsetof(vyn_node_ping, sig);
constexpr uint64_t kPassSleepUsec = 100000;
constexpr int kReceiveWaitMs = 10;

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_log_ctx *logc(const vyn_discover_in_lan_ctx *ctx) {
    return ctx->core->log;
}

bool lite(const vyn_core *core) {
    return core->conf->lite_mode != 0;
}

uint16_t first_listen_port4(const vyn_core *core) {
    return core->conf->listen4_ports[0];
}

// What the ping needs of the peer, read under the core's read lock.
struct PeerView {
    bool found = false;
    bool key_matches = false;
    int sock = -1;
};

// Copies out the few values the ping needs, so that no node pointer is used after the lock is
// released and the lock is not held while signing or sending.
PeerView view_peer(vyn_core *core, uint64_t id, const uint8_t key512[64]) {
    PeerView v;
    pthread_rwlock_rdlock(&core->rwlock);
    const vyn_node *peer = vyn_node_find(core, id);
    if (peer != nullptr) {
        v.found = true;
        v.key_matches = memcmp(peer->key512, key512, 64) == 0;
        const uint32_t idx = peer->sock4_idx;
        // An index beyond the configured sockets leaves sock at -1, as does an unopened one, and
        // the first socket is taken instead: index 3 with two sockets ends at sock4[0]. That one
        // may be -1 as well, so the caller checks.
        if (idx < VYN_MAX_SOCKETS4 && idx < core->conf->socket4_count) v.sock = core->sock4[idx];
        if (v.sock < 0) v.sock = core->sock4[0];
    }
    pthread_rwlock_unlock(&core->rwlock);
    return v;
}

// One announcement out of a fresh socket bound to the interface address.
bool send_broadcast4(vyn_discover_in_lan_ctx *ctx, in_addr interface_addr, in_addr broadcast) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 1,
                 "send_broadcast4: socket() failed\n");
        return false;
    }
    const int on = 1;
    // Without this option the kernel refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = interface_addr;
    // Binding to the interface address makes it the source address of the datagram. The receiver
    // compares that source with the announced addr4 and drops the announcement when they differ.
    // The port is left at 0, so the kernel picks a free one.
    bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = broadcast;
    to.sin_port = htons(VYN_LAN_DISCOVER_PORT);
    const ssize_t sent = sendto(fd, ctx->frame, sizeof(vyn_lan_discover), 0,
                                reinterpret_cast<sockaddr *>(&to), sizeof(to));
    close(fd);
    return sent == static_cast<ssize_t>(sizeof(vyn_lan_discover));
}

void receive_one(vyn_discover_in_lan_ctx *ctx) {
    const int fd = ctx->core->lan_sock;
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    // The short wait bounds how long a quiet network can hold up the sweep check and a stop
    // request. Since one datagram is taken per pass, further ones wait in the socket's queue.
    if (poll(&p, 1, kReceiveWaitMs) <= 0 || !(p.revents & POLLIN)) return;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // The whole buffer is offered, so that a datagram longer than an announcement shows its
    // length instead of being cut to 560 bytes and taken.
    const ssize_t n = recvfrom(fd, ctx->frame, VYN_LAN_FRAME_BUFFER, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n <= 0 || from.sin_family != AF_INET) return;
    // The data passed on lies in ctx->frame itself, so it lasts only until the next receive or
    // announcement.
    vyn_discover_in_lan_handle(ctx, reinterpret_cast<const uint8_t *>(ctx->frame),
                               static_cast<size_t>(n), &from);
}

void *lan_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<vyn_discover_in_lan_ctx *>(w->ctx);
    vyn_worker_started(w);
    if (vyn_core_wait_primary(ctx->core, w)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 1, "start %s success!\n",
                 w->name);
    }
    while (vyn_worker_running(w)) {
        // The time is read before the other steps because the ping's stamp, the sweep check and
        // the announcement all use the context's clock.
        vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec);
        receive_one(ctx);
        if (vyn_discover_in_lan_sweep_due(ctx)) {
            vyn_discover_in_lan_sweep(ctx);
            // Set whatever the sweep managed to send, so a failed sweep is not repeated on every
            // pass but waits for the next interval. The context starts zeroed, so the first sweep
            // normally comes at once.
            ctx->last_sweep = ctx->now_sec;
        }
        vyn_worker_sleep(w, kPassSleepUsec);
    }
    vyn_worker_leave(w);
    return nullptr;
}

int lan_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<vyn_discover_in_lan_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_discover_in_lan_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    // The context is attached, with its core set, before anything else can fail: the error paths
    // below call w->release, which finds what to free through w->ctx.
    w->ctx = ctx;
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, VYN_LAN_FRAME_BUFFER));
    if (ctx->frame == nullptr) {
        w->release(w);
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 1,
                 "init: socket(udp_discover_recv_socket4) failed\n");
        w->release(w);
        return -1;
    }
    // From here on the core owns the socket, so neither the later steps nor lan_release close it.
    core->lan_sock = fd;
    const int on = 1;
    // Several instances on one machine share the port; each gets its own copy of every
    // broadcast.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(VYN_LAN_DISCOVER_PORT);
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
        // The instance still announces itself; it only hears nothing.
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 3,
                 "init: bind(udp_discover_recv_socket4) to port %d failed\n",
                 static_cast<int>(VYN_LAN_DISCOVER_PORT));
    }
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 1, "%s init finish\n",
             w->name);
    return 0;
}

// The receiving socket belongs to the core, which closes it when it stops.
void lan_release(vyn_worker *w) {
    auto *ctx = static_cast<vyn_discover_in_lan_ctx *>(w->ctx);
    if (ctx == nullptr) return;
    // Kept in a local because the heap and the log are still needed once ctx has been freed.
    vyn_core *core = ctx->core;
    vyn_heap_free(core->heap, ctx->frame);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 1, "%s release finish\n",
             w->name);
}

int lan_start(vyn_worker *w) {
    return vyn_worker_spawn(w, lan_thread);
}

int lan_stop(vyn_worker *w) {
    // This only asks the thread to stop and does not wait for it. The log line reads w->ctx, so
    // stop must be called before release.
    vyn_worker_request_stop(w);
    VYN_LOGF(static_cast<vyn_discover_in_lan_ctx *>(w->ctx)->core->log, VYN_LOG_TYPE_LOG,
             VYN_LOG_ID_DISCOVER_IN_LAN, 1, "%s stop worker\n", w->name);
    return 0;
}

// Nothing is queued for this worker: it works on its own socket and clock.
int lan_notify(vyn_worker *) {
    return 0;
}

}  // namespace

const vyn_worker vyn_discover_in_lan_worker_mod = {
    "discover_in_lan_worker", lan_init, lan_release, lan_start, lan_stop, lan_notify};

bool vyn_discover_in_lan_interface_eligible(unsigned flags) {
    const unsigned need = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    // All three needed flags must be set together, hence the comparison with need and not a plain
    // nonzero test. An interface that is up and running but cannot broadcast is left out.
    return (flags & need) == need && !(flags & (IFF_LOOPBACK | IFF_POINTOPOINT));
}

// The interval must be exceeded, not just reached: with an interval of 30 and a last sweep at 100,
// second 130 is too early and 131 is due.
bool vyn_discover_in_lan_sweep_due(const vyn_discover_in_lan_ctx *ctx) {
    // Unsigned: a clock that went back starts a sweep too.
    return ctx->now_sec - ctx->last_sweep > ctx->core->conf->discover_in_lan_interval;
}

void vyn_discover_in_lan_build(vyn_discover_in_lan_ctx *ctx, in_addr interface_addr,
                               in_addr broadcast) {
    vyn_core *core = ctx->core;
    auto *f = reinterpret_cast<vyn_lan_discover *>(ctx->frame);
    // The buffer may still hold a received datagram or the previous announcement, so it is cleared
    // first. The header fields must be set after this.
    memset(f, 0, sizeof(*f));
    vyn_payload16_set_data_len(ctx->frame, kAnnouncementData);
    ctx->frame->type = VYN_PAYLOAD_LAN_DISCOVERY;
    ctx->frame->sub_type = 0;
    const uint64_t local_id = core->local_node->node_id;
    memcpy(f->key512, core->local_node->key512, sizeof(f->key512));
    vyn_put_be64(f->node_id, local_id);
    memcpy(f->addr4, &interface_addr, 4);
    const uint16_t port = first_listen_port4(core);
    // High byte first, as in a sockaddr: port 8443 is 0x20FB and is written as 0x20, 0xFB. The
    // receiver copies the two bytes straight into sin_port. The address above is already in
    // network order and needs no conversion.
    f->port[0] = static_cast<uint8_t>(port >> 8);
    f->port[1] = static_cast<uint8_t>(port);
    vyn_put_be64(f->time, ctx->now_usec);
    char addr[INET_ADDRSTRLEN] = "";
    char bcast[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &interface_addr, addr, sizeof(addr));
    inet_ntop(AF_INET, &broadcast, bcast, sizeof(bcast));
    snprintf(f->text, sizeof(f->text),
             "LAN DISCOVER node=%llu address=%s,port=%d,broadcast_address=%s", ull(local_id), addr,
             static_cast<int>(port), bcast);
}

int vyn_discover_in_lan_sweep(vyn_discover_in_lan_ctx *ctx) {
    vyn_core *core = ctx->core;
    if (core->local_node == nullptr) return 0;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int sent = 0;
    const int secure = core->conf->addr_secure;
    // getifaddrs() gives one entry per address, so an interface with two IPv4 addresses is
    // announced twice. The frame is rebuilt for each because it carries the address.
    for (ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!vyn_discover_in_lan_interface_eligible(ifa->ifa_flags)) continue;
        const in_addr addr = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr;
        // Stays zero when the entry has no IPv4 broadcast address, which the check below turns
        // into 255.255.255.255.
        in_addr bcast{};
        if (ifa->ifa_broadaddr != nullptr && ifa->ifa_broadaddr->sa_family == AF_INET) {
            bcast = reinterpret_cast<const sockaddr_in *>(ifa->ifa_broadaddr)->sin_addr;
        }
        // An interface without a broadcast address of its own gets the limited broadcast.
        // An address configured without one ("ip addr add a.b.c.d/24") reports its own
        // address in that place: sent there, the announcement would never leave the host.
        if (bcast.s_addr == 0 || bcast.s_addr == addr.s_addr) {
            bcast.s_addr = htonl(INADDR_BROADCAST);
        }
        char addr_text[VYN_ADDRESS4_TEXT];
        char bcast_text[VYN_ADDRESS4_TEXT];
        vyn_get_address4string(&addr, addr_text, secure);
        vyn_get_address4string(&bcast, bcast_text, secure);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 3,
                 "ifa->ifa_name[%s] [%s] broadcast[%s]\n", ifa->ifa_name, addr_text, bcast_text);
        vyn_discover_in_lan_build(ctx, addr, bcast);
        if (send_broadcast4(ctx, addr, bcast)) {
            sent++;
            // The frame's text names the addresses in the clear; the log line masks them as
            // every other line does.
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 3,
                     "send broadcast4 LAN DISCOVER node=%llu address=%s,port=%d,"
                     "broadcast_address=%s\n",
                     ull(core->local_node->node_id), addr_text,
                     static_cast<int>(first_listen_port4(core)), bcast_text);
        }
    }
    freeifaddrs(list);
    return sent;
}

// The checks run from the cheapest to the ones that need the node table, and nothing is sent until
// all have passed. The returned verdict names the step that ended the handling; the worker's own
// loop ignores it.
vyn_lan_verdict vyn_discover_in_lan_handle(vyn_discover_in_lan_ctx *ctx, const uint8_t *data,
                                           size_t len, const sockaddr_in *from) {
    vyn_core *core = ctx->core;
    if (len != sizeof(vyn_lan_discover)) return VYN_LAN_BAD_SIZE;
    vyn_lan_discover in;
    // The local copy gives the fields proper alignment, whatever address data has.
    memcpy(&in, data, sizeof(in));
    if (in.head[2] != VYN_PAYLOAD_LAN_DISCOVERY) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 1,
                 "handle_discover_lan_in_frame error in payload type=%d "
                 "VYN_PAYLOAD_TYPE_LAN_DISCOVER=%d\n",
                 static_cast<int>(in.head[2]), static_cast<int>(VYN_PAYLOAD_LAN_DISCOVERY));
        return VYN_LAN_BAD_TYPE;
    }
    const vyn_node *local = core->local_node;
    if (local == nullptr) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 1,
                 "handle_discover_lan_in_frame error local_uuid=%llu\n", ull(core->conf->node_id));
        return VYN_LAN_NO_LOCAL;
    }
    const uint64_t local_id = local->node_id;
    const uint64_t src = vyn_get_be64(in.node_id);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 3,
             "handle_discover_lan_in_frame src_node[%llu]\n", ull(src));
    // A broadcast also reaches listening sockets on the host that sent it, so the node regularly
    // hears itself and must not ping itself.
    if (src == local_id) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 3,
                 "handle_discover_lan_in_frame error in_src_uuid64=%llu local_node->uuid64=%llu\n",
                 ull(src), ull(local_id));
        return VYN_LAN_OWN;
    }
    const PeerView peer = view_peer(core, src, in.key512);
    if (!peer.found) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 1,
                 "handle_discover_lan_in_frame error dst node[%llu] not found!\n", ull(src));
        return VYN_LAN_UNKNOWN_PEER;
    }
    // The announcement is unsigned: the ping it draws must not go to an address that its
    // sender does not hold, and it must come from the peer it names.
    if (from == nullptr || memcmp(&from->sin_addr, in.addr4, 4) != 0) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 2,
                 "handle_discover_lan_in_frame error node[%llu] announces another address than "
                 "it sends from\n",
                 ull(src));
        return VYN_LAN_SPOOFED_SOURCE;
    }
    // Knowing the node id is not enough: the announced key must equal the one held in the node
    // table for that id.
    if (!peer.key_matches) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_DISCOVER_IN_LAN, 2,
                 "handle_discover_lan_in_frame error node[%llu] key512 mismatch\n", ull(src));
        return VYN_LAN_KEY_MISMATCH;
    }

    uint8_t out[VYN_PAYLOAD16_HEADER_LEN + sizeof(vyn_node_ping)] = {0};
    auto *frame = reinterpret_cast<vyn_payload16 *>(out);
    vyn_payload16_set_data_len(frame, sizeof(vyn_node_ping));
    frame->type = VYN_PAYLOAD_NODE;
    frame->sub_type = VYN_PAYLOAD_SUB_TYPE_LAN_PING;
    auto *ping = reinterpret_cast<vyn_node_ping *>(out + VYN_PAYLOAD16_HEADER_LEN);
    vyn_put_be64(ping->src, local_id);
    // The id is still in wire order, so it is copied as it came, while the local id has to be
    // converted.
    memcpy(ping->dst, in.node_id, sizeof(ping->dst));
    // Stamped from the core's node-frame clock, which never repeats a stamp: the peer takes
    // only stamps newer than the last it accepted from us.
    vyn_put_be64(ping->ts, vyn_core_node_frame_stamp(core, ctx->now_usec));
    ping->lan_port = htons(first_listen_port4(core));
    snprintf(ping->text, sizeof(ping->text), "(LAN)%llu --PING-> %llu", ull(local_id), ull(src));
    // Signing comes after the fields are filled in. In lite mode it is skipped and sig keeps the
    // zeros from the buffer's initialisation.
    if (!lite(core)) {
        ed25519_sign1(ping->sig, reinterpret_cast<const uint8_t *>(ping), kPingSigned,
                      core->ed25519_public_key, core->ed25519_private_key);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr, in.addr4, 4);
    // The port comes from the announcement and not from the datagram's source, because the
    // announcement left through a short-lived socket that is closed right after sending. The
    // address has already been found equal to the source.
    memcpy(&to.sin_port, in.port, 2);
    // A failed send is not retried here; the peer's next announcement leads to a new ping.
    if (peer.sock < 0 || vyn_udp_sendto(peer.sock, out, sizeof(out),
                                        reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0) {
        return VYN_LAN_SEND_FAILED;
    }
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DISCOVER_IN_LAN, 3,
             "handle_discover_lan_in_frame send %s\n", ping->text);
    return VYN_LAN_PINGED;
}
