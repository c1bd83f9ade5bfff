/*
 * Drives the SMS code step: a typed code goes to the bloc for checking, and the reply decides what
 * follows. onState sorts the replies; an accepted code reaches smsCodeVerified, and a successful
 * enabling reaches smsEnabled. Both choose the next step from m_facts, which is not changed here:
 * the authenticator pages get a copy with the code added. The sign-in itself ends with a
 * LoginByAccessCode event, whose reply goes to completeMfaSignIn.
 */
#include "presentation/mfa_setup/phone_number_code_screen.h"

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/mfa_setup/authentication_code_screen.h"
#include "presentation/mfa_setup/authenticator_app_setup_screen.h"
#include "presentation/mfa_setup/code_entry.h"
#include "presentation/mfa_setup/resend_countdown.h"
#include "presentation/mfa_setup/success_mfa_screen.h"

// m_facts has to be declared before m_entry: the prompt text reads m_facts, because the facts
// parameter has already been moved from.
PhoneNumberCodeScreen::PhoneNumberCodeScreen(AccountDeps deps, MfaFacts facts, QWidget *parent)
    : BasePage(parent, deps.clock),
      m_deps(deps),
      m_facts(std::move(facts)),
      m_entry(new CodeEntry(
          deps.clock, QStringLiteral("Enter sms code"),
          QStringLiteral("Copy 6-digit code sent to your Phone number ") +
              m_facts.phoneNumber.value_or(QString()),
          [this](const QString &code) {
              if (!m_facts.phoneNumber) return;
              m_deps.mfa.add(VerifySmsMFA{*m_facts.phoneNumber, code});
          },
          [this] { resendOTP(); })) {
    setObjectName(QStringLiteral("phoneNumberCodeScreen"));
    setContent(mfaPageContent(QStringLiteral("MFA Setup"), true, m_entry));
    listenToMfa(this, m_deps.mfa, [this](const MfaState &state) { onState(state); });
    // PhoneNumberScreen opens this page only after a code was sent, so the wait for a resend
    // begins at once.
    m_entry->countdown().start();
}

const ResendCountdown &PhoneNumberCodeScreen::countdown() const {
    return m_entry->countdown();
}

void PhoneNumberCodeScreen::resendOTP() {
    if (!m_facts.phoneNumber) return;
    m_deps.mfa.add(SendSMSVerificationEvent{*m_facts.phoneNumber});
    // The countdown restarts with the request, not with its reply, so it runs even if the send
    // then fails.
    m_entry->countdown().start();
}

void PhoneNumberCodeScreen::onState(const MfaState &state) {
    const QString fallback = QStringLiteral("Something went wrong");
    if (const auto *s = std::get_if<SendSMSCodeVerificationState>(&state)) {
        // The failure is tested first because std::get<bool> throws when the variant holds
        // something else; false is a refusal that comes without a Failure.
        if (const Failure *f = failureOf(s->option))
            AppUtils::showFlushBar(this, AccountUi::failureText(*f, fallback));
        else if (std::get<bool>(s->option))
            AppUtils::showSuccessFlushBar(this, QStringLiteral("SMS code sent successfully"));
        else
            AppUtils::showFlushBar(this, QStringLiteral("Failed to send SMS code"));
    } else if (const auto *s = std::get_if<VerifySmsMFAState>(&state)) {
        if (const Failure *f = failureOf(s->option))
            AppUtils::showFlushBar(this, AccountUi::failureText(*f, fallback));
        else if (std::get<bool>(s->option))
            smsCodeVerified(s->verificationCode, s->phoneNumber);
        else
            AppUtils::showFlushBar(this, QStringLiteral("Code incorrect"));
    } else if (const auto *s = std::get_if<EnableSmsMFAState>(&state)) {
        if (const Failure *f = failureOf(s->option))
            AppUtils::showFlushBar(this, AccountUi::failureText(*f, fallback));
        else if (std::get<bool>(s->option))
            smsEnabled(s->verificationCode);
        else
            AppUtils::showFlushBar(this, QStringLiteral("Access Code incorrect"));
    } else if (const auto *s = std::get_if<LoginAccessCodeState>(&state)) {
        completeMfaSignIn(this, s->option);
    }
}

void PhoneNumberCodeScreen::smsCodeVerified(const QString &code, const QString &number) {
    // The code is accepted: the errors of the codes refused before it no longer hold.
    AppUtils::hideErrorFlushBars(this);
    // A pending SMS factor is enabled before anything else; the flow goes on in smsEnabled once
    // EnableSmsMFAState reports success. Without an access code the checks below decide instead.
    if (isOn(m_facts.smsAuthPending) && m_facts.accessCode) {
        m_deps.mfa.add(EnableSmsMFA{number, code, *m_facts.accessCode});
        return;
    }
    MfaFacts next = m_facts;
    next.smsVerificationCode = code;
    // Backup codes and authenticator id belong to an app registration, so values from an earlier
    // one must not travel on to the next page.
    next.backupCodes.clear();
    next.authenticatorId.reset();
    if (isOn(m_facts.appAuthPending)) {
        NavigationHelper::push(this, new AuthenticatorAppSetupScreen(m_deps, next));
    } else if (isOn(m_facts.appAuthEnabled)) {
        NavigationHelper::push(this, new AuthenticationCodeScreen(m_deps, next));
    } else if (!isOn(m_facts.smsAuthEnabled) || !m_facts.accessCode) {
        m_deps.mfa.add(EnableSmsMFAByUserId{number, code});
    } else {
        // Example: SMS enabled, access code known, both app flags absent. No other factor is due,
        // so the login goes out with this SMS code and the e-mail code, if there was one.
        m_deps.mfa.add(
            LoginByAccessCode{*m_facts.accessCode, std::nullopt, code, m_facts.emailAuthCode});
    }
}

void PhoneNumberCodeScreen::smsEnabled(const QString &code) {
    AppUtils::hideErrorFlushBars(this);
    MfaFacts next = m_facts;
    next.smsVerificationCode = code;
    next.backupCodes.clear();
    next.authenticatorId.reset();
    if (isOn(m_facts.appAuthPending)) {
        NavigationHelper::replace(this, new AuthenticatorAppSetupScreen(m_deps, next));
    } else if (isOn(m_facts.appAuthEnabled)) {
        NavigationHelper::push(this, new AuthenticationCodeScreen(m_deps, next));
    } else if (!m_facts.accessCode) {
        // Without an access code there is nothing to send in LoginByAccessCode, so the flow ends
        // on the success page.
        NavigationHelper::pushAndRemoveUntil(this, new SuccessMFAScreen(m_deps));
    } else {
        m_deps.mfa.add(
            LoginByAccessCode{*m_facts.accessCode, std::nullopt, code, m_facts.emailAuthCode});
    }
}
