// The reasons a frame is dropped, each with its counter in the core.
#pragma once

#include <cstdint>

// Why a frame was dropped. Each reason has its own counter in the core and a name; the
// select thread, the packet-filter workers and the node worker count into them.
enum vyn_drop_reason : int {
    VYN_DROP_SIZE_MISMATCH = 0,  // the size field differs from the bytes received
    VYN_DROP_TRUNCATED,          // shorter than its type's fixed part
    VYN_DROP_UNKNOWN_TYPE,       // a type or sub type nobody handles
    VYN_DROP_DISABLED_TYPE,      // its handler is switched off or not running
    VYN_DROP_QUEUE_FULL,         // the worker queue had no free slot
    VYN_DROP_BAD_PASSCODE,       // a relay frame with another network's passcode
    VYN_DROP_RELAY_NOT_PEER,     // a relay frame for an address that is no configured peer
    VYN_DROP_UNKNOWN_NODE,       // names a node that is not in the node table
    VYN_DROP_TTL,                // ttl out of range or run out
    VYN_DROP_BAD_HEADER,         // an IP frame without its 'S' 'U' marker
    VYN_DROP_BAD_SIGNATURE,      // a signed node frame that does not verify
    VYN_DROP_REPLAY,             // a signed node frame not newer than the last accepted one, or
                                 // an IP frame counter seen before or behind the replay window
    VYN_DROP_NOT_FOR_US,         // addressed to another node where that is not allowed
    VYN_DROP_NO_ROUTE,           // no node serves the destination address
    VYN_DROP_TUN_WRITE,          // the tun device refused the packet
    VYN_DROP_RELAY_LAST_HOP,     // a relay-by-node-id frame that names this node (would loop)
    VYN_DROP_TOO_LARGE,          // larger than a frame or queue slot holds
    VYN_DROP_NOT_IP,             // a tun packet that is no IPv4 or IPv6 packet
    VYN_DROP_FILTERED,           // a packet-filter module refused it without naming why
    VYN_DROP_SEND_NO_BUFFER,     // the system had no buffer for the datagram (ENOBUFS, EAGAIN)
    VYN_DROP_SEND_UNREACHABLE,   // the system knows no way to the address (EHOSTUNREACH, ...)
    VYN_DROP_SEND_REFUSED,       // the system refused the datagram or its batch otherwise
    VYN_DROP_NOT_KEYED,          // an IP frame to or from a peer without session keys
    VYN_DROP_DECRYPT,            // an IP frame that no session key of its peer opens
    VYN_DROP_NOT_FROM_INDEX,     // an index answer from an address that is no index node
    VYN_DROP_UNAUTHENTICATED,    // a frame on a websocket connection that has not authenticated
    VYN_DROP_DUPLICATE,          // a multi-path copy of a frame already delivered
    VYN_DROP_TUN_READ,           // a tun read failed for another reason than "nothing there"
    // A relay-by-address frame relays only IP frames (type 4 but the trace sub types), which
    // no receiver takes by their sender's address; any other inner frame would reach its
    // destination from the relay's own address.
    VYN_DROP_RELAY_HANDSHAKE,   // carrying a handshake frame (type 6)
    VYN_DROP_RELAY_FRAGMENT,    // carrying a fragment (type 7)
    VYN_DROP_RELAY_INDEX,       // carrying an index frame (type 8)
    VYN_DROP_RELAY_NODE,        // carrying a node frame (type 9)
    VYN_DROP_RELAY_BY_ADDRESS,  // carrying another relay-by-address frame (type 3)
    VYN_DROP_RELAY_BY_NODE_ID,  // carrying a relay-by-node-id frame (type 70)
    VYN_DROP_RELAY_OTHER_TYPE,  // carrying a frame of any other type
    VYN_DROP_RELAY_TRACE,       // carrying a trace request or reply (type 4, sub type 0x20, 0x40)
    // Destinations a relay-by-address frame may not name, peer's address or not.
    VYN_DROP_RELAY_TO_SELF,       // one of this node's own listening sockets (a loop)
    VYN_DROP_RELAY_TO_MULTICAST,  // a multicast address
    VYN_DROP_RELAY_TO_BROADCAST,  // the broadcast address or a subnet's
    VYN_DROP_RELAY_UNCHECKED,     // the destination could not be checked (the routing tables)
    VYN_DROP_RELAY_OVER_RATE,     // beyond the relay frames this node sends on in a second
    VYN_DROP_REASONS,
};
extern const char *const vyn_drop_reason_names[VYN_DROP_REASONS];

struct vyn_drop_counters {
    uint64_t count[VYN_DROP_REASONS];  // atomic relaxed increments
};

// The reason under which a datagram the system refused with errno err is counted.
vyn_drop_reason vyn_send_drop_reason(int err);
// Counts one drop (relaxed atomic increment: any thread).
inline void vyn_drop_count(vyn_drop_counters *drops, vyn_drop_reason reason) {
    __atomic_fetch_add(&drops->count[reason], 1, __ATOMIC_RELAXED);
}
