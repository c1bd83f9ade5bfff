// A fake wall clock for the engine's time seam: time stands still until a test moves it, and
// every timed pause of the engine moves it forward instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "vyn_time.h"

class FakeClock {
  public:
    explicit FakeClock(int64_t start_sec) : m_usec(start_sec * 1000000) {
        m_clock = {&FakeClock::now, &FakeClock::sleep, this};
        vyn_time_set_clock(&m_clock);
    }
    ~FakeClock() { vyn_time_set_clock(nullptr); }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    void advance_sec(int64_t s) { m_usec += s * 1000000; }
    void advance_usec(int64_t u) { m_usec += u; }
    void set_sec(int64_t s) { m_usec = s * 1000000; }
    int64_t sec() const { return m_usec / 1000000; }
    uint64_t slept_usec() const { return m_slept; }
    void fail(bool f) { m_fail = f; }

  private:
    static int now(void *arg, timespec *out) {
        auto *self = static_cast<FakeClock *>(arg);
        if (self->m_fail) return -1;
        const int64_t u = self->m_usec;
        out->tv_sec = u / 1000000;
        out->tv_nsec = (u % 1000000) * 1000;
        return 0;
    }
    static void sleep(void *arg, uint64_t usec) {
        auto *self = static_cast<FakeClock *>(arg);
        self->m_usec += static_cast<int64_t>(usec);
        self->m_slept += usec;
    }

    vyn_clock m_clock{};
    std::atomic<int64_t> m_usec;
    std::atomic<uint64_t> m_slept{0};
    std::atomic<bool> m_fail{false};
};

// Local time in the tests is UTC, so that expected texts do not depend on the machine.
inline void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}
