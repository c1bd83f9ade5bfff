/*
 * Sends a code by e-mail, has the typed code checked and moves on to the next factor or the
 * sign-in. The first code is sent as the page opens. A complete code goes to the bloc, whose
 * answers return through onState; it reports errors and hands an accepted code to codeAccepted,
 * which picks the next step.
 */
#include "presentation/mfa_setup/email_code_screen.h"

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/mfa_setup/authentication_code_screen.h"
#include "presentation/mfa_setup/authenticator_app_setup_screen.h"
#include "presentation/mfa_setup/code_entry.h"
#include "presentation/mfa_setup/phone_number_code_screen.h"
#include "presentation/mfa_setup/phone_number_screen.h"
#include "presentation/mfa_setup/resend_countdown.h"

// The text saying where the code went is built from m_facts, because facts has been moved from by
// then; m_facts must therefore be declared before m_entry.
EmailCodeScreen::EmailCodeScreen(AccountDeps deps, MfaFacts facts, QWidget *parent)
    : BasePage(parent, deps.clock),
      m_deps(deps),
      m_facts(std::move(facts)),
      m_entry(new CodeEntry(
          deps.clock, QStringLiteral("Enter email code"),
          QStringLiteral("Copy 6-digit code sent to your email ") +
              m_facts.email.value_or(QString()),
          [this](const QString &code) {
              m_deps.mfa.add(CheckEmailVerificationCode{m_facts.email.value_or(QString()), code});
          },
          [this] { sendEmailCode(); })) {
    setObjectName(QStringLiteral("emailCodeScreen"));
    setContent(mfaPageContent(QStringLiteral("MFA Setup"), false, m_entry));
    listenToMfa(this, m_deps.mfa, [this](const MfaState &state) { onState(state); });
    sendEmailCode();
}

const ResendCountdown &EmailCodeScreen::countdown() const {
    return m_entry->countdown();
}

// Serves both the first send and the resend. The countdown restarts without waiting for the
// answer, so after a failed send the user also has to wait it out.
void EmailCodeScreen::sendEmailCode() {
    m_deps.mfa.add(SendEmailVerificationCode{m_facts.email.value_or(QString()), QString(),
                                             QStringLiteral("1001")});
    m_entry->countdown().start();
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
        completeMfaSignIn(this, s->option);
    }
}

void EmailCodeScreen::codeAccepted(const QString &code) {
    // The errors of the codes refused before this one no longer hold.
    AppUtils::hideErrorFlushBars(this);
    // Works on a copy, so m_facts stays as it was if another code is accepted here later. The
    // values of the other factors are cleared so that none from an earlier pass reaches the next
    // page.
    MfaFacts next = m_facts;
    next.emailAuthCode = code;
    next.smsVerificationCode.reset();
    next.authenticatorId.reset();
    next.backupCodes.clear();
    // SMS comes before the app, and for each a pending set-up before a code request. With SMS and
    // the app both enabled and nothing pending, the SMS code page opens first, and the copied
    // flags still tell it about the app. The sign-in is sent from here only when none of the four
    // flags is on.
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
