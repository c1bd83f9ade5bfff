// pf_filter: the packet-filter module that applies the IP filter rules ("ip-filter-conf") to
// every tunnelled IPv4 and IPv6 packet and remembers each decision per flow in the core's two
// connection caches (one per family). The first packet of a flow is matched against the rules;
// later packets of the flow reuse the stored decision. The caches double as the filter log.
//
// A rule matches exactly: (address AND mask) == rule network for source and destination, an
// all-ones rule address meaning any address; ports equal, 0xFFFF meaning any; the protocol
// equal, 0xFFFF meaning any. Packets from the network are filtered in the forward stage, after
// the cipher modules' route stage has removed the end-to-end layer, and only when they are for
// this node: a frame passed on still carries its sender's encryption.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_pf;

extern const vyn_pf vyn_pf_filter;

// The flow key of the caches: host byte order for the numbers; ports are 0 for protocols
// other than TCP and UDP.
struct __attribute__((packed)) vyn_filter_flow_key {
    uint8_t src[16];
    uint8_t dst[16];
    uint16_t src_port;
    uint16_t dst_port;
    uint16_t protocol;
};
static_assert(sizeof(vyn_filter_flow_key) == 38);

// The value stored per flow, which the filter log answer reads.
//   0  4  family (2 IPv4, 10 IPv6)       4 16  IPv4 source (first 4 bytes)
//  20 16  IPv4 destination              36 16  IPv6 source
//  52 16  IPv6 destination              68  2  source port
//  70  2  destination port              72  2  protocol
//  74  4  action decided: the matching rule's, or 1 when no rule matched
struct __attribute__((packed)) vyn_filter_log_record {
    uint32_t family;
    uint8_t src4[16];
    uint8_t dst4[16];
    uint8_t src6[16];
    uint8_t dst6[16];
    uint16_t src_port;
    uint16_t dst_port;
    uint16_t protocol;
    uint32_t action;
};
static_assert(sizeof(vyn_filter_log_record) == 78);

constexpr uint32_t VYN_FILTER_ACCEPT = 1;
constexpr uint32_t VYN_FILTER_DENY = 2;
constexpr uint32_t VYN_FILTER_LOG = 3;
constexpr uint16_t VYN_FILTER_ANY = 0xFFFF;

// Whether a rule matches a flow of a family (2 or 10).
bool vyn_ip_filter_rule_matches(const vyn_ip_filter_rule *rule, uint32_t family,
                                const vyn_filter_flow_key *flow);
// Decides an IP packet (IPv4 or IPv6 from its first byte): the cached decision of its flow, or
// the first matching rule's action (1 when none), which is then cached. Anything that is not
// an IPv4 or IPv6 packet, or too short to read, gives 1 and is not cached.
uint32_t vyn_pf_filter_packet(vyn_core *core, const uint8_t *ip, uint32_t size);
// Empties both connection caches (the rule update does this under the core's write lock).
void vyn_pf_filter_flush(vyn_core *core);
