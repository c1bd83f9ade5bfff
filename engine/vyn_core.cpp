/*
 * Builds, starts, stops and frees one instance, and runs its primary loop. The core record, its
 * configuration copy and its maps come from one heap, while the node table and frame buffers lie
 * in a control block the core points into. Building goes control block, locks, attachment, maps,
 * workers; a start then checks the workers, opens the tun device and starts the threads. A failed
 * start and a stop share halt, which ends threads before closing descriptors, and vyn_core_release
 * joins, wipes and frees what is left. Worker states and the atomic primary_stop and
 * primary_loop_running tell these steps what still runs.
 */
#include "vyn_core.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "noise/protocol.h"
#include "oqs/oqs.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_crypto_ds.h"
#include "vyn_crypto_kem.h"
#include "vyn_crypto_log.h"
#include "vyn_ctl_block.h"
#include "vyn_drv_linux.h"
#include "vyn_hash32.h"
#include "vyn_instance.h"
#include "vyn_keys.h"
#include "vyn_log.h"
#include "vyn_lru32.h"
#include "vyn_node.h"
#include "vyn_time.h"
#include "vyn_uuid_address_table.h"
#include "vyn_wipe.h"
#include "vyn_worker.h"

// The text is found by position, so the order here must follow the numbering of vyn_drop_reason.
// The array is sized by VYN_DROP_REASONS, not by the list: a reason added without a text leaves a
// null pointer at the end, and one inserted in the middle shifts the names after it.
const char *const vyn_drop_reason_names[VYN_DROP_REASONS] = {
    "size-mismatch",    "truncated",          "unknown-type",
    "disabled-type",    "queue-full",         "bad-passcode",
    "relay-not-peer",   "unknown-node",       "ttl",
    "bad-header",       "bad-signature",      "replay",
    "not-for-us",       "no-route",           "tun-write",
    "relay-last-hop",   "too-large",          "not-ip",
    "filtered",         "send-no-buffer",     "send-unreachable",
    "send-refused",     "not-keyed",          "decrypt",
    "not-from-index",   "unauthenticated",    "duplicate",
    "tun-read",         "relay-handshake",    "relay-fragment",
    "relay-index",      "relay-node",         "relay-by-address",
    "relay-by-node-id", "relay-other-type",   "relay-trace",
    "relay-to-self",    "relay-to-multicast", "relay-to-broadcast",
    "relay-unchecked",  "relay-over-rate",
};

// Folds the errno of a failed send into three counters: a shortage that may pass by itself, a
// destination or interface that cannot be reached, and the rest. An errno with no case, EPERM or
// EMSGSIZE for example, counts as refused.
vyn_drop_reason vyn_send_drop_reason(int err) {
    switch (err) {
        case ENOBUFS:
        case ENOMEM:
        case EAGAIN:
            return VYN_DROP_SEND_NO_BUFFER;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ECONNREFUSED:
        case EADDRNOTAVAIL:
            return VYN_DROP_SEND_UNREACHABLE;
        default:
            return VYN_DROP_SEND_REFUSED;
    }
}

