// The engine library's one-time set-up, the process-wide table of engine instances and the
// threads of an instance.
//
// An instance lives in one of 32 slots, named by its slot index (the vyn id). Its threads: the
// instance thread (builds and starts the core, then waits for the primary loop), the primary
// loop thread, the command thread (serves the slot's command pipe until the stop request), and
// the core's workers. stop_vyn joins all of them before the slot is freed.
#ifndef VYN_INSTANCE_H
#define VYN_INSTANCE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 once the library is set up, -1 when its set-up failed; the work is done once per process
// and every later call gives the same answer. Any thread may call it.
int32_t vyn_lib_init(void);

#define VYN_MAX_INSTANCES 32
#define VYN_IFNAME_SIZE 16

enum { VYN_INSTANCE_FREE = 0, VYN_INSTANCE_STOPPING = 1, VYN_INSTANCE_RUNNING = 2 };

// One slot. Written only under vyn_api_mutex, except the interface name, which the instance
// thread sets once while start_vyn waits for it; state is read without the lock (atomic).
typedef struct vyn_instance {
    uint64_t node_id;               // all ones after a stop; 0 in a slot never used
    char if_name[VYN_IFNAME_SIZE];  // empty when the slot is free
    int32_t listen_port;            // first "listen" port (9001 without one), -1 after a stop
    uint16_t bound_ports[2];        // the IPv4 and IPv6 ports the running instance bound
    pthread_t thread;               // the instance thread
    int32_t state;                  // VYN_INSTANCE_*
    int32_t api_pipefd[2];          // command pipe: read end (command thread), write end
    int32_t reply_pipefd[2];        // reply pipe: read end, write end (command thread)
    pthread_t command_thread;
} vyn_instance;

extern vyn_instance vyn_instances[VYN_MAX_INSTANCES];
// Serialises start_vyn and stop_vyn over their whole run.
extern pthread_mutex_t vyn_api_mutex;

// The state of a slot, read without the lock.
int32_t vyn_instance_state(uint64_t index);
// Gives a start configuration's node-conf the first free default interface name ("zs_tun0" to
// "zs_tun63": held by no running instance and no tun interface of the system) when it names
// none. -1 for a null object, else 0.
int32_t vyn_update_interface(struct json_object *conf);
// Returns once the instances that run when it is called have ended. 0.
int32_t wait_vynprocess(void);
// Fills name (VYN_IFNAME_SIZE bytes) with the interface name of a running instance and returns
// 1; 0 when the slot is not running or out of range.
int vyn_instance_interface_name(uint64_t vynid, char name[VYN_IFNAME_SIZE]);

#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
// Between start_vyn and the instance thread: the thread's entry, and how it reports whether
// its instance came up (1) or failed (-1) while start_vyn waits.
struct vyn_instance_start_arg {
    char *text;  // the start configuration, owned by the thread
    int32_t index;
};
void *start_vynmain(void *arg);
void vyn_instance_report_start(int32_t index, int32_t result);
// Why the starting instance thread failed, when a step of it knows (an errno value); read and
// cleared by start_vynmain when it reports the failure, which then start_vyn gives its caller.
extern thread_local int vyn_instance_failure_cause;
int vyn_instance_start_cause(int32_t index);
// Waits for the report: its result, or 0 when limit_ms passed first, after which the start
// counts as given up (the instance thread gives up at its next check, and a report that still
// comes is waited for with the second form).
int32_t vyn_instance_wait_start(int32_t index, uint32_t limit_ms);
int32_t vyn_instance_wait_start(int32_t index);
// Whether start_vyn gave up waiting for this start.
bool vyn_instance_start_abandoned(int32_t index);
void vyn_instance_begin_start(int32_t index);
// The command thread of an instance (its argument is a vyn_api_thread_arg).
void *thread_api_command(void *arg);
#endif
