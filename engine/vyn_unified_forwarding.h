// Unified forwarding: tunnelled IP frames to a peer go through other peers of the network (its
// relay candidates, learnt from the unified-forwarding notices of the node worker) instead of,
// or besides, the direct path. Single path ("force", "auto"): one relaying peer carries the
// frame. Multi-path ("super" for TCP, "hyper" for all): the frame goes directly and through up
// to five relaying peers at once; the receiver keeps the first copy by a per-peer window of the
// 32 highest sequence numbers and counts the others as duplicates.
//
// Such a frame carries sub type exactly 4 (single) or 8 (multi-path) and ends in a 32-byte
// trailer, all fields u64 big-endian: source node id, destination node id, relaying node id (0
// on the direct copy), sequence number (microsecond clock, strictly rising per peer). A frame
// that the trailer would make larger than VYN_UF_FRAME_MAX goes the normal way instead.
//
// Choices where the behaviour is open: a relay chosen for a peer is kept while it was used or
// seen within the last 15 seconds and is still a fresh (notice at most 90 seconds old),
// reachable candidate; otherwise the freshest such candidate is chosen again. Multi-path sends
// at most five relayed copies.
#pragma once

#include <cstdint>

struct vyn_core;
struct vyn_pf_ctx;

constexpr uint32_t VYN_UF_TRAILER = 32;
// The largest frame a unified-forwarding copy may be: the UDP payload one IPv6 datagram holds
// on a link of 1500 bytes, so that no copy leaves in IP fragments.
constexpr uint32_t VYN_UF_FRAME_MAX = 1452;
constexpr uint64_t VYN_UF_KEEP_SEC = 15;       // a chosen relay is kept this long after use
constexpr uint64_t VYN_UF_CANDIDATE_SEC = 90;  // a candidate's notice counts this long
constexpr int VYN_UF_MAX_RELAYED_COPIES = 5;

// Tun side. 1 sent through a relaying peer, 0 when the frame is too large for the trailer
// (unchanged; the caller sends it the normal way), -1 when no usable candidate exists, -2 when
// the peer is unknown.
int vyn_unified_forwarding_tun(vyn_core *core, vyn_pf_ctx *ctx);
// Multi-path form: the number of relayed copies (the direct copy always leaves), or in the
// single-path form of "super" mode for a packet that is not TCP, 1 when a relaying peer took it
// and 0 when it went directly. Negative when nothing could be sent.
int vyn_unified_forwarding_with_multi_path_tun(vyn_core *core, vyn_pf_ctx *ctx);
// Network side: 0 the frame is for the local node (trailer removed, the chain goes on), 1
// passed on to its destination, -1 malformed or naming an unknown node, -2 dropped (a silent
// node does not relay; a duplicate or too old multi-path copy).
int vyn_unified_forwarding_inet(vyn_core *core, vyn_pf_ctx *ctx);
int vyn_unified_forwarding_multi_path_inet(vyn_core *core, vyn_pf_ctx *ctx);
