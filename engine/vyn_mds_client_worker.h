// The MDS client worker ("mds_client_worker"): the nodes of a network share what they measure
// through an MDS server (a Redis server from the network's configuration). About once a minute
// the worker publishes, for every peer it reaches over an established secure channel, its own
// IPv4 latency to that peer, and reads back for every peer it cannot reach which node of the
// network reaches that peer fastest; the forward-node choice then prefers that node.
//
// The store is the hash "NODES_AND_THEIR_FORWARD_NODES_WITH_LATENCY": field = peer id in
// decimal, value = JSON array of {"fwd-node-uuid", "latency", "update-time" (UTC
// "%Y-%m-%d %H:%M:%S")}, one element per reporting node, oldest first.
//
// How this worker keeps the store sound while many nodes write it:
// - values are read whole, however long (no cut that would drop other nodes' reports);
// - a report is written with one HSET over the old value (never a delete first), inside
//   WATCH/MULTI/EXEC where the server accepts those commands, so that a report another node
//   writes in between is not lost; a restricted server that refuses them gets plain HSET;
// - every command has a time-out, and none runs under the core's read-write lock: a cycle
//   works on a snapshot of the node table and writes back only the chosen forward node ids;
// - a report dated in the future ages from the moment this worker first saw it, so a node
//   with a clock far ahead cannot stay the chosen one for ever.
// The AUTH password travels in the clear (this hiredis has no TLS) and is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct redisContext;
struct vyn_core;
struct vyn_worker;

extern const vyn_worker vyn_mds_client_worker_mod;

constexpr const char *VYN_MDS_HASH = "NODES_AND_THEIR_FORWARD_NODES_WITH_LATENCY";
constexpr uint64_t VYN_MDS_CYCLE_SEC = 60;
constexpr uint64_t VYN_MDS_MAX_AGE_SEC = 120;
constexpr uint64_t VYN_MDS_CONNECT_TIMEOUT_USEC = 5500000;
constexpr uint64_t VYN_MDS_COMMAND_TIMEOUT_USEC = 3000000;

// When a report dated in the future was first seen.
struct vyn_mds_future_report {
    uint64_t peer;
    uint64_t reporter;
    int64_t stamp;       // its "update-time", seconds since the epoch
    int64_t first_seen;  // seconds since the epoch
    uint64_t walk;       // the read of the peer's reports that last saw it
};

// The server a connection was made to.
struct vyn_mds_server {
    char host[256];
    uint16_t port;
    char password[256];
};

struct mds_client_worker_ctx {
    vyn_core *core;
    redisContext *connection;  // null while there is none
    char hash[256];
    uint64_t now_sec;
    uint64_t now_usec;
    uint64_t last_cycle;    // seconds; 0 before the first completed cycle
    vyn_mds_server server;  // what `connection` is connected to
    int transactions;       // WATCH/MULTI/EXEC: 1 accepted, 0 untried, -1 refused
    std::vector<vyn_mds_future_report> *future;
    uint64_t walk;  // reads of reports so far
};

// Connects to the configured server and authenticates: 0, or -1 (slot cleared).
int vyn_establish_mds_connection(mds_client_worker_ctx *ctx);
// 1 when the connection has recorded an error (or there is none), else 0.
int check_mds_error(const redisContext *connection);

// HEXISTS: 1 or 0 as the server answers, -1 on failure.
int vyn_check_node_exists_mds_server(vyn_core *core, redisContext *c, const char *hash,
                                     uint64_t key);
// HGET of an existing field, whole: 0, or -1 (also when the field does not exist).
int vyn_get_node_value_mds_server(vyn_core *core, redisContext *c, const char *hash, uint64_t key,
                                  std::string *value);
// Replaces the reporter's element of the key's array with a fresh one: 0 or -1.
// `transactions` is the connection's WATCH/MULTI/EXEC state, updated when first tried.
int vyn_update_node_mds_server(vyn_core *core, redisContext *c, const char *hash, uint64_t key,
                               uint64_t reporter, uint64_t latency, int *transactions);
// The new value text from the old one: the reporter's earlier elements removed, a new one
// appended, dated now (UTC). -1 (value unchanged) when the time cannot be had.
int vyn_prepare_data_node_key(vyn_core *core, uint64_t reporter, uint64_t latency,
                              std::string *value);
// One element of a value text: 0 with the outputs, or -1 (outputs untouched).
int vyn_parse_data_node_key(vyn_core *core, const char *value, uint64_t *reporter,
                            uint64_t *latency, char *time_text, size_t time_size, size_t index);
// The reporter with the lowest latency among the reports at most max_age seconds old:
// 0 with *forward set (0 when none), 0 without touching *forward when the field cannot be
// read, -1 when its value is no JSON array.
int vyn_get_connected_fwd_uuid(mds_client_worker_ctx *ctx, redisContext *c, uint64_t key,
                               uint64_t *forward, uint64_t max_age);
// HKEYS and every value, to the log (level 5): 0 or -1.
int vyn_print_fwd_hash_mds_server(vyn_core *core, redisContext *c, const char *hash);

// One pass of the worker at ctx->now_sec; the pause (microseconds) to take before the next.
uint64_t vyn_mds_client_pass(mds_client_worker_ctx *ctx);
