/*
 * Declares a form that keeps its own input, display flags and an optional MFAResponse as members,
 * and takes sign-in states and MFA states through two separate private handlers. Callers can read
 * the validating and remember-me flags but cannot set them.
 */
#pragma once
// The password sign-in form: e-mail, password with its eye, remember-me, the forgot-password and
// sign-up links, and the identity-provider buttons.
#include <QWidget>
#include <optional>

#include "application/auth/sign_in_bloc/sign_in_state.h"
#include "application/mfa/mfa_state.h"
#include "presentation/core/account_deps.h"

class BasePage;
class QToolButton;
class ZelvorLabeledCheckbox;
class ZelvorTextInput;

class SignInForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignInForm)

  public:
    SignInForm(AccountDeps deps, BasePage *page, QWidget *parent = nullptr);
    bool validating() const { return m_validate; }
    bool rememberMe() const { return m_rememberMe; }

  private:
    void signIn();
    void onState(const SignInState &state);
    void onMfaState(const MfaState &state);
    void revalidate();
    void redrawPasswordHidden();

    AccountDeps m_deps;
    BasePage *m_page;
    bool m_passwordHidden = true;
    bool m_validate = false;
    bool m_rememberMe = false;
    // These three start empty, so "nothing entered or received yet" stays distinct from a value
    // that is present but not valid.
    std::optional<EmailAddress> m_email;
    std::optional<Password> m_password;
    std::optional<MFAResponse> m_challenge;
    ZelvorTextInput *m_emailInput;
    ZelvorTextInput *m_passwordInput;
    QToolButton *m_eye;
    ZelvorLabeledCheckbox *m_remember;
};
