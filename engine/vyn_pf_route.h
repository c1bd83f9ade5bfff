// The route module ("pf_route"): on the tun side it turns a packet into an IP frame for the
// peer that owns the destination address and picks the next hop (the peer, the forward node,
// a relay route, the relay the peer last used); on the network side it checks a received IP
// frame and decides between delivery to the tun device and forwarding. The IP frame's layout
// and accessors are in vyn_wire.h (vyn_ipframe_header); sub type bits in vyn_pf.h.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_pf;

extern const vyn_pf vyn_pf_route;

constexpr uint8_t VYN_IPFRAME_TTL = 5;
constexpr uint32_t VYN_IPFRAME_MIN_DATA = 48;
constexpr uint64_t VYN_LAST_RELAY_SECONDS = 145;
