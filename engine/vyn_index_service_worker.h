// The index service worker ("index_service_worker"): the index node's side of the address
// exchange. It remembers, per key512, where a node's posts come from and which interface
// addresses it reports, echoes every post with the address it was seen from, and when one node
// requests another, pushes each one's addresses to the other so that both start probing at
// once.
//
// An index holds no node keys as a rule, so it cannot check signatures. Where this instance
// does hold the poster's key (an index node inside a network) a post or request is verified;
// elsewhere the first post fixes the node id of a key512 while its record lives (posts within
// 39 seconds), and a post that names another id meanwhile is dropped, so that nobody can take
// over a live node's record by its key512 alone.
//
// The cache is shared with the instance heap's eviction callback, which may run on another
// thread that allocates while the heap is full: one mutex guards every cache operation. Each
// record is one heap block, made when its node first posts and freed when it leaves, so the
// cache grows toward its capacity as nodes post and an eviction gives the heap real memory.
// The eviction holds the heap's lock and only tries this one: taken (a post under way, which
// may itself be allocating), it evicts nothing, and a post that meets a full heap makes room
// from its own oldest record instead.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vyn_node.h"
#include "vyn_wire.h"

struct vyn_core;
struct vyn_lru32;
struct vyn_worker;

extern const vyn_worker vyn_index_service_worker_mod;

constexpr uint32_t VYN_INDEX_SERVICE_RECORD = 848;
constexpr uint32_t VYN_INDEX_SERVICE_RECORD_COST = 1280;  // counted per record by the memory cap
constexpr uint32_t VYN_INDEX_SERVICE_DEFAULT_RECORDS = 4096;
constexpr uint64_t VYN_INDEX_SERVICE_RATE_LIMIT = 9;  // seconds between posts of a family
constexpr uint64_t VYN_INDEX_SERVICE_STALE = 39;      // seconds without a post: not answered
constexpr uint64_t VYN_INDEX_SERVICE_PUSH_AGE = 30;   // only younger addresses are pushed

// One node as the index knows it (the cache's value block, zeroed when new).
struct vyn_index_record {
    uint64_t node_id;
    uint64_t post6_time;  // seconds, 0 = never (posts and posts local)
    uint64_t post4_time;
    uint64_t request_time;  // microseconds
    uint64_t request_local_time;
    uint8_t addr6[16];  // announced public IPv6 address
    uint16_t port6;     // its port, network order
    uint8_t pad0[6];
    vyn_address_list_n<3> list6;  // where posts and requests came from, newest first
    vyn_address_list_n<3> list4;
    vyn_address_list_n<3> local;                  // interface addresses of posts local
    uint8_t attachment[2][VYN_INDEX_ATTACHMENT];  // slots 'a' and 'b'
    uint8_t reserved[VYN_INDEX_SERVICE_RECORD - 751];
};
static_assert(sizeof(vyn_index_record) == VYN_INDEX_SERVICE_RECORD);

struct vyn_index_service_ctx {
    vyn_core *core;
    vyn_lru32 *cache;  // key512 -> vyn_index_record; guarded by lock
    pthread_mutex_t lock;
    vyn_payload16 *frame;  // 65535 bytes, type 8
    uint32_t capacity;
    uint64_t now_sec;
    uint64_t now_usec;
};

// Records the cache holds for the settings (megabytes first, then a count, else 4096).
uint32_t vyn_index_service_capacity(uint32_t lru_size, uint32_t lru_memory_mb);
// One queued frame (a post, post local, request or request local).
void vyn_index_service_handle(vyn_index_service_ctx *ctx, const vyn_queue_slot *slot);
// One pass: the clock, then up to 1024 queued frames.
void vyn_index_service_pass(vyn_index_service_ctx *ctx);
// A copy of the record of a key512; false when there is none.
bool vyn_index_service_record(vyn_index_service_ctx *ctx, const uint8_t key512[64],
                              vyn_index_record *out);
// Records held now.
uint32_t vyn_index_service_count(vyn_index_service_ctx *ctx);
