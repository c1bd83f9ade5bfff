#pragma once
// The sign-in screen: a title bar over the sign-in form.
#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"

class SignInForm;

class SignInScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignInScreen)

  public:
    explicit SignInScreen(AccountDeps deps, QWidget *parent = nullptr);
    SignInForm *form() const { return m_form; }

  private:
    SignInForm *m_form;
};
