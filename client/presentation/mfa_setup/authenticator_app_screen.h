#pragma once
// The MFA settings page: which factors are on, turning e-mail on, starting the SMS or
// authenticator set-up, and turning a factor off after a confirmation.
#include <optional>

#include "domain/mfa/mfa_settings.h"
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class QLabel;
class QDialog;

class AuthenticatorAppScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthenticatorAppScreen)

  public:
    explicit AuthenticatorAppScreen(AccountDeps deps, QWidget *parent = nullptr);
    // The confirmation dialog while it is open.
    QDialog *openDialog() const { return m_dialog; }

  private:
    enum class Factor { app, sms, email };
    void tap(Factor factor);
    void confirmDisable(Factor factor);
    void onState(const MfaState &state);
    void redraw();

    AccountDeps m_deps;
    std::optional<SettingData> m_settings;
    QLabel *m_status[3];
    QDialog *m_dialog = nullptr;
};
