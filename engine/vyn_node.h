// vyn_node: one record per peer, and one for the local node, in the node table (the NODE zone
// of the control block), found by 64-bit node id through the core's node map, and the index of the
// addresses peers hold. The forward-node ring is in vyn_fwd_ring.h, the send paths in vyn_send.h.
//
// Records sit in the control block file at offsets that are only 4-byte aligned, so the record
// is packed to 4. Key material never goes into the file: a node's shared secret, crypto key and
// pre-shared key live in process memory, reached with vyn_node_secrets().
//
// Threads: the select thread, the packet-filter workers and the other workers read records
// without a lock; a stale read only changes the path of one frame. The statistics counters are
// added to by several threads at once, with relaxed atomic additions (vyn_node_count). Adding
// and removing nodes happens under the core's read-write lock held for writing.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_hash32_map;

// Node type bits (address-conf attribute letters).
enum : uint8_t {
    VYN_NODE_TYPE_INDEX = 0x01,       // "i"; also set while the node is in the forward-node ring
    VYN_NODE_TYPE_FORWARD = 0x02,     // "f"
    VYN_NODE_TYPE_RELAY = 0x04,       // "r"
    VYN_NODE_TYPE_SILENT = 0x08,      // "s"
    VYN_NODE_TYPE_SPECIAL = 0x10,     // counted as a type bit by the node worker
    VYN_NODE_TYPE_WS_FORWARD = 0x40,  // "w": reached through the websocket client relay
};

// UDP status bits.
enum : uint32_t {
    VYN_UDP_PING4 = 0x01,   // a ping arrived over IPv4
    VYN_UDP_PING6 = 0x02,   // a ping arrived over IPv6
    VYN_UDP_REACH4 = 0x04,  // a pong arrived over IPv4: the IPv4 path is confirmed
    VYN_UDP_REACH6 = 0x08,  // a pong arrived over IPv6: the IPv6 path is confirmed
    VYN_UDP_CONF4 = 0x10,   // an IPv4 address is configured
    VYN_UDP_CONF6 = 0x20,   // an IPv6 address is configured
    VYN_UDP_REACHABLE = VYN_UDP_REACH4 | VYN_UDP_REACH6,
};

constexpr uint32_t VYN_WS_STATE_UP = 5;
constexpr uint32_t VYN_NODE_CONNECTED = 16;  // vyn_node_connection_status of a reachable node

// Address kinds of the send operations (bit 1 IPv4, bit 2 IPv6).
enum : int { VYN_SEND_IPV4 = 1, VYN_SEND_IPV6 = 2, VYN_SEND_BOTH = 3 };

// Frames above this size are handed to the fragment sender.
constexpr uint32_t VYN_FRAGMENT_THRESHOLD = 1400;

// Capacities of the per-node address lists.
constexpr uint32_t VYN_NODE_STATIC_ADDRESSES = 6;
constexpr uint32_t VYN_NODE_DETECTED_ADDRESSES = 16;
constexpr uint32_t VYN_NODE_DYNAMIC_ADDRESSES = 6;
constexpr uint32_t VYN_NODE_PUSHED_ADDRESSES = 6;
constexpr uint32_t VYN_NODE_LOCAL_PUSHED_ADDRESSES = 3;
constexpr uint32_t VYN_NODE_PUSHED2_ADDRESSES = 3;
constexpr uint32_t VYN_NODE_RECENT_ADDRESSES = 3;

constexpr int VYN_NODE_RELAY_CANDIDATES = 32;

// Relay mode bits of the route module.
enum : uint8_t {
    VYN_RELAY_AUTO = 0x01,
    VYN_RELAY_FORCE = 0x02,
    VYN_RELAY_STATIC = 0x04,
    VYN_RELAY_BALANCE = 0x08,
};

// An address list of fixed capacity embedded in a record: the list header, then N entries.
template <uint32_t N>
struct vyn_address_list_n {
    uint8_t raw[sizeof(vyn_address_list) + N * sizeof(vyn_address)];
    vyn_address_list *list() { return reinterpret_cast<vyn_address_list *>(raw); }
    const vyn_address_list *list() const { return reinterpret_cast<const vyn_address_list *>(raw); }
};
static_assert(sizeof(vyn_address_list_n<6>) == 24 + 6 * 39);

