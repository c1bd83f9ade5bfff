#pragma once
// Takes the phone number to which SMS codes go and has the cloud send the first one.
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class PhoneNumberInput;

class PhoneNumberScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PhoneNumberScreen)

  public:
    PhoneNumberScreen(AccountDeps deps, MfaFacts facts, QWidget *parent = nullptr);
    PhoneNumberInput *input() const { return m_input; }

  private:
    void sendCode();
    void onState(const MfaState &state);

    AccountDeps m_deps;
    MfaFacts m_facts;
    PhoneNumberInput *m_input;
};
