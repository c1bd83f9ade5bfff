#include "presentation/mfa_setup/email_code_screen.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zelvor_otp_text_field.h"
#include "presentation/mfa_setup/authentication_code_screen.h"
#include "presentation/mfa_setup/authenticator_app_setup_screen.h"
#include "presentation/mfa_setup/phone_number_code_screen.h"
#include "presentation/mfa_setup/phone_number_screen.h"
#include "presentation/mfa_setup/resend_countdown.h"
#include "presentation/sign_in_screen/sign_in_completion.h"

EmailCodeScreen::EmailCodeScreen(AccountDeps deps, MfaFacts facts, QWidget *parent)
    : BasePage(parent, deps.clock),
      m_deps(deps),
      m_facts(std::move(facts)),
      m_countdown(new ResendCountdown(deps.clock, this)),
      m_countdownText(AccountUi::text(QString(), 14, 400, QColor(0xB0, 0xB0, 0xB0))),
      m_resend(AccountUi::textButton(QStringLiteral("Resend Code"), QStringLiteral("btnResendCode"),
                                     [this] {
                                         if (!m_countdown->canResend()) return;
                                         sendEmailCode();
                                     })) {
    setObjectName(QStringLiteral("emailCodeScreen"));
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    // The code field is 360 wide: it gets nearly the whole width, the texts keep their margin.
    column->setContentsMargins(7, 24, 7, 24);
    column->setSpacing(12);
    column->addWidget(AccountUi::text(QStringLiteral("Enter email code"), 22, 600));
    column->addWidget(AccountUi::text(
        QStringLiteral("Copy 6-digit code sent to your email ") + m_facts.email.value_or(QString()),
        14, 400, QColor(0xD0, 0xD0, 0xD0)));
    column->addSpacing(12);
    column->addWidget(
        AccountUi::codeField([this](const QString &code) {
            m_deps.mfa.add(CheckEmailVerificationCode{m_facts.email.value_or(QString()), code});
        }),
        0, Qt::AlignHCenter);
    column->addStretch(1);
    column->addWidget(AccountUi::text(QStringLiteral("Didn't receive the code?"), 14, 400,
                                      Qt::white, Qt::AlignHCenter));
    m_countdownText->setObjectName(QStringLiteral("resendCountdown"));
    m_countdownText->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_countdownText);
    column->addWidget(m_resend, 0, Qt::AlignHCenter);
    for (QLabel *label : body->findChildren<QLabel *>()) label->setContentsMargins(17, 0, 17, 0);
    setContent(mfaPageContent(QStringLiteral("MFA Setup"), false, body));

    connect(m_countdown, &ResendCountdown::changed, this, &EmailCodeScreen::redrawCountdown);
    listenToMfa(this, m_deps.mfa, [this](const MfaState &state) { onState(state); });
    sendEmailCode();
}

void EmailCodeScreen::sendEmailCode() {
    m_deps.mfa.add(SendEmailVerificationCode{m_facts.email.value_or(QString()), QString(),
                                             QStringLiteral("1001")});
    m_countdown->start();
}

void EmailCodeScreen::redrawCountdown() {
    m_countdownText->setText(
        QStringLiteral("Resend code in %1 seconds").arg(m_countdown->secondsLeft()));
    m_countdownText->setVisible(!m_countdown->canResend());
    m_resend->setVisible(m_countdown->canResend());
}

void EmailCodeScreen::onState(const MfaState &state) {
    if (const auto *s = std::get_if<SendEmailCodeVerificationState>(&state)) {
        if (const Failure *f = failureOf(s->option))
            AppUtils::showFlushBar(
                this, AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
        else
            AppUtils::showSuccessFlushBar(this, QStringLiteral("Email code sent successfully"));
    } else if (const auto *s = std::get_if<CheckEmailCodeVerificationState>(&state)) {
        if (const Failure *f = failureOf(s->option))
            AppUtils::showFlushBar(
                this, AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
        else
            codeAccepted(s->emailCode);
    } else if (const auto *s = std::get_if<LoginAccessCodeState>(&state)) {
        SignInCompletion::completeWithAccessCode(this, s->option);
    }
}

void EmailCodeScreen::codeAccepted(const QString &code) {
    MfaFacts next = m_facts;
    next.emailAuthCode = code;
    next.smsVerificationCode.reset();
    next.authenticatorId.reset();
    next.backupCodes.clear();
    if (isOn(m_facts.smsAuthPending)) {
        next.phoneNumber.reset();
        NavigationHelper::push(this, new PhoneNumberScreen(m_deps, next));
    } else if (isOn(m_facts.smsAuthEnabled)) {
        NavigationHelper::push(this, new PhoneNumberCodeScreen(m_deps, next));
    } else if (isOn(m_facts.appAuthPending)) {
        NavigationHelper::push(this, new AuthenticatorAppSetupScreen(m_deps, next));
    } else if (isOn(m_facts.appAuthEnabled)) {
        NavigationHelper::push(this, new AuthenticationCodeScreen(m_deps, next));
    } else if (m_facts.accessCode) {
        m_deps.mfa.add(LoginByAccessCode{*m_facts.accessCode, std::nullopt, std::nullopt, code});
    }
}
