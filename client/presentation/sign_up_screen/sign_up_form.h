#pragma once
// The sign-up form: e-mail, password with the rules panel, confirmation, and the
// identity-provider buttons in their registration form.
#include <QWidget>

#include "application/auth/sign_up_bloc/sign_up_state.h"
#include "presentation/core/account_deps.h"

class BasePage;
class SignUpBloc;
class QToolButton;
class ZelvorTextInput;

class SignUpForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignUpForm)

  public:
    SignUpForm(AccountDeps deps, SignUpBloc &bloc, BasePage *page, QWidget *parent = nullptr);

  private:
    void onState(const SignUpState &state);
    void openVerification();

    AccountDeps m_deps;
    SignUpBloc &m_bloc;
    BasePage *m_page;
    bool m_verifying = false;
    ZelvorTextInput *m_email;
    ZelvorTextInput *m_password;
    ZelvorTextInput *m_confirm;
    QToolButton *m_eye;
    QToolButton *m_confirmEye;
};
