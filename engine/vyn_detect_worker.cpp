/*
 * Looks for a direct UDP path to peers that lack one by sending probes to port after port of the
 * IPv4 addresses they pushed. The thread reads the clock, runs one pass over the node table and
 * sleeps briefly if a probe went out, longer if none did. In a pass, check decides whether a peer
 * is due and step moves it on by one port, so a sweep spreads over many passes and peers take
 * turns. Progress and back-off are kept in one record per node slot. The core's read lock is taken
 * anew for each slot.
 */
#include "vyn_detect_worker.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_index_worker.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_worker.h"

namespace {

constexpr uint32_t kFrameBuffer = 65535;
// Microseconds: an idle worker looks again after one second, a sweeping one after a millisecond.
constexpr uint64_t kIdleUsec = 1000000;
constexpr uint64_t kBusyUsec = 1000;

// uint64_t is unsigned long on some platforms, which would not match the %llu of the log formats.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_log_ctx *logc(const vyn_detect_worker_ctx *ctx) {
    return ctx->core->log;
}

enum class Step { skip, sweep };

// Whether the peer is due a sweep step now (caller holds the read lock).
Step check(vyn_detect_worker_ctx *ctx, vyn_node *peer, vyn_detect_peer *st) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    const uint64_t local_id = core->local_node->node_id;
    const uint64_t id = peer->node_id;
    const int status = static_cast<int>(vyn_node_udp_status(peer));
    // A silent local node still probes forwarding peers, and no others.
    if ((core->local_node->type & VYN_NODE_TYPE_SILENT) &&
        !(peer->type & (VYN_NODE_TYPE_FORWARD | VYN_NODE_TYPE_WS_FORWARD))) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
                 "Skip Detect [%llu]->[%llu] node type is SLIENCE and not FWD\n", ull(local_id),
                 ull(id));
        return Step::skip;
    }
    if (status & VYN_UDP_REACHABLE) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
                 "Skip Detect [%llu]->[%llu] already P2P status=%d\n", ull(local_id), ull(id),
                 status);
        // Once a direct path exists the back-off starts over, so if the path is lost the next wait
        // is the shortest one. The time of the last sweep is kept and still counts.
        if (st->attempts != 0) {
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
                     "Node %llu Number of attempt reset \n", ull(id));
            st->attempts = 0;
        }
        return Step::skip;
    }
    // Sweeping pays only while the pushed addresses are fresh. A push_time of 0 makes the
    // difference the whole time since the epoch, so such a peer is skipped.
    const uint64_t since_push = ctx->now_sec - peer->push_time;
    if (since_push > VYN_DETECT_PUSH_ADDRESS_INTERVAL_SEC) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
                 "Skip Detect [%llu]->[%llu] status=%d time_difference(%lu) > "
                 "VYN_DETECT_PUSH_ADDRESS_INTERVAL_SEC(%lu) last_push_addr_sec=%lu\n",
                 ull(local_id), ull(id), status, static_cast<unsigned long>(since_push),
                 static_cast<unsigned long>(VYN_DETECT_PUSH_ADDRESS_INTERVAL_SEC),
                 static_cast<unsigned long>(peer->push_time));
        return Step::skip;
    }
    // The wait grows by one base interval per finished sweep: with full_detect_interval at 60,
    // attempts of 0, 1 and 2 give 60, 120 and 180 seconds.
    const uint32_t interval =
        static_cast<uint32_t>((st->attempts + 1) * conf->full_detect_interval);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
             "Full detect backoff interval is %d\n", static_cast<int>(interval));
    const uint64_t since_sweep = ctx->now_sec - st->last_full_sweep;
    // Zero means that no sweep has finished yet, so the first one starts at once. The time is set
    // only when step reaches the end port, so a sweep that follows a long enough wait is not held
    // up between its ports.
    if (st->last_full_sweep != 0 && since_sweep < interval) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
                 "Skip Detect [%llu]->[%llu] status=%d full_detect_time_difference(%lu) < "
                 "full_detect_interval_sec(%lu) last_full_detect_sec=%lu\n",
                 ull(local_id), ull(id), status, static_cast<unsigned long>(since_sweep),
                 static_cast<unsigned long>(interval),
                 static_cast<unsigned long>(st->last_full_sweep));
        return Step::skip;
    }
    return Step::sweep;
}

