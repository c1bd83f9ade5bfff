/*
 * Runs the worker that drains queued fragment frames into the session code. The thread alternates
 * a pass with a sleep; a pass pops slots from the receive ring, hands their frames to the session
 * code, gives the slots back and now and then expires old sessions. The context made by init holds
 * the session map and the pass counter that the thread works on. Init must therefore come before
 * start, and the thread must be gone before the sessions and the ring are freed.
 */
#include "vyn_reassembly_worker.h"

#include "vyn_alloc.h"
#include "vyn_core.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_payload16.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_time.h"
#include "vyn_worker.h"

namespace {

// Together these bound the wait in stop: 50 polls of 100000 microseconds, about 5 seconds.
constexpr int kStopPolls = 50;
constexpr uint64_t kStopPollUsec = 100000;

vyn_reassembly_ctx *ctx_of(vyn_worker *w) {
    return static_cast<vyn_reassembly_ctx *>(w->ctx);
}

#define RW_LOG(core, type, level, ...) \
    VYN_LOGF((core)->log, type, VYN_LOG_ID_FRAGMENT, level, __VA_ARGS__)

void *reassembly_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    vyn_reassembly_ctx *ctx = ctx_of(w);
    vyn_worker_started(w);
    // No frame is handled until this wait returns; only then does the loop begin.
    vyn_core_wait_primary(ctx->core, w);
    RW_LOG(ctx->core, VYN_LOG_TYPE_LOG, 1, "start %s success!\n", w->name);
    // The run flag is looked at once per round, so a stop request takes effect after the current
    // pass and sleep.
    while (vyn_worker_running(w)) {
        vyn_reassembly_worker_pass(w);
        vyn_worker_sleep(w, VYN_REASSEMBLY_SLEEP_USEC);
    }
    vyn_worker_leave(w);
    return nullptr;
}

void reassembly_release(vyn_worker *w) {
    vyn_reassembly_ctx *ctx = ctx_of(w);
    // Nothing was built when the context is null. Release clears the pointer at its end, so a
    // second call stops here too.
    if (ctx == nullptr) return;
    // Taken out of the context first, because the heap is still needed to free the context itself.
    vyn_core *core = ctx->core;
    // The thread has been joined by now (stop, or the core's release): what it left goes.
    if (ctx->sessions != nullptr) {
        vyn_reassembly_free_all(ctx);
        vyn_hash32_release(ctx->sessions);
    }
    vyn_heap_free(core->heap, w->receive_queue);
    w->receive_queue = nullptr;
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
}

int reassembly_init(vyn_worker *w, vyn_core *core) {
    auto *ctx =
        static_cast<vyn_reassembly_ctx *>(vyn_heap_zalloc(core->heap, sizeof(vyn_reassembly_ctx)));
    if (ctx == nullptr) {
        RW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Failed to allocate reassembly worker context\n");
        return -1;
    }
    ctx->core = core;
    // Attached before the remaining allocations so that a failure below can call
    // reassembly_release, which finds the partly built state through w->ctx and skips a missing
    // session map.
    w->ctx = ctx;
    ctx->sessions = vyn_hash32_create(core->heap, VYN_REASSEMBLY_MAP_BUCKETS);
    if (ctx->sessions == nullptr) {
        RW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Failed to create reassembly session map\n");
        reassembly_release(w);
        return -1;
    }
    // With mask 63 the ring has 64 slots and needs 64 x 89668 + 32 = 5738784 bytes.
    w->receive_queue =
        vyn_worker_queue_create(core->heap, VYN_REASSEMBLY_QUEUE_SLOT, VYN_REASSEMBLY_QUEUE_MASK);
    if (w->receive_queue == nullptr) {
        RW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "Failed to allocate reassembly worker ring buffer memory\n");
        reassembly_release(w);
        return -1;
    }
    RW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "%s init finish, ring buffer slot_size=%zu queue_length=%zu memory_size=%zu\n", w->name,
           static_cast<size_t>(VYN_REASSEMBLY_QUEUE_SLOT),
           static_cast<size_t>(VYN_REASSEMBLY_QUEUE_MASK),
           static_cast<size_t>(vyn_ring_buffer_fixed_sum_size(VYN_REASSEMBLY_QUEUE_SLOT,
                                                              VYN_REASSEMBLY_QUEUE_MASK)));
    return 0;
}

int reassembly_start(vyn_worker *w) {
    vyn_core *core = ctx_of(w)->core;
    RW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s starting worker thread...\n", w->name);
    const int rc = vyn_worker_spawn(w, reassembly_thread);
    if (rc == 0)
        RW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s worker thread created and detached\n", w->name);
    return rc;
}

// Shutdown mirrors start: the run flag goes, the thread is waited for and joined, and only
// then are the sessions it worked on freed.
int reassembly_stop(vyn_worker *w) {
    vyn_reassembly_ctx *ctx = ctx_of(w);
    vyn_core *core = ctx->core;
    RW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s stopping worker thread...\n", w->name);
    vyn_worker_request_stop(w);
    int polls = 0;
    // Polls until the thread reports that it has left or the limit is reached. The check after the
    // loop tells the two outcomes apart.
    while (vyn_worker_check(w) != 0 && polls < kStopPolls) {
        vyn_sleep_usec(kStopPollUsec);
        polls++;
    }
    if (vyn_worker_check(w) != 0) {
        RW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "%s worker thread did not exit in time\n", w->name);
        return 0;  // the core's release joins it before anything is freed
    }
    RW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s worker thread stopped after %d iterations\n", w->name,
           polls);
    vyn_worker_join(w);
    // Runs only after the join, so no pass can touch the map meanwhile. The map itself stays until
    // release.
    const uint32_t n = vyn_reassembly_free_all(ctx);
    RW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Shutdown: cleaned up %u active sessions\n", n);
    RW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s worker stopped\n", w->name);
    return 0;
}

}  // namespace

void vyn_reassembly_worker_pass(vyn_worker *w) {
    vyn_reassembly_ctx *ctx = ctx_of(w);
    // The batch limit keeps a pass finite even if the producer refills the ring as fast as it is
    // drained.
    for (uint32_t i = 0; i < VYN_REASSEMBLY_BATCH; i++) {
        auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->receive_queue));
        if (slot == nullptr) break;
        const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
        const uint32_t size = vyn_payload16_size(frame);
        // The slot maker copied the frame whole; its size field cannot pass the slot.
        if (size <= VYN_REASSEMBLY_QUEUE_SLOT - VYN_QUEUE_SLOT_HEADER_LEN) {
            vyn_reassembly_handle(ctx, slot->frame, size, &slot->src);
        }
        // An oversized frame is skipped but its slot still comes through here. The source is read
        // from inside the slot, so this must precede pop_submit, after which the producer may
        // overwrite it.
        vyn_reassembly_queue_release(ctx, &slot->src);
        vyn_ring_buffer_fixed_pop_submit(w->receive_queue);
    }
    // The counter moves on every pass, even with no active session, because the increment is
    // evaluated first. Passes 10, 20, 30 and so on reach the expiry.
    if (++ctx->passes % VYN_REASSEMBLY_EXPIRY_PASSES == 0 && ctx->active > 0) {
        vyn_reassembly_expire(ctx, vyn_timestamp_usec());
    }
}

const vyn_worker vyn_reassembly_worker_mod = {"reassembly_worker", reassembly_init,
                                              reassembly_release,  reassembly_start,
                                              reassembly_stop,     vyn_worker_wakeup};
