// Byte layouts that leave the process or outlive it: frames on the wire, worker queue slots,
// address records that travel inside index frames, and the records of the control block file.
// Each struct carries its layout in a comment and a static_assert on its size and offsets, so a
// change that moves a byte fails to compile instead of failing against a peer.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "vyn_binary.h"

// ---------------------------------------------------------------------------------------------
// Protocol constants: peers depend on these. Never tune them.
// ---------------------------------------------------------------------------------------------

enum : uint8_t {
    VYN_PAYLOAD_RELAY_BY_ADDRESS = 3,
    VYN_PAYLOAD_IP_FRAME = 4,
    VYN_PAYLOAD_HANDSHAKE = 6,
    VYN_PAYLOAD_FRAGMENT = 7,
    VYN_PAYLOAD_INDEX = 8,
    VYN_PAYLOAD_NODE = 9,
    VYN_PAYLOAD_WS_AUTH = 48,
    VYN_PAYLOAD_LAN_DISCOVERY = 67,
    VYN_PAYLOAD_UDP_LOG = 68,
    VYN_PAYLOAD_RELAY_BY_NODE_ID = 70,
};

constexpr uint32_t VYN_PAYLOAD16_HEADER_LEN = 4;
constexpr uint32_t VYN_PAYLOAD16_MAX_SIZE = 65535;
// Bytes in front of the IP packet in a frame when the route module is installed: the 4-byte
// frame header is followed by 28 header bytes, so the packet starts at frame offset 32.
constexpr uint32_t VYN_ROUTE_HEAD_ROOM = 28;
// Relay routes a node record keeps, and the hops of one.
constexpr int VYN_NODE_RELAY_ROUTES = 8;
constexpr int VYN_NODE_RELAY_HOPS = 5;
// The longest relay route a peer can deliver: its ttl (trailer length) must stay within range.
constexpr int VYN_NODE_RELAY_MAX_ROUTE = 4;
// The longest relay trailer the route module appends to an IP frame: the hops and the sender.
constexpr uint32_t VYN_IPFRAME_TRAILER_MAX = 8 * (VYN_NODE_RELAY_HOPS + 1);

// vyn_payload16: the frame of every peer link, worker queue and framed UDP log line.
//   0  2  size of the whole frame, header included, big-endian
//   2  1  payload type
//   3  1  sub type
//   4  .. data (size - 4 bytes)
struct vyn_payload16 {
    uint8_t size[2];
    uint8_t type;
    uint8_t sub_type;
    uint8_t data[];
};
static_assert(sizeof(vyn_payload16) == 4 && offsetof(vyn_payload16, data) == 4);

// Address families as they are stored in the records below (the Linux values).
enum : uint32_t { VYN_AF_NONE = 0, VYN_AF_INET = AF_INET, VYN_AF_INET6 = AF_INET6 };
static_assert(AF_INET == 2 && AF_INET6 == 10);

// vyn_sockaddress: the source address that travels with a received frame.
//   0  4  address type (2 IPv4, 10 IPv6; 0 for frames from a websocket relay)
//   4  4  socket type (2, datagram)
//   8 28  socket address: sockaddr_in in the first 16 bytes, or sockaddr_in6
//  36  4  socket address length
struct vyn_sockaddress {
    uint32_t family;
    uint32_t sock_type;
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
        uint8_t raw[28];
    } addr;
    uint32_t addr_len;
};
static_assert(sizeof(vyn_sockaddress) == 40 && offsetof(vyn_sockaddress, addr) == 8 &&
              offsetof(vyn_sockaddress, addr_len) == 36);

// Worker queue slot: what a producer writes into a slot of a worker's ring.
//   0  4  kind: 1 received from the network, 2 to be sent
//   4  4  reserved
//   8 40  source address (vyn_sockaddress)
//  48  1  index of the local UDP socket the frame came in on
//  49 ..  the frame, whole
enum : uint32_t { VYN_QUEUE_KIND_RECEIVED = 1, VYN_QUEUE_KIND_SEND = 2 };
struct vyn_queue_slot {
    uint32_t kind;
    uint32_t reserved;
    vyn_sockaddress src;
    uint8_t sock_idx;
    uint8_t frame[];
};
constexpr uint32_t VYN_QUEUE_SLOT_HEADER_LEN = 49;
static_assert(offsetof(vyn_queue_slot, src) == 8 && offsetof(vyn_queue_slot, sock_idx) == 48 &&
              offsetof(vyn_queue_slot, frame) == VYN_QUEUE_SLOT_HEADER_LEN);

