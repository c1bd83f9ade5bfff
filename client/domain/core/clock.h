#pragma once
// The one seam through which the state machines and facades wait for time to pass, so that
// tests drive their time-outs with a clock of their own instead of sleeping.
#include <chrono>
#include <functional>
#include <memory>

// A pending call of Clock::start; destroying it cancels the call.
class ClockTimer {
  public:
    virtual ~ClockTimer() = default;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Calls `fn` once on the calling thread's event loop after `delay`, unless the returned
    // timer is destroyed first.
    virtual std::unique_ptr<ClockTimer> start(std::chrono::milliseconds delay,
                                              std::function<void()> fn) = 0;

    // The event loop's own clock.
    static Clock &system();
};
