#pragma once
// The last step of a password reset: the new password twice, judged by the rules panel, sent
// with the address and the code that the verification screen checked.
#include <QWidget>
#include <memory>

#include "application/auth/new_password_bloc/new_password_bloc.h"

class QToolButton;
class ZelvorTextInput;

class NewPasswordForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NewPasswordForm)

  public:
    NewPasswordForm(NewPasswordBloc &bloc, QString emailAddress, QString code,
                    QWidget *parent = nullptr);

  private:
    void onState(const NewPasswordState &state);
    void submit();

    NewPasswordBloc &m_bloc;
    QString m_emailAddress;
    QString m_code;
    ZelvorTextInput *m_password;
    ZelvorTextInput *m_confirm;
    QToolButton *m_passwordEye;
    QToolButton *m_confirmEye;
};

class NewPasswordScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NewPasswordScreen)

  public:
    // `arguments`: the address (trimmed) and the verified code. Without a machine of its own the
    // screen asks the dependency container for one.
    explicit NewPasswordScreen(const QStringList &arguments,
                               std::unique_ptr<NewPasswordBloc> bloc = nullptr,
                               QWidget *parent = nullptr);
    ~NewPasswordScreen() override;

  private:
    std::unique_ptr<NewPasswordBloc> m_bloc;
};
