// The engine's wall clock for the whole process, standing still and moved on by the test: what
// the engine does within so many seconds of its own clock is then the same on a loaded machine
// as on a quiet one. The engine's worker sleeps run on the monotonic clock as before, so its
// workers keep taking their turns; they see the time the test gives them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "engine_e2e.h"
#include "vyn_time.h"

namespace engine_e2e {

class SteppedClock {
  public:
    SteppedClock() : m_ns(real_ns()) { vyn_time_set_clock(&m_clock); }
    // The system clock again: the engine's time moves on to the real one, never back, as the
    // steps are never faster than the tries they follow.
    ~SteppedClock() { vyn_time_set_clock(nullptr); }
    SteppedClock(const SteppedClock &) = delete;
    SteppedClock &operator=(const SteppedClock &) = delete;

    void advance(std::chrono::milliseconds by) { m_ns += by.count() * 1000000; }

  private:
    static int64_t real_ns() {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    }
    static int now(void *arg, timespec *out) {
        const int64_t ns = static_cast<SteppedClock *>(arg)->m_ns.load();
        out->tv_sec = static_cast<time_t>(ns / 1000000000);
        out->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }
    static void sleep(void *, uint64_t usec) {
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
    }

    std::atomic<int64_t> m_ns;
    vyn_clock m_clock{&SteppedClock::now, &SteppedClock::sleep, this};
};

// A ping retried until it answers, the engine's clock moved on by a second after each try that
// did not; a try lasts a second of real time at the least, so that the engine's clock never runs
// ahead of the real one. False once `seconds` of the engine's clock have passed.
inline bool ping_within_engine_seconds(const zelvor::test::NetnsTopology &topo, int host,
                                       const std::string &address, SteppedClock &clock,
                                       int seconds) {
    for (int passed = 0;; passed++) {
        const auto tried = std::chrono::steady_clock::now();
        if (ping(topo, host, address)) return true;
        if (passed == seconds) return false;
        std::this_thread::sleep_until(tried + std::chrono::seconds(1));
        clock.advance(std::chrono::seconds(1));
    }
}

}  // namespace engine_e2e