namespace {

// The stop waits in steps of 100000 microseconds, at most 100 of them, so each wait loop in halt
// sleeps for 10 seconds at the longest. halt has two such loops, one for the primary worker alone
// and one for everything.
constexpr int kStopPolls = 100;
constexpr uint64_t kStopPollUsec = 100000;
// The release polls more slowly than the stop: 100 turns of one second, so up to 100 seconds for
// the primary loop to leave.
constexpr int kReleasePolls = 100;
constexpr uint64_t kReleasePollUsec = 1000000;
// 60 seconds, the longest the primary loop sleeps without a wake. It bounds how old the clock
// values it keeps in the core can get between two turns.
constexpr uint64_t kPrimaryLoopSleepUsec = 60000000;
constexpr uint32_t kConntrackItem = 78;

// Ties one worker's slot in the core to its switch in the configuration through member pointers,
// so that one loop over a table can create, start, stop or release whichever workers an instance
// has. Both log lines are used as formats with a single int, the worker's state, so each needs
// exactly one %d.
struct worker_entry {
    vyn_worker *vyn_core::*field;
    uint8_t vyn_conf::*on;
    const char *module;
    const char *stop_line;   // logged with the state after the stop
    const char *still_line;  // logged while the worker has not stopped
};

const worker_entry kNode = {&vyn_core::node_worker, &vyn_conf::node_worker, "node_worker",
                            "Node Worker :%d - Done \n", "Node Worker : %d\n"};
const worker_entry kIndex = {&vyn_core::index_worker, &vyn_conf::index_worker, "index_worker",
                             "Index Worker :%d - Done \n", "Index Worker :%d\n"};
const worker_entry kDetect = {&vyn_core::detect_worker, &vyn_conf::detect_worker, "detect_worker",
                              "Detect Worker :%d - Done \n", "Detect Worker :%d\n"};
const worker_entry kIndexService = {
    &vyn_core::index_service_worker, &vyn_conf::index_service_worker, "index_service_worker",
    "Index Service Worker :%d - Done \n", "Index Service Worker :%d\n"};
const worker_entry kNoise = {&vyn_core::noise_handshake_worker, &vyn_conf::noise_worker,
                             "noise_handshake_worker", "Noise Handshake Worker :%d - Done \n",
                             "Noise Handshake Worker : %d\n"};
const worker_entry kWsClient = {&vyn_core::ws_client_worker, &vyn_conf::ws_client_worker,
                                "ws_client_worker", "WS Client Worker :%d - Done \n",
                                "WS Client Worker :%d\n"};
const worker_entry kWsServer = {&vyn_core::ws_server_worker, &vyn_conf::ws_server_worker,
                                "ws_server_worker", "WS Server Worker :%d - Done \n",
                                "WS Server Worker :%d\n"};
const worker_entry kMds = {&vyn_core::mds_client_worker, &vyn_conf::mds_client_worker,
                           "mds_client_worker", "MDS Client Worker :%d - Done \n",
                           "MDS Client Worker :%d\n"};
const worker_entry kTracer = {&vyn_core::pkt_tracer_worker, &vyn_conf::pkt_tracer_worker,
                              "pkt_tracer_worker", "Packet Tracer Worker :%d - Done \n",
                              "Packet Tracer Worker :%d\n"};
const worker_entry kLan = {&vyn_core::discover_in_lan_worker, &vyn_conf::discover_in_lan_worker,
                           "discover_in_lan_worker", "Discover in lan Worker :%d - Done \n",
                           "Discover in lan Worker :%d\n"};
const worker_entry kReassembly = {&vyn_core::reassembly_worker, &vyn_conf::reassembly_worker,
                                  "reassembly_worker", "Reassembly Worker :%d - Done \n",
                                  "Reassembly Worker :%d\n"};

// This table and the three after it hold the same eleven workers and differ only in order. A new
// worker has to go into each of them and into kWaitOrder: left out of kStopOrder, for instance, it
// would be started but never told to stop by halt.
const worker_entry *const kCreateOrder[] = {&kNode,   &kIndex,    &kDetect,    &kIndexService,
                                            &kNoise,  &kWsClient, &kWsServer,  &kMds,
                                            &kTracer, &kLan,      &kReassembly};
// The node worker is created first but started fourth, after the index, detect and index service
// workers.
const worker_entry *const kStartOrder[] = {&kIndex,  &kDetect,   &kIndexService, &kNode,
                                           &kNoise,  &kWsClient, &kWsServer,     &kMds,
                                           &kTracer, &kLan,      &kReassembly};
// The noise handshake worker is told to stop before the others. The same order serves the polling
// and joining in halt.
const worker_entry *const kStopOrder[] = {&kNoise,  &kIndex,    &kDetect,    &kIndexService,
                                          &kNode,   &kWsClient, &kWsServer,  &kMds,
                                          &kTracer, &kLan,      &kReassembly};
// Used for the final joins as well as for the release. It starts with the noise and node workers,
// and the packet-filter and primary workers follow from separate code.
const worker_entry *const kReleaseOrder[] = {&kNoise,        &kNode,     &kIndex,     &kDetect,
                                             &kIndexService, &kWsClient, &kWsServer,  &kMds,
                                             &kTracer,       &kLan,      &kReassembly};

vyn_log_ctx *logc(vyn_core *core) {
    return core->log;
}

// Writing -1 back makes a second close harmless. halt and close_devices both go over the same
// descriptors, and closing a number twice could hit an unrelated file that was given the same
// number in between.
void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Lays a list type over a raw byte area of the control block and records how many entries it can
// hold. Nothing is allocated and the result lives only as long as the block. The capacity is
// written with memcpy because a byte area does not promise the alignment of a uint64_t.
template <typename T>
T *zone_list(uint8_t *area, uint64_t capacity) {
    auto *list = reinterpret_cast<T *>(area);
    memcpy(&list->capacity, &capacity, sizeof(capacity));
    return list;
}

// Finds the first worker whose state is not 0 and hands back its log format and state, so each
// poll in halt reports one straggler rather than all. The primary worker is looked at first, then
// the table, then the packet-filter workers. The out values are set only when the result is true.
bool any_running(vyn_core *core, const char **line, int *state) {
    if (vyn_worker_check(core->primary_worker) != 0) {
        *line = "Primary Worker : %d\n";
        *state = vyn_worker_check(core->primary_worker);
        return true;
    }
    for (const worker_entry *e : kStopOrder) {
        vyn_worker *w = core->*e->field;
        if (w != nullptr && vyn_worker_check(w) != 0) {
            *line = e->still_line;
            *state = vyn_worker_check(w);
            return true;
        }
    }
    for (uint8_t i = 0; i < core->pf_worker_count && core->pf_workers != nullptr; i++) {
        if (vyn_worker_check(core->pf_workers[i]) != 0) {
            *line = "Packet Filter Worker : %d\n";
            *state = vyn_worker_check(core->pf_workers[i]);
            return true;
        }
    }
    return false;
}

// Two flags are needed. primary_loop_running is 0 for a loop that was never entered, so nobody
// waits for it, and primary_stop turns 2 when a running loop has acknowledged the stop. Either one
// is enough to count the loop as gone.
bool loop_running(vyn_core *core) {
    return __atomic_load_n(&core->primary_loop_running, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE) != 2;
}

void join_if_stopped(vyn_worker *w) {
    // A thread still in its loop after the polls is left alone rather than waited for forever.
    if (w != nullptr && vyn_worker_check(w) == 0) vyn_worker_join(w);
}

// Stops what the core runs. Shared by the stop and by a start that backs out; shutdown mirrors
// start-up: packet-filter workers and the select thread first (they are the only users of the
// tun descriptor, so it closes after they have ended), then the other workers.
void halt(vyn_core *core) {
    vyn_log_ctx *log = logc(core);
    // Read once at the top, because the flag is cleared further down and the packet-filter stop
    // and the tun close must agree on it.
    const bool tun = core->conf->activate_tun != 0;
    if (tun) {
        for (uint8_t i = 0; i < core->pf_worker_count && core->pf_workers != nullptr; i++) {
            vyn_worker_stop(core->pf_workers[i]);
        }
    }
    if (core->primary_worker != nullptr) {
        vyn_worker_stop(core->primary_worker);
        // The primary worker gets its own wait before the others are told to stop, since it uses
        // the tun descriptor. If it is still up after 10 seconds an error is logged and the stop
        // goes on, so one stuck thread cannot keep the remaining workers running.
        for (int i = 1; i <= kStopPolls && vyn_worker_check(core->primary_worker) != 0; i++) {
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                     "Waiting for Worker thread to stop loop count : %d\n", i);
            vyn_sleep_usec(kStopPollUsec);
        }
        if (vyn_worker_check(core->primary_worker) != 0) {
            VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                     "Primary Worker %d did not stop - error \n",
                     vyn_worker_check(core->primary_worker));
        }
    }
    // This pass only asks each worker to stop and logs the state at that moment, which may still
    // be nonzero. The waiting is done for all of them together below, so their shutdown times
    // overlap instead of adding up.
    for (const worker_entry *e : kStopOrder) {
        vyn_worker *w = core->*e->field;
        if (w == nullptr) continue;
        vyn_worker_stop(w);
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, e->stop_line, vyn_worker_check(w));
    }
    // 2 is the loop's own acknowledgement, stored as it leaves. Without it the loop may be in its
    // sleep of up to 60 seconds, and the wake makes it look at primary_stop now.
    if (__atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE) != 2) {
        vyn_core_wake_primary_loop(core);
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "Primary loop still not stopped:%d\n",
                 __atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE));
        __atomic_store_n(&core->primary_run, 0, __ATOMIC_RELEASE);
    } else {
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "Primary loop is stopped:%d\n", 2);
    }
    int poll = 0;
    // One budget of 100 polls covers all workers and the primary loop. The loop is looked at only
    // once no worker runs any more, and the break leaves poll below kStopPolls, which is how the
    // check after it tells success from running out of time.
    for (; poll < kStopPolls; poll++) {
        const char *line = nullptr;
        int state = 0;
        if (any_running(core, &line, &state)) {
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, line, state);
        } else if (loop_running(core)) {
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                     "Primary loop still not stopped %d\n",
                     __atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE));
        } else {
            break;
        }
        vyn_sleep_usec(kStopPollUsec);
    }
    if (poll == kStopPolls) {
        VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "Worker Thread not stopping ..\n");
    }
    // Every thread that has left its loop is joined, so nothing of the instance runs on when
    // its memory goes.
    for (uint8_t i = 0; i < core->pf_worker_count && core->pf_workers != nullptr; i++) {
        // Only workers whose state is 0 are joined here. One that is still in its loop stays
        // unjoined, and join_threads takes it during the release.
        join_if_stopped(core->pf_workers[i]);
    }
    join_if_stopped(core->primary_worker);
    for (const worker_entry *e : kStopOrder) join_if_stopped(core->*e->field);

    if (tun) {
        // Cleared before the close, so a further halt on this core does not close the device
        // through the driver again.
        core->conf->activate_tun = 0;
        if (core->tun_drv != nullptr) core->tun_drv->close(core);
    }
    // A descriptor of 0 is valid, so the test is for >= 0 and an unused slot holds -1.
    if (core->lan_sock >= 0) {
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 5,
                 "Closing udp_discover_recv_socket4 fd=%d\n", core->lan_sock);
        close_fd(&core->lan_sock);
    }
    for (int &fd : core->sock6) close_fd(&fd);
    for (int &fd : core->sock4) close_fd(&fd);
}

