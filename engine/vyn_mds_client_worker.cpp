/*
 * Shares through a hash on a Redis server which node reaches which peer at what latency, and notes
 * on a peer's node record the reporter with the lowest latency among fresh reports. A field of the
 * hash is a peer's id, and its value is a JSON array to which a reporter adds one element. The
 * worker thread calls vyn_mds_client_pass in a loop: it connects if needed, copies the node table
 * under the read lock, publishes and reads over the network without that lock, then stores each
 * result under the write lock. The connection, the server copy, the transaction state and the
 * future-dated reports live in the worker's context and have no lock of their own, so only one
 * thread may use them at a time.
 */
#include "vyn_mds_client_worker.h"

#include <hiredis/hiredis.h>
#include <json-c/json.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_time.h"
#include "vyn_wipe.h"
#include "vyn_worker.h"

namespace {

// Microseconds. A failure returns its own pause plus the pass pause: a failed connect waits
// 4000000 + 150000, or 4.15 s, and a failed cycle 2.15 s.
constexpr uint64_t kPassPauseUsec = 150000;
constexpr uint64_t kConnectFailPauseUsec = 4000000;
constexpr uint64_t kCycleFailPauseUsec = 2000000;
constexpr int kTransactionRetries = 3;
constexpr size_t kFutureReportsKept = 4096;
// Used both to write and to parse the dates in the shared hash, so all nodes must agree on it: a
// report in another format is skipped by the reader. The text takes 19 characters for a four-digit
// year.
constexpr const char *kTimeFormat = "%Y-%m-%d %H:%M:%S";

// Gives the exact type that %llu expects, since uint64_t is unsigned long on some platforms.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_log_ctx *logc(vyn_core *core) {
    return core->log;
}

#define MDS_LOG(core, level, ...) \
    VYN_LOGF(logc(core), VYN_LOG_TYPE_LOG, VYN_LOG_ID_MDS_CLIENT, level, __VA_ARGS__)
#define MDS_ERR(core, level, ...) \
    VYN_LOGF(logc(core), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MDS_CLIENT, level, __VA_ARGS__)

// A reply that is always released.
struct Reply {
    redisReply *r = nullptr;
    explicit Reply(void *p) : r(static_cast<redisReply *>(p)) {}
    ~Reply() {
        if (r != nullptr) freeReplyObject(r);
    }
    // Two holders of one reply would free it twice.
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    // A null reply, which hiredis returns when the connection fails, counts as bad as well, so
    // code that logs r->type has to rule out null first.
    bool bad() const { return r == nullptr || r->type == REDIS_REPLY_ERROR; }
    bool nil() const { return r != nullptr && r->type == REDIS_REPLY_NIL; }
};

int64_t wall_sec() {
    timespec ts{};
    if (vyn_time_now(&ts) != 0) return -1;
    return ts.tv_sec;
}

bool utc_text(int64_t sec, char *out, size_t size) {
    const time_t t = static_cast<time_t>(sec);
    tm parts{};
    // Refusing negative seconds also catches the -1 that wall_sec returns when the clock can't be
    // read.
    if (sec < 0 || gmtime_r(&t, &parts) == nullptr) return false;
    return strftime(out, size, kTimeFormat, &parts) != 0;
}

bool parse_utc(const char *text, int64_t *out) {
    tm parts{};
    const char *end = strptime(text, kTimeFormat, &parts);
    // Text left over after the seconds makes the whole date invalid. The fields are then read as
    // UTC by timegm, matching gmtime_r in utc_text; mktime would shift them by the local zone.
    if (end == nullptr || *end != '\0') return false;
    *out = static_cast<int64_t>(timegm(&parts));
    return true;
}

timeval to_timeval(uint64_t usec) {
    timeval tv{};
    // For example, 2500000 becomes 2 s and 500000 us; tv_usec has to stay below one million.
    tv.tv_sec = static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return tv;
}

void close_connection(mds_client_worker_ctx *ctx) {
    if (ctx->connection != nullptr) redisFree(ctx->connection);
    ctx->connection = nullptr;
    // The state of transactions on this connection: 0 not yet proven, 1 one has succeeded, -1
    // refused, so plain writes. It goes back to 0 because the next connection may reach a server
    // with other rules.
    ctx->transactions = 0;
    vyn_wipe(&ctx->server, sizeof(ctx->server));
}

