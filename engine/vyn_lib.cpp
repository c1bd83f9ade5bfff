// The engine library: its one-time set-up, the table of instances, the instance thread that
// builds, starts and runs one instance, and the command thread that serves the instance's
// command pipe.
#include "vyn_lib.h"

#include <json-c/json.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "noise/protocol.h"
#include "vyn_address.h"
#include "vyn_api.h"
#include "vyn_api_command.h"
#include "vyn_conf.h"
#include "vyn_conf_peer.h"
#include "vyn_core.h"
#include "vyn_core_conf.h"
#include "vyn_interface.h"
#include "vyn_interface_status.h"
#include "vyn_json.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pf.h"
#include "vyn_time.h"

// The slots shared by the calling threads, the instance threads and the command threads. A slot's
// state is read atomically, and its other fields are used only after the state has been checked or
// by the instance's own threads.
vyn_instance vyn_instances[VYN_MAX_INSTANCES];
pthread_mutex_t vyn_api_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

pthread_once_t vyn_lib_once = PTHREAD_ONCE_INIT;
// Starts as success and is changed only by a failed set-up. It is atomic because vyn_lib_init
// reads it from whichever thread calls.
std::atomic<int32_t> vyn_lib_init_result{0};

void vyn_lib_init_once() {
    if (noise_init() != NOISE_ERROR_NONE) {
        fputs("Noise initialization failed\n", stderr);
        vyn_lib_init_result.store(-1);
    }
}

// How an instance's start ends, for start_vyn waiting under vyn_api_mutex.
struct StartSync {
    std::mutex mu;
    std::condition_variable cv;
    int32_t result = 0;  // 0 pending, 1 running, -1 failed
};
// One entry per slot, used with the same index as vyn_instances, so that starts in different slots
// do not wake or overwrite each other.
StartSync g_start[VYN_MAX_INSTANCES];

}  // namespace

// pthread_once makes later and concurrent callers wait until the set-up has finished, so the
// result they load is final. A failed set-up is not tried again: each later call returns the same
// -1.
extern "C" int32_t vyn_lib_init(void) {
    pthread_once(&vyn_lib_once, vyn_lib_init_once);
    return vyn_lib_init_result.load();
}

// Slots ----------------------------------------------------------------------------------------

int32_t vyn_instance_state(uint64_t index) {
    // An index outside the table reads as a free slot, so callers can pass an unchecked number.
    // The acquire load makes what was written before the matching release store of the state
    // visible to the caller.
    if (index >= VYN_MAX_INSTANCES) return VYN_INSTANCE_FREE;
    return __atomic_load_n(&vyn_instances[index].state, __ATOMIC_ACQUIRE);
}

// Sets the result back to pending. It has to run before the instance thread is created; later, it
// could erase a result already reported and leave vyn_instance_wait_start waiting for good.
void vyn_instance_begin_start(int32_t index) {
    std::lock_guard<std::mutex> lock(g_start[index].mu);
    g_start[index].result = 0;
}

void vyn_instance_report_start(int32_t index, int32_t result) {
    std::lock_guard<std::mutex> lock(g_start[index].mu);
    g_start[index].result = result;
    g_start[index].cv.notify_all();
}

// Blocks until the instance thread reports 1 or -1. The predicate covers spurious wake-ups and
// also a report made before the wait began, which returns at once.
int32_t vyn_instance_wait_start(int32_t index) {
    std::unique_lock<std::mutex> lock(g_start[index].mu);
    g_start[index].cv.wait(lock, [index] { return g_start[index].result != 0; });
    return g_start[index].result;
}

