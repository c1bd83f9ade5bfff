/*
 * Encrypts and decrypts frames in place with XOR, in up to two layers. On the tun side the route
 * stage covers the IP packet with the destination's key, and the forward stage then covers a
 * relayed frame's hop range with the next hop's key. On the network side the frame stage removes
 * the hop layer first, the route stage removes the end-to-end layer of frames for the local tun,
 * and the forward stage adds a fresh hop layer to a frame relayed onward.
 */
#include "vyn_pf_crypto_xor.h"

#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_legacy.h"
#include "vyn_wipe.h"

namespace {

// Looks the key up on each call; without a secrets record it returns false and leaves the data
// untouched.
bool crypt_with(vyn_core *core, vyn_node *node, uint8_t *data, size_t len) {
    const vyn_node_secrets *sec = vyn_node_secrets_of(core, node);
    if (sec == nullptr) return false;
    vyn_xor_crypt(data, len, sec->crypto_key);
    return true;
}

int xor_init(vyn_core *core, vyn_pf *pf) {
    pf->priv = vyn_heap_zalloc(core->heap, 4);
    if (pf->priv == nullptr) return -1;
    VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 1,
             "crypto xor selected: the packets carry no integrity protection\n");
    return 0;
}

int xor_nothing(vyn_core *, vyn_pf *) {
    return 0;
}

int xor_release(vyn_core *core, vyn_pf *pf) {
    // The module keeps no key of its own (it reads the node's key for every frame); what it
    // holds is wiped all the same before it goes.
    if (pf->priv != nullptr) vyn_wipe(pf->priv, 4);
    vyn_heap_free(core->heap, pf->priv);
    pf->priv = nullptr;
    return 0;
}

int xor_tun_route(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    if (ctx->dst_node == nullptr || ctx->ip_packet == nullptr) return VYN_PF_ERROR;
    if (!crypt_with(core, ctx->dst_node, ctx->ip_packet, ctx->ip_size)) return VYN_PF_ERROR;
    return ctx->result;
}

int xor_tun_fwd(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    if (!vyn_pf_relayed_outward(ctx)) return ctx->result;
    if (ctx->fwd_node == nullptr) return VYN_PF_NOROUTE;
    vyn_hop_range r = vyn_pf_hop_range(ctx->frame);
    if (r.data == nullptr || !crypt_with(core, ctx->fwd_node, r.data, r.len)) return VYN_PF_ERROR;
    return ctx->result;
}

int xor_inet_frame(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    if (ctx->frame == nullptr || (ctx->frame->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) == 0) {
        return ctx->result;
    }
    vyn_hop_range r = vyn_pf_hop_range(ctx->frame);
    if (r.data == nullptr) return VYN_PF_ERROR;
    // The hop's node id lies just past the range, big-endian, so it is readable before the key is
    // chosen.
    vyn_node *hop = vyn_node_find(core, vyn_get_be64(r.data + r.len));
    if (hop == nullptr) return VYN_PF_NOROUTE;
    if (!crypt_with(core, hop, r.data, r.len)) return VYN_PF_ERROR;
    return ctx->result;
}

int xor_inet_route(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    // Only a frame bound for the local tun loses its end-to-end layer here.
    if (ctx->direction != VYN_PF_TO_TUN) return ctx->result;
    if (ctx->src_node == nullptr || ctx->ip_packet == nullptr) return VYN_PF_ERROR;
    if (!crypt_with(core, ctx->src_node, ctx->ip_packet, ctx->ip_size)) return VYN_PF_ERROR;
    return ctx->result;
}

int xor_inet_fwd(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    if (!vyn_pf_relayed_outward(ctx)) return ctx->result;
    if (ctx->fwd_node == nullptr) return VYN_PF_NOROUTE;
    vyn_hop_range r = vyn_pf_hop_range(ctx->frame);
    if (r.data == nullptr || !crypt_with(core, ctx->fwd_node, r.data, r.len)) return VYN_PF_ERROR;
    return ctx->result;
}

}  // namespace

void vyn_xor_crypt(uint8_t *data, size_t len, const uint8_t key[64]) {
    // The key restarts at byte 0 on each call, so both ends must start at the same byte: data byte
    // 70 pairs with key byte 6.
    for (size_t k = 0; k < len; k++) data[k] ^= key[k % 64];
}

const vyn_pf vyn_pf_crypto_xor = {
    "pf_crypto_xor", nullptr,        xor_init,       xor_nothing,  nullptr,     xor_tun_route,
    xor_tun_fwd,     xor_inet_frame, xor_inet_route, xor_inet_fwd, xor_release,
};