// True when the configuration asks for a worker but its slot is empty. A worker that is switched
// off is not missing, even though its slot is null too.
bool worker_missing(vyn_core *core, const worker_entry *e) {
    return (core->conf->*e->on) != 0 && (core->*e->field) == nullptr;
}

}  // namespace

// Building -----------------------------------------------------------------------------------

vyn_core *vyn_core_alloc(const vyn_conf *conf, uint32_t heap_blocks, int growth) {
    // Everything allocated for the instance hangs off this heap, including the core record itself.
    // That makes the early failure path short: releasing the heap gives back whichever of the two
    // records was obtained.
    vyn_heap *heap = vyn_heap_create(heap_blocks, growth);
    if (heap == nullptr) return nullptr;
    auto *core = static_cast<vyn_core *>(vyn_heap_zalloc(heap, sizeof(vyn_core)));
    auto *copy = static_cast<vyn_conf *>(vyn_heap_zalloc(heap, sizeof(vyn_conf)));
    if (core == nullptr || copy == nullptr) {
        vyn_heap_release(heap);
        return nullptr;
    }
    core->heap = heap;
    // A flat copy: numbers and arrays become the core's own, but pointer fields still refer to the
    // caller's buffers. The signature key buffers among them are freed by release_tables through
    // this copy, so their ownership passes to the core.
    memcpy(copy, conf, sizeof(vyn_conf));
    core->conf = copy;
    // Descriptors start at -1 because 0 is a real descriptor. With zeroed fields, releasing a core
    // that never started would close standard input.
    core->tun_fd = -1;
    for (int &fd : core->tun_queue_fd) fd = -1;
    core->lan_sock = -1;
    for (int &fd : core->sock6) fd = -1;
    for (int &fd : core->sock4) fd = -1;
    core->tun_drv = &vyn_tun_drv_linux;
    core->script_limit_ms = VYN_SCRIPT_LIMIT_MS_DEFAULT;
    core->enterprise_crypto = conf->enterprise_crypto;
    core->enterprise_crypto_fallback = conf->enterprise_crypto_fallback;
    return core;
}

// Makes the control block the rest of the core is laid over, and must come before
// vyn_core_attach_ctl_block. It needs core->log for its error line. On success the core owns the
// block and release_tables gives it back; on failure core->ctl is left as it was.
int init_ctl_block(vyn_core *core, uint32_t node_capacity) {
    const vyn_conf *conf = core->conf;
    // map_file may fill its array to the last byte with no terminator. The precision in the format
    // stops the read at the array's size, and the extra byte here leaves room for the terminator.
    char path[sizeof(conf->map_file) + 1];
    snprintf(path, sizeof(path), "%.*s", static_cast<int>(sizeof(conf->map_file)), conf->map_file);
    vyn_ctl_block *ctl =
        vyn_ctl_block_create(path, conf->payload_block_size, node_capacity, conf->pf_worker_count);
    if (ctl == nullptr) {
        // Saved at once, since printf and the log call below may change errno before the text is
        // made from it.
        const int err = errno;
        vyn_instance_failure_cause = err;
        printf("init_ctl_block error[%p] map_file=%s\n", static_cast<void *>(ctl), path);
        printf("control block %s could not be made: %s\n", path, strerror(err));
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                 "control block %s could not be made: %s\n", path, strerror(err));
        return -1;
    }
    vyn_ctl_block_store_conf(ctl, conf);
    core->ctl = ctl;
    return 0;
}

int vyn_core_init_locks(vyn_core *core) {
    // Every frame-handling pass reads the lock; a hot update that waits for it must not wait
    // for a gap in that stream, so a waiting writer holds off new readers.
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The nonrecursive kind is what gives writers precedence in glibc; the plain prefer-writer
    // kind still lets readers in. The price is a rule for callers: a thread that holds the read
    // lock must not take it again, because with a writer waiting between the two it would block
    // forever.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&core->rwlock, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) return -1;
    pthread_mutex_init(&core->addr_send_mutex, nullptr);
    pthread_mutex_init(&core->ws_send_mutex, nullptr);
    pthread_mutex_init(&core->mds_mutex, nullptr);
    pthread_mutex_init(&core->ip_filter_mutex, nullptr);
    // Set only after every lock exists. The release destroys locks only when this is set, so a
    // core that failed earlier does not destroy ones that were never made.
    core->locks_made = 1;
    return 0;
}

// Points the core's names, address lists, buffers and node table into the control block instead of
// allocating them. core->ctl must be set, and these pointers end with the block.
void vyn_core_attach_ctl_block(vyn_core *core) {
    vyn_ctl_block *ctl = core->ctl;
    vyn_ctl_core_zone *zone = ctl->core;
    const vyn_conf *conf = core->conf;
    core->if_name = zone->if_name;
    core->dir = zone->dir;
    // Bounded on both sides: the precision keeps the read inside the configuration's array, and
    // the size keeps the write inside the zone, cutting a longer name and still terminating it.
    snprintf(core->if_name, sizeof(zone->if_name), "%.*s", static_cast<int>(sizeof(conf->if_name)),
             conf->if_name);
    const uint64_t id = conf->node_id;
    memcpy(&zone->node_id, &id, sizeof(id));
    core->index_addresses =
        zone_list<vyn_address_list>(zone->index_addresses, VYN_CORE_INDEX_ADDRESSES);
    core->subnets = zone_list<vyn_subnet_list>(zone->subnets, VYN_CORE_SUBNETS);
    core->relay_addresses =
        zone_list<vyn_address_list>(zone->relay_addresses, VYN_CORE_RELAY_ADDRESSES);
    core->route_subnets = zone_list<vyn_subnet_list>(zone->route_subnets, VYN_CORE_SUBNETS);
    core->ip_filters = zone_list<vyn_ip_filter_list>(zone->ip_filters, VYN_CORE_IP_FILTER_RULES);
    vyn_uuid_address_table_init(&core->index_table);
    // The two frame buffers lie back to back, each payload_block_size + 4 bytes. With a payload
    // size of 2048, block is 2052, so tun_buf covers bytes 0 to 2051 and net_buf starts at byte
    // 2052.
    const uint32_t block = conf->payload_block_size + 4;
    core->tun_buf = reinterpret_cast<vyn_payload16 *>(zone->frame_buffers);
    core->net_buf = reinterpret_cast<vyn_payload16 *>(zone->frame_buffers + block);
    core->nodes = reinterpret_cast<vyn_node *>(vyn_ctl_block_node_records(ctl));
    core->node_capacity = vyn_ctl_block_node_capacity(ctl);
    if (core->node_capacity > 0 && core->nodes != nullptr) {
        vyn_node_secrets_of(core, core->nodes);
    }
}

