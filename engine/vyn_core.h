// vyn_core: the record of one running engine instance; every engine operation takes it first.
// It owns the instance heap, points into the control block (configuration copy, lists, frame
// buffers, node table), holds the lookup maps, the forward-node ring, the UDP sockets and the
// tun device, the worker records, the log context and the locks.
//
// Life: created (status 0) -> started by vyn_core_start (status 1) -> running once the primary
// loop has turned (status 2) -> stop requested (primary_stop 1) -> stopped by vyn_core_stop
// (primary_stop 2) -> released by vyn_core_release.
//
// Locks, in the order they nest: mds_mutex; rwlock (read by every frame-handling pass, written
// by hot updates; a waiting writer holds off new readers, so no reader takes it twice); then
// addr_send_mutex or ip_filter_mutex; the address index's lock last. ws_send_mutex serialises
// the producers of the websocket relay workers' send queues.
//
// I/O seam: the tun device is reached only through the driver table (tun_drv), the wall clock
// through vyn_time, lines through the log context, and the network through the UDP sockets of
// this record; tests run two cores in one process on an in-memory tun driver, loopback UDP and
// a fake clock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vyn_drop.h"
#include "vyn_drv_linux.h"
#include "vyn_wire.h"
#include "vyn_worker.h"

struct vyn_heap;
struct vyn_conf;
struct vyn_ctl_block;
struct vyn_log_ctx;
struct vyn_node;
struct vyn_node_secrets;
struct vyn_node_address_index;
struct vyn_hash32_map;
struct vyn_lru32;
struct json_object;

constexpr int VYN_MAX_SOCKETS6 = 4;
constexpr int VYN_MAX_SOCKETS4 = 4;
constexpr int VYN_CORE_FORWARD_RING = 128;
constexpr uint32_t VYN_CORE_MAP_BUCKETS = 1024;
constexpr uint32_t VYN_CORE_DEFAULT_NODES = 8192;

// The tun device, the interface name, the configuration, the log, the local node, the count of
// packet-filter workers and the interface scripts' setting are the core's tun part
// (vyn_tun_dev, vyn_drv_linux.h): its driver is handed that part alone.
struct vyn_core : vyn_tun_dev {
    // memory: the instance heap; the core record itself is its first block
    vyn_heap *heap;

    // identity
    char *dir;  // second 256-byte text in the CORE zone

    // forwarding
    uint32_t mds_forwarding;  // prefer the forward node the MDS store assigned
    int fwd_ring_count;       // forward-node ring: count, cursor, slots (not compacted)
    int fwd_ring_cursor;      // moved by every thread that picks: relaxed atomic loads and stores
    vyn_node *fwd_ring[VYN_CORE_FORWARD_RING];
    uint64_t min_latency_fwd_id;  // lowest-latency forward node, set by the node worker

    // addresses (lists in the CORE zone)
    int index_addr_cursor;
    vyn_address_list *index_addresses;   // capacity 128
    vyn_uuid_address_table index_table;  // node id to configured index/forward address
    vyn_subnet_list *subnets;            // configured subnets, capacity 32
    vyn_subnet_list *route_subnets;      // routed subnets, capacity 32
    vyn_address_list *relay_addresses;   // universal relays of type-3 frames, capacity 16
    vyn_ip_filter_list *ip_filters;      // capacity 32

    // keys. Kept in process memory, never in the control block file.
    int32_t key_period;  // last key-update period
    uint8_t time_seed[64];
    uint8_t ed25519_private_key[64];
    uint8_t ed25519_public_key[32];
    uint8_t noise_private_key[32];
    uint8_t noise_public_key[32];

    // configuration: conf (the tun part) is the core's own full copy of the record (the CONF
    // zone of the control block holds a copy without the MDS password)
    json_object *kept_json;  // parsed start configuration kept for answers and hot updates
    uint8_t enterprise_crypto;
    uint8_t enterprise_crypto_fallback;

    // node table (NODE zone) and its maps
    uint32_t node_count;  // records in use
    uint32_t node_capacity;
    uint32_t node_extent;  // slots below this may be in use (vyn_node_extent)
    vyn_node *nodes;
    vyn_node_secrets *node_secrets;      // process memory, one entry per record
    vyn_hash32_map *node_map;            // 8-byte node id -> vyn_node
    vyn_hash32_map *tun4_map;            // 4-byte tun IPv4 -> vyn_node
    vyn_hash32_map *tun6_map;            // 16-byte tun IPv6 -> vyn_node
    vyn_hash32_map *subnet_a_map;        // first byte of a /8 (4-byte key) -> vyn_node
    vyn_hash32_map *subnet_b_map;        // first two bytes of a /16
    vyn_hash32_map *subnet_c_map;        // first three bytes of a /24
    vyn_hash32_map *subnet_router_map;   // 4-byte subnet key -> vyn_subnet_router_list
    vyn_node_address_index *addr_index;  // peer address -> vyn_node (its own lock, taken last)
    vyn_lru32 *conntrack[2];             // the filter module's connection caches

