// The engine library's one-time set-up and the table of instances: slots, their states, how
// start_vyn learns whether an instance came up, and the default interface names.
#include <json-c/json.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "noise/protocol.h"
#include "vyn_conf.h"
#include "vyn_instance.h"
#include "vyn_interface.h"
#include "vyn_time.h"

vyn_instance vyn_instances[VYN_MAX_INSTANCES];
pthread_mutex_t vyn_api_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

pthread_once_t vyn_lib_once = PTHREAD_ONCE_INIT;
std::atomic<int32_t> vyn_lib_init_result{0};

// pthread_once holds concurrent callers until this returns, so the load in vyn_lib_init sees the
// final result, which stays 0 on success.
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
    int32_t result = 0;      // 0 pending, 1 running, -1 failed
    int cause = 0;           // the errno value of a failure, when known
    bool abandoned = false;  // start_vyn stopped waiting: the start is to be given up
};
StartSync g_start[VYN_MAX_INSTANCES];

}  // namespace

extern "C" int32_t vyn_lib_init(void) {
    pthread_once(&vyn_lib_once, vyn_lib_init_once);
    return vyn_lib_init_result.load();
}

// Slots ----------------------------------------------------------------------------------------

int32_t vyn_instance_state(uint64_t index) {
    // A negative index converted to the unsigned parameter becomes huge, so it ends here as free
    // instead of reaching outside the table.
    if (index >= VYN_MAX_INSTANCES) return VYN_INSTANCE_FREE;
    return __atomic_load_n(&vyn_instances[index].state, __ATOMIC_ACQUIRE);
}

// Per thread, so starts running side by side cannot mix up their causes; the report has to come
// from the thread that set it.
thread_local int vyn_instance_failure_cause = 0;

// Has to run before the new instance thread can report: a result left by the slot's previous start
// would end the next wait at once, and a reset after the report would erase it.
void vyn_instance_begin_start(int32_t index) {
    std::lock_guard<std::mutex> lock(g_start[index].mu);
    g_start[index].result = 0;
    g_start[index].cause = 0;
    g_start[index].abandoned = false;
}

// Sets the result under the mutex the waiters test it with, so no wake-up is lost. The cause is
// cleared after a success too, which keeps it out of a later report from the same thread.
void vyn_instance_report_start(int32_t index, int32_t result) {
    std::lock_guard<std::mutex> lock(g_start[index].mu);
    g_start[index].result = result;
    if (result < 0) g_start[index].cause = vyn_instance_failure_cause;
    vyn_instance_failure_cause = 0;
    g_start[index].cv.notify_all();
}

int vyn_instance_start_cause(int32_t index) {
    std::lock_guard<std::mutex> lock(g_start[index].mu);
    return g_start[index].cause;
}

int32_t vyn_instance_wait_start(int32_t index, uint32_t limit_ms) {
    std::unique_lock<std::mutex> lock(g_start[index].mu);
    const bool ended = g_start[index].cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                                  [index] { return g_start[index].result != 0; });
    // The lock is held again here, so a report either landed before and is returned, or finds
    // abandoned already set. A late report still fills result: with a limit of 5000 ms and a
    // report of 1 at 6000 ms, this returns 0 and the untimed form then returns 1.
    if (!ended) {
        g_start[index].abandoned = true;
        return 0;
    }
    return g_start[index].result;
}

int32_t vyn_instance_wait_start(int32_t index) {
    std::unique_lock<std::mutex> lock(g_start[index].mu);
    g_start[index].cv.wait(lock, [index] { return g_start[index].result != 0; });
    return g_start[index].result;
}

bool vyn_instance_start_abandoned(int32_t index) {
    std::lock_guard<std::mutex> lock(g_start[index].mu);
    return g_start[index].abandoned;
}

namespace {

// Whether a running instance has the interface name.
bool running_instance_has(const char *name) {
    for (const vyn_instance &slot : vyn_instances) {
        if (__atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) == VYN_INSTANCE_RUNNING &&
            strcmp(slot.if_name, name) == 0)
            return true;
    }
    return false;
}

}  // namespace

int32_t vyn_update_interface(json_object *conf) {
    if (conf == nullptr) return -1;
    json_object *node = nullptr;
    if (!json_object_object_get_ex(conf, "node-conf", &node) ||
        !json_object_is_type(node, json_type_object))
        return 0;
    // The key's presence alone counts as a name, even when its value is a JSON null.
    if (json_object_object_get_ex(node, "ifname", nullptr)) return 0;
    char name[VYN_IFNAME_SIZE];
    // When no default name is free, the key stays absent and the call still returns 0.
    if (vyn_first_free_interface_name(name, VYN_CONF_DEFAULT_IFNAME, VYN_DEFAULT_IFNAMES,
                                      running_instance_has) == 0) {
        json_object_object_add(node, "ifname", json_object_new_string(name));
    }
    return 0;
}

int32_t wait_vynprocess(void) {
    uint64_t ids[VYN_MAX_INSTANCES];
    // Remembers which nodes run now, with 0 for a slot not to wait for. The loop below compares
    // ids as well as states, so a slot that was stopped and reused by another node ends its wait.
    for (int i = 0; i < VYN_MAX_INSTANCES; ++i)
        ids[i] = vyn_instance_state(i) == VYN_INSTANCE_RUNNING ? vyn_instances[i].node_id : 0;
    for (int i = 0; i < VYN_MAX_INSTANCES; ++i) {
        while (ids[i] != 0 && vyn_instance_state(i) == VYN_INSTANCE_RUNNING &&
               __atomic_load_n(&vyn_instances[i].node_id, __ATOMIC_ACQUIRE) == ids[i])
            vyn_sleep_usec(100000);
    }
    return 0;
}

// The interface name of a running instance, for check_interface_status.
int vyn_instance_interface_name(uint64_t vynid, char name[VYN_IFNAME_SIZE]) {
    if (vyn_instance_state(vynid) != VYN_INSTANCE_RUNNING) return 0;
    memcpy(name, vyn_instances[vynid].if_name, VYN_IFNAME_SIZE);
    name[VYN_IFNAME_SIZE - 1] = '\0';
    return 1;
}