// Makes the lookup tables of the core. A failure returns -1 and leaves the tables made so far in
// place; the caller is expected to hand the core to vyn_core_release, which skips the null ones.
int vyn_core_create_maps(vyn_core *core) {
    vyn_hash32_map **maps[] = {&core->node_map,         &core->tun4_map,     &core->tun6_map,
                               &core->subnet_a_map,     &core->subnet_b_map, &core->subnet_c_map,
                               &core->subnet_router_map};
    for (vyn_hash32_map **m : maps) {
        *m = vyn_hash32_create(core->heap, VYN_CORE_MAP_BUCKETS);
        if (*m == nullptr) return -1;
    }
    // The loop variable is a reference to the pointer, so the new table lands in the core's array
    // and not in a copy. Its length comes from the configuration and is the same for each entry.
    for (vyn_lru32 *&c : core->conntrack) {
        c = vyn_lru32_create(core->heap, core->conf->ip_conntrack_length, kConntrackItem);
        if (c == nullptr) return -1;
    }
    core->addr_index = vyn_node_address_index_create(core);
    return core->addr_index == nullptr ? -1 : 0;
}

// Creates worker objects without running them; the start methods do that. A return of -1 keeps the
// workers already made in the core, where vyn_core_release finds them.
int vyn_core_create_workers(vyn_core *core) {
    for (const worker_entry *e : kCreateOrder) {
        if ((core->conf->*e->on) == 0) continue;
        // Asked before the init so that an absent module gets its own message and is told apart
        // from an init that fails.
        if (vyn_worker_find(vyn_worker_array, e->module) == nullptr) {
            // A worker the configuration switches on that this build does not hold fails the
            // instance's start with a clear message.
            printf("%s not available\n", e->module);
            VYN_LOGF(logc(core), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "%s not available\n",
                     e->module);
            return -1;
        }
        core->*e->field = vyn_worker_init(e->module, core);
        if (core->*e->field == nullptr) return -1;
    }
    const uint8_t n = core->conf->pf_worker_count;
    if (n > 0) {
        core->pf_workers =
            static_cast<vyn_worker **>(vyn_heap_zalloc(core->heap, sizeof(vyn_worker *) * n));
        if (core->pf_workers == nullptr) {
            VYN_LOGF(logc(core), VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                     "malloc failed for pf_worker_ring (static heap exhausted)\n");
            return -1;
        }
        for (uint8_t i = 0; i < n; i++) {
            vyn_worker *w = vyn_worker_init("pf_worker", core);
            if (w == nullptr) return -1;
            snprintf(w->name, sizeof(w->name), "pf_worker_%d", i);
            core->pf_workers[i] = w;
            // The count grows with each worker stored, so it never covers an empty slot. If four
            // are wanted and the third init fails, the count is 2 and the release goes over slots
            // 0 and 1 only.
            core->pf_worker_count = static_cast<uint8_t>(i + 1);
        }
    }
    // Also covers a configuration with no packet-filter workers: the count becomes 0 and
    // pf_workers is left unallocated, which is why loops over the array test both.
    core->pf_worker_count = n;
    core->primary_worker = vyn_worker_init("primary_worker", core);
    return core->primary_worker == nullptr ? -1 : 0;
}

// Publishes the values that are known only after the block was attached. Just the public halves of
// the keys are copied into the block; the private keys stay in the core record. Marking the build
// finished comes last, after the fields it covers are filled.
void vyn_core_finish_ctl_block(vyn_core *core) {
    vyn_ctl_core_zone *zone = core->ctl->core;
    memcpy(zone->ed25519_public_key, core->ed25519_public_key, sizeof(zone->ed25519_public_key));
    memcpy(zone->noise_public_key, core->noise_public_key, sizeof(zone->noise_public_key));
    vyn_ctl_block_set_node_count(core->ctl, core->node_count);
    vyn_ctl_block_build_finish(core->ctl);
}

// Life ----------------------------------------------------------------------------------------

void vyn_setup_env(vyn_core *core) {
    const vyn_conf *conf = core->conf;
    // Empty texts to begin with, so that a core without a local node gives the scripts the two
    // address variables with nothing after the equals sign rather than leaving them out.
    char tun4[VYN_ADDRESS4_TEXT] = {0};
    char tun6[VYN_ADDRESS6_TEXT] = {0};
    if (core->local_node != nullptr) {
        vyn_get_address4string(reinterpret_cast<const in_addr *>(core->local_node->tun_ipv4), tun4,
                               conf->addr_secure);
        vyn_get_address6string(reinterpret_cast<const in6_addr *>(core->local_node->tun_ipv6), tun6,
                               conf->addr_secure);
    }
    snprintf(core->script_env[0], sizeof(core->script_env[0]), "VYN_IF_NAME=%s",
             core->if_name != nullptr ? core->if_name : "");
    snprintf(core->script_env[1], sizeof(core->script_env[1]), "VYN_MTU=%d", conf->mtu);
    snprintf(core->script_env[2], sizeof(core->script_env[2]), "VYN_TUN_IPV4=%s", tun4);
    snprintf(core->script_env[3], sizeof(core->script_env[3]), "VYN_TUN_IPV6=%s", tun6);
}