struct vyn_node_relay_candidate {
    uint64_t node_id;
    uint64_t time;  // seconds of the last notice
};

// A peer stamps every signed node frame of one pass with one clock value (its pong and its
// ping, one ping on each of its sockets): frames at the newest stamp are told apart by kind,
// source address and the local socket they arrived on, and only a repeat of one is a replay.
constexpr uint32_t VYN_NODE_FRAME_SEEN = 8;

#pragma pack(push, 4)
struct vyn_node_frame_seen {
    uint8_t kind;   // sub type
    uint8_t sock;   // local socket index
    uint16_t port;  // network order
    uint8_t addr[16];
};
struct vyn_node_frame_floor {
    uint64_t stamp;  // sender clock (microseconds) of the newest frame taken, 0 = none
    uint32_t seen_count;
    vyn_node_frame_seen seen[VYN_NODE_FRAME_SEEN];  // the frames taken at stamp
};
#pragma pack(pop)
static_assert(sizeof(vyn_node_frame_seen) == 20);
static_assert(sizeof(vyn_node_frame_floor) == 12 + 20 * VYN_NODE_FRAME_SEEN);

constexpr uint32_t VYN_NODE_UF_WINDOW = 32;
constexpr uint32_t VYN_NODE_RESERVED =
    VYN_NODE_RECORD_SIZE - 5991 - 8 * (3 + VYN_NODE_UF_WINDOW) - 4 * sizeof(vyn_node_frame_floor);
#pragma pack(push, 4)
struct vyn_node {
    // Records sit at file offsets of 4 modulo 8 (the NODE zone's first record is at 70924 plus
    // a multiple of 8): after this word every 8-byte field sits at a record offset of 4 modulo
    // 8, that is on its natural boundary in the file.
    uint32_t lead;

    // identity
    uint64_t node_id;
    uint64_t in_use;  // non-zero for a slot in use

    // counters (the keys of the statistics answer)
    uint64_t in_bytes;
    uint64_t out_bytes;
    uint64_t in_packets;
    uint64_t out_packets;
    uint64_t fwd_in_bytes;
    uint64_t fwd_out_bytes;
    uint64_t fwd_in_packets;
    uint64_t fwd_out_packets;
    uint64_t tun_packets_drop;
    uint64_t tun_packets_error;
    uint64_t udp_packets_drop;
    uint64_t udp_packets_error;
    uint64_t addr_req_count;

    // flags
    uint8_t type;
    uint8_t enterprise_crypto;  // route-conf "enterprise-crypto-enabled" of the peer
    uint8_t pad0[2];

    // tun addresses (network order)
    uint8_t tun_ipv4[4];
    uint8_t tun_netmask[4];
    uint8_t tun_subnet[4];  // address AND netmask
    uint8_t tun_ipv6[16];   // assigned with prefix length 96
    int32_t tun_ipv6_prefix_len;
    uint8_t tun_ipv6_2[16];
    int32_t tun_ipv6_2_prefix_len;  // 0: none

    // UDP endpoint: where the node was last reached, and the local socket to use
    sockaddr_in addr4;
    sockaddr_in6 addr6;
    uint8_t sock6_idx;
    uint8_t sock4_idx;
    uint16_t port4;  // announced IPv4 listen port, network order

    // configured addresses (address-conf) and websocket relay addresses ("w")
    vyn_address conf_addr4;
    vyn_address conf_addr6;
    vyn_address ws_addr4;
    vyn_address ws_addr6;
    uint8_t pad1[4];

