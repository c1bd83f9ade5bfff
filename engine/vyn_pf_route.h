// The route module ("pf_route"): on the tun side it turns a packet into an IP frame for the
// peer that owns the destination address and picks the next hop (the peer, the forward node,
// a relay route, the relay the peer last used); on the network side it checks a received IP
// frame and decides between delivery to the tun device and forwarding.
//
// IP frame (type 4), offsets from the frame start:
//    0  4  vyn_payload16 header; sub type bits in vyn_pf.h
//    4  2  'S' 'U'
//    6  1  the sender's cipher bits
//    7  1  ttl: 5 direct or forwarded, hop count + 1 relayed; above 5 is dropped
//    8  8  source node id, big-endian
//   16  8  destination node id, big-endian
//   24  8  frame counter of the Noise cipher module, little-endian
//   32  n  the IP packet
//  32+n 8k relay trailer (sub type bit 0x02): k = ttl node ids, big-endian
#pragma once

#include <cstdint>

struct vyn_pf;

extern const vyn_pf vyn_pf_route;

constexpr uint32_t VYN_IPFRAME_HEADER = 32;  // frame offset of the IP packet
constexpr uint8_t VYN_IPFRAME_TTL = 5;
constexpr uint32_t VYN_IPFRAME_MIN_DATA = 48;
constexpr uint64_t VYN_LAST_RELAY_SECONDS = 145;