// Everything that can be checked without side effects comes first, so the early returns have
// nothing to undo. Once the tun device is open, each failure goes through back_out instead. The
// order after that is packet-filter workers, table workers, primary worker, routes, and only then
// status 1.
int vyn_core_start(vyn_core *core) {
    vyn_log_ctx *log = logc(core);
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "Start.....\n");
    vyn_setup_env(core);
    for (const worker_entry *e : kStartOrder) {
        if (worker_missing(core, e)) {
            printf("%s not available\n", e->module);
            VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "%s not available\n", e->module);
            return -1;
        }
    }
    if (core->primary_worker == nullptr) return -1;

    if (core->conf->activate_tun) {
        const int rc = core->tun_drv->open(core);
        if (rc != 0) {
            // tun_fd tells the cases apart: -1 means no device was obtained, while with a
            // descriptor present a result of -1 is reported as already open and other codes as a
            // general error.
            if (core->tun_fd == -1) {
                VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                         "if[%s] tun interface exist with this name\n", core->if_name);
                VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "tun_fd[%d] err\n",
                         core->tun_fd);
                // The tun device could not be made: this instance fails, the process goes on.
                fprintf(stderr,
                        "[vyn_core_start] open_tun failed: if=%s tun_fd=%d errno=%d (%s) -- "
                        "needs root/CAP_NET_ADMIN?\n",
                        core->if_name, core->tun_fd, errno, strerror(errno));
            } else if (rc == -1) {
                VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "if[%s] already open\n",
                         core->if_name);
            } else {
                VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "if[%s] error\n",
                         core->if_name);
            }
            // No halt here, as no thread has been started yet. The driver's own code is passed on,
            // so callers may see values other than -1.
            return rc;
        }
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "if[%s] opened\n", core->if_name);
        if (core->local_node != nullptr && vyn_log_enabled(log, VYN_LOG_ID_CORE, 1)) {
            char tun4[VYN_ADDRESS4_TEXT] = {0};
            vyn_get_address4string(reinterpret_cast<const in_addr *>(core->local_node->tun_ipv4),
                                   tun4, core->conf->addr_secure);
            vyn_logf(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "node[%llu] ipv4[%s]\n",
                     static_cast<unsigned long long>(core->local_node->node_id), tun4);
        }
        // Packet-filter workers exist to serve the tun device, so they are started only when it is
        // activated and after it is open.
        for (uint8_t i = 0; i < core->pf_worker_count; i++) {
            vyn_worker *w = core->pf_workers[i];
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "start packet filter worker [%s]\n",
                     w->name);
            if (w->start(w) != 0) goto back_out;
        }
    }
    for (const worker_entry *e : kStartOrder) {
        vyn_worker *w = core->*e->field;
        // A null slot at this point means switched off in the configuration, since the check at
        // the top has already turned away workers that are wanted but absent.
        if (w == nullptr) continue;
        if (w->start(w) != 0) goto back_out;
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%s start\n", w->name);
    }
    if (core->primary_worker->start(core->primary_worker) != 0) goto back_out;
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%s start\n", core->primary_worker->name);
    // Routes are added through the tun driver and so come after the open. A failure here finds all
    // threads running, and back_out has to stop the whole set.
    if (apply_add_subnet_routes(core) != 0) goto back_out;
    vyn_core_set_status(core, 1);
    return 0;

back_out:
    // Whatever was started is stopped again in the order of a stop, and every descriptor of
    // the start is closed, so a failed start leaves nothing behind.
    VYN_LOGF(log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "vyn_core_start failed\n");
    halt(core);
    return -1;
}

// Ends the threads and closes the descriptors but keeps the memory: the core stays readable, the
// log included, until vyn_core_release.
void vyn_core_stop(vyn_core *core) {
    vyn_log_ctx *log = logc(core);
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "vyn_core_stop - start\n");
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "vyn_core_stop worker size %d\n",
             core->pf_worker_count);
    // halt takes a worker's state as the sign that it has ended. Letting a started instance come
    // up fully first keeps it from judging threads that are still on their way into their loops.
    if (vyn_core_status(core) >= 1) vyn_core_wait_up(core);
    halt(core);
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "if[%s] closed\n",
             core->if_name != nullptr ? core->if_name : "");
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "vyn_core_stop - end\n");
}

// Frees what hangs off a node record, not the record, which belongs to the control block. Each
// pointer is cleared after its free, so a second call on the same node finds nothing to do. The
// owners differ per field: instance heap, process allocator or the noise library, and each has to
// get its own back.
void vyn_node_free_dynamic(vyn_core *core, vyn_node *node) {
    if (node == nullptr) return;
    if (node->pqc_kem != nullptr || node->rekey_kem != nullptr || node->pqc_ds_keys != nullptr ||
        node->handshake != nullptr) {
        VYN_LOGF(logc(core), VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_CORE, 5,
                 "vyn_node_free_dynamic: node %llu pqc_kem=%p rekey_kem=%p pqc_keys=%p "
                 "handshake=%p status=%u\n",
                 static_cast<unsigned long long>(node->node_id), node->pqc_kem, node->rekey_kem,
                 node->pqc_ds_keys, node->handshake, node->handshake_status);
    }
    // The peer's signature key: its holder comes from the instance heap, the key buffer from
    // the general allocator.
    if (auto *keys = static_cast<vyn_node_pqc_ds_keys *>(node->pqc_ds_keys)) {
        vyn_node_pqc_ds_keys_free(keys);
        vyn_heap_free(core->heap, keys);
        node->pqc_ds_keys = nullptr;
    }
    // The post-quantum exchange states: their key buffers and shared secret are wiped on free.
    vyn_node_pqc_kem_free(static_cast<vyn_node_pqc_kem *>(node->pqc_kem));
    vyn_node_pqc_kem_free(static_cast<vyn_node_pqc_kem *>(node->rekey_kem));
    node->pqc_kem = nullptr;
    node->rekey_kem = nullptr;
    // A phase-1 exchange that was running: its Kyber secret key is process memory.
    if (node->kyber_secret_key != nullptr) {
        // Wiped before the free, since free leaves the bytes in memory. The length is the fixed
        // Kyber-768 secret key size, so the buffer must have been allocated at least that large.
        vyn_wipe(node->kyber_secret_key, OQS_KEM_kyber_768_length_secret_key);
        free(node->kyber_secret_key);
        node->kyber_secret_key = nullptr;
    }
    if (node->handshake != nullptr) {
        noise_handshakestate_free(static_cast<NoiseHandshakeState *>(node->handshake));
        node->handshake = nullptr;
    }
    // One cipher state may sit in several slots, and freeing it per slot would be a double free.
    // The pointers already freed are remembered here. With states A, B in one slot and A again in
    // the next, A and B are freed once and the second A is only cleared. There is room for four
    // different states, which cipher must not exceed.
    void *seen[4] = {nullptr, nullptr, nullptr, nullptr};
    int n = 0;
    for (auto &slot : node->cipher) {
        for (void *&state : slot) {
            if (state == nullptr) continue;
            bool freed = false;
            for (int i = 0; i < n; i++) freed = freed || seen[i] == state;
            if (!freed) {
                noise_cipherstate_free(static_cast<NoiseCipherState *>(state));
                seen[n++] = state;
            }
            state = nullptr;
        }
    }
}