// vyn_vnet_hdr: the virtio-net header in front of every packet that a tun device with
// offloads (IFF_VNET_HDR) hands over or takes; host byte order. The kernel's own header
// (linux/virtio_net.h) cannot be included from C++ and, in the headers of this system, lacks
// UDP segmentation.
//   0  1  flags: 1 the checksum from csum_start to the end is to be finished into the field at
//         csum_start + csum_offset (which holds the pseudo-header's part)
//   1  1  segmentation: 0 none, 1 TCP over IPv4, 4 TCP over IPv6, 5 UDP; bit 0x80 ECN
//   2  2  length of the headers
//   4  2  payload bytes per segment
//   6  2  csum_start
//   8  2  csum_offset
struct vyn_vnet_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(vyn_vnet_hdr) == 10 && offsetof(vyn_vnet_hdr, gso_size) == 4 &&
              offsetof(vyn_vnet_hdr, csum_offset) == 8);
enum : uint8_t {
    VYN_VNET_F_NEEDS_CSUM = 1,
    VYN_VNET_GSO_NONE = 0,
    VYN_VNET_GSO_TCPV4 = 1,
    VYN_VNET_GSO_TCPV6 = 4,
    VYN_VNET_GSO_UDP_L4 = 5,
    VYN_VNET_GSO_ECN = 0x80,
};

// vyn_address: one peer address, packed; it travels whole inside index frames.
//   0  4  address type: 2 IPv4, 10 IPv6, 0 none (host order)
//   4  1  socket index: which local socket of that family to use
//   5  8  time stamp, seconds (host order)
//  13  8  latency, microseconds (host order)
//  21 16  address: IPv6, or IPv4 in the first 4 bytes (network order)
//  37  2  port, network order; 0 marks an empty list slot
struct __attribute__((packed)) vyn_address {
    uint32_t type;
    uint8_t sock_idx;
    uint64_t time;
    uint64_t latency;
    uint8_t addr[16];
    uint16_t port;
};
static_assert(sizeof(vyn_address) == 39 && offsetof(vyn_address, sock_idx) == 4 &&
              offsetof(vyn_address, time) == 5 && offsetof(vyn_address, latency) == 13 &&
              offsetof(vyn_address, addr) == 21 && offsetof(vyn_address, port) == 37);

// The three fixed-capacity lists below share one header; they live inside the control block
// at offsets that are only 4-byte aligned, so all of them are packed.
//   0  8  capacity (entries)
//   8  8  count of filled entries, which occupy slots 0 .. count - 1
//  16  8  reserved, zero
//  24 ..  capacity entries, back to back
struct __attribute__((packed)) vyn_address_list {
    uint64_t capacity;
    uint64_t count;
    uint64_t reserved;
    vyn_address entries[];
};
static_assert(sizeof(vyn_address_list) == 24);

// Routed subnet, 50 bytes packed.
//   0  4  address type (2, 10; 0 empty slot)
//   4  8  subnet id
//  12 16  address: IPv4 subnet in the first 4 bytes, or IPv6 prefix
//  28  4  IPv4 netmask
//  32  2  IPv6 prefix length
//  34  4  local-subnet flag
//  38  4  via flag (1 when a via node is given)
//  42  8  via node id
struct __attribute__((packed)) vyn_subnet {
    uint32_t type;
    uint64_t id;
    uint8_t addr[16];
    uint8_t netmask[4];
    uint16_t prefix_len;
    uint32_t local;
    uint32_t via;
    uint64_t via_node_id;
};
static_assert(sizeof(vyn_subnet) == 50 && offsetof(vyn_subnet, addr) == 12 &&
              offsetof(vyn_subnet, netmask) == 28 && offsetof(vyn_subnet, prefix_len) == 32 &&
              offsetof(vyn_subnet, local) == 34 && offsetof(vyn_subnet, via) == 38 &&
              offsetof(vyn_subnet, via_node_id) == 42);

struct __attribute__((packed)) vyn_subnet_list {
    uint64_t capacity;
    uint64_t count;
    uint64_t reserved;
    vyn_subnet entries[];
};
static_assert(sizeof(vyn_subnet_list) == 24);

