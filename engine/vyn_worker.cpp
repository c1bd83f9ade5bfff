/*
 * Runs worker threads from module records and gives each one a sleep that its producers can end
 * early. A record is found by name, copied and initialised, then its thread is spawned, stopped,
 * joined and released, in that order. Producers fill a queue slot here, and the notify then moves
 * the shared wake word, which settles whether a system call is needed. The run flag carries the
 * request to stop into the thread, and the state flag reports back that its loop is running; both
 * are accessed atomically because different threads touch them.
 */
#include "vyn_worker.h"

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vyn_alloc.h"
#include "vyn_log.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_time.h"

namespace {

// Wake word: the waiter moves it IDLE -> SLEEPING before it sleeps; a waker sets PENDING and
// enters the kernel only when it found the waiter SLEEPING, so a busy worker costs its
// producers one atomic exchange per notify.
enum : uint32_t { WAKE_IDLE = 0, WAKE_PENDING = 1, WAKE_SLEEPING = 2 };

// The last argument is the bitset that FUTEX_WAIT_BITSET requires; FUTEX_WAKE ignores it. For the
// bitset wait, ts is an absolute CLOCK_MONOTONIC time, not a duration.
long futex(uint32_t *addr, int op, uint32_t val, const timespec *ts) {
    return syscall(SYS_futex, addr, op, val, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Carries surplus nanoseconds into the seconds. At 10.9 s with usec 2300000, ns is 900000000 +
// 300000000 = 1200000000, so the deadline is 10 + 2 + 1 = 13 s and 200000000 ns.
timespec deadline_after(uint64_t usec) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (usec % 1000000) * 1000;
    timespec d{};
    d.tv_sec = now.tv_sec + static_cast<time_t>(usec / 1000000 + ns / 1000000000);
    d.tv_nsec = static_cast<long>(ns % 1000000000);
    return d;
}

bool passed(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// All checks come before the push, so a refused frame never leaves a claimed but unfilled slot in
// the queue.
vyn_queue_slot *fill_received(vyn_ring_buffer_fixed *q, const vyn_sockaddress *src,
                              uint8_t sock_idx, const vyn_payload16 *frame) {
    if (q == nullptr || frame == nullptr) return nullptr;
    const uint32_t size = vyn_payload16_size(frame);
    // The slot header is compared first so that the subtraction cannot go below zero. With room
    // for 100 bytes after the header, a frame of 100 fits and one of 101 is refused.
    if (size < VYN_PAYLOAD16_HEADER_LEN || q->slot_size < VYN_QUEUE_SLOT_HEADER_LEN ||
        size > q->slot_size - VYN_QUEUE_SLOT_HEADER_LEN) {
        return nullptr;
    }
    auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_push(q));
    if (slot == nullptr) return nullptr;
    slot->kind = VYN_QUEUE_KIND_RECEIVED;
    slot->reserved = 0;
    if (src != nullptr) {
        memcpy(&slot->src, src, sizeof(vyn_sockaddress));
    } else {
        // An absent source is stored as zeros, so the consumer never reads leftover bytes as an
        // address.
        memset(&slot->src, 0, sizeof(vyn_sockaddress));
    }
    slot->sock_idx = sock_idx;
    memcpy(slot->frame, frame, size);
    return slot;
}

}  // namespace

void vyn_wake_signal(vyn_wake *w) {
    // Of several signals sent to one sleeping waiter, only the first finds SLEEPING and makes the
    // system call; the later ones find PENDING and return.
    if (__atomic_exchange_n(&w->word, WAKE_PENDING, __ATOMIC_ACQ_REL) == WAKE_SLEEPING) {
        futex(&w->word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr);
    }
}

// The answer is a snapshot: the waiter may wake or fall asleep right after the load.
int vyn_wake_sleeping(const vyn_wake *w) {
    return __atomic_load_n(&w->word, __ATOMIC_ACQUIRE) == WAKE_SLEEPING ? 1 : 0;
}

// Several notifies collapse into one return of 1, so the caller has to drain its queues after
// waking rather than take one item per wake-up.
int vyn_wake_wait(vyn_wake *w, uint64_t usec) {
    uint32_t expected = WAKE_IDLE;
    if (!__atomic_compare_exchange_n(&w->word, &expected, WAKE_SLEEPING, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // A notify came while the waiter was busy.
        __atomic_store_n(&w->word, WAKE_IDLE, __ATOMIC_RELEASE);
        return 1;
    }
    // Computed once, outside the loop, so that spurious returns do not lengthen the total wait.
    const timespec deadline = deadline_after(usec);
    for (;;) {
        // The kernel sleeps only if the word still holds SLEEPING. A signal that lands between the
        // exchange above and this call has changed it to PENDING, so the call returns at once.
        futex(&w->word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, WAKE_SLEEPING, &deadline);
        if (__atomic_load_n(&w->word, __ATOMIC_ACQUIRE) == WAKE_PENDING) {
            __atomic_store_n(&w->word, WAKE_IDLE, __ATOMIC_RELEASE);
            return 1;
        }
        if (passed(deadline)) {
            expected = WAKE_SLEEPING;
            // A signal can arrive just as the time runs out. The exchange then fails because the
            // word is PENDING, and the wait reports a wake-up instead of a time-out.
            if (__atomic_compare_exchange_n(&w->word, &expected, WAKE_IDLE, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                return 0;
            }
            __atomic_store_n(&w->word, WAKE_IDLE, __ATOMIC_RELEASE);
            return 1;
        }
        // A signal or a spurious return: sleep on until the deadline.
    }
}

void vyn_wake_signal_fd(vyn_wake *w, int wake_fd) {
    if (__atomic_exchange_n(&w->word, WAKE_PENDING, __ATOMIC_ACQ_REL) == WAKE_SLEEPING) {
        const uint64_t one = 1;
        if (write(wake_fd, &one, sizeof(one)) < 0) {
            // The counter is full: the waiter has a wake-up waiting anyway.
        }
    }
}

int vyn_wake_wait_fds(vyn_wake *w, int wake_fd, const int *fds, int n, uint64_t usec) {
    uint32_t expected = WAKE_IDLE;
    if (!__atomic_compare_exchange_n(&w->word, &expected, WAKE_SLEEPING, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&w->word, WAKE_IDLE, __ATOMIC_RELEASE);
        return 1;
    }
    constexpr int kMaxFds = 8;
    pollfd p[kMaxFds + 1];
    int count = 0;
    p[count++] = {wake_fd, POLLIN, 0};
    // At most eight of the caller's descriptors are watched; the first entry of p is kept for
    // wake_fd.
    for (int i = 0; i < n && i < kMaxFds; i++) p[count++] = {fds[i], POLLIN, 0};
    // Poll takes whole milliseconds, so 2500 microseconds become 2, and less than 1000 becomes 0,
    // which polls without blocking.
    const int ready = poll(p, static_cast<nfds_t>(count), static_cast<int>(usec / 1000));
    // The descriptor is drained because, left readable, it would end the next poll at once.
    if (ready > 0 && (p[0].revents & POLLIN) != 0) {
        uint64_t v;
        if (read(wake_fd, &v, sizeof(v)) < 0) {
            // Taken by an earlier wait.
        }
    }
    // A signal that found the waiter asleep wrote the descriptor (read above, or a spare
    // wake-up for the next wait); one that comes from now on finds it awake.
    const uint32_t was = __atomic_exchange_n(&w->word, WAKE_IDLE, __ATOMIC_ACQ_REL);
    // A poll that fails, for example when interrupted by a signal handler, returns -1 and also
    // counts as a wake-up.
    return ready != 0 || was == WAKE_PENDING ? 1 : 0;
}

const vyn_worker *vyn_worker_find(const vyn_worker *const *table, const char *name) {
    if (name == nullptr) return nullptr;
    for (; *table != nullptr; table++) {
        if (strncmp((*table)->name, name, VYN_WORKER_NAME_MAX) == 0) return *table;
    }
    return nullptr;
}

vyn_worker *vyn_worker_create(const vyn_worker *module, vyn_core *core) {
    auto *w = static_cast<vyn_worker *>(calloc(1, sizeof(vyn_worker)));
    if (w == nullptr) return nullptr;
    memcpy(w, module, sizeof(vyn_worker));
    // The live fields are reset before init runs, so init starts from a stopped worker with no
    // pending wake-up.
    w->run = 0;
    w->state = 0;
    w->wake.word = WAKE_IDLE;
    // After a failed init the record is simply freed and the release operation is not called, so
    // init has to undo its own partial work.
    if (w->init != nullptr && w->init(w, core) != 0) {
        // A worker that could not make its context or queues is never handed out half made.
        printf("worker %s init failed\n", w->name);
        free(w);
        return nullptr;
    }
    return w;
}

vyn_worker *vyn_worker_init(const char *name, vyn_core *core) {
    const vyn_worker *module = vyn_worker_find(vyn_worker_array, name);
    if (module == nullptr) {
        printf("find_worker_by_name name[%s] is NULL\n", name == nullptr ? "(null)" : name);
        return nullptr;
    }
    return vyn_worker_create(module, core);
}

// The thread must have been joined first, since it uses the flags and wake word inside this
// record.
void vyn_worker_release(vyn_worker *worker) {
    if (worker == nullptr) return;
    if (worker->release != nullptr) worker->release(worker);
    free(worker);
}

// Returns -1 for a null worker or a module without a stop operation. With vyn_worker_request_stop
// as that operation, it returns before the thread has ended.
int vyn_worker_stop(vyn_worker *worker) {
    if (worker == nullptr || worker->stop == nullptr) return -1;
    return worker->stop(worker);
}

int vyn_worker_check(const vyn_worker *worker) {
    return worker == nullptr ? 0 : __atomic_load_n(&worker->state, __ATOMIC_ACQUIRE);
}

void vyn_worker_sync_time(uint64_t *sec, uint64_t *usec) {
    *usec = vyn_timestamp_usec();
    *sec = *usec / 1000000;
}

// This overwrites the run flag, so a stop requested earlier is lost; a thread started by
// vyn_worker_spawn calls vyn_worker_started instead.
void vyn_worker_enter(vyn_worker *worker) {
    __atomic_store_n(&worker->run, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&worker->state, 1, __ATOMIC_RELEASE);
}

void vyn_worker_leave(vyn_worker *worker) {
    __atomic_store_n(&worker->state, 0, __ATOMIC_RELEASE);
}

int vyn_worker_request_stop(vyn_worker *worker) {
    // Cleared before the signal, so that the woken thread finds the flag already 0 instead of
    // going back to sleep.
    __atomic_store_n(&worker->run, 0, __ATOMIC_RELEASE);
    vyn_wake_signal(&worker->wake);
    return 0;
}

int vyn_worker_wakeup(vyn_worker *worker) {
    vyn_wake_signal(&worker->wake);
    return 0;
}

int vyn_worker_sleep(vyn_worker *worker, uint64_t usec) {
    return vyn_wake_wait(&worker->wake, usec);
}

int vyn_worker_spawn(vyn_worker *worker, void *(*fn)(void *)) {
    __atomic_store_n(&worker->run, 1, __ATOMIC_RELEASE);
    if (pthread_create(&worker->thread, nullptr, fn, worker) != 0) {
        __atomic_store_n(&worker->run, 0, __ATOMIC_RELEASE);
        return -1;
    }
    // A plain field, unlike run and state, so spawn and join must not run concurrently on one
    // worker. It stays 0 when thread creation fails, which makes a later join a no-op.
    worker->joinable = 1;
    // Profiles and thread lists name each thread after its worker (the system keeps 15
    // characters).
    char name[16];
    snprintf(name, sizeof(name), "%.15s", worker->name);
    pthread_setname_np(worker->thread, name);
    return 0;
}

void vyn_worker_started(vyn_worker *worker) {
    __atomic_store_n(&worker->state, 1, __ATOMIC_RELEASE);
}

int vyn_worker_wait_for(vyn_worker *self, vyn_worker *const *other) {
    // The other worker's state is tested before the own run flag, so 1 is returned even if a stop
    // arrived meanwhile. The first 1000 rounds only yield, for a quick answer; after that each
    // round sleeps 1 ms to spare the processor.
    for (uint32_t spins = 0;; spins++) {
        const vyn_worker *w = __atomic_load_n(other, __ATOMIC_ACQUIRE);
        if (w != nullptr && vyn_worker_check(w) == 1) return 1;
        if (!vyn_worker_running(self)) return 0;
        if (spins < 1000) {
            sched_yield();
        } else {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

// Blocks until the thread function returns, so the stop has to be requested first. Clearing
// joinable lets a second call return at once, as joining a thread twice is undefined.
void vyn_worker_join(vyn_worker *worker) {
    if (worker == nullptr || !worker->joinable) return;
    pthread_join(worker->thread, nullptr);
    worker->joinable = 0;
}

// The slot size and mask must be the same in both calls, because the first sizes the block that
// the second lays out.
vyn_ring_buffer_fixed *vyn_worker_queue_create(vyn_heap *heap, uint64_t slot_size, uint32_t mask) {
    const uint64_t size = vyn_ring_buffer_fixed_sum_size(slot_size, mask);
    void *mem = vyn_heap_alloc(heap, size);
    return mem == nullptr ? nullptr : vyn_ring_buffer_fixed_init(mem, slot_size, mask);
}

vyn_queue_slot *make_worker_receive_queue_data(vyn_worker *worker, const vyn_sockaddress *src,
                                               uint8_t sock_idx, const vyn_payload16 *frame) {
    return fill_received(worker->receive_queue, src, sock_idx, frame);
}

vyn_queue_slot *make_worker_receive_queue_data_web(vyn_worker *worker, const vyn_sockaddress *src,
                                                   uint8_t sock_idx, const vyn_payload16 *frame) {
    return fill_received(worker->ws_receive_queue, src, sock_idx, frame);
}

// Only kind, reserved and the frame are written. The source address and socket index keep whatever
// the slot held, so a consumer must not read them from a send slot.
vyn_queue_slot *make_worker_send_queue_data(vyn_worker *worker, const vyn_payload16 *frame) {
    vyn_ring_buffer_fixed *q = worker->send_queue;
    if (q == nullptr || frame == nullptr) return nullptr;
    const uint32_t size = vyn_payload16_size(frame);
    if (size < VYN_PAYLOAD16_HEADER_LEN || q->slot_size < VYN_QUEUE_SLOT_HEADER_LEN ||
        size > q->slot_size - VYN_QUEUE_SLOT_HEADER_LEN) {
        return nullptr;
    }
    auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_push(q));
    if (slot == nullptr) return nullptr;
    slot->kind = VYN_QUEUE_KIND_SEND;
    slot->reserved = 0;
    memcpy(slot->frame, frame, size);
    return slot;
}