namespace {

// Pairs a worker slot with the line logged while that worker is not up. The line is a format with
// one int, the state.
struct worker_line {
    vyn_worker *vyn_core::*field;
    const char *not_up;
};

// Order in which the start wait looks at the enabled workers.
const worker_line kWaitOrder[] = {
    {&vyn_core::noise_handshake_worker, "Noise Worker %d - is not up \n"},
    {&vyn_core::index_worker, "Index Worker %d - is not up \n"},
    {&vyn_core::detect_worker, "Detect Worker %d - is not up \n"},
    {&vyn_core::index_service_worker, "Index Service Worker %d - is not up \n"},
    {&vyn_core::node_worker, "Node Worker %d - is not up \n"},
    {&vyn_core::ws_client_worker, "WS Client Worker %d - is not up \n"},
    {&vyn_core::ws_server_worker, "WS Server Worker %d - is not up \n"},
    {&vyn_core::mds_client_worker, "MDS Client Worker %d - is not up \n"},
    {&vyn_core::pkt_tracer_worker, "Packet Tracer Worker %d - is not up \n"},
    {&vyn_core::discover_in_lan_worker, "Discover in lan Worker %d - is not up \n"},
    {&vyn_core::reassembly_worker, "Reassembly Worker %d - is not up \n"},
};

// Each poll sleeps once, for 0.1 seconds while a worker is missing or 0.2 seconds while only the
// loop is, so the wait for start-up lasts between 100 and 200 seconds at most.
constexpr int kWaitPolls = 1000;
constexpr uint64_t kWorkerPollUsec = 100000;
constexpr uint64_t kLoopPollUsec = 200000;

// Every thread of the instance ends before anything it uses goes.
void join_threads(vyn_core *core) {
    // Every thread of the instance has ended before anything it uses goes: the packet-filter
    // workers read the node table, the frame buffers and the primary worker (while they wait
    // for it), the other workers the node table. A stop joins the threads it saw end; these
    // joins take whatever it left.
    for (uint8_t i = 0; i < core->pf_worker_count && core->pf_workers != nullptr; i++) {
        vyn_worker_join(core->pf_workers[i]);
    }
    // Unlike join_if_stopped, this looks at no state first: a worker that halt gave up on is
    // waited for here, because its memory is about to go.
    for (const worker_entry *e : kReleaseOrder) vyn_worker_join(core->*e->field);
    vyn_worker_join(core->primary_worker);
}

// The kept configuration, the tun device and every descriptor of the start.
void close_devices(vyn_core *core) {
    // Drops the core's reference to the parsed configuration; json-c frees the object when the
    // last reference is gone.
    if (core->kept_json != nullptr) {
        json_object_put(core->kept_json);
        core->kept_json = nullptr;
    }
    if (core->conf->activate_tun) {
        core->conf->activate_tun = 0;
        if (core->tun_fd >= 0 && core->tun_drv != nullptr) core->tun_drv->close(core);
        if (core->tun_drv != nullptr) core->tun_drv->release(core);
    }
    // A core that never ran its workers may still hold its start's descriptors.
    close_fd(&core->tun_fd);
    for (int &fd : core->tun_queue_fd) close_fd(&fd);
    close_fd(&core->lan_sock);
    for (int &fd : core->sock6) close_fd(&fd);
    for (int &fd : core->sock4) close_fd(&fd);
}

// Runs after join_threads, since a worker's record may not go while its thread uses it. The array
// of packet-filter workers is not freed by itself; it came from the instance heap and goes with
// it. The primary worker is last because packet-filter workers refer to it.
void release_workers(vyn_core *core) {
    for (const worker_entry *e : kReleaseOrder) {
        vyn_worker *w = core->*e->field;
        if (w == nullptr) continue;
        vyn_worker_release(w);
        core->*e->field = nullptr;
    }
    for (uint8_t i = 0; i < core->pf_worker_count && core->pf_workers != nullptr; i++) {
        vyn_worker_release(core->pf_workers[i]);
        core->pf_workers[i] = nullptr;
    }
    if (core->primary_worker != nullptr) {
        vyn_worker_release(core->primary_worker);
        core->primary_worker = nullptr;
    }
}

// The primary loop leaves on its own once told; it is woken until it has.
void wait_for_primary_loop(vyn_core *core) {
    vyn_log_ctx *log = logc(core);
    // The wake is repeated on each turn instead of sent once, so the loop is not left in a long
    // sleep if it was busy when an earlier wake came. A loop that never ran makes the condition
    // false at once and costs no wait.
    for (int i = 1; i <= kReleasePolls && loop_running(core); i++) {
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                 "Checking for Primary Loop Count is %d vyn_primary_stop %d\n", i,
                 __atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE));
        vyn_core_wake_primary_loop(core);
        vyn_sleep_usec(kReleasePollUsec);
    }
    if (!loop_running(core)) {
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "Primary loop stopped \n");
    }
}

// The node table, the signature keys, the node secrets, the control block and the maps.
void release_tables(vyn_core *core) {
    // 0 when the control block was never attached, so a core that failed early skips the node loop
    // and goes straight to the keys.
    const uint32_t extent = core->nodes != nullptr ? vyn_node_extent(core) : 0;
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *node = &core->nodes[i];
        // Done for each record in the extent, used or not, as a slot no longer in use could still
        // hold keys or exchange states.
        vyn_node_free_dynamic(core, node);
        // The map entry is removed while the map and the record both exist, which is why this loop
        // stands before the release of the control block and of the maps.
        if (node->in_use != 0) {
            vyn_node_map_del(core, node->node_id);
            node->in_use = 0;
        }
    }
    vyn_conf *conf = core->conf;
    // Private keys are overwritten before they are freed, the binary form by its stored length and
    // the hex form up to its terminator. The public ones hold no secret and are just freed. free
    // accepts null, so keys that were never set need no test.
    if (conf->pqc_sign_private_key != nullptr) {
        vyn_wipe(conf->pqc_sign_private_key, conf->pqc_sign_private_key_len);
    }
    if (conf->pqc_sign_private_key_hex != nullptr) {
        vyn_wipe(conf->pqc_sign_private_key_hex, strlen(conf->pqc_sign_private_key_hex));
    }
    free(conf->pqc_sign_public_key);
    free(conf->pqc_sign_private_key);
    free(conf->pqc_sign_public_key_hex);
    free(conf->pqc_sign_private_key_hex);
    conf->pqc_sign_public_key = conf->pqc_sign_private_key = nullptr;
    conf->pqc_sign_public_key_hex = conf->pqc_sign_private_key_hex = nullptr;
    // The secrets are kept apart from the node records, one entry per record of capacity, and the
    // whole array is wiped and not only the entries in use.
    if (core->node_secrets != nullptr) {
        vyn_wipe(core->node_secrets, sizeof(vyn_node_secrets) * core->node_capacity);
    }
    if (core->ctl != nullptr) {
        vyn_ctl_block_release(core->ctl);
        core->ctl = nullptr;
    }
    // The records lay inside the control block released just above, so the pointer is dropped with
    // it.
    core->nodes = nullptr;
    vyn_hash32_map *maps[] = {core->node_map,         core->tun4_map,     core->tun6_map,
                              core->subnet_a_map,     core->subnet_b_map, core->subnet_c_map,
                              core->subnet_router_map};
    for (vyn_hash32_map *m : maps) {
        if (m != nullptr) vyn_hash32_release(m);
    }
    for (vyn_lru32 *c : core->conntrack) {
        if (c != nullptr) vyn_lru32_release(c);
    }
    vyn_node_address_index_release(core, core->addr_index);
    core->addr_index = nullptr;
}