// IP filter rule, 78 bytes packed.
//   0  8  leading word (0 from the configuration)
//   8  4  rule id
//  12  4  address type (2, 10; 0 empty slot)
//  16 16  source address          32 16  destination address
//  48  2  source port             50  2  destination port
//  52  4  IPv4 source netmask     56  2  IPv6 source prefix length
//  58  4  IPv4 destination netmask 62 2  IPv6 destination prefix length
//  64  2  protocol                66  4  action
//  70  4  a word set by the configuration reader
//  74  4  tracking switch
struct __attribute__((packed)) vyn_ip_filter_rule {
    uint64_t lead;
    uint32_t rule_id;
    uint32_t type;
    uint8_t src[16];
    uint8_t dst[16];
    uint16_t src_port;
    uint16_t dst_port;
    uint8_t src_netmask[4];
    uint16_t src_prefix_len;
    uint8_t dst_netmask[4];
    uint16_t dst_prefix_len;
    uint16_t protocol;
    uint32_t action;
    uint32_t extra;
    uint32_t tracking;
};
static_assert(sizeof(vyn_ip_filter_rule) == 78 && offsetof(vyn_ip_filter_rule, rule_id) == 8 &&
              offsetof(vyn_ip_filter_rule, type) == 12 && offsetof(vyn_ip_filter_rule, dst) == 32 &&
              offsetof(vyn_ip_filter_rule, src_port) == 48 &&
              offsetof(vyn_ip_filter_rule, src_netmask) == 52 &&
              offsetof(vyn_ip_filter_rule, dst_netmask) == 58 &&
              offsetof(vyn_ip_filter_rule, protocol) == 64 &&
              offsetof(vyn_ip_filter_rule, action) == 66 &&
              offsetof(vyn_ip_filter_rule, tracking) == 74);

struct __attribute__((packed)) vyn_ip_filter_list {
    uint64_t capacity;
    uint64_t count;
    uint64_t reserved;
    vyn_ip_filter_rule entries[];
};
static_assert(sizeof(vyn_ip_filter_list) == 24);

// Table of configured index and forward addresses by node id, 8 + 128 x 64 bytes.
// Entry:  0  8  node id
//         8 39  vyn_address
//        47  1  zero
//        48  8  time stamp (the address's own stamp when stored)
//        56  1  in-use flag
//        57  7  zero
constexpr uint32_t VYN_UUID_ADDRESS_TABLE_CAPACITY = 128;
struct __attribute__((packed)) vyn_uuid_address_entry {
    uint64_t node_id;
    vyn_address addr;
    uint8_t zero;
    uint64_t time;
    uint8_t in_use;
    uint8_t pad[7];
};
static_assert(sizeof(vyn_uuid_address_entry) == 64 && offsetof(vyn_uuid_address_entry, addr) == 8 &&
              offsetof(vyn_uuid_address_entry, time) == 48 &&
              offsetof(vyn_uuid_address_entry, in_use) == 56);

struct __attribute__((packed)) vyn_uuid_address_table {
    uint32_t count;
    uint32_t capacity;
    vyn_uuid_address_entry entries[VYN_UUID_ADDRESS_TABLE_CAPACITY];
};
static_assert(sizeof(vyn_uuid_address_table) == 8 + 128 * 64);

// Framed UDP log line: a vyn_payload16 of type 68 whose sub type is the log id.
//   0  2  size, big-endian: text length + 8
//   2  1  type 68
//   3  1  sub type: log id
//   4  n  the line text, no terminator
// 4+n 4  zero
constexpr uint32_t VYN_UDP_LOG_TRAILER_LEN = 4;

// Relay-by-address frame (type 3), offsets from the frame start.
//   0  4  header: size = inner frame size + 14, type 3, sub type 0
//   4  4  destination IPv4 address, network order
//   8  2  destination UDP port, network order
//  10  4  passcode of the network
//  14 ..  the inner frame, a whole vyn_payload16
struct __attribute__((packed)) vyn_ur0_frame {
    uint8_t head[4];  // vyn_payload16 header
    uint8_t addr4[4];
    uint16_t port;
    uint8_t passcode[4];
    uint8_t inner[];
};
static_assert(sizeof(vyn_ur0_frame) == 14 && offsetof(vyn_ur0_frame, passcode) == 10);
constexpr uint32_t VYN_UR0_HEADER = 14;

// Relay-by-node-id frame (type 70), offsets from the frame start.
//   0  4  header           4  8  destination node id, big-endian
//  12  1  address kind '4' or '6'    13 16  address (IPv4 in the first 4 bytes)
//  29  2  UDP port, network order    31 21  not read
//  52  4  passcode of the network    56 ..  not read
struct __attribute__((packed)) vyn_ur1_frame {
    uint8_t head[4];  // vyn_payload16 header
    uint8_t dst_id[8];
    uint8_t kind;
    uint8_t addr[16];
    uint16_t port;
    uint8_t unread[21];
    uint8_t passcode[4];
};
static_assert(sizeof(vyn_ur1_frame) == 56 && offsetof(vyn_ur1_frame, port) == 29 &&
              offsetof(vyn_ur1_frame, passcode) == 52);