// The configured server's host text and its length bound (caller holds the MDS mutex).
const char *configured_host(const vyn_conf *c, size_t *max) {
    // The first text that isn't empty wins, in the order url, address4, address6; address6 is
    // returned even when it is empty. The pointer leads into the configuration itself, so it may
    // be used only while the mutex is held.
    const char *host = c->mds_url[0] != '\0'        ? c->mds_url
                       : c->mds_address4[0] != '\0' ? c->mds_address4
                                                    : c->mds_address6;
    *max = host == c->mds_url        ? sizeof(c->mds_url)
           : host == c->mds_address4 ? sizeof(c->mds_address4)
                                     : sizeof(c->mds_address6);
    return host;
}

// Reads the configured server into the worker's one copy, under the MDS mutex (a hot update
// changes it under the same). The copy is wiped when its connection closes.
void read_configured_server(vyn_core *core, vyn_mds_server *out) {
    const vyn_conf *c = core->conf;
    pthread_mutex_lock(&core->mds_mutex);
    size_t host_max = 0;
    const char *host = configured_host(c, &host_max);
    // The precision stops the read at the end of the configuration's array even if the text there
    // has no terminator.
    snprintf(out->host, sizeof(out->host), "%.*s", static_cast<int>(host_max), host);
    out->port = c->mds_port4 != 0 ? c->mds_port4 : c->mds_port6;
    snprintf(out->password, sizeof(out->password), "%.*s",
             static_cast<int>(sizeof(c->mds_password)), c->mds_password);
    pthread_mutex_unlock(&core->mds_mutex);
}

// Whether the configuration still names the server of the connection: compared in place, so
// that no copy of the password is made for it.
bool still_configured(vyn_core *core, const vyn_mds_server &held) {
    const vyn_conf *c = core->conf;
    pthread_mutex_lock(&core->mds_mutex);
    size_t host_max = 0;
    const char *host = configured_host(c, &host_max);
    // The host and port are chosen by the same rules as in read_configured_server, and the two
    // must change together, or the worker would take its own server for a new one and reconnect in
    // each cycle. The lengths stop at one less than the held arrays because the copy was cut
    // there: bytes that were never copied must not count as a difference.
    const bool same = held.port == (c->mds_port4 != 0 ? c->mds_port4 : c->mds_port6) &&
                      strncmp(held.host, host, std::min(host_max, sizeof(held.host) - 1)) == 0 &&
                      strncmp(held.password, c->mds_password,
                              std::min(sizeof(c->mds_password), sizeof(held.password) - 1)) == 0;
    pthread_mutex_unlock(&core->mds_mutex);
    return same;
}

// Whether an array element is the reporter's own (its "fwd-node-uuid" reads as the id).
bool reported_by(json_object *element, const char *reporter_text) {
    json_object *v = nullptr;
    if (!json_object_is_type(element, json_type_object) ||
        !json_object_object_get_ex(element, "fwd-node-uuid", &v)) {
        return false;
    }
    // json-c gives the text of a number as well as of a string, so an id stored as 7 and one
    // stored as "7" both match.
    const char *text = json_object_get_string(v);
    return text != nullptr && strcmp(text, reporter_text) == 0;
}

// The age of a report: from its date, or, for one dated in the future, from when it was
// first seen here.
int64_t report_age(mds_client_worker_ctx *ctx, uint64_t peer, uint64_t reporter, int64_t stamp,
                   int64_t now) {
    // With now at 1030, a report stamped 1000 is 30 s old. One stamped 2000 and first seen at 1000
    // is 0 s old then and 40 s old at 1040, so a reporter whose clock runs ahead still goes stale
    // once it stops renewing its date.
    if (stamp <= now) return now - stamp;
    std::vector<vyn_mds_future_report> &seen = *ctx->future;
    for (vyn_mds_future_report &f : seen) {
        if (f.peer == peer && f.reporter == reporter && f.stamp == stamp) {
            // Marks the record as present in the current read, which keeps forget_future_reports
            // from dropping it.
            f.walk = ctx->walk;
            return now - f.first_seen;
        }
    }
    // Keeps the list bounded by dropping the record that was added first. If that report is still
    // in the hash, it counts as new when it is next read.
    if (seen.size() >= kFutureReportsKept) seen.erase(seen.begin());
    seen.push_back({peer, reporter, stamp, now, ctx->walk});
    return 0;
}