    // network (the tun device is the tun part's)
    int sock6[VYN_MAX_SOCKETS6];
    int sock4[VYN_MAX_SOCKETS4];
    int lan_sock;     // LAN discovery receiving socket, -1 when closed
    int primary_run;  // 1 while the select loop may run; atomic loads and stores

    // buffers
    vyn_payload16 *net_buf;  // datagram received without packet-filter workers
    vyn_payload16 *tun_buf;  // the block keeps its place; tun reads use their chain's buffers
    uint32_t tun_head_room;  // bytes in front of the IP packet: 0, or 28 with the route module
    uint32_t net_head_room;

    // workers, null when not enabled
    vyn_worker *primary_worker;
    vyn_worker *node_worker;
    vyn_worker *index_worker;
    vyn_worker *index_service_worker;
    vyn_worker *detect_worker;
    vyn_worker *noise_handshake_worker;
    vyn_worker *ws_client_worker;
    vyn_worker *ws_server_worker;
    vyn_worker *mds_client_worker;
    vyn_worker *pkt_tracer_worker;
    vyn_worker *discover_in_lan_worker;
    vyn_worker *reassembly_worker;
    // Per-peer send counters and replay windows of the Noise cipher slots, parallel to the
    // node table in process memory (vyn_noise_channel_of).
    struct vyn_noise_channel *noise_channels;
    // The threads that seal and open, whose passes a freed cipher state waits for
    // (vyn_noise_reader_join); a list that only grows, atomic head.
    struct vyn_noise_reader *noise_readers;
    // Session ids of sent fragment frames (vyn_fragment_generate_session_id); atomic.
    uint32_t fragment_session_counter;
    // packet-filter worker ring (pf_worker_count is the tun part's)
    uint8_t pf_worker_next;  // shared by producers; a lost update only moves one batch
    vyn_worker **pf_workers;

    // time of the current primary-loop turn
    uint64_t now_sec;
    uint64_t now_usec;
    // Time stamp (microseconds) of the last signed node frame sent; atomic. Peers refuse a
    // frame not newer than the last one they took, so stamps only ever grow.
    uint64_t node_frame_stamp;

    // control block (the log is the tun part's)
    vyn_ctl_block *ctl;

    // life: written by one thread and polled by others (atomic loads and stores)
    int status;        // 0 created, 1 started, 2 the primary loop has turned once
    int primary_stop;  // 0 run, 1 stop requested, 2 loop ended
    pthread_t primary_loop_thread;
    vyn_wake primary_loop_wake;  // cuts the primary loop's sleep short
    int primary_loop_running;    // 1 from the loop's first turn until it ends

    // locks (see the top of this file); made by vyn_core_init_locks
    pthread_rwlock_t rwlock;
    pthread_mutex_t addr_send_mutex;
    pthread_mutex_t ws_send_mutex;
    pthread_mutex_t mds_mutex;
    pthread_mutex_t ip_filter_mutex;
    uint8_t locks_made;

    // frames
    uint64_t pqc_max_frame_size;

    vyn_drop_counters drops;
};

