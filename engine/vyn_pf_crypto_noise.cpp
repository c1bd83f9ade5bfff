#include "vyn_pf_crypto_noise.h"

#include <sched.h>

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "noise/protocol.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf_route.h"
#include "vyn_udp.h"
#include "vyn_worker.h"

// The per-peer statistics this module adds to are 8-byte fields on their natural boundary in
// the file (see vyn_node's first field), so each addition is one atomic instruction.
static_assert(offsetof(vyn_node, bytes_since_rekey) % 8 == 4 &&
              offsetof(vyn_node, encrypt_failures) % 8 == 4 &&
              offsetof(vyn_node, decrypt_failures) % 8 == 4 &&
              offsetof(vyn_node, send_counter) % 8 == 4 &&
              offsetof(vyn_node, last_recv_counter) % 8 == 4);

namespace {

constexpr uint32_t kMacLen = 16;  // ChaChaPoly's tag

// Shared by every instance of the process: only paces the line about unkeyed peers.
uint32_t unkeyed_drops = 0;

// The reader record of the pass this thread is inside, if any (vyn_noise_readers_wait checks
// that it is not called from inside one).
thread_local const vyn_noise_reader *tl_pass = nullptr;

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

uint8_t *bytes(vyn_payload16 *f) {
    return reinterpret_cast<uint8_t *>(f);
}

template <typename T>
T load(const T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// A peer carries traffic once its first handshake completed; while it re-keys the active slot
// keeps serving.
bool keyed(const vyn_node *n) {
    return __atomic_load_n(&n->handshake_status, __ATOMIC_RELAXED) == 2 ||
           __atomic_load_n(&n->rekey_state, __ATOMIC_RELAXED) != REKEY_NONE;
}

int active_slot(const vyn_node *n) {
    return load(&n->active_cipher) & 1;
}

const NoiseCipherState *cipher(const vyn_node *n, int slot, int dir) {
    return static_cast<const NoiseCipherState *>(load(&n->cipher[slot][dir]));
}

// A state loaded for a frame, on its way to its use.
const NoiseCipherState *loaded(const NoiseCipherState *state) {
    const vyn_noise_seam *seam = __atomic_load_n(&vyn_noise_test_seam, __ATOMIC_ACQUIRE);
    if (seam != nullptr && state != nullptr && seam->loaded != nullptr) seam->loaded(state);
    return state;
}

void store_max(uint64_t *p, uint64_t v) {
    uint64_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (v > cur &&
           !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Where a counter's bit lives: its word, the word's tag for the counter's block, and the bit.
struct window_pos {
    uint64_t *word;
    uint32_t block;
    uint64_t bit;
};

window_pos position(const vyn_noise_slot *slot, uint64_t counter) {
    const uint64_t block = counter >> 5;
    return {const_cast<uint64_t *>(&slot->window[block % VYN_NOISE_REPLAY_WORDS]),
            static_cast<uint32_t>(block), uint64_t{1} << (counter & 31)};
}

bool behind_window(const vyn_noise_slot *slot, uint64_t counter) {
    const uint64_t top = __atomic_load_n(&slot->recv_top, __ATOMIC_ACQUIRE);
    return top > VYN_NOISE_REPLAY_WINDOW && counter < top - VYN_NOISE_REPLAY_WINDOW;
}

// Block tags compare by wrapped difference: a word may hold the counter's block (0), an older
// block that has left the window (> 0), or a newer block that pushed the counter out (< 0).
int32_t tag_distance(uint64_t word, uint32_t block) {
    return static_cast<int32_t>(block - static_cast<uint32_t>(word >> 32));
}

int module_init(vyn_core *core, vyn_pf *pf) {
    pf->priv = vyn_heap_zalloc(core->heap, 4);
    if (pf->priv == nullptr) return -1;
    // The channel table is made here, before any frame, so the packet path never allocates.
    if (core->node_capacity > 0 && vyn_noise_channel_of(core, core->nodes) == nullptr) return -1;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 1, "%s init\n", pf->name);
    return 0;
}

int module_conf(vyn_core *, vyn_pf *) {
    return 0;
}

int module_release(vyn_core *core, vyn_pf *pf) {
    vyn_heap_free(core->heap, pf->priv);
    pf->priv = nullptr;
    return 0;
}

// Seals the IP packet for the destination, with the next counter of the active slot as nonce.
int tun_route(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_node *dst = ctx->dst_node;
    if (dst == nullptr) return vyn_pf_refuse(ctx, VYN_DROP_NO_ROUTE, VYN_PF_ERROR);
    const int a = active_slot(dst);
    const NoiseCipherState *send = loaded(cipher(dst, a, 0));
    vyn_noise_channel *ch = vyn_noise_channel_of(core, dst);
    if (!keyed(dst) || send == nullptr || ch == nullptr) {
        if (__atomic_fetch_add(&unkeyed_drops, 1, __ATOMIC_RELAXED) % 100 == 0) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "Packet Dropped as handshake not completed  dst %llu  \n", ull(dst->node_id));
        }
        return vyn_pf_refuse(ctx, VYN_DROP_NOT_KEYED, VYN_PF_ERROR);
    }
    vyn_payload16 *f = ctx->frame;
    const uint32_t size = vyn_payload16_size(f);
    uint8_t *end = ctx->ip_packet + ctx->ip_size;
    const uint32_t head = static_cast<uint32_t>(end - bytes(f));
    if (head > size || size + kMacLen > VYN_PAYLOAD16_MAX_SIZE) {
        return vyn_pf_refuse(ctx, VYN_DROP_TOO_LARGE, VYN_PF_ERROR);
    }
    // The route stage may already have appended a relay trailer behind the packet: it moves
    // behind the tag, where the receiving side looks for it.
    const uint32_t trailer = size - head;
    if (trailer > 0) memmove(end + kMacLen, end, trailer);
    vyn_udp_batch_lock(&ch->send_lock);
    vyn_noise_slot *slot = &ch->slot[a];
    const uint64_t counter = __atomic_fetch_add(&slot->send_counter, 1, __ATOMIC_RELAXED);
    if (noise_cipherstate_encrypt_at(send, counter, ctx->ip_packet, ctx->ip_size) !=
        NOISE_ERROR_NONE) {
        if (trailer > 0) memmove(end, end + kMacLen, trailer);
        vyn_node_count(dst, &vyn_node::encrypt_failures, 1);
        return vyn_pf_refuse(ctx, VYN_DROP_NOT_KEYED, VYN_PF_ERROR);
    }
    vyn_node_count(dst, &vyn_node::bytes_since_rekey, ctx->ip_size);
    store_max(&dst->send_counter, counter + 1);
    vyn_ipframe_set_counter(vyn_ipframe(f), counter);
    vyn_payload16_set_size(f, static_cast<uint16_t>(size + kMacLen));
    ctx->ip_size += kMacLen;
    return ctx->result;
}

int tun_fwd(vyn_core *, vyn_pf *, vyn_pf_ctx *ctx) {
    return ctx->result;
}

// A relayed frame names its previous hop in its last 8 bytes.
int inet_frame(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_payload16 *f = ctx->frame;
    if ((f->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) == 0) return ctx->result;
    const uint32_t size = vyn_payload16_size(f);
    if (size < VYN_IPFRAME_HEADER + 8) {
        ctx->result = VYN_PF_NOROUTE;
        return vyn_pf_refuse(ctx, VYN_DROP_TRUNCATED, VYN_PF_NOROUTE);
    }
    ctx->prev_hop_id = vyn_get_be64(bytes(f) + size - 8);
    ctx->prev_hop_node = vyn_node_find(core, ctx->prev_hop_id);
    if (ctx->prev_hop_node == nullptr) {
        ctx->result = VYN_PF_NOROUTE;
        return vyn_pf_refuse(ctx, VYN_DROP_UNKNOWN_NODE, VYN_PF_NOROUTE);
    }
    return ctx->result;
}

// Opens a frame for the local tun device (its packet of ip_size bytes, tag included): the
// active slot, or during the grace period the previous keys; the counter counts as seen only
// once the tag verified. 0, or the reason to refuse the frame.
int open_frame(vyn_core *core, vyn_node *src, vyn_payload16 *frame, uint8_t *ip, uint32_t ip_size) {
    if (src == nullptr || !keyed(src)) return VYN_DROP_NOT_KEYED;
    int a = active_slot(src);
    const NoiseCipherState *recv = loaded(cipher(src, a, 1));
    vyn_noise_channel *ch = vyn_noise_channel_of(core, src);
    if (recv == nullptr || ch == nullptr) return VYN_DROP_NOT_KEYED;
    if (ip_size < kMacLen) return VYN_DROP_TRUNCATED;
    const uint64_t c = vyn_ipframe_counter(vyn_ipframe(frame));
    vyn_noise_slot *slot = &ch->slot[a];
    const bool fresh = vyn_noise_replay_check(slot, c);
    if (!fresh && !(load(&src->rekey_state) == REKEY_GRACE && cipher(src, a ^ 1, 1) != nullptr)) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 3,
                 "Packet Out of Order DROPPED Frame size %ld \n", static_cast<long>(ip_size));
        return VYN_DROP_REPLAY;
    }
    const uint64_t top = __atomic_load_n(&slot->recv_top, __ATOMIC_RELAXED);
    if (fresh && top > 0 && c != top - 1 && c != top) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "noise correction difference is %ld-%ld \n", static_cast<long>(c),
                 static_cast<long>(top - 1));
    }
    int rc = fresh ? noise_cipherstate_decrypt_at(recv, c, ip, ip_size) : NOISE_ERROR_MAC_FAILURE;
    if (rc != NOISE_ERROR_NONE) {
        if (fresh) vyn_node_count(src, &vyn_node::decrypt_failures, 1);
        __atomic_store_n(&ch->decrypt_failing, 1u, __ATOMIC_RELAXED);
        if (load(&src->rekey_state) != REKEY_GRACE) return VYN_DROP_DECRYPT;
        const NoiseCipherState *old = loaded(cipher(src, a ^ 1, 1));
        if (old == nullptr) return VYN_DROP_DECRYPT;
        VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_PF, 5,
                 "Decrypt fallback to inactive slot[%u] for node %llu\n",
                 static_cast<unsigned>(a ^ 1), ull(src->node_id));
        a ^= 1;
        slot = &ch->slot[a];
        if (!vyn_noise_replay_check(slot, c)) return VYN_DROP_REPLAY;
        rc = noise_cipherstate_decrypt_at(old, c, ip, ip_size);
        if (rc != NOISE_ERROR_NONE) return VYN_DROP_DECRYPT;
    }
    // Two copies of one frame may open on two workers at once: only the first one goes on.
    if (!vyn_noise_replay_accept(slot, c)) return VYN_DROP_REPLAY;
    vyn_node_count(src, &vyn_node::bytes_since_rekey, ip_size);
    store_max(&src->last_recv_counter, c);
    if (__atomic_load_n(&ch->decrypt_failing, __ATOMIC_RELAXED) != 0) {
        __atomic_store_n(&ch->decrypt_failing, 0u, __ATOMIC_RELAXED);
    }
    return 0;
}

