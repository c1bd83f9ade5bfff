#pragma once
// Has the cloud e-mail a code and checks the one typed: for sign-up ("SignUpScreen": closes with
// the accepted code) and for a password reset ("ChangePassword": makes way for the new-password
// screen).
#include <memory>

#include "presentation/core/progress_loader/base_mixin.h"

class IAuthFacade;
class VerificationBloc;
struct VerificationState;
class QLabel;
class ZelvorTextInput;

class VerificationCodeScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VerificationCodeScreen)

  public:
    // `email` exactly as the opening screen has it, `screenName` the opening screen.
    VerificationCodeScreen(IAuthFacade &auth, QString email, QString screenName,
                           QWidget *parent = nullptr);
    ~VerificationCodeScreen() override;

  private:
    void onState(const VerificationState &state);

    std::unique_ptr<VerificationBloc> m_bloc;
    QWidget *m_form;
    QWidget *m_scroll = nullptr;
    QLabel *m_busy;
    ZelvorTextInput *m_code;
};
