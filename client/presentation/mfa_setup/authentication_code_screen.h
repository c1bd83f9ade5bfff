#pragma once
// The six-character authenticator code: enables the app, or completes a sign-in whose factor
// is the app.
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class AuthenticationCodeScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthenticationCodeScreen)

  public:
    AuthenticationCodeScreen(AccountDeps deps, MfaFacts facts, QWidget *parent = nullptr);

  private:
    void codeCompleted(const QString &code);
    void onState(const MfaState &state);

    AccountDeps m_deps;
    MfaFacts m_facts;
};