int inet_route(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    if (ctx->direction != VYN_PF_TO_TUN) return ctx->result;
    // Another worker may have opened the frame already while it waited in the queue.
    const int why = ctx->opened > 0 ? 0
                    : ctx->opened < 0
                        ? -ctx->opened
                        : open_frame(core, ctx->src_node, ctx->frame, ctx->ip_packet, ctx->ip_size);
    if (why != 0) return vyn_pf_refuse(ctx, why, VYN_PF_ERROR);
    ctx->ip_size -= kMacLen;
    return ctx->result;
}

int inet_fwd(vyn_core *, vyn_pf *, vyn_pf_ctx *ctx) {
    if ((ctx->frame->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) != 0 &&
        ctx->direction == VYN_PF_TO_INET && ctx->fwd_node == nullptr) {
        ctx->result = VYN_PF_NOROUTE;
        return vyn_pf_refuse(ctx, VYN_DROP_NO_ROUTE, VYN_PF_NOROUTE);
    }
    return ctx->result;
}

}  // namespace

const vyn_noise_seam *vyn_noise_test_seam = nullptr;

int vyn_noise_open_ahead(vyn_core *core, vyn_payload16 *frame, uint64_t before) {
    // What the route module takes for a frame to this node: the marker, the sender, no relay
    // trailer and no other sub type; anything else the chain handles whole.
    const uint32_t size = vyn_payload16_size(frame);
    const vyn_ipframe_header *h = vyn_ipframe(frame);
    const vyn_node *local = core->local_node;
    if (frame->type != VYN_PAYLOAD_IP_FRAME || frame->sub_type != 0 || local == nullptr ||
        size < VYN_PAYLOAD16_HEADER_LEN + VYN_IPFRAME_MIN_DATA || !vyn_ipframe_marked(h) ||
        h->ttl > VYN_IPFRAME_TTL || vyn_ipframe_dst(h) != local->node_id ||
        vyn_ipframe_counter(h) >= before) {
        return 0;
    }
    vyn_node *src = vyn_node_find(core, vyn_ipframe_src(h));
    if (src == nullptr) return 0;
    const int why =
        open_frame(core, src, frame, bytes(frame) + VYN_IPFRAME_HEADER, size - VYN_IPFRAME_HEADER);
    return why == 0 ? 1 : -why;
}