// The log, the locks and the secrets the core record holds.
void release_log_locks_and_keys(vyn_core *core) {
    // The log goes after the tables, because vyn_node_free_dynamic writes to it while they are
    // taken down.
    if (core->log != nullptr) {
        close_log_file(core->log);
        vyn_log_ctx_free(core->log);
        core->log = nullptr;
    }
    if (core->locks_made) {
        pthread_rwlock_destroy(&core->rwlock);
        pthread_mutex_destroy(&core->addr_send_mutex);
        pthread_mutex_destroy(&core->ws_send_mutex);
        pthread_mutex_destroy(&core->mds_mutex);
        pthread_mutex_destroy(&core->ip_filter_mutex);
    }
    // These secrets are fields of records inside the instance heap, which is given back right
    // after this. Wiping them here is the last chance while the memory still belongs to the core.
    vyn_wipe(core->ed25519_private_key, sizeof(core->ed25519_private_key));
    vyn_wipe(core->noise_private_key, sizeof(core->noise_private_key));
    vyn_wipe(core->time_seed, sizeof(core->time_seed));
    vyn_wipe(core->conf->mds_password, sizeof(core->conf->mds_password));
}

}  // namespace

// Takes a core in whatever state it reached, from a half-built one to one that has been stopped,
// which is why the create method can call it on each of its failures. Null is accepted. The
// pointer is dead afterwards.
void vyn_core_release(vyn_core *core) {
    if (core == nullptr) return;
    vyn_log_ctx *log = logc(core);
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "vyn_core_release - start\n");
    join_threads(core);
    close_devices(core);
    release_workers(core);
    // Must come before the tables and the log go, as the loop reads the configuration and writes
    // to the log on its way out.
    wait_for_primary_loop(core);
    release_tables(core);
    release_log_locks_and_keys(core);
    // Last of all, since the core and its configuration live in this heap. Nothing may touch core
    // after this call.
    vyn_heap_release(core->heap);
}

// The primary loop ---------------------------------------------------------------------------

int primary_process_loop(vyn_api_thread_arg *arg) {
    vyn_core *core = arg->core;
    // Stored before the first turn, so that halt and the release know from here on that there is a
    // loop to wait for.
    __atomic_store_n(&core->primary_loop_running, 1, __ATOMIC_RELEASE);
    for (;;) {
        timespec now{};
        // One clock reading feeds both values, so they agree with each other. For 5 seconds and
        // 1500000 nanoseconds, now_sec is 5 and now_usec is 5001500. Readers get the time of the
        // latest turn, not the exact present.
        if (vyn_time_now(&now) == 0) {
            core->now_sec = static_cast<uint64_t>(now.tv_sec);
            core->now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                             static_cast<uint64_t>(now.tv_nsec) / 1000;
        } else {
            // The clock is kept from the last turn; the instance goes on.
            perror("gettimeofday");
        }
        vyn_log_file_rotate(core->log);
        // Status 2 is what vyn_core_wait_up looks for as proof that the loop is turning. It is set
        // before the sleep, otherwise a waiting caller could be held for a full minute.
        vyn_core_set_status(core, 2);
        // Looked at before the sleep as well as after it, so a stop that is already set when the
        // turn begins is acted on without waiting.
        if (__atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE) == 0) {
            vyn_wake_wait(&core->primary_loop_wake, kPrimaryLoopSleepUsec);
        }
        const int stop = __atomic_load_n(&core->primary_stop, __ATOMIC_ACQUIRE);
        if (stop != 0) {
            // Both log lines are written before primary_stop becomes 2, because from then on
            // loop_running reports the loop as ended and a release may go on to free the log and
            // the configuration.
            const unsigned long long id = static_cast<unsigned long long>(core->conf->node_id);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1,
                     "vyn_primary_stop %d uuid %llu \n", stop, id);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 5,
                     "Stopping .... vyn_primary_stop %d uuid %llu \n", stop, id);
            __atomic_store_n(&core->primary_stop, 2, __ATOMIC_RELEASE);
            __atomic_store_n(&core->primary_loop_running, 0, __ATOMIC_RELEASE);
            return 0;
        }
    }
}

// Gives the loop the signature a thread entry needs. The argument is read only at the start of the
// loop to fetch the core, and the core itself has to outlive the thread.
void *primary_process_loop_thread(void *arg) {
    primary_process_loop(static_cast<vyn_api_thread_arg *>(arg));
    return nullptr;
}

// Cuts the loop's sleep short. It does not ask for a stop by itself: unless primary_stop is
// nonzero, the loop refreshes the clock, rotates the log and sleeps again.
void vyn_core_wake_primary_loop(vyn_core *core) {
    vyn_wake_signal(&core->primary_loop_wake);
}

// Adds a kernel route for each subnet that is reached through other nodes. Without a subnet list
// or a driver there is nothing to add, and that counts as success.
int apply_add_subnet_routes(vyn_core *core) {
    const vyn_subnet_list *list = core->subnets;
    if (list == nullptr || core->tun_drv == nullptr) return 0;
    int rc = 0;
    // Goes over the full capacity and skips empty slots instead of ending at the first one, so
    // entries may have gaps between them.
    for (uint32_t i = 0; i < VYN_CORE_SUBNETS; i++) {
        const vyn_subnet &s = list->entries[i];
        // Fields are copied out with memcpy because the list is laid over a byte area of the
        // control block, where they may not be aligned for a direct read.
        uint32_t type, local;
        memcpy(&type, &s.type, sizeof(type));
        memcpy(&local, &s.local, sizeof(local));
        // Type 0 marks an empty slot. A local subnet is skipped because it gets no route through
        // the tun device.
        if (type == 0 || local != 0) continue;
        char text[VYN_ADDRESS6_TEXT] = {0};
        int r;
        // IPv4 entries carry a netmask and the others a prefix length, so the two driver calls
        // take different fields. A nonzero type other than VYN_AF_INET is handled as IPv6.
        if (type == VYN_AF_INET) {
            vyn_get_address4string(reinterpret_cast<const in_addr *>(s.addr), text,
                                   core->conf->addr_secure);
            VYN_LOGF(logc(core), VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                     "Apply route for subnet %s\n", text);
            r = core->tun_drv->create_route_v4(core, s.addr, s.netmask);
        } else {
            vyn_get_address6string(reinterpret_cast<const in6_addr *>(s.addr), text,
                                   core->conf->addr_secure);
            VYN_LOGF(logc(core), VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                     "Apply route for  subnet %s\n", text);
            uint16_t prefix;
            memcpy(&prefix, &s.prefix_len, sizeof(prefix));
            r = core->tun_drv->create_route_v6(core, s.addr, prefix);
        }
        // A route the kernel refuses is logged by the driver and the start goes on; a routing
        // socket that cannot be used at all (-2) fails the start.
        if (r == -2) rc = -1;
    }
    return rc;
}