// The passcode ends at byte 56: a shorter frame cannot be checked.
constexpr uint32_t VYN_UR1_MIN_SIZE = 56;

// IP frame (type 4), offsets from the frame start:
//    0  4  vyn_payload16 header; the sub type's bits say what follows the packet
//    4  2  'S' 'U'
//    6  1  the sender's cipher bits
//    7  1  ttl: 5 direct or forwarded, hop count + 1 relayed; above 5 is dropped
//    8  8  source node id, big-endian
//   16  8  destination node id, big-endian
//   24  8  frame counter of the Noise cipher module, little-endian
//   32  n  the IP packet (sealed: the 16-byte tag included)
//  32+n    relay trailer (sub type bit 0x02): ttl node ids, big-endian, the sender's last; or
//          the unified-forwarding trailer (sub types 0x04 and 0x08), below
struct __attribute__((packed)) vyn_ipframe_header {
    uint8_t head[4];  // vyn_payload16 header
    uint8_t mark[2];
    uint8_t cipher;
    uint8_t ttl;
    uint8_t src_id[8];
    uint8_t dst_id[8];
    uint8_t counter[8];
};
static_assert(sizeof(vyn_ipframe_header) == 32 && offsetof(vyn_ipframe_header, mark) == 4 &&
              offsetof(vyn_ipframe_header, cipher) == 6 && offsetof(vyn_ipframe_header, ttl) == 7 &&
              offsetof(vyn_ipframe_header, src_id) == 8 &&
              offsetof(vyn_ipframe_header, dst_id) == 16 &&
              offsetof(vyn_ipframe_header, counter) == 24);
constexpr uint32_t VYN_IPFRAME_HEADER = sizeof(vyn_ipframe_header);  // frame offset of the packet

inline vyn_ipframe_header *vyn_ipframe(void *frame) {
    return static_cast<vyn_ipframe_header *>(frame);
}
inline const vyn_ipframe_header *vyn_ipframe(const void *frame) {
    return static_cast<const vyn_ipframe_header *>(frame);
}
inline bool vyn_ipframe_marked(const vyn_ipframe_header *h) {
    return h->mark[0] == 'S' && h->mark[1] == 'U';
}
inline void vyn_ipframe_set_mark(vyn_ipframe_header *h) {
    h->mark[0] = 'S';
    h->mark[1] = 'U';
}
inline uint64_t vyn_ipframe_src(const vyn_ipframe_header *h) {
    return vyn_get_be64(h->src_id);
}
inline uint64_t vyn_ipframe_dst(const vyn_ipframe_header *h) {
    return vyn_get_be64(h->dst_id);
}
inline uint64_t vyn_ipframe_counter(const vyn_ipframe_header *h) {
    return vyn_get_le64(h->counter);
}
inline void vyn_ipframe_set_counter(vyn_ipframe_header *h, uint64_t counter) {
    vyn_put_le64(h->counter, counter);
}

// Unified-forwarding trailer: the last 32 bytes of an IP frame of sub type 0x04 or 0x08.
//    0  8  source node id (the frame's own sender)
//    8  8  destination node id
//   16  8  the relay the frame goes through; 0 until one is chosen
//   24  8  sequence number of the sender, for the receiver's duplicate window
// all big-endian.
struct __attribute__((packed)) vyn_uf_trailer {
    uint8_t src_id[8];
    uint8_t dst_id[8];
    uint8_t via_id[8];
    uint8_t seq[8];
};
static_assert(sizeof(vyn_uf_trailer) == 32 && offsetof(vyn_uf_trailer, via_id) == 16 &&
              offsetof(vyn_uf_trailer, seq) == 24);

// Node frames (type 9). Offsets below are from the start of the data (frame offset 4); ids
// and time stamps are 64-bit big-endian; every byte not named is zero; texts end in a NUL
// inside their field; the signature covers the data from its start up to the signature.
enum : uint8_t {
    VYN_PAYLOAD_SUB_TYPE_PING = 1,
    VYN_PAYLOAD_SUB_TYPE_PONG = 2,
    VYN_PAYLOAD_SUB_TYPE_PONG2 = 3,
    VYN_PAYLOAD_SUB_TYPE_LAN_PING = 4,
    VYN_PAYLOAD_SUB_TYPE_UF_NODE_NOTIFY = 5,
};

