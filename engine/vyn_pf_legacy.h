// What the legacy cipher modules share: the hop range of a relayed frame and the test for a
// relayed frame leaving this node.
#pragma once

#include <cstdint>

#include "vyn_payload16.h"
#include "vyn_pf.h"

// Bytes 4 up to (not including) the last 8 bytes of a frame: the route header, the IP packet
// and the relay trailer without its last entry, which names the node that sent the frame over
// the current hop and so stays readable.
struct vyn_hop_range {
    uint8_t *data;  // null when the frame is too short to have one
    uint32_t len;
};
inline vyn_hop_range vyn_pf_hop_range(vyn_payload16 *frame) {
    if (frame == nullptr) return {nullptr, 0};
    const uint32_t size = vyn_payload16_size(frame);
    if (size < 4 + 8) return {nullptr, 0};
    return {reinterpret_cast<uint8_t *>(frame) + 4, size - 4 - 8};
}
// A relayed frame that is being sent to the network or passed on.
inline bool vyn_pf_relayed_outward(const vyn_pf_ctx *ctx) {
    return ctx->frame != nullptr &&
           (ctx->frame->sub_type & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY) != 0 &&
           ctx->direction == VYN_PF_TO_INET;
}
