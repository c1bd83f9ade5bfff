/*
 * Runs delayed calls on Qt's event loop. The object handed out stands for the pending call, so a
 * caller that drops it at once cancels the call.
 */
#include "domain/core/clock.h"

#include <QTimer>

namespace {

class QtClockTimer final : public ClockTimer {
  public:
    QtClockTimer(std::chrono::milliseconds delay, std::function<void()> fn) : m_timer(new QTimer) {
        m_timer->setSingleShot(true);
        // The timer is also the connection's context, so the call runs on the timer's thread.
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(fn));
        m_timer->start(delay);
    }
    // The call may destroy its own timer while it runs, so the QTimer goes later.
    ~QtClockTimer() override {
        // Stopped at once because deletion waits for the event loop, and a running timer could
        // still fire before then.
        m_timer->stop();
        m_timer->deleteLater();
    }

  private:
    QTimer *m_timer;
};

class SystemClock final : public Clock {
  public:
    std::unique_ptr<ClockTimer> start(std::chrono::milliseconds delay,
                                      std::function<void()> fn) override {
        return std::make_unique<QtClockTimer>(delay, std::move(fn));
    }
};

}  // namespace

Clock &Clock::system() {
    static SystemClock clock;
    return clock;
}