// Ping (1) and LAN ping (4), 432 data bytes.
//   0  8  source id      8  8  destination id     16  8  source clock, microseconds
// 112  2  LAN ping: the sender's first IPv4 listen port, network order
// 304 64  "%llu --PING-> %llu" (LAN: "(LAN)%llu --PING-> %llu")
// 368 64  Ed25519 signature of bytes 0 to 367
struct __attribute__((packed)) vyn_node_ping {
    uint8_t src[8];
    uint8_t dst[8];
    uint8_t ts[8];
    uint8_t zero0[88];
    uint16_t lan_port;
    uint8_t zero1[190];
    char text[64];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_node_ping) == 432 && offsetof(vyn_node_ping, lan_port) == 112 &&
              offsetof(vyn_node_ping, text) == 304 && offsetof(vyn_node_ping, sig) == 368);

// Pong (2) and pong2 (3), 440 data bytes.
//   0  8  source id      8  8  destination id     16  8  sender clock
//  24  8  pong: the ping's time stamp unchanged; pong2: the sender clock again
// 120  2  attachment size, big-endian: 32 (pong) or 4 (pong2)
// 122  1  attachment kind: 1 (pong) or 0 (pong2)
// 124  4  pong: the sender's tun IPv4 address   128  2  pong: its IPv4 listen port
// 312 64  "%llu --PONG-> %llu" or "%llu --PONG2-> %llu"
// 376 64  Ed25519 signature of bytes 0 to 375
struct __attribute__((packed)) vyn_node_pong {
    uint8_t src[8];
    uint8_t dst[8];
    uint8_t ts[8];
    uint8_t ts_echo[8];
    uint8_t zero0[88];
    uint8_t att_size[2];
    uint8_t att_kind;
    uint8_t zero1;
    uint8_t tun4[4];
    uint16_t port4;
    uint8_t zero2[182];
    char text[64];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_node_pong) == 440 && offsetof(vyn_node_pong, att_size) == 120 &&
              offsetof(vyn_node_pong, tun4) == 124 && offsetof(vyn_node_pong, port4) == 128 &&
              offsetof(vyn_node_pong, text) == 312 && offsetof(vyn_node_pong, sig) == 376);

// Unified-forwarding notice (5), 424 data bytes.
//   0  8  source id      8  8  destination id     16  8  direct node id
// 168 192 "UNIFIED_NOTIFY src=%llu dst=%llu df=%llu"
// 360 64  Ed25519 signature of bytes 0 to 359
struct __attribute__((packed)) vyn_node_uf_notify {
    uint8_t src[8];
    uint8_t dst[8];
    uint8_t direct[8];
    uint8_t zero0[144];
    char text[192];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_node_uf_notify) == 424 && offsetof(vyn_node_uf_notify, text) == 168 &&
              offsetof(vyn_node_uf_notify, sig) == 360);

// Index frames (payload type 8). Offsets here are from the start of the frame, header
// included; node ids and clocks (microseconds) are big-endian, the address blocks of post
// local and push local little-endian (vyn_address as the sender's memory holds it). Texts are
// NUL-padded and only serve packet dumps. Every byte not named is zero.
enum : uint8_t {
    VYN_INDEX_POST = 1,
    VYN_INDEX_ECHO = 2,
    VYN_INDEX_REQUEST = 3,
    VYN_INDEX_PUSH = 4,
    VYN_INDEX_DETECT = 5,
    VYN_INDEX_POST_LOCAL = 6,
    VYN_INDEX_REQUEST_LOCAL = 7,
    VYN_INDEX_PUSH_LOCAL = 8,
};
constexpr uint32_t VYN_INDEX_ATTACHMENT = 132;
constexpr uint32_t VYN_INDEX_LIST_ENTRIES = 3;

// Post (1), 468 bytes, node to index.
//   4 'p'   5 attachment slot 'a' or 'b'   8 64 key512   72 8 node id   80 8 clock
//  88 16 announced public IPv6 address   104 2 its port (0: none)   208 64 text
// 272 132 attachment   404 64 Ed25519 signature of bytes 4 to 403
struct __attribute__((packed)) vyn_index_post {
    uint8_t head[4];
    uint8_t mark;
    uint8_t slot;
    uint8_t zero0[2];
    uint8_t key512[64];
    uint8_t node_id[8];
    uint8_t time[8];
    uint8_t addr6[16];
    uint16_t port6;
    uint8_t zero1[102];
    char text[64];
    uint8_t attachment[VYN_INDEX_ATTACHMENT];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_index_post) == 468 && offsetof(vyn_index_post, addr6) == 88 &&
              offsetof(vyn_index_post, text) == 208 && offsetof(vyn_index_post, sig) == 404);