    // address lists
    vyn_address_list_n<VYN_NODE_STATIC_ADDRESSES> static_addresses;
    vyn_address_list_n<VYN_NODE_DETECTED_ADDRESSES> detected_addresses;
    vyn_address_list_n<VYN_NODE_DYNAMIC_ADDRESSES> dynamic_addresses;
    vyn_address_list_n<VYN_NODE_PUSHED_ADDRESSES> pushed_addresses;
    vyn_address_list_n<VYN_NODE_LOCAL_PUSHED_ADDRESSES> local_pushed_addresses;
    vyn_address_list_n<VYN_NODE_PUSHED2_ADDRESSES> pushed2_addresses;
    vyn_address_list_n<VYN_NODE_RECENT_ADDRESSES> recent4_addresses;
    vyn_address_list_n<VYN_NODE_RECENT_ADDRESSES> recent6_addresses;
    uint8_t pad2[6];

    // reachability
    uint32_t udp_status;  // VYN_UDP_* bits; atomic loads and stores
    uint32_t ws_state;    // VYN_WS_STATE_UP when the relay connection is up
    void *ws_conn;        // websocket server connection that serves the node

    // latency (microseconds, 0 = not measured) and times (seconds)
    uint64_t latency6;
    uint64_t latency4;
    uint64_t latency_ws;
    uint64_t addr4_update_time;
    uint64_t addr6_update_time;
    uint64_t addr_req_time;
    uint64_t push_time;

    // node worker
    uint64_t ping_time;       // last ping sent, seconds
    uint64_t ping_time_usec;  // its microsecond stamp
    uint64_t recv4_time;      // last frame from the node over IPv4, seconds
    uint64_t recv6_time;
    uint64_t uf_notify_time;  // last unified-forwarding notice sent to the node
    vyn_node_relay_candidate relay_candidates[VYN_NODE_RELAY_CANDIDATES];
    // Replay floors of the signed pings, pongs and pong2s taken from the node, per family, and
    // of its LAN pings, which its LAN worker stamps from a clock of its own: a frame below the
    // floor, or a repeat of one taken at it, is a replay and is refused. Forgotten when the node
    // falls silent on the family for the silence time-out.
    vyn_node_frame_floor node_floor4;
    vyn_node_frame_floor node_floor6;
    vyn_node_frame_floor lan_floor4;
    vyn_node_frame_floor lan_floor6;

    // forwarding
    uint64_t mds_fwd_node_id;  // forward node assigned by the MDS store
    vyn_node *fwd_node;
    uint64_t relay_routes[VYN_NODE_RELAY_ROUTES][VYN_NODE_RELAY_HOPS];
    uint8_t relay_hops[VYN_NODE_RELAY_ROUTES];
    uint8_t relay_selected;
    uint8_t relay_mode;  // VYN_RELAY_* bits
    uint8_t pad3[6];
    uint64_t last_relay_nodeid;
    uint64_t last_relay_time;

    // public keys
    uint8_t public_key[32];        // the peer's Ed25519 key (a copy of the local key for the
                                   // local node)
    uint8_t noise_public_key[32];  // the peer's Curve25519 static key
    uint8_t key512[64];

    // secure channel (the secret parts are in vyn_node_secrets)
    uint8_t kyber_public_key[1184];
    uint8_t kyber_ciphertext[1088];
    uint32_t handshake_status;  // 0 pending, 1 in progress, 2 complete
    uint32_t key_status;        // 0 none, 1 requested, 2 ready
    uint64_t noise_ping_time;
    uint64_t ws_ping_usec;
    uint64_t handshake_start_time;
    uint64_t key_request_time;
    void *handshake;     // the Noise handshake state
    void *cipher[2][2];  // two slots of {send, receive} cipher states
    uint8_t active_cipher;
    uint8_t pqc_capable;
    uint8_t peer_kem_bits;
    uint8_t peer_ds_bits;
    uint32_t rekey_state;
    uint64_t last_rekey_time;
    uint64_t rekey_attempt_time;
    uint64_t bytes_since_rekey;
    uint64_t grace_end;
    uint64_t rekey_count;
    uint64_t rekey_retries;
    uint64_t encrypt_failures;
    uint64_t decrypt_failures;
    void *pqc_ds_keys;  // vyn_node_pqc_ds_keys from the instance heap
    void *pqc_kem;      // vyn_node_pqc_kem
    void *rekey_kem;
    uint8_t *kyber_secret_key;  // process memory while a phase-1 exchange runs
    uint8_t pqc_fallback;
    uint8_t pad4[5];
    uint16_t pqc_retries;
    uint64_t pqc_fallback_time;
    uint64_t send_counter;
    uint64_t last_recv_counter;