// Future-dated reports of the peer that its latest read no longer holds are forgotten.
void forget_future_reports(mds_client_worker_ctx *ctx, uint64_t peer) {
    std::vector<vyn_mds_future_report> &seen = *ctx->future;
    for (size_t i = 0; i < seen.size();) {
        // Only this peer's records are judged, since the current walk read no other peer's array.
        // The index stays put after an erase because the next record has moved into its place.
        if (seen[i].peer == peer && seen[i].walk != ctx->walk) {
            seen.erase(seen.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

// What a cycle needs of one node, copied under the read lock.
struct NodeView {
    uint64_t id;
    uint64_t latency4;
    bool reachable;
    uint32_t handshake;
};

// The node record is packed to 4, so the 64-bit field may straddle a cache line, where no
// store is atomic: readers are kept out by the write lock instead.
void set_forward(vyn_core *core, uint64_t peer_id, uint64_t forward) {
    pthread_rwlock_wrlock(&core->rwlock);
    // Looked up again by id rather than kept as a pointer from the pass: the lock was released in
    // between, and the node may have gone.
    vyn_node *n = vyn_node_find(core, peer_id);
    if (n != nullptr) n->mds_fwd_node_id = forward;
    pthread_rwlock_unlock(&core->rwlock);
}

// HSET of the new value, inside WATCH/MULTI/EXEC where the server takes them: 1 written,
// 0 the watched hash changed meanwhile (try again), -1 failure.
int write_value(vyn_core *core, redisContext *c, const char *hash, const char *field,
                const std::string &value, uint64_t key, bool transaction) {
    if (!transaction) {
        // %b takes a pointer and a length, so spaces or percent signs in the JSON can't split or
        // alter the command.
        Reply set(redisCommand(c, "HSET %s %s %b", hash, field, value.data(), value.size()));
        if (set.r == nullptr) {
            MDS_ERR(core, 1, "set reply is NULL %s for nodeid %llu\n", c->errstr, ull(key));
            return -1;
        }
        if (set.bad()) {
            MDS_ERR(core, 1, "set command Error %d for noded %llu\n", set.r->type, ull(key));
            return -1;
        }
        return 1;
    }
    Reply multi(redisCommand(c, "MULTI"));
    if (multi.bad()) return -1;
    // Inside MULTI the server only queues the command. If it refuses to, DISCARD ends the
    // transaction and drops the watch too, leaving the connection usable for plain commands.
    Reply queued(redisCommand(c, "HSET %s %s %b", hash, field, value.data(), value.size()));
    if (queued.bad()) {
        Reply discard(redisCommand(c, "DISCARD"));
        MDS_ERR(core, 1, "set command Error %d for noded %llu\n",
                queued.r != nullptr ? queued.r->type : -1, ull(key));
        return -1;
    }
    Reply exec(redisCommand(c, "EXEC"));
    if (exec.r == nullptr) {
        MDS_ERR(core, 1, "set reply is NULL %s for nodeid %llu\n", c->errstr, ull(key));
        return -1;
    }
    if (exec.nil()) return 0;  // another node wrote the hash after our read
    // The reply holds one result for the one queued command. HSET answers 0 when it overwrites a
    // field and 1 when it adds one, so just an error result counts as failure. The element count
    // is tested before element[0] is read.
    if (exec.bad() || exec.r->type != REDIS_REPLY_ARRAY || exec.r->elements != 1 ||
        exec.r->element[0]->type == REDIS_REPLY_ERROR) {
        MDS_ERR(core, 1, "set command Error %d for noded %llu\n", exec.r->type, ull(key));
        return -1;
    }
    return 1;
}

void *mds_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<mds_client_worker_ctx *>(w->ctx);
    vyn_worker_started(w);
    if (vyn_core_wait_primary(ctx->core, w)) {
        MDS_LOG(ctx->core, 1, "start %s success!\n", w->name);
    }
    while (vyn_worker_running(w)) {
        vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec);
        // The pass never sleeps itself: it returns how long to wait, and the waiting is left to
        // the worker's own sleep.
        const uint64_t pause = vyn_mds_client_pass(ctx);
        vyn_worker_sleep(w, pause);
    }
    MDS_LOG(ctx->core, 5, "end %s success!\n", w->name);
    vyn_worker_leave(w);
    return nullptr;
}

int mds_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<mds_client_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(mds_client_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    // Set before the next allocation, because release finds the context through it and has to free
    // it if that allocation fails. The zeroed context gives a null connection and unproven
    // transactions.
    w->ctx = ctx;
    // Held by pointer because the context is raw zeroed memory in which no constructor runs.
    ctx->future = new (std::nothrow) std::vector<vyn_mds_future_report>();
    if (ctx->future == nullptr) {
        w->release(w);
        return -1;
    }
    snprintf(ctx->hash, sizeof(ctx->hash), "%s", VYN_MDS_HASH);
    // The connection is made by the worker's first cycle, on the worker's own thread, so that
    // an unreachable server never holds up the instance's start.
    MDS_LOG(core, 5, "Context addresss is %p\n", static_cast<void *>(ctx));
    MDS_LOG(core, 1, "%s init finish\n", w->name);
    return 0;
}

void mds_release(vyn_worker *w) {
    auto *ctx = static_cast<mds_client_worker_ctx *>(w->ctx);
    if (ctx == nullptr) return;
    // Taken out first, since the heap and the log are still needed once the context is freed.
    vyn_core *core = ctx->core;
    close_connection(ctx);
    delete ctx->future;
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    MDS_LOG(core, 1, "%s release finish\n", w->name);
}

int mds_start(vyn_worker *w) {
    const int rc = vyn_worker_spawn(w, mds_thread);
    MDS_LOG(static_cast<mds_client_worker_ctx *>(w->ctx)->core, 1, "%s start worker\n", w->name);
    return rc;
}

int mds_stop(vyn_worker *w) {
    // This only asks the thread to end and doesn't wait for it here. The log line below reads the
    // context, so stop has to come before release.
    vyn_worker_request_stop(w);
    MDS_LOG(static_cast<mds_client_worker_ctx *>(w->ctx)->core, 1, "%s stop worker\n", w->name);
    return 0;
}

int mds_notify(vyn_worker *w) {
    return vyn_worker_wakeup(w);
}

}  // namespace

const vyn_worker vyn_mds_client_worker_mod = {"mds_client_worker", mds_init, mds_release,
                                              mds_start,           mds_stop, mds_notify};

int check_mds_error(const redisContext *connection) {
    // A hiredis context keeps its error once set and can't be used again, so a nonzero err calls
    // for a new connection just as null does.
    return connection == nullptr || connection->err != 0 ? 1 : 0;
}

int vyn_establish_mds_connection(mds_client_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    // Has to precede the read of the configuration, because closing wipes ctx->server, which is
    // filled next.
    close_connection(ctx);
    vyn_mds_server &server = ctx->server;
    read_configured_server(core, &server);
    redisContext *c =
        redisConnectWithTimeout(server.host, server.port, to_timeval(VYN_MDS_CONNECT_TIMEOUT_USEC));
    if (c == nullptr) {
        MDS_ERR(core, 1, "Connection error: can't allocate redis context\n");
        vyn_wipe(&server, sizeof(server));
        return -1;
    }
    if (c->err != 0) {
        MDS_ERR(core, 1, "Connection error: %s : %d\n", c->errstr, c->err);
        redisFree(c);
        vyn_wipe(&server, sizeof(server));
        return -1;
    }
    // Bounds the wait for each later command, AUTH included, so a server that stops answering
    // can't hold the thread forever.
    redisSetTimeout(c, to_timeval(VYN_MDS_COMMAND_TIMEOUT_USEC));
    Reply auth(redisCommand(c, "AUTH %s", server.password));
    if (auth.bad()) {
        MDS_ERR(core, 1, "Auth error %s\n", auth.r != nullptr ? auth.r->str : c->errstr);
        MDS_ERR(core, 1, "Auth reply type %d\n", auth.r != nullptr ? auth.r->type : -1);
        redisFree(c);
        vyn_wipe(&server, sizeof(server));
        return -1;
    }
    MDS_LOG(core, 1, "mds server authenticated successfully\n");
    // Set only after AUTH succeeded. On each failure path it stays null, so the next pass tries to
    // connect again. The server copy is kept while connected, for still_configured to compare.
    ctx->connection = c;
    return 0;
}

int vyn_check_node_exists_mds_server(vyn_core *core, redisContext *c, const char *hash,
                                     uint64_t key) {
    // Returns 1 when the field exists, 0 when it doesn't and -1 on failure, so callers must not
    // use the result as a plain truth value.
    Reply r(redisCommand(c, "HEXISTS %s %" PRIu64, hash, key));
    if (r.r == nullptr) {
        MDS_ERR(core, 1, "exist command reply is NULL %s for nodeid %llu\n", c->errstr, ull(key));
        return -1;
    }
    if (r.bad() || r.nil() || r.r->type != REDIS_REPLY_INTEGER) {
        MDS_ERR(core, 1, "exist command Error %d for nodeid %llu\n", r.r->type, ull(key));
        return -1;
    }
    const int status = r.r->integer != 0 ? 1 : 0;
    MDS_LOG(core, 5, "Exist status %d for nodeid %llu\n", status, ull(key));
    return status;
}

int vyn_get_node_value_mds_server(vyn_core *core, redisContext *c, const char *hash, uint64_t key,
                                  std::string *value) {
    // One HGET answers both questions: a missing field is a nil reply.
    Reply r(redisCommand(c, "HGET %s %" PRIu64, hash, key));
    if (r.r == nullptr) {
        MDS_ERR(core, 1, "get command reply is NULL %s for nodeid %llu\n", c->errstr, ull(key));
        return -1;
    }
    // A missing field returns -1 just as a failure does; a caller that has to tell a broken
    // connection apart looks at c->err.
    if (r.nil()) {
        MDS_LOG(core, 5, "hash not exists for node: %llu\n", ull(key));
        return -1;
    }
    if (r.bad() || r.r->type != REDIS_REPLY_STRING) {
        MDS_ERR(core, 1, "get command Error: %d for node id %llu\n", r.r->type, ull(key));
        return -1;
    }
    value->assign(r.r->str, r.r->len);
    return 0;
}

int vyn_prepare_data_node_key(vyn_core *core, uint64_t reporter, uint64_t latency,
                              std::string *value) {
    char now_text[32];
    // Done before anything else, so that a failure leaves the caller's value untouched.
    if (!utc_text(wall_sec(), now_text, sizeof(now_text))) {
        MDS_ERR(core, 1, "Failed to get the UTC time\n");
        return -1;
    }
    json_object *array = value->empty() ? nullptr : json_tokener_parse(value->c_str());
    // An empty, unreadable or non-array value is replaced by a fresh array, so the report can be
    // stored whatever the field held before.
    if (array == nullptr || !json_object_is_type(array, json_type_array)) {
        if (array != nullptr) json_object_put(array);
        array = json_object_new_array();
    }
    char reporter_text[24];
    snprintf(reporter_text, sizeof(reporter_text), "%llu", ull(reporter));
    // All earlier elements of this reporter go, so it has one element afterwards: [A, B] with
    // reporter A becomes [B, A]. Going from the end keeps the indices still to be visited valid
    // after a deletion.
    for (size_t i = json_object_array_length(array); i-- > 0;) {
        if (reported_by(json_object_array_get_idx(array, i), reporter_text)) {
            json_object_array_del_idx(array, i, 1);
        }
    }
    json_object *element = json_object_new_object();
    json_object_object_add(element, "fwd-node-uuid", json_object_new_uint64(reporter));
    json_object_object_add(element, "latency", json_object_new_uint64(latency));
    json_object_object_add(element, "update-time", json_object_new_string(now_text));
    // The array takes ownership of the element, so one put of the array frees both. Adding at the
    // end keeps the newest report last, an order that vyn_get_connected_fwd_uuid relies on for
    // ties.
    json_object_array_add(array, element);
    // The text belongs to the array and has to be copied before the array is released.
    value->assign(json_object_to_json_string_ext(array, JSON_C_TO_STRING_PLAIN));
    json_object_put(array);
    return 0;
}

int vyn_parse_data_node_key(vyn_core *core, const char *value, uint64_t *reporter,
                            uint64_t *latency, char *time_text, size_t time_size, size_t index) {
    json_object *array = json_tokener_parse(value);
    if (array == nullptr) {
        MDS_ERR(core, 1, "Invalid JSON string\n");
        return -1;
    }
    json_object *element =
        json_object_is_type(array, json_type_array) && index < json_object_array_length(array)
            ? json_object_array_get_idx(array, index)
            : nullptr;
    int rc = -1;
    if (element != nullptr && json_object_is_type(element, json_type_object)) {
        uint64_t id = 0, lat = 0;
        const char *when = nullptr;
        json_object_object_foreach(element, name, v) {
            if (strcmp(name, "fwd-node-uuid") == 0) {
                id = json_object_get_uint64(v);
                if (id == 0) MDS_ERR(core, 1, "Invalid fwd-node-uuid = %llu\n", ull(id));
            } else if (strcmp(name, "latency") == 0) {
                lat = json_object_get_uint64(v);
                if (lat == 0) MDS_ERR(core, 4, "Invalid latency = %lu\n", 0ul);
            } else if (strcmp(name, "update-time") == 0) {
                when = json_object_get_string(v);
            }
        }
        // The outputs are written only for an element with a nonzero id; otherwise they keep the
        // caller's values and -1 is returned. A latency of 0 is logged but still accepted. The
        // date is copied here because its text is freed with the array.
        if (id != 0) {
            *reporter = id;
            *latency = lat;
            if (time_text != nullptr && time_size > 0) {
                snprintf(time_text, time_size, "%s", when != nullptr ? when : "");
            }
            rc = 0;
        }
    }
    json_object_put(array);
    return rc;
}

int vyn_update_node_mds_server(vyn_core *core, redisContext *c, const char *hash, uint64_t key,
                               uint64_t reporter, uint64_t latency, int *transactions) {
    char field[24];
    // The largest 64-bit id has 20 digits, so 24 bytes are enough. The text has to equal the
    // decimal id that the read commands use, or they would look at another field.
    snprintf(field, sizeof(field), "%llu", ull(key));
    // Each attempt watches, reads, rebuilds and writes again. The watch covers the whole hash, so
    // a write to another peer's field also voids the transaction, and EXEC ends the watch whether
    // or not it wrote.
    for (int attempt = 0; attempt < kTransactionRetries; attempt++) {
        bool transaction = *transactions >= 0;
        if (transaction) {
            Reply watch(redisCommand(c, "WATCH %s", hash));
            if (watch.r == nullptr) return -1;
            if (watch.bad()) {
                // A restricted server may refuse transactions: plain writes from now on.
                MDS_LOG(core, 3, "WATCH refused (%s): writing without a transaction\n",
                        watch.r->str != nullptr ? watch.r->str : "");
                *transactions = -1;
                transaction = false;
            }
        }
        std::string value;
        const int exists = vyn_check_node_exists_mds_server(core, c, hash, key);
        if (exists != 0) {
            if (vyn_get_node_value_mds_server(core, c, hash, key, &value) != 0) value.clear();
            // A connection that broke during the read has to end here: value is empty then, and
            // writing on would publish an array without the other nodes' reports.
            if (c->err != 0) return -1;
        }
        if (vyn_prepare_data_node_key(core, reporter, latency, &value) != 0) {
            if (transaction) Reply unwatch(redisCommand(c, "UNWATCH"));
            return -1;
        }
        const int written = write_value(core, c, hash, field, value, key, transaction);
        if (written > 0) {
            if (transaction) *transactions = 1;
            return 0;
        }
        if (written < 0) {
            // While no transaction has succeeded on this connection, a failed one on a live
            // connection is taken as a refusal. After a success the state is 1, so a later failure
            // is returned as an error and transactions stay on. The switch uses up one of the
            // three attempts.
            if (transaction && *transactions == 0 && c->err == 0) {
                // MULTI refused on a server that took WATCH: plain writes from now on.
                Reply unwatch(redisCommand(c, "UNWATCH"));
                *transactions = -1;
                continue;
            }
            return -1;
        }
    }
    MDS_ERR(core, 1, "set command Error %d for noded %llu\n", -1, ull(key));
    return -1;
}

int vyn_get_connected_fwd_uuid(mds_client_worker_ctx *ctx, redisContext *c, uint64_t key,
                               uint64_t *forward, uint64_t max_age) {
    vyn_core *core = ctx->core;
    std::string value;
    // Without a value this returns 0 and leaves *forward alone, so the caller has to set it first.
    // The pass starts it at 0, which clears the peer's forward node. Unreadable JSON gives -1
    // instead, and the pass then keeps the node it had.
    if (vyn_get_node_value_mds_server(core, c, ctx->hash, key, &value) != 0) return 0;
    json_object *array = json_tokener_parse(value.c_str());
    if (array == nullptr || !json_object_is_type(array, json_type_array)) {
        if (array != nullptr) json_object_put(array);
        MDS_ERR(core, 1, "%s Invalid JSON string\n", "vyn_get_connected_fwd_uuid");
        return -1;
    }
    const int64_t now = wall_sec();
    // Gives this read its own number. Future-dated reports met in the loop take it, and those of
    // this peer that still carry an older one are dropped after the loop.
    ctx->walk++;
    uint64_t best_latency = UINT64_MAX;
    uint64_t best = 0;
    bool any = false;
    // From the newest end: latencies 50 then 50 pick the second, while 40 then 50 pick the first.
    // Elements without an id or a readable date are passed over.
    for (size_t i = json_object_array_length(array); i-- > 0;) {
        json_object *e = json_object_array_get_idx(array, i);
        json_object *id_v = nullptr, *lat_v = nullptr, *time_v = nullptr;
        if (!json_object_is_type(e, json_type_object) ||
            !json_object_object_get_ex(e, "fwd-node-uuid", &id_v) ||
            !json_object_object_get_ex(e, "update-time", &time_v)) {
            continue;
        }
        const uint64_t id = json_object_get_uint64(id_v);
        if (id == 0) continue;
        const uint64_t latency =
            json_object_object_get_ex(e, "latency", &lat_v) ? json_object_get_uint64(lat_v) : 0;
        int64_t stamp = 0;
        const char *when = json_object_get_string(time_v);
        if (when == nullptr || !parse_utc(when, &stamp)) continue;
        const int64_t age = report_age(ctx, key, id, stamp, now);
        // Walking from the newest, a later element wins only with a strictly lower latency:
        // on equal latencies the newer report stays the best.
        if (latency < best_latency && age <= static_cast<int64_t>(max_age)) {
            best_latency = latency;
            best = id;
            any = true;
        }
    }
    json_object_put(array);
    forget_future_reports(ctx, key);
    *forward = any ? best : 0;
    return 0;
}

int vyn_print_fwd_hash_mds_server(vyn_core *core, redisContext *c, const char *hash) {
    Reply keys(redisCommand(c, "HKEYS %s", hash));
    if (keys.r == nullptr) {
        MDS_ERR(core, 1, "key reply is NULL: %s\n", c->errstr);
        return -1;
    }
    if (keys.bad() || keys.nil() || keys.r->type != REDIS_REPLY_ARRAY) {
        MDS_ERR(core, 1, "key command Error %d\n", keys.r->type);
        return -1;
    }
    MDS_LOG(core, 5, "HKEYS %s -> %ld \n", hash, static_cast<long>(keys.r->elements));
    // HKEYS is sent whatever the log level, so its failure still fails the cycle; the HGET for
    // each peer is spared when nothing would be logged.
    if (!vyn_log_enabled(logc(core), VYN_LOG_ID_MDS_CLIENT, 5)) return 0;
    for (size_t i = 0; i < keys.r->elements; i++) {
        const redisReply *k = keys.r->element[i];
        if (k->type != REDIS_REPLY_STRING) continue;
        const uint64_t key = strtoull(k->str, nullptr, 10);
        std::string value;
        if (vyn_get_node_value_mds_server(core, c, hash, key, &value) != 0) continue;
        json_object *array = json_tokener_parse(value.c_str());
        if (array == nullptr || !json_object_is_type(array, json_type_array)) {
            if (array != nullptr) json_object_put(array);
            continue;
        }
        MDS_LOG(core, 5, "%d %llu:\n", static_cast<int>(i), ull(key));
        // The array is parsed here only for its length; the helper parses the text again for each
        // index. Peers that can't be read are skipped without failing the dump.
        for (size_t j = json_object_array_length(array); j-- > 0;) {
            uint64_t reporter = 0, latency = 0;
            char when[32] = "";
            if (vyn_parse_data_node_key(core, value.c_str(), &reporter, &latency, when,
                                        sizeof(when), j) == 0) {
                MDS_LOG(core, 5, "\t[%llu : %lu : %s]\n", ull(reporter),
                        static_cast<unsigned long>(latency), when);
            }
        }
        json_object_put(array);
    }
    return 0;
}

// Returns the microseconds to wait before the next call. Most of the work is held back until more
// than VYN_MDS_CYCLE_SEC has passed since the last completed cycle, while the short pause lets the
// switch in the core take effect quickly.
uint64_t vyn_mds_client_pass(mds_client_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    if (__atomic_load_n(&core->mds_forwarding, __ATOMIC_RELAXED) == 0) {
        // Switched off: nothing is sent and no connection is kept open.
        if (ctx->connection != nullptr) close_connection(ctx);
        return kPassPauseUsec;
    }
    // Unsigned: a clock that went back starts a cycle too.
    if (ctx->now_sec - ctx->last_cycle <= VYN_MDS_CYCLE_SEC) return kPassPauseUsec;

    // A hot update that names another server (or password) takes effect with this cycle.
    const bool moved = ctx->connection != nullptr && !still_configured(core, ctx->server);
    if (moved || check_mds_error(ctx->connection)) {
        close_connection(ctx);
        if (vyn_establish_mds_connection(ctx) != 0) return kConnectFailPauseUsec + kPassPauseUsec;
    }
    redisContext *c = ctx->connection;

    // Copied so that no lock is held during network commands, which can block until their timeout.
    // It also lets set_forward take the write lock, which would deadlock if this thread still held
    // the read lock.
    std::vector<NodeView> nodes;
    uint64_t local_id = 0;
    pthread_rwlock_rdlock(&core->rwlock);
    if (core->local_node != nullptr) local_id = core->local_node->node_id;
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        const vyn_node *n = vyn_node_at(core, i);
        if (n->in_use == 0 || n == core->local_node) continue;
        nodes.push_back({n->node_id, n->latency4,
                         vyn_node_connection_status(n) == VYN_NODE_CONNECTED,
                         __atomic_load_n(&n->handshake_status, __ATOMIC_RELAXED)});
    }
    pthread_rwlock_unlock(&core->rwlock);
    if (nodes.empty() || local_id == 0) return kCycleFailPauseUsec + kPassPauseUsec;

    bool published = false;
    for (const NodeView &n : nodes) {
        // A peer that is connected with handshake 2 is published and then read. One with neither
        // is only read, to find a node that reaches it. One with just one of the two, such as
        // connected with handshake 1, is skipped and keeps its forward node.
        const bool secure = n.handshake == 2;
        if (n.reachable && secure) {
            if (vyn_update_node_mds_server(core, c, ctx->hash, n.id, local_id, n.latency4,
                                           &ctx->transactions) != 0) {
                MDS_ERR(core, 1, "Save Hash failed for node [%llu] \n", ull(n.id));
            } else {
                published = true;
            }
        } else if (n.reachable || secure) {
            continue;
        }
        // Zero stands for no forward node and is what gets stored when the hash has no fresh
        // report for the peer.
        uint64_t forward = 0;
        if (vyn_get_connected_fwd_uuid(ctx, c, n.id, &forward, VYN_MDS_MAX_AGE_SEC) == 0) {
            set_forward(core, n.id, forward);
        }
        if (c->err != 0) break;  // timed out or closed: the next cycle connects anew
    }
    // The whole store goes to the log once per cycle that published, not after every report:
    // that would cost a number of commands growing with the square of the peers.
    const bool dumped = !published || vyn_print_fwd_hash_mds_server(core, c, ctx->hash) == 0;
    // Leaves last_cycle as it was, so the cycle is tried again after the failure pause instead of
    // a full cycle later.
    if (!dumped || c->err != 0) return kCycleFailPauseUsec + kPassPauseUsec;
    // A failed write for a single peer doesn't stop this as long as the connection holds; that
    // peer is published again in the next cycle.
    ctx->last_cycle = ctx->now_sec;
    return kPassPauseUsec;
}
