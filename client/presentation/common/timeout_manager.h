#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "domain/core/clock.h"
#include "domain/service/load_timeouts.h"

// The time-out and the user's cancel of the network list's loads. One load at a time owns it:
// a new load replaces the callbacks of the one before and restarts the minute; the callbacks
// stay registered after the timer stops, so a cancel while no load runs repeats the last
// load's cancel.
class TimeoutManager final : public LoadTimeouts {
  public:
    static constexpr std::chrono::milliseconds loadTimeout{60000};

    explicit TimeoutManager(Clock &clock) : m_clock(clock) {}

    void startCoordinatedTimeouts(std::function<void()> onCancel,
                                  std::function<void()> onTimeout) override;
    void cancelAll() override;
    void triggerCancel() override;

  private:
    void triggerTimeout();

    Clock &m_clock;
    std::unique_ptr<ClockTimer> m_timer;
    bool m_stopped = false;
    std::function<void()> m_onCancel;
    std::function<void()> m_onTimeout;
};
