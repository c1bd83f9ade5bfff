#pragma once
// The first step of a password reset: the account's address. A valid one opens the
// verification screen, which sends the reset code; this screen sends nothing itself.
#include <QWidget>
#include <memory>

#include "application/auth/change_password_bloc/change_password_bloc.h"

class ZelvorTextInput;

class ChangePasswordForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChangePasswordForm)

  public:
    explicit ChangePasswordForm(ChangePasswordBloc &bloc, QWidget *parent = nullptr);
    void onSubmitPressed();

  private:
    void onState(const ChangePasswordState &state);

    ChangePasswordBloc &m_bloc;
    ZelvorTextInput *m_email;
};

class ChangePasswordScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChangePasswordScreen)

  public:
    explicit ChangePasswordScreen(std::unique_ptr<ChangePasswordBloc> bloc = nullptr,
                                  QWidget *parent = nullptr);
    ~ChangePasswordScreen() override;

  private:
    std::unique_ptr<ChangePasswordBloc> m_bloc;
};