    // unified forwarding: the relaying peer last chosen for, or seen carrying, this peer's
    // frames and when (seconds); the last sequence number sent to the peer; the 32 highest
    // sequence numbers received from it (multi-path duplicates are told by them)
    uint64_t uf_node_id;
    uint64_t uf_time;
    uint64_t uf_send_seq;
    uint64_t uf_recv_window[VYN_NODE_UF_WINDOW];

    uint8_t reserved[VYN_NODE_RESERVED];
};
#pragma pack(pop)
static_assert(sizeof(vyn_node) == VYN_NODE_RECORD_SIZE);
// Every 8-byte field at 4 modulo 8 (see the first field).
static_assert(offsetof(vyn_node, node_id) % 8 == 4 && offsetof(vyn_node, in_bytes) % 8 == 4 &&
              offsetof(vyn_node, ws_conn) % 8 == 4 && offsetof(vyn_node, latency6) % 8 == 4 &&
              offsetof(vyn_node, relay_candidates) % 8 == 4 &&
              offsetof(vyn_node, relay_routes) % 8 == 4 &&
              offsetof(vyn_node, last_relay_nodeid) % 8 == 4 &&
              offsetof(vyn_node, noise_ping_time) % 8 == 4 && offsetof(vyn_node, cipher) % 8 == 4 &&
              offsetof(vyn_node, kyber_secret_key) % 8 == 4 &&
              offsetof(vyn_node, last_recv_counter) % 8 == 4 &&
              offsetof(vyn_node, uf_recv_window) % 8 == 4);
static_assert(alignof(vyn_node) == 4);

// Key material of a node, kept in process memory parallel to the node table (never in the
// control block file).
struct vyn_node_secrets {
    uint8_t shared_secret[32];
    uint8_t crypto_key[64];
    uint8_t psk[32];  // the Noise pre-shared key of the classic path
};

// The table ----------------------------------------------------------------------------------

// Record i of the table (the NODE zone of the control block).
vyn_node *vyn_node_at(const vyn_core *core, uint32_t i);
// The key material of a node of this core's table (zero until set). Made on first use, which
// happens while the configuration is read, before any worker runs.
vyn_node_secrets *vyn_node_secrets_of(vyn_core *core, const vyn_node *node);
// A peer's crypto key, in its secrets, from the core's time seed, its shared secret and the
// passcode.
void vyn_build_crypto_key(vyn_core *core, vyn_node *node);
// Zeroes a record, marks it in use with the id and sets the capacities of its address lists.
void vyn_node_reset(vyn_node *node, uint64_t node_id);
// The node a map of the core (node ids, tun addresses, subnets) holds for the key, or null.
vyn_node *vyn_node_map_get(const vyn_hash32_map *map, const void *key, uint32_t len);
// The node of an id, or null (the node map; 8-byte keys in host order).
vyn_node *vyn_node_find(const vyn_core *core, uint64_t node_id);
// Enters a node in the node map; 0, or -1 when the map has no room. Every record put in use is
// entered here, which also widens the part of the table that passes walk.
int vyn_node_map_add(vyn_core *core, vyn_node *node);
// Passes over the table walk the slots below this (at least the node count), not the whole
// capacity: a table of 8192 records is 72 MB of mapped file, most of it never touched.
uint32_t vyn_node_extent(const vyn_core *core);
// Removes a node id from the node map (the record stays).
void vyn_node_map_del(vyn_core *core, uint64_t node_id);
// The tun address maps: 0, or -1 when the map has no room.
int vyn_node_map_add_tun4(vyn_core *core, const uint8_t addr[4], vyn_node *node);
int vyn_node_map_add_tun6(vyn_core *core, const uint8_t addr[16], vyn_node *node);
// A routed IPv4 subnet in the class map of its netmask (/8, /16 or /24), keyed by the subnet
// itself so that lookups find it by its first one, two or three bytes: 0, -1 when the map has
// no room, 1 when the netmask is of no class.
int vyn_node_map_add_class_route(vyn_core *core, const uint8_t subnet[4], const uint8_t netmask[4],
                                 vyn_node *node);