// Moves the sweep on by one port and probes the address taken at the start of the step.
void step(vyn_detect_worker_ctx *ctx, vyn_node *peer, vyn_detect_peer *st) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    const uint32_t start = conf->port_detect_start;
    const uint32_t end = conf->port_detect_end;
    const vyn_address_list *pushed = peer->pushed2_addresses.list();
    vyn_address entry;
    // The first three entries of the pushed list are used in turn; the copy avoids any assumption
    // about their alignment.
    memcpy(&entry, &pushed->entries[st->addr_index % 3], sizeof(entry));
    uint8_t addr[4];
    memcpy(addr, entry.addr, 4);
    memcpy(st->addr, addr, 4);
    // Anything but IPv4 counts as empty, and so does 0.0.0.0.
    const bool empty = entry.type != VYN_AF_INET || (addr[0] | addr[1] | addr[2] | addr[3]) == 0;
    if (!empty) {
        // With a range of 100 to 102, port goes from 0 to 100, 101 and 102; the next step gets
        // 103, goes back to 100 and moves addr_index on. A port below a raised start jumps up to
        // it.
        st->port = st->port < start ? start : st->port + 1;
        if (st->port > end) {
            st->port = start;
            st->addr_index = static_cast<uint8_t>((st->addr_index + 1) % 3);
        }
    } else {
        // The time is noted when the last of the three entries is empty. An empty entry costs one
        // step without a probe, and the next step looks at the following entry.
        if (st->addr_index >= 2) st->empty_list_time = ctx->now_sec;
        st->addr_index = static_cast<uint8_t>((st->addr_index + 1) % 3);
        st->port = start;
    }
    if (st->port == start) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 4,
                 "#START FULL DECETE node[%llu] idx[%d]\n", ull(peer->node_id),
                 static_cast<int>(st->addr_index));
    }
    // A range that starts at 0 can bring port to 0, which is no destination for a datagram.
    if (st->port != 0 && !empty) {
        const uint64_t local_id = core->local_node->node_id;
        // Sweep probes are signed in lite mode too.
        vyn_index_detect_build(core, ctx->frame, peer->node_id, 'd', "FULL_DETECT", ctx->now_usec,
                               true);
        vyn_address to{};
        to.type = VYN_AF_INET;
        memcpy(to.addr, addr, 4);
        // The address holds the port in network byte order, while st->port counts in the machine's
        // own.
        to.port = htons(static_cast<uint16_t>(st->port));
        vyn_send_to_address_through_all_sockets(core, &to, ctx->frame);
        // Tells the thread to take the short sleep; it stays set for the rest of the pass whatever
        // later peers do.
        ctx->sent = 1;
        st->last_probe_usec = ctx->now_usec;
        char text[VYN_SOCKET6_TEXT];
        vyn_get_ip_port_string(&to, text, conf->addr_secure);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 4,
                 "Try node address [%llu]->[%llu]%s status=%d\n", ull(local_id), ull(peer->node_id),
                 text, static_cast<int>(vyn_node_udp_status(peer)));
    }
    // The end port of one address finishes the sweep, so the next address waits until the back-off
    // in check has passed.
    if (st->port == end) {
        st->last_full_sweep = ctx->now_sec;
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 4,
                 "#END FULL DECETE node[%llu] idx[%d]\n", ull(peer->node_id),
                 static_cast<int>(st->addr_index));
        if (st->attempts >= VYN_DETECT_MAX_ATTEMPTS) {
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 5,
                     "Reset num full attempt %d for node %llu \n", 100, ull(peer->node_id));
            // Goes back to 1, not 0: the wait falls to twice the base interval instead of growing
            // further.
            st->attempts = 1;
        } else {
            st->attempts++;
        }
    }
}

void *detect_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<vyn_detect_worker_ctx *>(w->ctx);
    vyn_worker_started(w);
    // The outcome decides only about the log line; whether the loop runs at all is up to
    // vyn_worker_running.
    if (vyn_core_wait_primary(ctx->core, w)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 1, "start %s success!\n",
                 w->name);
    }
    while (vyn_worker_running(w)) {
        // The clock is read once per pass, so all peers in it are judged by, and probed with, the
        // same time.
        vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec);
        const int sent = vyn_detect_worker_pass(ctx);
        vyn_worker_sleep(w, sent ? kBusyUsec : kIdleUsec);
    }
    vyn_worker_leave(w);
    return nullptr;
}

