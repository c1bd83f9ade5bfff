/*
 * Runs the arc4 cipher over packets in place, in up to two layers: one over the IP packet, keyed
 * for the far end, and one over the hop range of a relayed frame, keyed for the neighbouring hop.
 * The route stages handle the first layer, inet_frame and the forward stages the second. Each goes
 * through crypt_for, which takes a copy of the node's state under the lock and works on the data
 * outside it. arc4_init must have filled the map before any stage runs, since a node without an
 * entry ends in miss().
 */
#include "vyn_pf_crypto_arc4.h"

#include <pthread.h>

#include <cstring>

#include "arc4.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_core.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_legacy.h"
#include "vyn_wipe.h"

namespace {

// The module's state in one chain. The lock guards the map, the stored key period and the
// states: keying runs under it and every copy of a state is taken under it.
struct arc4_priv {
    pthread_mutex_t lock;
    // The core's key period the states were last keyed for; state_copy compares it with the core's
    // to notice stale states.
    int32_t key_period;
    vyn_hash32_map *states;  // 8-byte node id -> vyn_arc4_state (pointer)
};

// kTunMiss serves both tun_route and tun_fwd, and kInetFrameMiss both inet_frame and inet_fwd, so
// the stage named in a log line need not be the one that missed.
constexpr const char *kTunMiss = "vyn_pf_crypto_arc4 tun_frame node[%llu] miss key\n";
constexpr const char *kInetFrameMiss = "vyn_pf_crypto_arc4 pf_inet_frame_cb node[%llu] miss key\n";
constexpr const char *kInetRouteMiss = "vyn_pf_crypto_arc4 inet_route node[%llu] miss key\n";

// Leaves the state as it was when the node has no secrets.
void key_state(vyn_core *core, vyn_node *node, vyn_arc4_state *state) {
    vyn_build_crypto_key(core, node);
    const vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
    if (sec != nullptr) arc4_setup(state, sec->crypto_key, sizeof sec->crypto_key);
}

// Keys every existing state again; the lock is held.
void rekey_all(vyn_core *core, arc4_priv *p) {
    // Stored before any key is built: if the period moves on during the loop, the next state_copy
    // sees a difference and keys again.
    p->key_period = __atomic_load_n(&core->key_period, __ATOMIC_RELAXED);
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *node = vyn_node_at(core, i);
        if (node->in_use == 0) continue;
        vyn_kv32 *kv = vyn_hash32_get(p->states, &node->node_id, sizeof node->node_id);
        if (kv == nullptr) continue;
        key_state(core, node, static_cast<vyn_arc4_state *>(vyn_kv32_get_value(kv)));
    }
}

// Copies the keyed state of a node (keying all of them first when the key period moved on).
bool state_copy(vyn_core *core, arc4_priv *p, uint64_t node_id, vyn_arc4_state *out) {
    pthread_mutex_lock(&p->lock);
    if (p->key_period != __atomic_load_n(&core->key_period, __ATOMIC_RELAXED)) {
        rekey_all(core, p);
    }
    vyn_kv32 *kv = vyn_hash32_get(p->states, &node_id, sizeof node_id);
    // Copied under the lock because rekey_all rewrites the stored states in place.
    if (kv != nullptr) memcpy(out, vyn_kv32_get_value(kv), sizeof *out);
    pthread_mutex_unlock(&p->lock);
    return kv != nullptr;
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

int miss(vyn_core *core, const char *line, uint64_t node_id) {
    VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 3, line, ull(node_id));
    return VYN_PF_ERROR;
}

// Processes data with a fresh copy of the node's state; false when it has none.
bool crypt_for(vyn_core *core, vyn_pf *pf, uint64_t node_id, uint8_t *data, uint32_t len) {
    // arc4_crypt advances the state it is given. Working on a copy keeps the stored one at its
    // starting point, so lost or reordered packets do not put the two ends out of step.
    vyn_arc4_state st;
    if (!state_copy(core, static_cast<arc4_priv *>(pf->priv), node_id, &st)) return false;
    arc4_crypt(&st, data, len);
    vyn_wipe(&st, sizeof st);
    return true;
}

int arc4_init(vyn_core *core, vyn_pf *pf) {
    auto *p = static_cast<arc4_priv *>(vyn_heap_zalloc(core->heap, sizeof(arc4_priv)));
    if (p == nullptr) return -1;
    const uint32_t buckets = core->node_capacity > 0 ? core->node_capacity : 1;
    p->states = vyn_hash32_create(core->heap, buckets);
    // The mutex is tried only once the map exists, so on either failure there is at most a map to
    // release and never a mutex to destroy.
    if (p->states == nullptr || pthread_mutex_init(&p->lock, nullptr) != 0) {
        if (p->states != nullptr) vyn_hash32_release(p->states);
        vyn_heap_free(core->heap, p);
        return -1;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 1,
             "crypto arc4 selected: the packets carry no integrity protection\n");
    p->key_period = __atomic_load_n(&core->key_period, __ATOMIC_RELAXED);
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *node = vyn_node_at(core, i);
        if (node->in_use == 0) continue;
        auto *st =
            static_cast<vyn_arc4_state *>(vyn_heap_zalloc(core->heap, sizeof(vyn_arc4_state)));
        // A node whose state cannot be allocated is left out and init still succeeds; its packets
        // then take the miss path.
        if (st == nullptr) continue;
        key_state(core, node, st);
        if (vyn_hash32_set(p->states, &node->node_id, sizeof node->node_id, st, 0) == nullptr) {
            vyn_heap_free(core->heap, st);
        }
    }
    // Set only when everything is built: after a failed init, conf and release find the record's
    // null priv and return 0.
    pf->priv = p;
    return 0;
}

