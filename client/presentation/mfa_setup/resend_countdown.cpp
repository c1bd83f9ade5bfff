/*
 * Counts down in one-second steps, each tick setting up the next, until a resend is allowed.
 */
#include "presentation/mfa_setup/resend_countdown.h"

using namespace std::chrono_literals;

ResendCountdown::ResendCountdown(Clock &clock, QObject *parent) : QObject(parent), m_clock(clock) {}

void ResendCountdown::start() {
    m_canResend = false;
    m_secondsLeft = kSeconds;
    schedule();
    emit changed();
}

void ResendCountdown::schedule() {
    m_timer = m_clock.start(1s, [this] { tick(); });
}

void ResendCountdown::tick() {
    // From 60, tick 60 leaves 0 and tick 61 allows the resend, about 61 seconds in.
    if (m_secondsLeft < 1) {
        m_canResend = true;
        m_timer.reset();
    } else {
        --m_secondsLeft;
        schedule();
    }
    emit changed();
}