int detect_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<vyn_detect_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_detect_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    // Attached before the other allocations, so that the release in the failure branch below can
    // find what was already made.
    w->ctx = ctx;
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, kFrameBuffer));
    // At least one record, because vyn_detect_peer_of falls back on the first.
    ctx->peer_count = core->node_capacity > 0 ? core->node_capacity : 1;
    ctx->peers = static_cast<vyn_detect_peer *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_detect_peer) * ctx->peer_count));
    if (ctx->frame == nullptr || ctx->peers == nullptr) {
        w->release(w);
        return -1;
    }
    ctx->frame->type = VYN_PAYLOAD_INDEX;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 1, "%s init finish\n", w->name);
    return 0;
}

void detect_release(vyn_worker *w) {
    auto *ctx = static_cast<vyn_detect_worker_ctx *>(w->ctx);
    // Covers an init that failed before the context existed, and a second release.
    if (ctx == nullptr) return;
    // Kept aside because the heap and the log are still needed once ctx is freed.
    vyn_core *core = ctx->core;
    vyn_heap_free(core->heap, ctx->peers);
    vyn_heap_free(core->heap, ctx->frame);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_DETECT_WORKER, 1, "%s release finish\n",
             w->name);
}

int detect_start(vyn_worker *w) {
    return vyn_worker_spawn(w, detect_thread);
}

int detect_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    // Reads the context, so a stop has to come before the release.
    VYN_LOGF(static_cast<vyn_detect_worker_ctx *>(w->ctx)->core->log, VYN_LOG_TYPE_LOG,
             VYN_LOG_ID_DETECT_WORKER, 1, "%s stop worker\n", w->name);
    return 0;
}

// Nothing is queued for this worker: it works on its own clock.
int detect_notify(vyn_worker *) {
    return 0;
}

}  // namespace

// The initialisers are positional: the order of the functions must follow the fields of
// vyn_worker.
const vyn_worker vyn_detect_worker_mod = {"detect_worker", detect_init, detect_release,
                                          detect_start,    detect_stop, detect_notify};

vyn_detect_peer *vyn_detect_peer_of(vyn_detect_worker_ctx *ctx, const vyn_node *node) {
    // The slot number comes from the pointer, so node must point into core->nodes. An index
    // outside the records gets the first one, and the result is never null.
    const ptrdiff_t i = node - ctx->core->nodes;
    if (i < 0 || static_cast<uint64_t>(i) >= ctx->peer_count) return &ctx->peers[0];
    // A hot delete frees the slot and the next node added takes it: what was kept for the
    // node before (replay floors, back-off) is not the new one's.
    vyn_detect_peer *st = &ctx->peers[i];
    // The records start zeroed, so the first use of a slot normally takes this path too.
    if (st->node_id != node->node_id) {
        memset(st, 0, sizeof(*st));
        st->node_id = node->node_id;
    }
    return st;
}

int vyn_detect_worker_pass(vyn_detect_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    uint64_t index_count = 0;
    // Without index addresses there is nothing to do, and the thread takes its long sleep. The
    // count is copied as bytes, which needs no alignment.
    if (core->index_addresses != nullptr) memcpy(&index_count, &core->index_addresses->count, 8);
    if (index_count == 0 || core->node_count == 0 || core->local_node == nullptr) return 0;
    ctx->sent = 0;
    const uint32_t pause = core->conf->detect_pause_usec;
    for (uint32_t i = 0;; i++) {
        // Locked per slot, so a writer waits for one peer at most and not for a whole pass.
        pthread_rwlock_rdlock(&core->rwlock);
        // Read again under each lock, because the table can change while it is released.
        if (i >= vyn_node_extent(core)) {
            pthread_rwlock_unlock(&core->rwlock);
            break;
        }
        vyn_node *peer = &core->nodes[i];
        // Carries the outcome past the unlock, after which peer must no longer be used.
        bool stepped = false;
        if (peer->in_use != 0 && peer != core->local_node) {
            vyn_detect_peer *st = vyn_detect_peer_of(ctx, peer);
            if (check(ctx, peer, st) == Step::sweep) {
                step(ctx, peer, st);
                stepped = true;
            }
        }
        pthread_rwlock_unlock(&core->rwlock);
        // The pause paces the sweep; it is taken without the lock so that a configuration
        // update never waits for it.
        if (stepped && pause != 0) vyn_sleep_usec(pause);
    }
    // Reports a probe sent, not a step made: a pass that met only empty entries returns 0 and is
    // followed by the long sleep.
    return ctx->sent;
}
