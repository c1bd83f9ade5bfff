#pragma once
// The single sign-on completion: a blank page that hands the provider's code and state to the
// cloud and continues like the password sign-in.
#include <optional>

#include "application/auth/sso_login/sso_login_state.h"
#include "application/mfa/mfa_state.h"
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"

class CallBackScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CallBackScreen)

  public:
    CallBackScreen(AccountDeps deps, QString code, QString state, bool isLogin,
                   QWidget *parent = nullptr);

  private:
    void onState(const SsoLoginState &state);
    void onMfaState(const MfaState &state);

    AccountDeps m_deps;
    std::optional<MFAResponse> m_challenge;
};
