#include "vyn_pf_worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_drv_linux.h"
#include "vyn_log.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_udp.h"
#include "vyn_worker.h"

namespace {

struct pf_worker_ctx {
    vyn_core *core;
    vyn_pf_array *chain;
    vyn_udp_batch *batch;
    vyn_noise_reader *reader;  // its passes seal and open
    int wake_fd;               // eventfd: a notify reaches the worker in its poll on the tun queue
    int tun_fd;                // the tun queue the worker reads, or -1
};

pf_worker_ctx *ctx_of(vyn_worker *w) {
    return static_cast<pf_worker_ctx *>(w->ctx);
}

// The slot's reserved word: the ticket, a result (8 bits) and a state (2 bits).
enum : uint32_t { OFFERED = 0, TAKEN = 1, HELPING = 2, DONE = 3 };
constexpr uint32_t kStateBits = 0x3;
constexpr uint32_t kResultShift = 2;
constexpr uint32_t kTicketShift = 32 - VYN_PF_TICKET_BITS;
static_assert(kResultShift + 8 == kTicketShift);
// Results of a helper: left to the chain, opened, or 2 + the reason to refuse the frame.
constexpr uint32_t kLeft = 0, kOpened = 1, kRefused = 2;

uint32_t *claim_word(vyn_queue_slot *slot) {
    return &slot->reserved;
}

// Takes a slot for its own worker; what a helper made of it (as vyn_pf_ctx::opened).
int take(vyn_queue_slot *slot) {
    uint32_t *word = claim_word(slot);
    uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((v >> kTicketShift) == 0) return 0;
    if ((v & kStateBits) == OFFERED &&
        __atomic_compare_exchange_n(word, &v, v | TAKEN, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        return 0;
    }
    // A helper is opening it: a matter of microseconds, unless the helper lost its processor.
    for (uint32_t spins = 0; (v & kStateBits) != DONE; spins++) {
        if (spins < 2000) {
            vyn_cpu_relax();
        } else {
            sched_yield();
        }
        v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    }
    const uint32_t result = (v >> kResultShift) & 0xff;
    if (result == kOpened) return 1;
    if (result >= kRefused) return -static_cast<int>(result - kRefused);
    return 0;
}

vyn_queue_slot *slot_at(vyn_ring_buffer_fixed *q, uint32_t i) {
    return reinterpret_cast<vyn_queue_slot *>(q->slots + uint64_t{i & q->mask} * q->slot_size);
}

// The lowest counter of each peer's frames that a queue holds and its worker has not passed
// yet. A frame opened ahead moves its slot's replay window up to its own counter, so a frame
// of the same peer whose counter lies a window or more below that would be refused as a
// replay when its turn comes: the helper opens only frames within the window of the oldest.
struct queue_floors {
    static constexpr uint32_t kPeers = 16;
    uint32_t count = 0;
    uint64_t peer[kPeers];
    uint64_t counter[kPeers];

    // The counter at or above which a frame of the peer is not opened ahead.
    uint64_t limit(uint64_t src) const {
        for (uint32_t k = 0; k < count; k++) {
            if (peer[k] == src) return counter[k] + VYN_NOISE_REPLAY_WINDOW;
        }
        return 0;
    }
    void add(uint64_t src, uint64_t c) {
        for (uint32_t k = 0; k < count; k++) {
            if (peer[k] == src) {
                if (c < counter[k]) counter[k] = c;
                return;
            }
        }
        // Frames of more peers than fit: the worker opens those alone (their limit is 0).
        if (count == kPeers) return;
        peer[count] = src;
        counter[count++] = c;
    }
};

// The frames from the worker's position up to w. Only header bytes that no stage changes are
// read (the frame the worker holds now counts too). A slot the worker has passed may be filled
// anew while it is read here: what it held then counts for nothing, as the read position told
// after the read shows. A frame shorter than its header gives a floor of stray bytes, which
// can only hold back frames of a peer with that id.
void find_floors(vyn_ring_buffer_fixed *q, uint32_t r, uint32_t w, queue_floors *f) {
    for (uint32_t i = r; i != w; i = (i + 1) & q->mask) {
        const vyn_queue_slot *slot = slot_at(q, i);
        if (slot->kind != VYN_QUEUE_KIND_RECEIVED) continue;
        const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
        const vyn_ipframe_header *h = vyn_ipframe(frame);
        if (frame->type != VYN_PAYLOAD_IP_FRAME || !vyn_ipframe_marked(h)) continue;
        const uint64_t src = vyn_ipframe_src(h), counter = vyn_ipframe_counter(h);
        const uint32_t now = __atomic_load_n(&q->read, __ATOMIC_ACQUIRE);
        // Behind the worker: passed, and maybe filled anew.
        if (((i - now) & q->mask) >= ((w - now) & q->mask)) continue;
        f->add(src, counter);
    }
}

// Opens ahead what one queue holds behind the frame its worker passes now, from the back.
int help_queue(vyn_core *core, vyn_ring_buffer_fixed *q) {
    const uint32_t w = __atomic_load_n(&q->write, __ATOMIC_ACQUIRE);
    const uint32_t r = __atomic_load_n(&q->read, __ATOMIC_ACQUIRE);
    if (((w - r) & q->mask) < VYN_PF_HELP_BACKLOG) return 0;
    queue_floors floors;
    find_floors(q, r, w, &floors);
    int opened = 0;
    for (uint32_t i = (w - 1) & q->mask; i != ((r - 1) & q->mask); i = (i - 1) & q->mask) {
        vyn_queue_slot *slot = slot_at(q, i);
        uint32_t *word = claim_word(slot);
        uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if ((v >> kTicketShift) == 0) continue;
        // Its worker has come this far: what lies before is its own.
        if ((v & kStateBits) == TAKEN) break;
        if ((v & kStateBits) != OFFERED) continue;
        // A slot its worker passed and the select thread filled again carries another ticket.
        if (!__atomic_compare_exchange_n(word, &v, (v & ~kStateBits) | HELPING, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            continue;
        }
        uint32_t result = kLeft;
        if (slot->kind == VYN_QUEUE_KIND_RECEIVED) {
            auto *frame = reinterpret_cast<vyn_payload16 *>(slot->frame);
            const int made = vyn_noise_open_ahead(
                core, frame, floors.limit(vyn_ipframe_src(vyn_ipframe(frame))));
            result = made > 0   ? kOpened
                     : made < 0 ? kRefused + static_cast<uint32_t>(-made)
                                : kLeft;
        }
        const uint32_t ticket = v & ~((1u << kTicketShift) - 1);
        __atomic_store_n(word, ticket | result << kResultShift | DONE, __ATOMIC_RELEASE);
        if (result != kLeft) opened++;
    }
    return opened;
}

// The worker's place in the core's ring, which names the tun queue it reads.
int position(const vyn_core *core, const vyn_worker *w) {
    for (int i = 0; i < core->pf_worker_count; i++) {
        if (core->pf_workers[i] == w) return i;
    }
    return -1;
}

void *pf_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    pf_worker_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    vyn_worker_started(w);
    vyn_core_wait_primary(core, w);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 1, "start %s success!\n", w->name);
    vyn_udp_batch_open(ctx->batch);
    while (vyn_worker_running(w)) {
        if (vyn_pf_worker_pass(w) > 0) continue;
        if (vyn_pf_worker_help(w) > 0) continue;
        // No spinning for more: on a machine whose processors are all busy, a worker that
        // watches its queues takes the time its producers need, and a wake-up costs less. The
        // pass has flushed its batch: a peer's send lock held through the sleep would stall
        // every other worker that seals for that peer. A device in error is not watched: its
        // next read comes after the pause.
        assert(!vyn_udp_batch_holds_lock());
        const int tun_fd = vyn_pf_tun_watch(ctx->chain, ctx->tun_fd);
        vyn_wake_wait_fds(&w->wake, ctx->wake_fd, &tun_fd, tun_fd >= 0 ? 1 : 0,
                          VYN_PF_WORKER_SLEEP_USEC);
    }
    vyn_udp_batch_open(nullptr);
    vyn_worker_leave(w);
    return nullptr;
}

int pf_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<pf_worker_ctx *>(vyn_heap_zalloc(core->heap, sizeof(pf_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    ctx->tun_fd = -1;
    w->ctx = ctx;
    const vyn_conf *conf = core->conf;
    const uint32_t slot = vyn_pf_slot_size(conf);
    ctx->chain = vyn_pf_chain_build(core);
    ctx->batch = vyn_udp_batch_create(core->heap, &core->drops);
    ctx->reader = vyn_noise_reader_join(core);
    ctx->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w->receive_queue = vyn_worker_queue_create(core->heap, slot, conf->pf_queue_len[0]);
    w->ws_receive_queue = vyn_worker_queue_create(core->heap, slot, conf->pf_queue_len[0]);
    const bool noise = (conf->crypto & VYN_CRYPTO_NOISE) != 0;
    if (ctx->chain == nullptr || ctx->batch == nullptr || (noise && ctx->reader == nullptr) ||
        ctx->wake_fd < 0 || w->receive_queue == nullptr || w->ws_receive_queue == nullptr) {
        w->release(w);
        return -1;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 1, "%s init finish\n", w->name);
    return 0;
}

void pf_release(vyn_worker *w) {
    pf_worker_ctx *ctx = ctx_of(w);
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    vyn_heap_free(core->heap, w->receive_queue);
    vyn_heap_free(core->heap, w->ws_receive_queue);
    w->receive_queue = w->ws_receive_queue = nullptr;
    if (ctx->chain != nullptr) {
        vyn_pf_release(core, ctx->chain);
        vyn_pf_array_free(ctx->chain);
    }
    vyn_udp_batch_free(core->heap, ctx->batch);
    if (ctx->wake_fd >= 0) close(ctx->wake_fd);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
}

// The device is open when the core starts its packet-filter workers: every queue of it gets
// one reader, the worker of its position in the ring.
int pf_start(vyn_worker *w) {
    pf_worker_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    const int index = position(core, w);
    const int queue =
        core->conf->activate_tun && index >= 0 && index < core->tun_queues ? index : -1;
    if (vyn_pf_chain_attach_tun(core, ctx->chain, queue, true) != 0) return -1;
    ctx->tun_fd = queue >= 0 ? vyn_tun_queue_fd(core, queue) : -1;
    return vyn_worker_spawn(w, pf_thread);
}

int pf_notify(vyn_worker *w) {
    pf_worker_ctx *ctx = ctx_of(w);
    if (ctx != nullptr && ctx->wake_fd >= 0) vyn_wake_signal_fd(&w->wake, ctx->wake_fd);
    return 0;
}

int pf_stop(vyn_worker *w) {
    __atomic_store_n(&w->run, 0, __ATOMIC_RELEASE);
    return pf_notify(w);
}

}  // namespace

const vyn_worker vyn_pf_worker_mod = {"pf_worker", pf_init, pf_release,
                                      pf_start,    pf_stop, pf_notify};

uint32_t vyn_pf_slot_size(const vyn_conf *conf) {
    const uint32_t mtu = conf->mtu > 1280 ? static_cast<uint32_t>(conf->mtu) : 1280u;
    uint32_t frame = mtu + VYN_PF_SLOT_FRAME_EXTRA;
    if (conf->payload_block_size != 0 && frame > conf->payload_block_size) {
        frame = conf->payload_block_size;
    }
    return (VYN_QUEUE_SLOT_HEADER_LEN + frame + 63u) & ~63u;
}

void vyn_pf_worker_offer(vyn_queue_slot *slot, uint32_t ticket) {
    __atomic_store_n(claim_word(slot), (ticket << kTicketShift) | OFFERED, __ATOMIC_RELAXED);
}

void vyn_pf_worker_call_help(vyn_core *core, const vyn_worker *busy) {
    const uint8_t count = core->pf_worker_count;
    if (count < 2 || (core->conf->crypto & VYN_CRYPTO_NOISE) == 0) return;
    const int at = position(core, busy);
    vyn_worker *helper = core->pf_workers[(at + 1) % count];
    helper->notify(helper);
}

int vyn_pf_worker_help(vyn_worker *w) {
    pf_worker_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    if ((core->conf->crypto & VYN_CRYPTO_NOISE) == 0 || core->pf_worker_count < 2) return 0;
    int opened = 0;
    pthread_rwlock_rdlock(&core->rwlock);
    vyn_noise_reader_enter(ctx->reader);
    for (uint8_t i = 0; i < core->pf_worker_count; i++) {
        vyn_worker *other = core->pf_workers[i];
        if (other != w && other->receive_queue != nullptr) {
            opened += help_queue(core, other->receive_queue);
        }
    }
    vyn_noise_reader_leave(ctx->reader);
    pthread_rwlock_unlock(&core->rwlock);
    return opened;
}

vyn_pf_array *vyn_pf_worker_chain(vyn_worker *worker) {
    return ctx_of(worker)->chain;
}

int vyn_pf_worker_pass(vyn_worker *w) {
    pf_worker_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    int handled = 0;
    vyn_pf_pass_clock(ctx->chain);
    pthread_rwlock_rdlock(&core->rwlock);
    vyn_noise_reader_enter(ctx->reader);
    for (int step = 0; step < VYN_PF_WORKER_BATCH; step++) {
        auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->receive_queue));
        if (slot != nullptr) {
            // The select thread receives a whole batch into consecutive slots and leaves the
            // ones it handed elsewhere (node, handshake frames) marked as not for the chain.
            const int opened = take(slot);
            if (slot->kind == VYN_QUEUE_KIND_RECEIVED) {
                vyn_pf_inet_opened(core, ctx->chain, reinterpret_cast<vyn_payload16 *>(slot->frame),
                                   &slot->src, opened);
            }
            vyn_ring_buffer_fixed_pop_submit(w->receive_queue);
            handled++;
        }
        auto *ws = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->ws_receive_queue));
        if (ws != nullptr) {
            vyn_pf_inet(core, ctx->chain, reinterpret_cast<vyn_payload16 *>(ws->frame), &ws->src);
            vyn_ring_buffer_fixed_pop_submit(w->ws_receive_queue);
            handled++;
        }
        if (slot == nullptr && ws == nullptr) break;
    }
    handled +=
        vyn_pf_tun_read(core, ctx->chain,
                        (core->tun_offload & VYN_TUN_VNET_HDR) != 0 ? VYN_PF_WORKER_TUN_READS
                                                                    : VYN_PF_WORKER_TUN_PACKETS);
    vyn_noise_reader_leave(ctx->reader);
    pthread_rwlock_unlock(&core->rwlock);
    vyn_udp_batch_flush();
    vyn_pf_tun_flush(ctx->chain);
    return handled;
}
