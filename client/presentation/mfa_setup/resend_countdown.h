#pragma once
// The code screens' resend countdown: 60 at the start, one less each second; when a tick finds
// it below 1, a resend is allowed and the countdown stops. It stops with its owner.
#include <QObject>
#include <memory>

#include "domain/core/clock.h"

class ResendCountdown final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResendCountdown)

  public:
    static constexpr int kSeconds = 60;

    explicit ResendCountdown(Clock &clock, QObject *parent = nullptr);
    void start();
    int secondsLeft() const { return m_secondsLeft; }
    bool canResend() const { return m_canResend; }
    bool running() const { return m_timer != nullptr; }

  signals:
    void changed();

  private:
    void schedule();
    void tick();

    Clock &m_clock;
    int m_secondsLeft = kSeconds;
    bool m_canResend = false;
    std::unique_ptr<ClockTimer> m_timer;
};
