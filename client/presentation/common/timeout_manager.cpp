/*
 * Guards one load with a 60000 ms timer and two stored callbacks, one for the user's cancel and
 * one for the time-out.
 */
#include "presentation/common/timeout_manager.h"

void TimeoutManager::startCoordinatedTimeouts(std::function<void()> onCancel,
                                              std::function<void()> onTimeout) {
    m_stopped = false;
    m_onCancel = std::move(onCancel);
    m_onTimeout = std::move(onTimeout);
    m_timer = m_clock.start(loadTimeout, [this] {
        if (!m_stopped) triggerTimeout();
    });
}

void TimeoutManager::cancelAll() {
    m_stopped = true;
    m_timer.reset();
}

void TimeoutManager::triggerCancel() {
    // Stopping comes before the callback: done afterwards, it would stop the timer of a load the
    // callback had just started.
    cancelAll();
    if (m_onCancel) {
        auto onCancel = m_onCancel;  // the callback may start a new load, which replaces it
        onCancel();
    }
}

void TimeoutManager::triggerTimeout() {
    cancelAll();
    if (m_onTimeout) {
        auto onTimeout = m_onTimeout;
        onTimeout();
    }
}
