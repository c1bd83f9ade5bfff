// The context of one frame on its way through the packet-filter chain, as every stage and the
// unified-forwarding module see it (vyn_pf.h runs the chain), and the IP frame's sub-type bits.
#pragma once

#include <cstdint>

struct vyn_node;
struct vyn_payload16;
struct vyn_sockaddress;

// IP frame (payload type 4) sub-type bits.
enum : uint8_t {
    VYN_PAYLOAD_SUB_TYPE_IPFRAME_INDIRECT = 0x01,  // next hop through a relay link or forward node
    VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY = 0x02,     // carries a relay trailer of node ids
    VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED = 0x04,
    VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED_MULTI = 0x08,
    VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE = 0x20,
    VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY = 0x40,
};

// Forward direction set by the route module on the network side.
enum : int { VYN_PF_TO_TUN = 1, VYN_PF_TO_INET = 2 };

// Per-frame context handed to every stage; zeroed at the start of each pass.
struct vyn_pf_ctx {
    int direction;
    int result;
    uint64_t prev_hop_id;
    uint8_t in_ttl;
    uint64_t src_id;
    uint64_t dst_id;
    vyn_node *prev_hop_node;
    vyn_node *fwd_node;   // the next hop chosen by the route stage
    vyn_node *chain_fwd;  // the forward node the chain selected for this frame
    vyn_node *src_node;
    vyn_node *dst_node;
    const vyn_sockaddress *src_addr;
    vyn_payload16 *frame;
    uint8_t *header;     // byte 6 of the frame (sender's cipher bits, then ttl)
    uint8_t *ip_packet;  // inside the frame
    uint32_t ip_size;
    uint8_t ip_protocol;
    uint8_t relay;
    uint8_t unified;
    uint8_t direct;
    uint8_t forward;
    uint8_t universal_relay;
    uint64_t now_sec;  // the chain's pass clock
    // Why a stage dropped or refused the frame (a vyn_drop_reason), or -1: the chain then
    // counts the frame under the stage's own reason. Either way it is counted once.
    int drop_reason;
    // A frame another worker opened ahead (vyn_noise_open_ahead): 1 opened, minus the reason
    // when it could not be opened, 0 not tried.
    int opened;
};

// A stage's result for a frame it drops or refuses, with the reason to count it under.
inline int vyn_pf_refuse(vyn_pf_ctx *ctx, int reason, int result) {
    ctx->drop_reason = reason;
    return result;
}