// Echo (2), 299 bytes, index to node.
//   8 64 key512 of the post   72 8 poster id   80 8 index clock   88 1 '6' or '4'
//  89 16 address the post came from   105 2 its port   107 128 text
struct __attribute__((packed)) vyn_index_echo {
    uint8_t head[4];
    uint8_t zero0[4];
    uint8_t key512[64];
    uint8_t node_id[8];
    uint8_t time[8];
    uint8_t family;
    uint8_t addr[16];
    uint16_t port;
    char text[128];
    uint8_t zero1[64];
};
static_assert(sizeof(vyn_index_echo) == 299 && offsetof(vyn_index_echo, family) == 88 &&
              offsetof(vyn_index_echo, port) == 105 && offsetof(vyn_index_echo, text) == 107);

// Request (3) and request local (7), 288 bytes, node to index.
//   4 'g'   5 slot   8 64 requester key512   72 64 wanted key512   136 8 requester id
// 144 8 wanted id   152 8 clock   160 64 text   224 64 signature of bytes 4 to 223
struct __attribute__((packed)) vyn_index_request {
    uint8_t head[4];
    uint8_t mark;
    uint8_t slot;
    uint8_t zero0[2];
    uint8_t key512[64];
    uint8_t peer_key512[64];
    uint8_t node_id[8];
    uint8_t peer_id[8];
    uint8_t time[8];
    char text[64];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_index_request) == 288 && offsetof(vyn_index_request, node_id) == 136 &&
              offsetof(vyn_index_request, sig) == 224);

// Push (4), 540 bytes, index to node: another node's addresses.
//   4 action 'C'   8 64 pushed key512   72 8 pushed id
//  80, 98, 116 three IPv6 slots (16 address + 2 port)   134, 140, 146 three IPv4 slots (4 + 2)
// 264 80 text   344 132 attachment. A slot whose port is 0 is empty.
struct __attribute__((packed)) vyn_index_push_addr6 {
    uint8_t addr[16];
    uint16_t port;
};
struct __attribute__((packed)) vyn_index_push_addr4 {
    uint8_t addr[4];
    uint16_t port;
};
struct __attribute__((packed)) vyn_index_push {
    uint8_t head[4];
    uint8_t action;
    uint8_t zero0[3];
    uint8_t key512[64];
    uint8_t node_id[8];
    vyn_index_push_addr6 v6[3];
    vyn_index_push_addr4 v4[3];
    uint8_t zero1[112];
    char text[80];
    uint8_t attachment[VYN_INDEX_ATTACHMENT];
    uint8_t zero2[64];
};
static_assert(sizeof(vyn_index_push) == 540 && offsetof(vyn_index_push, v6) == 80 &&
              offsetof(vyn_index_push, v4) == 134 && offsetof(vyn_index_push, text) == 264 &&
              offsetof(vyn_index_push, attachment) == 344);

// Detect (5), 356 bytes, node to node.
//   4 'd' probe or 'e' answer   8 64 sender key512   72 8 sender id   80 8 destination id
//  88 8 clock   96 64 text   292 64 signature of bytes 4 to 291
struct __attribute__((packed)) vyn_index_detect {
    uint8_t head[4];
    uint8_t mark;
    uint8_t zero0[3];
    uint8_t key512[64];
    uint8_t src[8];
    uint8_t dst[8];
    uint8_t time[8];
    char text[64];
    uint8_t zero1[132];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_index_detect) == 356 && offsetof(vyn_index_detect, text) == 96 &&
              offsetof(vyn_index_detect, sig) == 292);

// Post local (6), 585 bytes, node to index: the node's interface addresses.
//   4 'p'   5 slot 'a'   8 64 key512   72 8 node id   80 8 clock   184 64 text
// 248 132 attachment   380 8 capacity (3)   388 8 count (0 to 3)   396 8 zero
// 404 117 three vyn_address entries   521 64 signature of bytes 4 to 403 only
struct __attribute__((packed)) vyn_index_post_local {
    uint8_t head[4];
    uint8_t mark;
    uint8_t slot;
    uint8_t zero0[2];
    uint8_t key512[64];
    uint8_t node_id[8];
    uint8_t time[8];
    uint8_t zero1[96];
    char text[64];
    uint8_t attachment[VYN_INDEX_ATTACHMENT];
    uint64_t capacity;
    uint64_t count;
    uint64_t reserved;
    vyn_address entries[VYN_INDEX_LIST_ENTRIES];
    uint8_t sig[64];
};
static_assert(sizeof(vyn_index_post_local) == 585 && offsetof(vyn_index_post_local, text) == 184 &&
              offsetof(vyn_index_post_local, capacity) == 380 &&
              offsetof(vyn_index_post_local, entries) == 404 &&
              offsetof(vyn_index_post_local, sig) == 521);

