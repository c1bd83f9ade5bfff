#pragma once
// The SMS code: checks it, then enables SMS, leads on to the authenticator app, or completes
// the sign-in.
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class CodeEntry;
class ResendCountdown;

class PhoneNumberCodeScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PhoneNumberCodeScreen)

  public:
    PhoneNumberCodeScreen(AccountDeps deps, MfaFacts facts, QWidget *parent = nullptr);
    const ResendCountdown &countdown() const;

  private:
    void resendOTP();
    void onState(const MfaState &state);
    void smsCodeVerified(const QString &code, const QString &number);
    void smsEnabled(const QString &code);

    AccountDeps m_deps;
    MfaFacts m_facts;
    CodeEntry *m_entry;
};