vyn_noise_channel *vyn_noise_channel_of(vyn_core *core, const vyn_node *node) {
    if (core->nodes == nullptr || node < core->nodes || node >= core->nodes + core->node_capacity) {
        return nullptr;
    }
    vyn_noise_channel *table = __atomic_load_n(&core->noise_channels, __ATOMIC_ACQUIRE);
    if (table == nullptr) {
        auto *fresh = static_cast<vyn_noise_channel *>(
            vyn_heap_zalloc(core->heap, sizeof(vyn_noise_channel) * core->node_capacity));
        if (fresh == nullptr) return nullptr;
        for (uint32_t i = 0; i < core->node_capacity; i++) {
            pthread_mutex_init(&fresh[i].send_lock, nullptr);
        }
        if (!__atomic_compare_exchange_n(&core->noise_channels, &table, fresh, false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            vyn_heap_free(core->heap, fresh);
        } else {
            table = fresh;
        }
    }
    return &table[node - core->nodes];
}

bool vyn_noise_replay_check(const vyn_noise_slot *slot, uint64_t counter) {
    if (behind_window(slot, counter)) return false;
    const window_pos p = position(slot, counter);
    const uint64_t w = __atomic_load_n(p.word, __ATOMIC_ACQUIRE);
    const int32_t d = tag_distance(w, p.block);
    return d > 0 || (d == 0 && (w & p.bit) == 0);
}

bool vyn_noise_replay_accept(vyn_noise_slot *slot, uint64_t counter) {
    if (behind_window(slot, counter)) return false;
    const window_pos p = position(slot, counter);
    uint64_t w = __atomic_load_n(p.word, __ATOMIC_ACQUIRE);
    for (;;) {
        const int32_t d = tag_distance(w, p.block);
        if (d < 0) return false;
        // A word still tagged with a block that left the window starts over for this one.
        const uint64_t base = d > 0 ? uint64_t{p.block} << 32 : w;
        if ((base & p.bit) != 0) return false;
        if (__atomic_compare_exchange_n(p.word, &w, base | p.bit, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            break;
        }
    }
    store_max(&slot->recv_top, counter + 1);
    return true;
}

vyn_noise_reader *vyn_noise_reader_join(vyn_core *core) {
    if ((core->conf->crypto & VYN_CRYPTO_NOISE) == 0) return nullptr;
    auto *r =
        static_cast<vyn_noise_reader *>(vyn_heap_zalloc(core->heap, sizeof(vyn_noise_reader)));
    if (r == nullptr) return nullptr;
    vyn_noise_reader *head = __atomic_load_n(&core->noise_readers, __ATOMIC_RELAXED);
    do {
        r->next = head;
    } while (!__atomic_compare_exchange_n(&core->noise_readers, &head, r, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    return r;
}

void vyn_noise_reader_enter(vyn_noise_reader *reader) {
    if (reader == nullptr) return;
    __atomic_store_n(&reader->pass, __atomic_load_n(&reader->pass, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
    // The mark is out before any slot is read: a state unlinked after this either finds the
    // pass marked, or this pass finds its slot empty.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    tl_pass = reader;
}

void vyn_noise_reader_leave(vyn_noise_reader *reader) {
    if (reader == nullptr) return;
    tl_pass = nullptr;
    // Every use of a state in the pass comes before the mark that ends it.
    __atomic_store_n(&reader->pass, __atomic_load_n(&reader->pass, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELEASE);
}

void vyn_noise_readers_wait(vyn_core *core) {
    assert(tl_pass == nullptr && "a pass would wait for itself");
    const vyn_noise_seam *seam = __atomic_load_n(&vyn_noise_test_seam, __ATOMIC_ACQUIRE);
    if (seam != nullptr && seam->waiting != nullptr) seam->waiting();
    // The unlink that comes before is out before any mark is read (see enter).
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (const vyn_noise_reader *r = __atomic_load_n(&core->noise_readers, __ATOMIC_ACQUIRE);
         r != nullptr; r = r->next) {
        const uint64_t pass = __atomic_load_n(&r->pass, __ATOMIC_ACQUIRE);
        if ((pass & 1) == 0) continue;
        // A pass is a few hundred frames at most; the worker that waits only gives way.
        for (uint32_t spins = 0; __atomic_load_n(&r->pass, __ATOMIC_ACQUIRE) == pass; spins++) {
            if (spins < 256) {
                vyn_cpu_relax();
            } else {
                sched_yield();
            }
        }
    }
}

void vyn_noise_slot_clear(vyn_core *core, vyn_node *node, int i) {
    i &= 1;
    void *gone[2] = {nullptr, nullptr};
    int unlinked = 0, n = 0;
    for (void *&state : node->cipher[i]) {
        void *old = vyn_noise_load(&state, __ATOMIC_ACQUIRE);
        if (old == nullptr) continue;
        vyn_noise_store(&state, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
        unlinked++;
        const bool kept = old == node->cipher[i ^ 1][0] || old == node->cipher[i ^ 1][1];
        if (!kept && (n == 0 || gone[0] != old)) gone[n++] = old;
    }
    // A pass that loaded a state of the slot may still seal or open with it, and count in the
    // slot's window: both wait until it has ended.
    if (unlinked == 0) return;
    vyn_noise_readers_wait(core);
    for (int k = 0; k < n; k++) noise_cipherstate_free(static_cast<NoiseCipherState *>(gone[k]));
}

void vyn_noise_slot_install(vyn_core *core, vyn_node *node, int i, void *send_cipher,
                            void *recv_cipher) {
    i &= 1;
    vyn_noise_channel *ch = vyn_noise_channel_of(core, node);
    if (ch != nullptr) {
        vyn_noise_slot *slot = &ch->slot[i];
        __atomic_store_n(&slot->send_counter, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&slot->recv_top, 0, __ATOMIC_RELAXED);
        for (uint64_t &w : slot->window) __atomic_store_n(&w, 0, __ATOMIC_RELAXED);
    }
    // The counters are in place before a packet-filter thread can see the new states.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    vyn_noise_store(&node->cipher[i][0], send_cipher, __ATOMIC_RELEASE);
    vyn_noise_store(&node->cipher[i][1], recv_cipher, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void vyn_noise_slot_activate(vyn_node *node, int i) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&node->active_cipher, static_cast<uint8_t>(i & 1), __ATOMIC_RELEASE);
    vyn_noise_store(&node->send_counter, uint64_t{0}, __ATOMIC_RELAXED);
    vyn_noise_store(&node->last_recv_counter, uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void vyn_noise_clamp_mtu(vyn_core *core) {
    vyn_conf *c = core->conf;
    if ((c->crypto & VYN_CRYPTO_NOISE) == 0 || c->mtu <= VYN_NOISE_TUN_MTU_MAX) return;
    printf("tun mtu %d lowered to %d: an encrypted frame must fit one 1400-byte datagram\n",
           static_cast<int>(c->mtu), static_cast<int>(VYN_NOISE_TUN_MTU_MAX));
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 1,
             "tun mtu %d lowered to %d: an encrypted frame must fit one 1400-byte datagram\n",
             static_cast<int>(c->mtu), static_cast<int>(VYN_NOISE_TUN_MTU_MAX));
    c->mtu = VYN_NOISE_TUN_MTU_MAX;
}

const vyn_pf vyn_pf_crypto_noise = {
    "pf_crypto_noise", nullptr,    module_init, module_conf, nullptr,        tun_route,
    tun_fwd,           inet_frame, inet_route,  inet_fwd,    module_release,
};
