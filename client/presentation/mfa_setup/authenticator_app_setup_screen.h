#pragma once
// Asks the cloud for a new authenticator registration and shows its QR code and key.
#include <optional>

#include "domain/mfa/qr_code_response/qr_code_detail.h"
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/mfa_setup/mfa_facts.h"

class QLabel;

class AuthenticatorAppSetupScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthenticatorAppSetupScreen)

  public:
    AuthenticatorAppSetupScreen(AccountDeps deps, MfaFacts facts, QWidget *parent = nullptr);

  private:
    void onState(const MfaState &state);
    void show(const QrCodeDetail &detail);

    AccountDeps m_deps;
    MfaFacts m_facts;
    std::optional<QrCodeDetail> m_detail;
    QLabel *m_qr;
    QLabel *m_key;
};