namespace {

// Whether a running instance has the interface name.
bool running_instance_has(const char *name) {
    // The name is compared only for slots in the running state. An instance that is still starting
    // is not seen here.
    for (const vyn_instance &slot : vyn_instances) {
        if (__atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) == VYN_INSTANCE_RUNNING &&
            strcmp(slot.if_name, name) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Gives a configuration without an "ifname" the first default name that no running instance uses.
// A name already present is kept. The result is -1 only for a null configuration; when no name is
// free, it still returns 0 and the node-conf stays without a name.
int32_t vyn_update_interface(json_object *conf) {
    if (conf == nullptr) return -1;
    json_object *node = nullptr;
    if (!json_object_object_get_ex(conf, "node-conf", &node) ||
        !json_object_is_type(node, json_type_object))
        return 0;
    if (json_object_object_get_ex(node, "ifname", nullptr)) return 0;
    char name[VYN_IFNAME_SIZE];
    if (vyn_first_free_interface_name(name, VYN_CONF_DEFAULT_IFNAME, VYN_DEFAULT_IFNAMES,
                                      running_instance_has) == 0) {
        // json_object_object_add takes over the new string's reference, so it must not be released
        // here.
        json_object_object_add(node, "ifname", json_object_new_string(name));
    }
    return 0;
}

// Blocks until the instances running at the time of the call have ended. The node ids are noted
// first, and 0 marks a slot with nothing to wait for, so instances started later are not waited
// for.
int32_t wait_vynprocess(void) {
    uint64_t ids[VYN_MAX_INSTANCES];
    for (int i = 0; i < VYN_MAX_INSTANCES; ++i)
        ids[i] = vyn_instance_state(i) == VYN_INSTANCE_RUNNING ? vyn_instances[i].node_id : 0;
    for (int i = 0; i < VYN_MAX_INSTANCES; ++i) {
        // The id is compared as well as the state, so a slot that was stopped and taken by another
        // node between two polls does not prolong the wait. It polls ten times a second.
        while (ids[i] != 0 && vyn_instance_state(i) == VYN_INSTANCE_RUNNING &&
               __atomic_load_n(&vyn_instances[i].node_id, __ATOMIC_ACQUIRE) == ids[i])
            vyn_sleep_usec(100000);
    }
    return 0;
}

namespace {

// check_interface_status reads the table through this hook.
int instance_if_lookup(uint64_t vynid, char name[16]) {
    if (vyn_instance_state(vynid) != VYN_INSTANCE_RUNNING) return 0;
    // Copied with the slot known to be running, and terminated by force so that the caller gets a
    // valid string whatever the slot holds.
    memcpy(name, vyn_instances[vynid].if_name, VYN_IFNAME_SIZE);
    name[VYN_IFNAME_SIZE - 1] = '\0';
    return 1;
}

}  // namespace

// Signals --------------------------------------------------------------------------------------

void signal_handler_alarm(int) {}

void signal_handler_app(int sig) {
    if (sig != SIGTERM && sig != SIGINT) return;
    // Only async-signal-safe calls: one write of the line, then the end without exit handlers.
    char line[32] = "[DEBUG] Signal is ";
    // The prefix has 18 characters, so a two-digit number and the newline bring the line to 21 of
    // its 32 bytes.
    size_t n = strlen(line);
    char digits[12];
    // The digits come out lowest first and are then copied backwards: 15 is stored as '5', '1' and
    // written as "15". The d == 0 test makes sure that at least one digit is produced.
    int d = 0;
    for (unsigned v = static_cast<unsigned>(sig); d == 0 || v != 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, line, n);
    (void)ignored;
    _exit(0);
}

// Sets dispositions for the whole process, not for one instance, and connects the interface status
// check to the instance table through its hook.
void vyn_install_signal_handlers() {
    vyn_instance_if_lookup = instance_if_lookup;
    struct sigaction ignore {};
    // Writing to a pipe or socket whose reader has gone would otherwise end the process. With the
    // signal ignored, the write fails with EPIPE and the caller can handle it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction alarm {};
    alarm.sa_handler = signal_handler_alarm;  // no SA_RESTART: the signal cuts sleeps short
    sigaction(SIGALRM, &alarm, nullptr);
    struct sigaction app {};
    app.sa_handler = signal_handler_app;
    sigaction(SIGTERM, &app, nullptr);
    sigaction(SIGINT, &app, nullptr);
}

// Descriptions and the self test -------------------------------------------------------------

void log_out_description(vyn_log_ctx *log) {
    // The line is meant for the console or the file. A context that logs to neither, or no context
    // at all, gets nothing.
    if (log == nullptr || (log->output & (VYN_LOG_OUT_CONSOLE | VYN_LOG_OUT_FILE)) == 0) return;
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "Build Time [Hidden]\n");
}

void show_description(void) {
    printf("registered packet filter:");
    // The module table ends with a null pointer, which is the only thing that stops this loop.
    for (const vyn_pf *const *m = vyn_pf_mods; *m != nullptr; ++m) printf(" %s", (*m)->name);
    printf("\nBuild Time [Hidden]\n");
    fflush(stdout);
}

#define SELFTEST(...) VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, __VA_ARGS__)

// Writes the effective settings to the log: what the configuration record and the core hold, not
// the text they were read from. Addresses pass through the helpers with addr_secure, so they
// follow the instance's setting for hiding addresses.
void self_test(vyn_core *core) {
    const vyn_conf *c = core->conf;
    // The index service and an instance without a tun device have no overlay address to show. The
    // null test also protects the read of local_node below.
    const bool tun = c->activate_tun && !c->public_index_service && core->local_node != nullptr;
    SELFTEST("selftest daemon='%d'\n", c->daemon);
    SELFTEST("selftest systemd_daemon='%d'\n", c->systemd_daemon);
    if (tun) {
        char ipv4[VYN_ADDRESS4_TEXT];
        vyn_get_address4string(reinterpret_cast<const in_addr *>(core->local_node->tun_ipv4), ipv4,
                               c->addr_secure);
        SELFTEST("selftest local node=%llu\n", static_cast<unsigned long long>(c->node_id));
        SELFTEST("selftest tun ipv4[%s]\n", ipv4);
    }
    SELFTEST("selftest binary_dir='%s'\n", c->binary_dir);
    SELFTEST("selftest conf_dir='%s'\n", c->conf_dir);
    SELFTEST("selftest map_file='%s'\n", c->map_file);
    SELFTEST("selftest pid_file='%s'\n", c->pid_file);
    SELFTEST("selftest log_path='%s'\n", c->log_path);
    SELFTEST("selftest node_cache_file='%s'\n", c->node_cache_file);
    SELFTEST("selftest listen='%s'\n", c->listen6);
    SELFTEST("selftest listen='%s'\n", c->listen4);
    SELFTEST("selftest mtu=%d\n", c->mtu);
    SELFTEST("selftest addr_secure=%d\n", c->addr_secure);
    SELFTEST("selftest lite_mode=%d\n", c->lite_mode);
    SELFTEST("selftest public_index_service=%d\n", c->public_index_service);
    SELFTEST("selftest multi_socket=%d\n", c->multi_socket);
    SELFTEST("selftest direct_forwarding=%d\n", c->direct_forwarding);
    static const char *const modes[] = {"off", "force", "auto", "super", "hyper"};
    // The names are indexed by the setting: 2 prints "auto". A value above 4 has no name and is
    // printed as a number, which keeps the lookup inside the array.
    if (c->unified_forwarding <= 4)
        SELFTEST("selftest unified_forwarding=%s\n", modes[c->unified_forwarding]);
    else
        SELFTEST("selftest unified_forwarding=%d\n", c->unified_forwarding);
    SELFTEST("selftest activate tun=%d\n", c->activate_tun);
    SELFTEST("selftest console_log_level=%d\n", c->log_levels[VYN_CONF_LOG_CONSOLE]);
    SELFTEST("selftest file_log_level=%d\n", c->log_levels[VYN_CONF_LOG_FILE]);
    SELFTEST("selftest udp_log_level=%d\n", c->log_levels[VYN_CONF_LOG_UDP]);
    SELFTEST("selftest log_udp_type=%d\n", c->log_udp_type);
    static const char *const ids[] = {"VYN_LOG_ID_CORE",         "VYN_LOG_ID_PF",
                                      "VYN_LOG_ID_MAIN_WORKER",  "VYN_LOG_ID_NODE_WORKER",
                                      "VYN_LOG_ID_INDEX_WORKER", "VYN_LOG_ID_INDEX_SERVICE_WORKER",
                                      "VYN_LOG_ID_DETECT_WORKER"};
    // Name and entry are paired by position, so the array above must keep the order of the log
    // ids, and its length must match the 7 here.
    for (int id = 0; id < 7; ++id) {
        const vyn_log_id_entry &e = core->log->ids[id];
        SELFTEST("selftest %s console_level=%d, file_level=%d, udp_level=%d\n", ids[id], e.console,
                 e.file, e.udp);
    }
    // What follows describes peers, index nodes and forwarding nodes, and is left out when the tun
    // device is not in use.
    if (!tun) return;
    for (uint32_t i = 0; i < core->node_capacity; ++i) {
        const vyn_node *node = vyn_node_at(core, i);
        // The node table is walked by capacity, so it contains free places that hold no peer.
        if (!node->in_use) continue;
        const auto id = static_cast<unsigned long long>(node->node_id);
        if (node == core->local_node)
            SELFTEST("selftest local  node %llu\n", id);
        else
            SELFTEST("selftest ----- remote node %llu -----\n", id);
        char v6[VYN_ADDRESS6_TEXT], v4[VYN_ADDRESS4_TEXT];
        vyn_get_address6string(reinterpret_cast<const in6_addr *>(node->tun_ipv6), v6,
                               c->addr_secure);
        vyn_get_address4string(reinterpret_cast<const in_addr *>(node->tun_ipv4), v4,
                               c->addr_secure);
        SELFTEST("selftest tun_ipv6 %s\n", v6);
        SELFTEST("selftest tun_ipv4 %s\n", v4);
        const vyn_address_list *list = node->static_addresses.list();
        for (uint64_t a = 0; a < list->capacity; ++a) {
            // A zero port marks an empty entry. The list can have gaps, which is why the loop runs
            // over its capacity instead of a count.
            if (list->entries[a].port == 0) continue;
            char text[VYN_SOCKET6_TEXT];
            vyn_get_ip_port_string(&list->entries[a], text, c->addr_secure);
            SELFTEST("selftest address %s\n", text);
        }
    }
    SELFTEST("selftest num of index=%d\n", static_cast<int>(core->index_addresses->count));
    for (uint64_t a = 0; a < core->index_addresses->count; ++a) {
        char text[VYN_SOCKET6_TEXT];
        vyn_get_ip_port_string(&core->index_addresses->entries[a], text, c->addr_secure);
        SELFTEST("selftest index node '%s'\n", text);
    }
    SELFTEST("selftest num of fwd node=%d\n", core->fwd_ring_count);
    // The ring may contain null places, so its entries are tested one by one and fwd_ring_count is
    // used only for the line above.
    for (const vyn_node *fwd : core->fwd_ring) {
        if (fwd)
            SELFTEST("selftest fwd node=%llu\n", static_cast<unsigned long long>(fwd->node_id));
    }
}

// The instance thread ------------------------------------------------------------------------

#define CORE_LOG(kind, ...) VYN_LOGF(core->log, (kind), VYN_LOG_ID_CORE, 1, __VA_ARGS__)

namespace {

// Stops a started core whose instance cannot go on and releases it.
void abandon_core(vyn_core *core, pthread_t *loop) {
    // The order matters: the loop is told to stop and woken so that it notices, the workers are
    // stopped, and the loop thread, if there is one, is joined. Only then can the core be
    // released, since those threads use it until they end.
    vyn_core_request_stop(core);
    vyn_core_wake_primary_loop(core);
    vyn_core_stop(core);
    if (loop) pthread_join(*loop, nullptr);
    vyn_core_release(core);
}

}  // namespace

// Body of an instance thread. It owns the argument and the configuration text, builds and starts
// the core, creates the primary loop and command threads, then waits for the loop. Each way out
// before that reports -1, because the starter blocks until it gets a result.
void *start_vynmain(void *p) {
    auto *start = static_cast<vyn_instance_start_arg *>(p);
    char *text = start->text;
    const int32_t index = start->index;
    free(start);

    // The one exit for failures: it wipes and frees the text, releases the parsed tree and reports
    // the failure. The text is captured by reference, so a failure after it has been freed and
    // nulled below does not free it twice.
    auto fail = [index, &text](json_object *root) {
        vyn_conf_wipe_text(text);
        free(text);
        text = nullptr;
        vyn_conf_put_wiped(root);
        vyn_instance_report_start(index, -1);
        return nullptr;
    };

    json_object *root = vyn_json_parse_text(text);
    if (root == nullptr) return fail(nullptr);
    // The record and the tree both describe the start configuration. The ordinary core is built
    // from the two together, the index service from the record alone.
    vyn_conf *conf = get_vyn_node_conf_from_json(root);
    if (conf == nullptr) {
        printf("core create error!\n");
        fflush(stdout);
        return fail(root);
    }
    vyn_lib_init();
    vyn_core *core = nullptr;
    if (conf->public_index_service) {
        // The signature key buffers belong to the core's own copy of the record once it
        // exists; until then they stay here.
        vyn_conf keys{};
        // The key buffers have one owner at a time. They are moved out before the core copies the
        // record, then moved into that copy, or freed here when no core was made. Otherwise the
        // release of conf below would free buffers that the core still uses.
        vyn_conf_move_keys(&keys, conf);
        core = vyn_core_index_service_create(conf);
        if (core != nullptr)
            vyn_conf_move_keys(core->conf, &keys);
        else
            vyn_conf_free_keys(&keys);
    } else {
        core = vyn_core_create_form_json(conf, root);
    }
    // The core has what it needs by now, so the record goes whether or not the creation succeeded.
    vyn_conf_free_keys(conf);
    vyn_conf_release(conf);
    if (core == nullptr) {
        printf("core create error!\n");
        fflush(stdout);
        return fail(root);
    }
    CORE_LOG(VYN_LOG_TYPE_LOG, "core created!\n");

    // The keys are in the core now. What the instance keeps of its start configuration (for
    // the configuration answers) holds none of them, nor the MDS password, and the text that
    // held them is wiped.
    vyn_conf_strip_secrets(root);
    // A second, independent tree is parsed for the answers, since root is released during
    // start-up. The text still holds the secrets, so this tree has to be stripped too.
    core->kept_json = vyn_json_parse_text(text);
    if (core->kept_json == nullptr) CORE_LOG(VYN_LOG_TYPE_ERROR, "Error in saving json config!\n");
    vyn_conf_strip_secrets(core->kept_json);
    initConfVersions(core);
    // Reads the versions from the text, so it must come before the text is wiped.
    print_conf_version(text, core, nullptr, nullptr);
    vyn_conf_wipe_text(text);
    free(text);
    text = nullptr;

    timespec now{};
    vyn_time_now(&now);
    // Gives the core a valid clock before its workers start. For 5 s and 2,500,000 ns, now_usec is
    // 5,000,000 + 2,500 = 5,002,500.
    core->now_sec = static_cast<uint64_t>(now.tv_sec);
    core->now_usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec / 1000);
    if (is_self_test == 1) self_test(core);

    int started = -1;
    if (core->conf->public_index_service) {
        started = vyn_core_index_service_start(core);
    } else {
        started = vyn_core_start(core);
    }
    if (started != 0) {
        printf("[ERROR] core start failed (%d)\n", started);
        fflush(stdout);
        // A core whose start failed is only released. abandon_core is for the failures further
        // down, where the workers are already running.
        vyn_core_release(core);
        return fail(root);
    }

    // One argument serves both threads created below. The command thread frees it when it handles
    // a stop, after the loop has ended; until then neither thread may release it.
    auto *arg = static_cast<vyn_api_thread_arg *>(malloc(sizeof(vyn_api_thread_arg)));
    if (arg == nullptr) {
        printf("[ERROR] check_data is null ");
        fflush(stdout);
        abandon_core(core, nullptr);
        return fail(root);
    }
    arg->index = index;
    arg->core = core;
    json_object_put(root);
    root = nullptr;

    vyn_instance &slot = vyn_instances[index];
    // The core may have ended up with another interface name than the slot recorded. The slot must
    // follow, because the name search and the status lookup read it there. A name too long for the
    // slot is reported and the old one stays.
    if (strcmp(core->if_name, slot.if_name) != 0) {
        if (strlen(core->if_name) > VYN_IFNAME_SIZE - 1) {
            printf("[ERROR] Interface name '%s' exceeds max length %zu\n", core->if_name,
                   static_cast<size_t>(VYN_IFNAME_SIZE - 1));
            fflush(stdout);
        } else {
            memcpy(slot.if_name, core->if_name, strlen(core->if_name) + 1);
        }
    }

    // Cleared before the thread exists, so the new loop cannot see a stop flag left set and leave
    // at once.
    __atomic_store_n(&core->primary_stop, 0, __ATOMIC_RELEASE);
    if (pthread_create(&core->primary_loop_thread, nullptr, primary_process_loop_thread, arg) !=
        0) {
        abandon_core(core, nullptr);
        // The loop thread was never created, so nothing else holds the argument.
        free(arg);
        return fail(nullptr);
    }
    if (pthread_create(&slot.command_thread, nullptr, thread_api_command, arg) != 0) {
        // The loop is already running here, so its thread is passed along and joined. Only after
        // that can the argument it was given be freed.
        abandon_core(core, &core->primary_loop_thread);
        free(arg);
        return fail(nullptr);
    }
    // Reported only when both threads exist, so a starter that sees success can send commands at
    // once.
    vyn_instance_report_start(index, 1);
    // Keeps this thread alive for as long as the loop runs. The stop request joins this thread and
    // then releases the core, so the core must not be touched after this line.
    pthread_join(core->primary_loop_thread, nullptr);
    return nullptr;
}

// The command thread --------------------------------------------------------------------------

#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

// Gives the log line for a request. The result is used as a format with the node id as its one
// argument, so each text, the default too, must hold exactly one %llu.
const char *request_line(int32_t type) {
    switch (type) {
        case VYN_API_STOP:
            return "Stop for node id %llu\n";
        case VYN_API_UPDATE_ROUTE_CONF:
            return "Update Route for node id %llu\n";
        case VYN_API_UPDATE_INDEX_CONF:
            return "Update Index  for node id %llu\n";
        case VYN_API_UPDATE_LOG_CONF:
            return "Update Log node id %llu\n";
        case VYN_API_ADD_STD_FORWARD_NODE:
            return "Add Forward Node for node id %llu\n";
        case VYN_API_DEL_STD_FORWARD_NODE:
            return "DEL Forward Node for node id %llu\n";
        case VYN_API_UPDATE_STD_FORWARD_NODE:
        case VYN_API_UPDATE_WEBSOCKET_FORWARD_NODE:
            return "UPDATE Fwd Node for node id %llu\n";
        case VYN_API_GET_NODE_STATS:
            return "Get Node Stats node id %llu\n";
        case VYN_API_GET_ROUTE_STATUS:
            return "Route Status vynid %llu\n";
        case VYN_API_UPDATE_SUBNET_CONF:
            return "UPDATE subnet conf node id %llu\n";
        case VYN_API_UPDATE_MDS_CONF:
            return "UPDATE mds conf for node id %llu\n";
        case VYN_API_SEND_TRACE_REQUEST:
            return "SEND TRACE node id %llu\n";
        case VYN_API_GET_TRACE_DATA:
            return "GET TRACE RESPONSE node id %llu\n";
        case VYN_API_GET_JSON_CONFIG:
            return "GET JSON CONF vyn node id:%llu\n";
        case VYN_API_GET_VERSION_CONFIG:
            return "GET JSON CONF VERSION vyn node id:%llu\n";
        case VYN_API_GET_JSON_CONFIG_LENGTH:
            return "GET JSON CONF LEN vyn node id:%llu\n";
        case VYN_API_UPDATE_IP_FILTER_CONF:
            return "UPDATE IP_FILTER config node id %llu\n";
        case VYN_API_GET_IP_FILTER_LOG:
            return "GET IP FILTER LOG node id %llu\n";
        case VYN_API_GET_NODE_INFO:
            return "GET JSON NODE INFO vyn node id:%llu\n";
        case VYN_API_GET_ROUTE_INFO:
            return "GET JSON ROUTE INFO vyn node id:%llu\n";
        case VYN_API_GET_NODE_INFO_LENGTH:
            return "GET JSON NODE INFO LEN vyn node id:%llu\n";
        case VYN_API_GET_ROUTE_INFO_LENGTH:
            return "GET JSON ROUTE INFO LEN vyn node id:%llu\n";
        default:
            return "%llu\n";
    }
}

// Reads and drops the message bytes of a header that gets no reply, so that the next header
// is read from its start.
bool drain(int fd, int32_t size) {
    uint8_t buf[4096];
    // A negative size counts as no bytes. A message of 10000 bytes is read as 4096, 4096 and 1808.
    auto left = static_cast<size_t>(size < 0 ? 0 : size);
    while (left > 0) {
        const size_t n = left < sizeof buf ? left : sizeof buf;
        // A short read means that the pipe has ended or failed. False tells the caller to leave,
        // because the start of the next header can no longer be found.
        if (readPayload(n, buf, fd) != static_cast<ssize_t>(n)) return false;
        left -= n;
    }
    return true;
}

// The stop request: the primary loop is told to leave, the core stops its workers and wakes
// the loop, and once the instance thread has joined the loop the core is released.
void stop_instance(vyn_api_thread_arg *arg) {
    vyn_core *core = arg->core;
    // Runs on the command thread, the one instance thread that nothing in this sequence joins. The
    // request and the wake-up come before vyn_core_stop, so the loop can already be leaving while
    // the workers are stopped.
    vyn_core_request_stop(core);
    vyn_core_wake_primary_loop(core);
    vyn_core_stop(core);
    // The instance thread returns only after it has joined the primary loop, so this one join
    // covers both, and the core has no other user when it is released.
    pthread_join(vyn_instances[arg->index].thread, nullptr);
    vyn_core_release(core);
}

}  // namespace

