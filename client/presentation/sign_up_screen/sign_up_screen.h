#pragma once
// The sign-up screen: a title bar over the sign-up form, on a machine of its own.
#include <memory>

#include "presentation/core/account_deps.h"
#include "presentation/core/progress_loader/base_mixin.h"

class SignUpBloc;

class SignUpScreen final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignUpScreen)

  public:
    explicit SignUpScreen(AccountDeps deps, QWidget *parent = nullptr);
    ~SignUpScreen() override;

  private:
    std::unique_ptr<SignUpBloc> m_bloc;
};
