// Segmentation offload between the tun device and the peer link. With its offloads on, the tun
// device hands over TCP (and, where the kernel has it, UDP) super-packets of up to 64 KiB of
// one flow behind a virtio-net header, with checksums left for the "device" to finish, and it
// takes coalesced TCP segments the same way. The wire does not change: every IP frame still
// carries one IP packet of at most the tunnel MTU with complete checksums, as a peer that
// writes each frame's packet to a plain tun device needs. vyn_offload_split makes those
// packets from what the device hands over; vyn_coalescer joins consecutive segments of one TCP
// flow that peers deliver, so that they reach the device in one write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vyn_drop.h"
#include "vyn_wire.h"

struct vyn_heap;

constexpr uint32_t VYN_VNET_HDR_LEN = sizeof(vyn_vnet_hdr);
// The largest packet behind a virtio-net header: what the IPv4 total length and the IPv6
// payload length can say (the device is not offered jumbo packets).
constexpr uint32_t VYN_OFFLOAD_PACKET_MAX = 65535;
// The most segments one coalesced packet carries (the kernel's own limit for a merged packet).
constexpr uint32_t VYN_OFFLOAD_MAX_SEGMENTS = 64;

// The Internet checksum (RFC 1071) in memory order: vyn_csum_add sums n bytes onto sum (the
// block starts at an even offset of the checksummed range); vyn_csum_fold folds the sum into
// the 16 bits as they are stored, not complemented.
uint64_t vyn_csum_add(uint64_t sum, const void *data, size_t n);
uint16_t vyn_csum_fold(uint64_t sum);

// One packet read from the tun device, being cut into the packets that leave as frames.
struct vyn_split {
    const uint8_t *pkt;
    uint32_t len;
    uint32_t l4;          // offset of the TCP or UDP header
    uint32_t headers;     // bytes copied in front of every packet's payload
    uint32_t seg;         // payload bytes per packet
    uint32_t count;       // packets in all
    uint32_t next;        // the packet vyn_offload_split_next makes next
    uint16_t csum_at;     // the checksum field a single packet's finish goes to
    uint16_t pseudo_dst;  // IPv6: where the address the checksum is taken toward lies
    uint8_t kind;         // how packets are made (vyn_offload.cpp)
    uint8_t proto;        // 6 or 17 for segmented packets
};

// Checks a packet of len bytes that followed the virtio-net header h and prepares its split
// into packets of at most mtu bytes: a TCP super-packet is cut at its segment size, or below
// it where that size would exceed mtu; a UDP super-packet keeps its datagrams, which must fit.
// 0, or -1 with the reason to drop the packet in *why.
int vyn_offload_split_start(vyn_split *s, const vyn_vnet_hdr *h, const uint8_t *pkt, uint32_t len,
                            uint32_t mtu, vyn_drop_reason *why);
// Writes the next packet, complete with its own lengths, IPv4 id, sequence number and
// checksums, to out (room bytes, at least the mtu given to the start): its length, or 0 when
// every packet was made.
uint32_t vyn_offload_split_next(vyn_split *s, uint8_t *out, uint32_t room);

// Writes one buffer to the device: a virtio-net header and the packet behind it (len bytes
// in all).
typedef void (*vyn_coalesce_write_fn)(void *arg, uint8_t *buf, uint32_t len);

struct vyn_coalescer;
// A coalescer that holds up to a few TCP flows at once and hands what it writes to write.
vyn_coalescer *vyn_coalescer_create(vyn_heap *heap, vyn_coalesce_write_fn write, void *arg);
void vyn_coalescer_free(vyn_heap *heap, vyn_coalescer *c);
// One IP packet for the device, with complete checksums and VYN_VNET_HDR_LEN writable bytes in
// front of it. A TCP segment that continues a held segment of its flow joins it; one that can
// begin a run is held; anything else is written at once, after what is held of its flow, so
// the packets of one flow reach the device in the order they came.
void vyn_coalescer_add(vyn_coalescer *c, uint8_t *pkt, uint32_t len);
// Writes everything held.
void vyn_coalescer_flush(vyn_coalescer *c);