// Push local (8), 609 bytes, index to node: another node's interface addresses.
//   4 action 'C'   8 64 pushed key512   72 8 pushed id   192 80 text   272 132 attachment
// 404 8 capacity   412 8 count   420 8 third list word   428 117 three vyn_address entries
struct __attribute__((packed)) vyn_index_push_local {
    uint8_t head[4];
    uint8_t action;
    uint8_t zero0[3];
    uint8_t key512[64];
    uint8_t node_id[8];
    uint8_t zero1[112];
    char text[80];
    uint8_t attachment[VYN_INDEX_ATTACHMENT];
    uint64_t capacity;
    uint64_t count;
    uint64_t reserved;
    vyn_address entries[VYN_INDEX_LIST_ENTRIES];
    uint8_t zero2[64];
};
static_assert(sizeof(vyn_index_push_local) == 609 && offsetof(vyn_index_push_local, text) == 192 &&
              offsetof(vyn_index_push_local, capacity) == 404 &&
              offsetof(vyn_index_push_local, entries) == 428);

// LAN discovery announcement (payload type 67, sub type 0), 560 bytes, broadcast to UDP port
// 8998. It carries no signature: the LAN ping it draws is signed. Offsets from the start of the
// frame, header included; every byte not named is zero.
//   8 64 sender's key512      72 8 sender id (big-endian)      98 4 interface address
// 102  2 sender's first IPv4 listen port (big-endian)   104 8 sender clock, microseconds
// 112 256 text "LAN DISCOVER node=%llu address=%s,port=%d,broadcast_address=%s"
struct __attribute__((packed)) vyn_lan_discover {
    uint8_t head[4];
    uint8_t zero0[4];
    uint8_t key512[64];
    uint8_t node_id[8];
    uint8_t zero1[18];
    uint8_t addr4[4];
    uint8_t port[2];
    uint8_t time[8];
    char text[256];
    uint8_t zero2[192];
};
static_assert(sizeof(vyn_lan_discover) == 560 && offsetof(vyn_lan_discover, key512) == 8 &&
              offsetof(vyn_lan_discover, node_id) == 72 &&
              offsetof(vyn_lan_discover, addr4) == 98 && offsetof(vyn_lan_discover, port) == 102 &&
              offsetof(vyn_lan_discover, time) == 104 && offsetof(vyn_lan_discover, text) == 112);
constexpr uint16_t VYN_LAN_DISCOVER_PORT = 8998;

// ---------------------------------------------------------------------------------------------
// Control block file. Offsets from the start of the file; integers in host byte order.
//    0    3  magic "VYN", written last        3   5  zero
//    8    4  offset of the MAGIC zone (1024)  12   4  offset of the CONF zone (1044)
//   16    4  offset of the CORE zone (28304)  20   4  offset of the STATUS zone
//   24    4  offset of the NODE zone          28 996  zero
// Every zone starts with a u32 size of what follows it in the zone.
//   MAGIC   16   "VYN Ver1.4.5.a" and two zero bytes
//   CONF    27256 "CONF" + 4 zero bytes, then the vyn_conf record
//   CORE    42584 + 2 (P + 1)(B + 4): the core area (vyn_ctl_core_zone, then frame buffers)
//   STATUS  8    u64 heartbeat: seconds since the epoch when the block was completed
//   NODE    8808 N + 16: "NODE" + 4 zero bytes, u32 node count, u32 capacity N, N node records
// ---------------------------------------------------------------------------------------------

constexpr uint32_t VYN_CTL_HEADER_LEN = 1024;
constexpr uint32_t VYN_CTL_MAGIC_OFFSET = 1024;
constexpr uint32_t VYN_CTL_CONF_OFFSET = 1044;
constexpr uint32_t VYN_CTL_CORE_OFFSET = 28304;
constexpr uint32_t VYN_CTL_MAGIC_ZONE_SIZE = 16;
constexpr uint32_t VYN_CTL_CONF_ZONE_SIZE = 27256;
constexpr uint32_t VYN_CTL_CORE_ZONE_FIXED = 42584;
constexpr uint32_t VYN_CTL_STATUS_ZONE_SIZE = 8;
constexpr uint32_t VYN_CTL_NODE_ZONE_HEADER = 16;
constexpr uint32_t VYN_CTL_FIXED_SIZE = 70924;
constexpr char VYN_CTL_MAGIC[3] = {'V', 'Y', 'N'};
constexpr char VYN_CTL_VERSION_TEXT[] = "VYN Ver1.4.5.a";
// Records owned by other modules that the file holds byte for byte.
constexpr uint32_t VYN_CONF_RECORD_SIZE = 27248;
constexpr uint32_t VYN_NODE_RECORD_SIZE = 8808;
static_assert(VYN_CTL_CONF_OFFSET == VYN_CTL_MAGIC_OFFSET + 4 + VYN_CTL_MAGIC_ZONE_SIZE);
static_assert(VYN_CTL_CORE_OFFSET == VYN_CTL_CONF_OFFSET + 4 + VYN_CTL_CONF_ZONE_SIZE);
static_assert(VYN_CTL_CONF_ZONE_SIZE == 8 + VYN_CONF_RECORD_SIZE);
static_assert(sizeof(VYN_CTL_VERSION_TEXT) == 15);

