/*
 * Lays out the code field with its texts and switches between a countdown line and the resend
 * button. The owner supplies both callbacks and starts the countdown, as EmailCodeScreen does on
 * each send; the countdown's change signal then redraws the two resend widgets.
 */
#include "presentation/mfa_setup/code_entry.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "presentation/core/account_widgets.h"
#include "presentation/core/zelvor_otp_text_field.h"
#include "presentation/mfa_setup/resend_countdown.h"

CodeEntry::CodeEntry(Clock &clock, const QString &title, const QString &sentTo,
                     std::function<void(const QString &)> onCode, std::function<void()> onResend,
                     QWidget *parent)
    : QWidget(parent),
      m_countdown(new ResendCountdown(clock, this)),
      m_countdownText(AccountUi::text(QString(), 14, 400, QColor(0xB0, 0xB0, 0xB0))),
      m_resend(AccountUi::textButton(QStringLiteral("Resend Code"), QStringLiteral("btnResendCode"),
                                     [this, onResend = std::move(onResend)] {
                                         // Tested again at the press itself, since the button's
                                         // visibility only reflects the last redraw.
                                         if (m_countdown->canResend()) onResend();
                                     })) {
    auto *column = new QVBoxLayout(this);
    // The code field is 360 wide: it gets nearly the whole width, the texts keep their margin.
    column->setContentsMargins(7, 24, 7, 24);
    column->setSpacing(12);
    column->addWidget(AccountUi::text(title, 22, 600));
    column->addWidget(AccountUi::text(sentTo, 14, 400, QColor(0xD0, 0xD0, 0xD0)));
    column->addSpacing(12);
    column->addWidget(AccountUi::codeField(std::move(onCode)), 0, Qt::AlignHCenter);
    column->addStretch(1);
    column->addWidget(AccountUi::text(QStringLiteral("Didn't receive the code?"), 14, 400,
                                      Qt::white, Qt::AlignHCenter));
    m_countdownText->setObjectName(QStringLiteral("resendCountdown"));
    m_countdownText->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_countdownText);
    column->addWidget(m_resend, 0, Qt::AlignHCenter);
    // Adds 17 to the layout's side margin of 7, which puts the texts 24 from the edge. This must
    // come after the widgets are added, because findChildren finds only those that already sit
    // below this one.
    for (QLabel *label : findChildren<QLabel *>()) label->setContentsMargins(17, 0, 17, 0);
    connect(m_countdown, &ResendCountdown::changed, this, &CodeEntry::redrawCountdown);
}

// Line and button follow the same test with opposite sense, so one of them is offered at a time.
void CodeEntry::redrawCountdown() {
    m_countdownText->setText(
        QStringLiteral("Resend code in %1 seconds").arg(m_countdown->secondsLeft()));
    m_countdownText->setVisible(!m_countdown->canResend());
    m_resend->setVisible(m_countdown->canResend());
}