// Serves the command pipe one request at a time: header, then message, then reply. The pipe
// carries plain bytes, so each path that goes on to the next header must first have consumed the
// whole message of the current one.
void *thread_api_command(void *p) {
    auto *arg = static_cast<vyn_api_thread_arg *>(p);
    vyn_core *core = arg->core;
    const vyn_instance &slot = vyn_instances[arg->index];
    const int in = slot.api_pipefd[0], out = slot.reply_pipefd[1];
    const auto node_id = static_cast<unsigned long long>(core->conf->node_id);
    API_LOG(3, "Thread api_pipefd[0] = %d, api_pipefd[1] = %d\n", slot.api_pipefd[0],
            slot.api_pipefd[1]);
    for (;;) {
        uint8_t raw[VYN_API_HEADER_SIZE];
        // Without a whole header no further request can be told apart, so the thread ends.
        if (readPayload(sizeof raw, raw, in) != static_cast<ssize_t>(sizeof raw)) return nullptr;
        vyn_apihdr hdr;
        unpack_apihdr(raw, &hdr);
        API_LOG(3, "Message Event is  %d\n", hdr.type);
        if (!vyn_api_request_known(hdr.type)) {
            API_ERR("Unknown Message Event is  %d\n", hdr.type);
            // An unknown request gets no reply, but its message is still read off the pipe;
            // otherwise those bytes would be taken for the next header.
            if (!drain(in, hdr.size)) return nullptr;
            continue;
        }
        const bool has_message = vyn_api_request_has_message(hdr.type);
        // A request that needs a message but announces none is dropped without a reply. There is
        // nothing to drain.
        if (has_message && hdr.size == 0) continue;
        if (!has_message && hdr.size != 0) {
            if (!drain(in, hdr.size)) return nullptr;
            continue;
        }
        API_LOG(3, request_line(hdr.type), node_id);

        if (hdr.type == VYN_API_STOP) {
            // A copy: the slot's descriptors stay, but the core and the argument go now.
            const int reply = out;
            // The reply goes out only after the instance has ended and the core is released, so
            // its arrival tells the caller that the stop is complete. From here on core and arg
            // are gone and only the copied descriptor may be used.
            stop_instance(arg);
            free(arg);
            sendApiResponse(reply, VYN_API_STOP + 1, 0, "", "{}");
            return nullptr;
        }

        vyn_apimessage msg{};
        bool readable = true;
        if (has_message) {
            // The size comes from the pipe and is checked before it is used for an allocation. An
            // oversized message is drained, not treated as the end of the pipe, so the thread can
            // go on serving.
            if (hdr.size < 0 || static_cast<size_t>(hdr.size) > VYN_API_MESSAGE_MAX) {
                if (!drain(in, hdr.size)) return nullptr;
                readable = false;
            } else {
                auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(hdr.size)));
                // When memory runs out the request is lost but the stream is kept in step: the
                // message is drained and the request treated as unreadable.
                if (buf == nullptr) {
                    if (!drain(in, hdr.size)) return nullptr;
                    readable = false;
                } else {
                    if (readPayload(static_cast<size_t>(hdr.size), buf, in) != hdr.size) {
                        free(buf);
                        return nullptr;
                    }
                    readable = unpack_apimessage(buf, static_cast<size_t>(hdr.size), &msg) == 0;
                    // The raw bytes are dropped at once. The handler works on msg alone, which
                    // vyn_apimessage_free releases on each path below.
                    free(buf);
                }
            }
            API_LOG(3, "Payload size is  %d\n", hdr.size);
            API_LOG(3, "msg.mtype:%d, json_len:%d\n", msg.type, msg.json_len);
        }
        // The two information requests go to the handler without this check, so their handler
        // cannot assume that the message holds valid JSON.
        if (has_message && hdr.type != VYN_API_GET_NODE_INFO &&
            hdr.type != VYN_API_GET_ROUTE_INFO) {
            // Parsed only to see whether it is JSON; the tree is dropped and the handler gets the
            // text. Unreadable messages take the same error reply, with the request's type plus
            // one as the reply type.
            json_object *request = readable ? vyn_json_parse_text(msg.json) : nullptr;
            if (request == nullptr) {
                API_ERR("Invalid JSON string\n");
                sendApiResponse(out, hdr.type + 1, -1, "Invalid JSON string", "{}");
                vyn_apimessage_free(&msg);
                continue;
            }
            json_object_put(request);
        }
        // A null message tells the handler that this request type carries none.
        vyn_api_serve(core, hdr.type, has_message ? &msg : nullptr, out);
        vyn_apimessage_free(&msg);
    }
}
