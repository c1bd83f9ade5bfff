#pragma once
// The body of the e-mail and SMS code screens: the title, where the code went, the six-box code
// field, and the resend offer, which shows once the countdown has run out.
#include <QWidget>
#include <functional>

#include "domain/core/clock.h"

class QLabel;
class QPushButton;
class ResendCountdown;

class CodeEntry final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CodeEntry)

  public:
    // `onCode` gets a complete code; `onResend` runs on a press of "Resend Code" once the
    // countdown allows it.
    CodeEntry(Clock &clock, const QString &title, const QString &sentTo,
              std::function<void(const QString &)> onCode, std::function<void()> onResend,
              QWidget *parent = nullptr);

    ResendCountdown &countdown() const { return *m_countdown; }

  private:
    void redrawCountdown();

    ResendCountdown *m_countdown;
    QLabel *m_countdownText;
    QPushButton *m_resend;
};