// The peer one of whose known addresses (where it was last reached, configured, detected,
// pushed or recently seen) is this address and port (network order), or null. Relays use it so
// that a relay frame only ever reaches a peer of the network, never an address the frame names.
// One look in the core's address index: whoever writes an address into a record enters it
// there (below); an entry whose node no longer holds its address is found out here.
vyn_node *vyn_node_find_by_address(vyn_core *core, uint32_t family, const uint8_t *addr,
                                   uint16_t port);

// The address index of the node table: (family, address, port) -> node, in one block of the
// instance heap with its own lock (taken last, after any other lock of the core).
struct vyn_node_address_index;
// An index for a table of node_capacity records; null when memory runs out.
vyn_node_address_index *vyn_node_address_index_create(vyn_core *core);
void vyn_node_address_index_release(vyn_core *core, vyn_node_address_index *index);
// Enters an address that the node's record now holds (family VYN_AF_INET or VYN_AF_INET6, the
// port in network order). Called by whoever writes it: the readers of the configuration, the
// node worker when a frame shows where a peer is.
void vyn_node_address_enter(vyn_core *core, vyn_node *node, uint32_t family, const uint8_t *addr,
                            uint16_t port);
void vyn_node_address_enter(vyn_core *core, vyn_node *node, const vyn_address *addr);
void vyn_node_address_enter(vyn_core *core, vyn_node *node, const sockaddr_in *addr);
void vyn_node_address_enter(vyn_core *core, vyn_node *node, const sockaddr_in6 *addr);
// Initialises the next free slot (file configuration and lite mode); the caller then advances
// the core's node count. Null when the table is full.
vyn_node *vyn_node_init(vyn_core *core, uint64_t node_id);
// key512 of every node in use, and of one node.
void vyn_init_node_key512(vyn_core *core);
void vyn_update_node_key512(vyn_core *core, vyn_node *node);
// 16 when the node is reachable (UDP status bit 0x04 or 0x08, or websocket state 5), else 0.
int vyn_node_connection_status(const vyn_node *node);

// Adds n to a statistics counter of the record (&vyn_node::in_bytes, ...). The counters sit on
// their natural 8-byte boundary (see the record's first field), so this is one atomic
// instruction.
inline void vyn_node_count(vyn_node *node, uint64_t vyn_node::*counter, uint64_t n) {
    __atomic_fetch_add(&(node->*counter), n, __ATOMIC_RELAXED);
}
// A statistics counter as the threads that count into it left it.
inline uint64_t vyn_node_counter(const vyn_node *node, uint64_t vyn_node::*counter) {
    return __atomic_load_n(&(node->*counter), __ATOMIC_RELAXED);
}

inline uint32_t vyn_node_udp_status(const vyn_node *node) {
    return __atomic_load_n(&node->udp_status, __ATOMIC_RELAXED);
}
inline void vyn_node_set_udp_bits(vyn_node *node, uint32_t bits) {
    __atomic_fetch_or(&node->udp_status, bits, __ATOMIC_RELAXED);
}
inline void vyn_node_clear_udp_bits(vyn_node *node, uint32_t bits) {
    __atomic_fetch_and(&node->udp_status, ~bits, __ATOMIC_RELAXED);
}
// Whether the node has a socket address of the family to send to.
inline bool vyn_node_has_addr4(const vyn_node *node) {
    return node->addr4.sin_family == AF_INET && node->addr4.sin_addr.s_addr != 0;
}
inline bool vyn_node_has_addr6(const vyn_node *node) {
    return node->addr6.sin6_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&node->addr6.sin6_addr);
}
inline bool vyn_node_udp_reachable(const vyn_node *node) {
    return (vyn_node_udp_status(node) & VYN_UDP_REACHABLE) != 0;
}
