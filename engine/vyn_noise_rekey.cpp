// The re-key timers: when a light re-key starts, how long the previous keys stay in grace, and
// when an attempt that does not complete is given up.
#include "vyn_noise_internal.h"

#include <cstdio>

#include "vyn_pf_crypto_noise.h"

namespace vyn_noise {

bool in_rekey(const vyn_node *peer) {
    const uint32_t r = __atomic_load_n(&peer->rekey_state, __ATOMIC_RELAXED);
    return r == PENDING_P2 || r == INPROGRESS_P2;
}

// The grace period of the previous keys. Re-keys and restarts alike keep the slot they leave
// for that long, so frames already on their way still open.
uint64_t grace_sec(const vyn_core *core) {
    return core->conf->pqc_rekey_grace != 0 ? core->conf->pqc_rekey_grace : 5;
}

static void end_grace(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    printf("[REKEY] Node %llu: Grace period expired, freeing old ciphers\n", ull(peer->node_id));
    fflush(stdout);
    __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const int a = __atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1;
    vyn_noise_slot_clear(core, peer, a ^ 1);
    peer->last_rekey_time = ctx->now;
    vyn_noise_store(&peer->bytes_since_rekey, uint64_t{0}, __ATOMIC_RELAXED);
    peer->rekey_count++;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "Rekey grace period ended for node %llu, active_idx=%u, rekey_count_light=%llu\n",
           ull(peer->node_id), static_cast<unsigned>(a), ull(peer->rekey_count));
}

void rekey_schedule(vyn_noise_worker_ctx *ctx, vyn_node *peer, bool initiator) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    const bool complete = __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2;
    if (complete && peer->rekey_state == REKEY_GRACE) {
        if (ctx->now < peer->grace_end) return;
        end_grace(ctx, peer);
    }
    if (!complete || conf->pqc_rekey_mode == 0 || peer->rekey_state != REKEY_NONE) return;
    if (peer->last_rekey_time != 0 && ctx->now - peer->last_rekey_time < 60) return;
    if (peer->rekey_attempt_time != 0 && ctx->now - peer->rekey_attempt_time < 5) return;
    bool fire = false;
    if (conf->pqc_rekey_interval != 0) {
        if (peer->last_rekey_time != 0) {
            fire = ctx->now - peer->last_rekey_time >= conf->pqc_rekey_interval;
        } else {
            fire = peer->handshake_start_time != 0 &&
                   ctx->now - peer->handshake_start_time >= conf->pqc_rekey_interval;
        }
    }
    if (!fire && conf->pqc_rekey_bytes != 0) {
        fire = vyn_noise_load(&peer->bytes_since_rekey, __ATOMIC_RELAXED) >= conf->pqc_rekey_bytes;
    }
    if (!fire || !initiator) return;
    printf("[REKEY] Node %llu: Rekey started\n", ull(peer->node_id));
    fflush(stdout);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "Light rekey initiated for node %llu (rekey_count_light=%llu)\n", ull(peer->node_id),
           ull(peer->rekey_count));
    free_handshake(peer);
    __atomic_store_n(&peer->rekey_state, uint32_t{PENDING_P2}, __ATOMIC_RELEASE);
    peer->handshake_start_time = 0;
    peer->rekey_attempt_time = ctx->now;
    set_handshake_status(peer, 0);
}

// A re-key (or a restart that keeps traffic) that did not complete in 20 seconds: the active
// slot stays valid and the attempt is tried again; the fourth time-out gives up for now.
bool rekey_timed_out(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    if (!in_rekey(peer) || peer->handshake_start_time == 0) return false;
    if (ctx->now - peer->handshake_start_time < VYN_NOISE_RETRY_SEC) return true;
    peer->rekey_retries++;
    free_handshake(peer);
    if (peer->rekey_retries <= 3) {
        NW_LOG(ctx->core, VYN_LOG_TYPE_LOG, 3,
               "Rekey timeout for node %llu (attempt %llu/%d), retrying\n", ull(peer->node_id),
               ull(peer->rekey_retries), 3);
    } else {
        NW_LOG(ctx->core, VYN_LOG_TYPE_ERROR, 1,
               "Rekey FAILED for node %llu after %d retries, aborting. active_cipher_idx=%u still "
               "valid.\n",
               ull(peer->node_id), 3, static_cast<unsigned>(peer->active_cipher));
        printf("[REKEY] Node %llu: Rekey FAILED after %d retries\n", ull(peer->node_id), 3);
        fflush(stdout);
        peer->rekey_retries = 0;
    }
    __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
    set_handshake_status(peer, 2);
    peer->rekey_attempt_time = ctx->now;
    return false;
}

}  // namespace vyn_noise
