#pragma once
// The e-mail code of a sign-in: asks the cloud to mail a code, takes it, and leads on to the
// next pending factor or completes the sign-in.
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class CodeEntry;
class ResendCountdown;

class EmailCodeScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmailCodeScreen)

  public:
    EmailCodeScreen(AccountDeps deps, MfaFacts facts, QWidget *parent = nullptr);
    const ResendCountdown &countdown() const;

  private:
    void sendEmailCode();
    void onState(const MfaState &state);
    void codeAccepted(const QString &code);

    AccountDeps m_deps;
    MfaFacts m_facts;
    CodeEntry *m_entry;
};
