#pragma once
// Shows the backup codes; once the user says they are saved, completes the sign-in or ends the
// set-up.
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class QPushButton;
class ZelvorLabeledCheckbox;

class AuthenticatorAppSetupFinishScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthenticatorAppSetupFinishScreen)

  public:
    AuthenticatorAppSetupFinishScreen(AccountDeps deps, MfaFacts facts, QWidget *parent = nullptr);

  private:
    // The "Finish" button, once the backup codes are saved.
    void onFinishPressed();
    void onState(const MfaState &state);

    AccountDeps m_deps;
    MfaFacts m_facts;
    bool m_saved = false;
    QPushButton *m_finish;
    ZelvorLabeledCheckbox *m_savedBox = nullptr;
};
