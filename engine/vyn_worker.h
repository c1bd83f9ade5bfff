// Workers: every thread of an instance except the primary loop and the command thread. A worker
// is a module record of a name and five operations, created by name from vyn_worker_array, fed
// through vyn_ring_buffer_fixed queues and woken by its producers.
//
// Wake-up: a producer pushes its frame, submits it, then notifies the worker. A worker sleeps
// between passes on its vyn_wake for at most its interval; a notify ends that sleep at once,
// and a notify that arrives while the worker is busy ends its next sleep at once, so a queued
// frame never waits out a whole interval.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_heap;
struct vyn_ring_buffer_fixed;

// The pause inside a spin-wait: it yields the core's pipeline to its sibling thread and spares
// the wait's end a flush of the pipeline. Where the architecture has no such hint, a compiler
// barrier keeps the loop re-reading memory.
inline void vyn_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__powerpc64__) || defined(__powerpc__)
    __asm__ __volatile__("or 27,27,27" ::: "memory");  // lowers the thread's priority briefly
#elif defined(__riscv)
    __asm__ __volatile__(".insn i 0x0f, 0, x0, x0, 0x010" ::: "memory");  // pause (a fence hint)
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

// One waiter, any number of wakers; no wake-up is lost between a waiter's last look at its
// queues and its sleep.
struct vyn_wake {
    uint32_t word;
};
// Ends the current wait, or the next one when the waiter is not waiting.
void vyn_wake_signal(vyn_wake *w);
// Waits at most usec microseconds. Returns 1 when woken by a signal, 0 at the time-out.
int vyn_wake_wait(vyn_wake *w, uint64_t usec);
// 1 while the waiter sleeps in vyn_wake_wait (a signal would cost a wake-up of its thread).
int vyn_wake_sleeping(const vyn_wake *w);
// The same for a waiter that also watches descriptors: it sleeps in poll, and a signal reaches
// it through wake_fd (an eventfd). vyn_wake_wait_fds returns 1 when signalled or when one of
// the n descriptors in fds is readable, 0 at the time-out.
void vyn_wake_signal_fd(vyn_wake *w, int wake_fd);
int vyn_wake_wait_fds(vyn_wake *w, int wake_fd, const int *fds, int n, uint64_t usec);

struct vyn_worker;
typedef int (*vyn_worker_init_fn)(vyn_worker *worker, vyn_core *core);
typedef void (*vyn_worker_release_fn)(vyn_worker *worker);
typedef int (*vyn_worker_op_fn)(vyn_worker *worker);

constexpr int VYN_WORKER_NAME_MAX = 128;

struct vyn_worker {
    char name[VYN_WORKER_NAME_MAX];
    vyn_worker_init_fn init;        // creates the private context and queues on the instance heap
    vyn_worker_release_fn release;  // frees what init created
    vyn_worker_op_fn start;         // starts the worker's thread
    vyn_worker_op_fn stop;          // clears the run flag
    vyn_worker_op_fn notify;        // wakes the worker's thread
    // Zero in a module record; module records name only the fields above.
    vyn_ring_buffer_fixed *receive_queue = nullptr;
    vyn_ring_buffer_fixed *send_queue = nullptr;
    vyn_ring_buffer_fixed *ws_receive_queue = nullptr;
    vyn_ring_buffer_fixed *reassembly_queue = nullptr;
    int run = 0;          // 1 while the thread shall keep running; atomic loads and stores
    int state = 0;        // 1 while the thread runs its loop; atomic loads and stores
    void *ctx = nullptr;  // the module's own record; its first field is the vyn_core
    vyn_wake wake = {0};
    // The worker's thread, joined by the core's stop before the record can be freed.
    pthread_t thread = {};
    int joinable = 0;
};

// The worker modules in search order, then null.
extern const vyn_worker *const vyn_worker_array[];

// Searches a null-terminated module table for the name (compared over at most 128 characters).
const vyn_worker *vyn_worker_find(const vyn_worker *const *table, const char *name);
// A new worker record copied from the module, initialised by the module's init; null when init
// fails or memory runs out.
vyn_worker *vyn_worker_create(const vyn_worker *module, vyn_core *core);
// vyn_worker_create of the module of that name in vyn_worker_array; null (and a message on
// standard output) when no module has the name.
vyn_worker *vyn_worker_init(const char *name, vyn_core *core);
// Calls the release operation, then frees the record.
void vyn_worker_release(vyn_worker *worker);
// Calls the stop operation and returns its result.
int vyn_worker_stop(vyn_worker *worker);
// The worker's state: 1 while its thread runs its loop.
int vyn_worker_check(const vyn_worker *worker);
// Wall-clock seconds and microseconds since the epoch, read once.
void vyn_worker_sync_time(uint64_t *sec, uint64_t *usec);

// The pieces every worker thread and module is made of.
inline int vyn_worker_running(const vyn_worker *w) {
    return __atomic_load_n(&w->run, __ATOMIC_ACQUIRE);
}
// On entry of the thread: run flag and state 1.
void vyn_worker_enter(vyn_worker *worker);
// On leaving the thread: state 0.
void vyn_worker_leave(vyn_worker *worker);
// The stop operation of a module: clears the run flag and wakes the thread so it ends now.
int vyn_worker_request_stop(vyn_worker *worker);
// The notify operation of a module.
int vyn_worker_wakeup(vyn_worker *worker);
// The sleep between passes; 1 when a notify ended it.
int vyn_worker_sleep(vyn_worker *worker, uint64_t usec);
// The start operation of a module: sets the run flag, then starts fn(worker) on a thread of
// its own. Because the run flag is set before the thread exists, a stop that comes first is
// never undone by the thread. 0, or -1 when no thread can be made.
int vyn_worker_spawn(vyn_worker *worker, void *(*fn)(void *));
// On entry of a thread started by vyn_worker_spawn: state 1 (the run flag stays as the
// starter and any stop left it).
void vyn_worker_started(vyn_worker *worker);
// The wait of a worker thread for another (the core's primary worker, vyn_core_wait_primary):
// 1 once the worker that *other names (it may be set later) has state 1, 0 as soon as the
// waiting worker is told to stop (a start that backs out never leaves a thread waiting).
int vyn_worker_wait_for(vyn_worker *self, vyn_worker *const *other);
// Waits for the thread started by vyn_worker_spawn to end.
void vyn_worker_join(vyn_worker *worker);
// A queue on the instance heap, or null.
vyn_ring_buffer_fixed *vyn_worker_queue_create(vyn_heap *heap, uint64_t slot_size, uint32_t mask);

// Slot makers: fill a slot of the worker's receive, websocket receive or send queue with the
// frame. The caller submits the push on the same queue and then notifies the worker. Null when
// the queue is missing or full, or the frame does not fit a slot (or is shorter than its header).
vyn_queue_slot *make_worker_receive_queue_data(vyn_worker *worker, const vyn_sockaddress *src,
                                               uint8_t sock_idx, const vyn_payload16 *frame);
vyn_queue_slot *make_worker_receive_queue_data_web(vyn_worker *worker, const vyn_sockaddress *src,
                                                   uint8_t sock_idx, const vyn_payload16 *frame);
vyn_queue_slot *make_worker_send_queue_data(vyn_worker *worker, const vyn_payload16 *frame);