// Capacities of the lists that the core area holds.
constexpr uint32_t VYN_CORE_INDEX_ADDRESSES = 128;
constexpr uint32_t VYN_CORE_SUBNETS = 32;
constexpr uint32_t VYN_CORE_RELAY_ADDRESSES = 16;
constexpr uint32_t VYN_CORE_IP_FILTER_RULES = 32;

// Core area (content of the CORE zone), offsets from its start. The private-key fields keep
// their place in the layout but the engine never writes key material into the file: they stay
// zero, and the keys live in process memory only.
//      0     8  zero
//      8     8  local node id
//     16     4  MDS forwarding switch
//     20    64  local Ed25519 private key (always zero in the file)
//     84    32  local Ed25519 public key
//    116    32  local Curve25519 private key (always zero in the file)
//    148    32  local Curve25519 public key
//    180     4  zero
//    184   256  interface name
//    440   256  directory
//    696    24  public IPv6 address and port announced by the index worker
//    720 20184  log context area
//  20904  5016  index address list (capacity 128)
//  25920  1624  subnet list (capacity 32)
//  27544   648  universal relay address list (capacity 16)
//  28192  1624  route subnet list (capacity 32)
//  29816  2520  IP filter list (capacity 32)
//  32336    ..  frame buffers
struct __attribute__((packed)) vyn_ctl_core_zone {
    uint64_t zero;
    uint64_t node_id;
    uint32_t mds_forwarding;
    uint8_t ed25519_private_key[64];
    uint8_t ed25519_public_key[32];
    uint8_t noise_private_key[32];
    uint8_t noise_public_key[32];
    uint8_t zero2[4];
    char if_name[256];
    char dir[256];
    uint8_t public_ipv6[24];
    uint8_t log_area[20184];
    uint8_t index_addresses[24 + 39 * VYN_CORE_INDEX_ADDRESSES];
    uint8_t subnets[24 + 50 * VYN_CORE_SUBNETS];
    uint8_t relay_addresses[24 + 39 * VYN_CORE_RELAY_ADDRESSES];
    uint8_t route_subnets[24 + 50 * VYN_CORE_SUBNETS];
    uint8_t ip_filters[24 + 78 * VYN_CORE_IP_FILTER_RULES];
    uint8_t frame_buffers[];
};
static_assert(offsetof(vyn_ctl_core_zone, node_id) == 8 &&
              offsetof(vyn_ctl_core_zone, mds_forwarding) == 16 &&
              offsetof(vyn_ctl_core_zone, ed25519_private_key) == 20 &&
              offsetof(vyn_ctl_core_zone, ed25519_public_key) == 84 &&
              offsetof(vyn_ctl_core_zone, noise_private_key) == 116 &&
              offsetof(vyn_ctl_core_zone, noise_public_key) == 148 &&
              offsetof(vyn_ctl_core_zone, if_name) == 184 &&
              offsetof(vyn_ctl_core_zone, dir) == 440 &&
              offsetof(vyn_ctl_core_zone, public_ipv6) == 696 &&
              offsetof(vyn_ctl_core_zone, log_area) == 720 &&
              offsetof(vyn_ctl_core_zone, index_addresses) == 20904 &&
              offsetof(vyn_ctl_core_zone, subnets) == 25920 &&
              offsetof(vyn_ctl_core_zone, relay_addresses) == 27544 &&
              offsetof(vyn_ctl_core_zone, route_subnets) == 28192 &&
              offsetof(vyn_ctl_core_zone, ip_filters) == 29816 &&
              offsetof(vyn_ctl_core_zone, frame_buffers) == 32336);
static_assert(sizeof(vyn_ctl_core_zone) <= VYN_CTL_CORE_ZONE_FIXED);