// Index-service core --------------------------------------------------------------------------

vyn_core *vyn_core_index_service_create(const vyn_conf *conf) {
    // Growth is 1 here, and the heap's size comes from the configuration's max_heap_blocks. Each
    // failure after this line hands the core to vyn_core_release, which also gives back what was
    // only partly built.
    vyn_core *core = vyn_core_alloc(conf, conf->max_heap_blocks, 1);
    if (core == nullptr) return nullptr;
    core->log = vyn_log_ctx_create();
    // The order matters and the chain stops at the first failure: the control block needs the log
    // for its error line, and locks are attempted only once the block exists.
    if (core->log == nullptr || init_ctl_block(core, VYN_CORE_DEFAULT_NODES) != 0 ||
        vyn_core_init_locks(core) != 0) {
        vyn_core_release(core);
        return nullptr;
    }
    setup_log_ctx(core->conf, core->log);
    vyn_core_attach_ctl_block(core);
    if (vyn_core_create_maps(core) != 0) {
        vyn_core_release(core);
        return nullptr;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "Build Time [Hidden]\n");
    vyn_core_finish_ctl_block(core);
    // The first record of the table is taken for the local node. It is entered into the maps, so
    // this has to follow vyn_core_create_maps. With no capacity there is no record to take, and
    // the core goes on with local_node null.
    if (core->node_capacity > 0) {
        vyn_node *local = &core->nodes[0];
        vyn_node_reset(local, conf->node_id);
        core->local_node = local;
        vyn_node_map_add(core, local);
        core->node_count = 1;
        VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_CORE, 3,
                 "[debug] seeded local_node=%p uuid=%llu max_node_num=%zu\n",
                 static_cast<void *>(local), static_cast<unsigned long long>(conf->node_id),
                 static_cast<size_t>(core->node_capacity));
    } else {
        VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_CORE, 3,
                 "[debug] node_zone capacity 0; local_node left NULL\n");
    }
    // This core makes no packet-filter workers whatever the configuration says. Setting the copy
    // to 0 leaves the caller's configuration as it is.
    core->conf->pf_worker_count = 0;
    if (vyn_worker_find(vyn_worker_array, "index_service_worker") == nullptr) {
        printf("index_service_worker not available\n");
        vyn_core_release(core);
        return nullptr;
    }
    core->index_service_worker = vyn_worker_init("index_service_worker", core);
    if (core->conf->ws_client_worker)
        core->ws_client_worker = vyn_worker_init("ws_client_worker", core);
    core->primary_worker = vyn_worker_init("primary_worker", core);
    if (core->index_service_worker == nullptr || core->primary_worker == nullptr) {
        vyn_core_release(core);
        return nullptr;
    }
    return core;
}

// A shorter start than vyn_core_start: no tun device, no packet-filter workers and no routes, just
// the index service worker followed by the primary worker.
int vyn_core_index_service_start(vyn_core *core) {
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "Public Index Service Start.....\n");
    VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_CORE, 3,
             "[debug] start local_node=%p uuid=%llu pf_workers=%u\n",
             static_cast<void *>(core->local_node),
             static_cast<unsigned long long>(core->conf->node_id), core->pf_worker_count);
    vyn_worker *w = core->index_service_worker;
    // A plain return is enough here, as nothing runs yet. When the primary worker fails further
    // down, the index service thread is already running and halt has to end it.
    if (w == nullptr || w->start(w) != 0) return -1;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%s start\n", w->name);
    if (core->primary_worker->start(core->primary_worker) != 0) {
        halt(core);
        return -1;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%s start\n",
             core->primary_worker->name);
    vyn_core_set_status(core, 1);
    return 0;
}

// Crypto log lines go to the core's instance log.
void vyn_crypto_vlogf(const vyn_core *core, uint8_t kind, uint8_t log_id, uint8_t level,
                      const char *format, va_list ap) {
    // The null test comes first because the log is reached through the core. Checking the level
    // before passing the arguments on avoids formatting lines that would be dropped.
    if (core == nullptr || !vyn_log_enabled(core->log, log_id, level)) return;
    vyn_vlogf(core->log, kind, log_id, level, format, ap);
}

// Waits until the primary worker, the enabled workers and the primary loop are all up. It returns
// nothing: when the polls run out it comes back just as it does on success, so a caller that needs
// to know must read the status itself.
void vyn_core_wait_up(vyn_core *core) {
    vyn_log_ctx *log = core->log;
    for (int poll = 1; poll <= kWaitPolls; poll++) {
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                 "Waiting for Worker thread to start loop count  %d\n", poll);
        const int primary = vyn_worker_check(core->primary_worker);
        // A worker counts as up only in state 1. Each continue starts again from the primary
        // worker, so a worker seen up in an earlier poll is checked anew and all must be up within
        // the same pass.
        if (primary != 1) {
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "Primary Worker %d - is not up \n",
                     primary);
            vyn_sleep_usec(kWorkerPollUsec);
            continue;
        }
        const worker_line *down = nullptr;
        for (const worker_line &line : kWaitOrder) {
            const vyn_worker *w = core->*line.field;
            // Slots of workers that are switched off are null and are passed over. The search ends
            // at the first one that is not up, so a poll logs one line.
            if (w != nullptr && vyn_worker_check(w) != 1) {
                down = &line;
                break;
            }
        }
        if (down != nullptr) {
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, down->not_up,
                     vyn_worker_check(core->*down->field));
            vyn_sleep_usec(kWorkerPollUsec);
            continue;
        }
        // Status 1 is set by the start and says only that the threads were launched. Above 1 means
        // the primary loop has begun a turn, the last thing to wait for.
        const int status = vyn_core_status(core);
        if (status > 1) {
            VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
                     "Process is up everything started\n");
            return;
        }
        VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3, "Primary Loop thread is not up %d\n",
                 status);
        vyn_sleep_usec(kLoopPollUsec);
    }
}
