/*
 * Routes wall-clock reads and pauses through one atomic clock pointer that starts at the system
 * clock and can be swapped at run time. The current-time helpers build on vyn_time_now and turn
 * its failure into their own fallback value.
 */
#include "vyn_time.h"

#include <atomic>
#include <cerrno>

namespace {

int system_now(void *, timespec *out) {
    return clock_gettime(CLOCK_REALTIME, out);
}

// 1500000 usec becomes 1 s and 500000000 ns. On a signal nanosleep stores the remainder in left,
// so the loop finishes the pause instead of restarting it.
void system_sleep(void *, uint64_t usec) {
    timespec left{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

const vyn_clock kSystemClock{system_now, system_sleep, nullptr};
std::atomic<const vyn_clock *> g_clock{&kSystemClock};

bool local_now(tm *out) {
    timespec ts{};
    if (vyn_time_now(&ts) != 0) return false;
    time_t t = ts.tv_sec;
    return localtime_r(&t, out) != nullptr;
}

}  // namespace

void vyn_time_set_clock(const vyn_clock *clock) {
    // Release pairs with the acquire loads, so a reader of the new pointer also sees the clock's
    // fields filled in.
    g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
}

int vyn_time_now(timespec *out) {
    const vyn_clock *c = g_clock.load(std::memory_order_acquire);
    return c->now(c->arg, out) == 0 ? 0 : -1;
}

uint64_t vyn_timestamp_sec() {
    timespec ts{};
    // A time before 1970 gives 0, as the unsigned cast would turn it into a huge value.
    if (vyn_time_now(&ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec);
}

uint64_t vyn_timestamp_usec() {
    timespec ts{};
    if (vyn_time_now(&ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

size_t vyn_timef(const char *format, time_t seconds, char *out, size_t size) {
    tm local{};
    if (size == 0) return 0;
    if (localtime_r(&seconds, &local) == nullptr) {
        out[0] = '\0';
        return 0;
    }
    size_t n = strftime(out, size, format, &local);
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so it is
    // emptied.
    if (n == 0) out[0] = '\0';
    return n;
}

size_t vyn_now_timef(const char *format, char *out, size_t size) {
    timespec ts{};
    if (vyn_time_now(&ts) != 0) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    return vyn_timef(format, ts.tv_sec, out, size);
}

int vyn_now_mday() {
    tm local{};
    return local_now(&local) ? local.tm_mday : 0;
}

int vyn_now_yday() {
    tm local{};
    // 0 is January 1 here, hence -1 for failure.
    return local_now(&local) ? local.tm_yday : -1;
}

void vyn_sleep_usec(uint64_t usec) {
    const vyn_clock *c = g_clock.load(std::memory_order_acquire);
    c->sleep(c->arg, usec);
}