int arc4_conf(vyn_core *core, vyn_pf *pf) {
    auto *p = static_cast<arc4_priv *>(pf->priv);
    if (p == nullptr) return 0;
    pthread_mutex_lock(&p->lock);
    // Keys unconditionally, even when the period has not changed.
    rekey_all(core, p);
    pthread_mutex_unlock(&p->lock);
    return 0;
}

// The keyed states are key material: each is wiped before its block goes back to the heap.
int arc4_release(vyn_core *core, vyn_pf *pf) {
    auto *p = static_cast<arc4_priv *>(pf->priv);
    if (p == nullptr) return 0;
    uint32_t n = UINT32_MAX;
    vyn_kv32 **all = vyn_hash32_array(p->states, &n);
    for (uint32_t i = 0; i < n; i++) {
        auto *st = static_cast<vyn_arc4_state *>(vyn_kv32_get_value(all[i]));
        if (st != nullptr) {
            vyn_wipe(st, sizeof *st);
            vyn_heap_free(core->heap, st);
        }
        // The map's release takes only its buckets: its entries go here.
        vyn_kv32_release(p->states, all[i]);
    }
    vyn_heap_free(core->heap, all);
    // Released after the entries, because vyn_kv32_release needs the map.
    vyn_hash32_release(p->states);
    pthread_mutex_destroy(&p->lock);
    vyn_heap_free(core->heap, p);
    pf->priv = nullptr;
    return 0;
}

// Encrypts for the final destination. The length stays the same, as no tag is added: a 1000-byte
// packet remains 1000 bytes and ip_size is untouched.
int arc4_tun_route(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    if (ctx->dst_node == nullptr || ctx->ip_packet == nullptr) return VYN_PF_ERROR;
    if (!crypt_for(core, pf, ctx->dst_node->node_id, ctx->ip_packet, ctx->ip_size)) {
        return miss(core, kTunMiss, ctx->dst_node->node_id);
    }
    return ctx->result;
}

int arc4_tun_fwd(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    if (!vyn_pf_relayed_outward(ctx)) return ctx->result;
    if (ctx->fwd_node == nullptr) return VYN_PF_NOROUTE;
    vyn_hop_range r = vyn_pf_hop_range(ctx->frame);
    if (r.data == nullptr) return VYN_PF_ERROR;
    if (!crypt_for(core, pf, ctx->fwd_node->node_id, r.data, r.len)) {
        return miss(core, kTunMiss, ctx->fwd_node->node_id);
    }
    return ctx->result;
}

int arc4_inet_frame(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    if (ctx->frame == nullptr || (ctx->frame->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) == 0) {
        return ctx->result;
    }
    vyn_hop_range r = vyn_pf_hop_range(ctx->frame);
    if (r.data == nullptr) return VYN_PF_ERROR;
    // The previous hop's id sits directly behind the range, outside the encrypted bytes, so it can
    // be read before decrypting: with r.len 100 it is bytes 100 to 107. An id without a state ends
    // in miss().
    const uint64_t hop = vyn_get_be64(r.data + r.len);
    if (!crypt_for(core, pf, hop, r.data, r.len)) return miss(core, kInetFrameMiss, hop);
    return ctx->result;
}

// Removes the sender's layer, and only for packets bound for the local tun device; a frame passing
// through keeps it.
int arc4_inet_route(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    if (ctx->direction != VYN_PF_TO_TUN) return ctx->result;
    if (ctx->src_node == nullptr || ctx->ip_packet == nullptr) return VYN_PF_ERROR;
    if (!crypt_for(core, pf, ctx->src_node->node_id, ctx->ip_packet, ctx->ip_size)) {
        return miss(core, kInetRouteMiss, ctx->src_node->node_id);
    }
    return ctx->result;
}

// Puts the hop layer back on for the next hop, after inet_frame took it off with the previous
// hop's key. For a packet from A over B to C, B undoes the range with A's state here and redoes it
// with C's.
int arc4_inet_fwd(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    if (!vyn_pf_relayed_outward(ctx)) return ctx->result;
    if (ctx->fwd_node == nullptr) return VYN_PF_NOROUTE;
    vyn_hop_range r = vyn_pf_hop_range(ctx->frame);
    if (r.data == nullptr) return VYN_PF_ERROR;
    if (!crypt_for(core, pf, ctx->fwd_node->node_id, r.data, r.len)) {
        return miss(core, kInetFrameMiss, ctx->fwd_node->node_id);
    }
    return ctx->result;
}

}  // namespace

// Positional, in the field order of vyn_pf: the first null is priv, which arc4_init fills in the
// chain's copy, and the second is tun_frame, a stage the chain skips.
const vyn_pf vyn_pf_crypto_arc4 = {
    "pf_crypto_arc4", nullptr,         arc4_init,       arc4_conf,     nullptr,      arc4_tun_route,
    arc4_tun_fwd,     arc4_inet_frame, arc4_inet_route, arc4_inet_fwd, arc4_release,
};
