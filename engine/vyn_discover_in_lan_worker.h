// The LAN discovery worker ("discover_in_lan_worker"): peers on the same local network should
// talk over their local addresses. The worker broadcasts an announcement of the local node on
// every broadcast-capable IPv4 interface at the configured interval, listens for the
// announcements of other nodes on UDP port 8998, and answers one from a configured peer with a
// signed LAN ping to the announced address and port; the peer's node worker answers with a
// pong, which makes the direct path known.
//
// Announcements are unsigned, so what one claims is checked against what can be checked: its
// source address must be the address it announces (a stranger cannot steer our pings at a
// third host) and its key512 must be the one of the configured peer it names.
//
// The receiving socket is bound with SO_REUSEADDR: every engine instance on a machine hears
// the broadcasts, not only the first one that bound the port.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_worker;

extern const vyn_worker vyn_discover_in_lan_worker_mod;

constexpr uint32_t VYN_LAN_FRAME_BUFFER = 1600;

struct vyn_discover_in_lan_ctx {
    vyn_core *core;
    vyn_payload16 *frame;  // VYN_LAN_FRAME_BUFFER bytes: announcements out, datagrams in
    uint64_t now_usec;
    uint64_t now_sec;
    uint64_t last_sweep;  // seconds, 0 before the first sweep
};

// What became of one received datagram.
enum vyn_lan_verdict {
    VYN_LAN_PINGED = 0,      // a LAN ping went to the announced address
    VYN_LAN_BAD_SIZE,        // not exactly 560 bytes
    VYN_LAN_BAD_TYPE,        // not payload type 67
    VYN_LAN_NO_LOCAL,        // the instance has no local node record
    VYN_LAN_OWN,             // the local node's own announcement, heard back
    VYN_LAN_UNKNOWN_PEER,    // the sender is no configured peer
    VYN_LAN_SPOOFED_SOURCE,  // sent from another address than the one it announces
    VYN_LAN_KEY_MISMATCH,    // its key512 is not the configured peer's
    VYN_LAN_SEND_FAILED,     // the ping could not be handed to the system
};

// Handles one datagram received on the discovery port from `from`.
vyn_lan_verdict vyn_discover_in_lan_handle(vyn_discover_in_lan_ctx *ctx, const uint8_t *data,
                                           size_t len, const sockaddr_in *from);

// Builds the announcement for an interface in ctx->frame (560 bytes).
void vyn_discover_in_lan_build(vyn_discover_in_lan_ctx *ctx, in_addr interface_addr,
                               in_addr broadcast);

// Whether an interface with these flags (IFF_*) gets announcements.
bool vyn_discover_in_lan_interface_eligible(unsigned flags);

// Whether the announcement sweep is due at ctx->now_sec.
bool vyn_discover_in_lan_sweep_due(const vyn_discover_in_lan_ctx *ctx);

// Announces on every eligible interface; the number of announcements sent.
int vyn_discover_in_lan_sweep(vyn_discover_in_lan_ctx *ctx);