inline int vyn_core_status(const vyn_core *core) {
    return __atomic_load_n(&core->status, __ATOMIC_ACQUIRE);
}
inline void vyn_core_set_status(vyn_core *core, int status) {
    __atomic_store_n(&core->status, status, __ATOMIC_RELEASE);
}
inline void vyn_core_count_drop(vyn_core *core, vyn_drop_reason reason) {
    vyn_drop_count(&core->drops, reason);
}
inline uint64_t vyn_core_drops(const vyn_core *core, vyn_drop_reason reason) {
    return __atomic_load_n(&core->drops.count[reason], __ATOMIC_RELAXED);
}
// The time stamp of the next signed node frame: the clock, or one microsecond past the last
// stamp when the clock has not moved on (several frames in one pass) or has stepped back.
inline uint64_t vyn_core_node_frame_stamp(vyn_core *core, uint64_t now_usec) {
    uint64_t last = __atomic_load_n(&core->node_frame_stamp, __ATOMIC_RELAXED);
    uint64_t next;
    do {
        next = now_usec > last ? now_usec : last + 1;
    } while (!__atomic_compare_exchange_n(&core->node_frame_stamp, &last, next, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return next;
}

// Routers of one routed IPv4 subnet (taken from the instance heap).
constexpr int VYN_SUBNET_ROUTERS = 32;
struct vyn_subnet_router_list {
    uint64_t capacity;  // 32
    uint64_t count;
    int32_t cursor;  // -1: none yet
    uint64_t last_chosen;
    uint64_t node_ids[VYN_SUBNET_ROUTERS];  // 0 = empty
};

// Argument of the command thread and of the primary loop.
struct vyn_api_thread_arg {
    int32_t index;
    vyn_core *core;
};

// ---------------------------------------------------------------------------------------------
// Building a core. Core creation (from the start configuration, or the index-service variant)
// runs these in this order before anything starts:
//   vyn_core_alloc -> init_ctl_block -> vyn_core_init_locks -> vyn_core_attach_ctl_block
//   -> vyn_core_create_maps -> (nodes, addresses, subnets) -> vyn_core_create_workers
// vyn_core_release undoes whatever of it was done.
// ---------------------------------------------------------------------------------------------

// A zeroed core on a new instance heap of heap_blocks slots (growth as given); every
// descriptor -1. The core takes its own full copy of conf. Null when memory runs out.
vyn_core *vyn_core_alloc(const vyn_conf *conf, uint32_t heap_blocks, int growth);
// Removes the map file, creates and maps the control block for node_capacity records and the
// configured payload block size and packet-filter worker count, copies the configuration into
// its CONF zone (without the MDS password). 0, or -1 with "init_ctl_block error[%p]
// map_file=%s\n" printed.
int init_ctl_block(vyn_core *core, uint32_t node_capacity);
// The read-write lock and the four mutexes. 0 or -1.
int vyn_core_init_locks(vyn_core *core);
// Points the core at the CORE and NODE zones: names, lists (empty, with their capacities),
// frame buffers, node table, and the local node id in the CORE zone.
void vyn_core_attach_ctl_block(vyn_core *core);
// The seven maps of 1024 buckets, the two connection caches and the peer address index (after
// vyn_core_attach_ctl_block: it is sized by the node table). 0 or -1.
int vyn_core_create_maps(vyn_core *core);
// Creates the workers the configuration switches on, in their fixed order, then one
// packet-filter worker per configured count, then the primary worker. A switched-on worker
// whose module this build does not have fails the creation: -1 after "%s not available\n".
int vyn_core_create_workers(vyn_core *core);
// The local node's public keys go to the CORE zone, then the block is finished (heartbeat and
// magic).
void vyn_core_finish_ctl_block(vyn_core *core);

// Life ----------------------------------------------------------------------------------------

// Opens the tun device (when enabled), starts the packet-filter workers, the enabled workers,
// the primary worker last, and adds the subnet routes. 0, or non-zero with everything it had
// started stopped again: a tun device that cannot be opened, a worker that is switched on but
// missing, or sockets that cannot be made or bound.
int vyn_core_start(vyn_core *core);
// Stops the tun device, all workers and closes the sockets; waits for the threads to leave.
void vyn_core_stop(vyn_core *core);
// Releases everything; the core must be stopped (or never started).
void vyn_core_release(vyn_core *core);
// The index-service variant.
vyn_core *vyn_core_index_service_create(const vyn_conf *conf);
int vyn_core_index_service_start(vyn_core *core);
// Frees a node's dynamic cryptographic state.
void vyn_node_free_dynamic(vyn_core *core, vyn_node *node);
// VYN_IF_NAME, VYN_MTU, VYN_TUN_IPV4, VYN_TUN_IPV6 for the interface scripts. They are handed
// to the scripts' own environment rather than set in the process environment, which the
// instances of one process share.
void vyn_setup_env(vyn_core *core);
// The primary loop (arg is a vyn_api_thread_arg): clock, log rotation, liveness, one turn a
// minute until the stop flag is set; returns 0. A request to stop (primary_stop 1) followed by
// vyn_core_wake_primary_loop ends the sleep at once.
int primary_process_loop(vyn_api_thread_arg *arg);
void *primary_process_loop_thread(void *arg);
void vyn_core_wake_primary_loop(vyn_core *core);
// Returns when the primary worker and every enabled worker run and the primary loop has turned
// once, or after 1000 polls.
void vyn_core_wait_up(vyn_core *core);
// The wait of a worker thread for the core's primary worker (vyn_worker_wait_for).
inline int vyn_core_wait_primary(vyn_core *core, vyn_worker *self) {
    return vyn_worker_wait_for(self, &core->primary_worker);
}
inline void vyn_core_request_stop(vyn_core *core) {
    int running = 0;
    __atomic_compare_exchange_n(&core->primary_stop, &running, 1, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
}
// Adds the system routes of the configured non-local subnets; 0.
int apply_add_subnet_routes(vyn_core *core);
