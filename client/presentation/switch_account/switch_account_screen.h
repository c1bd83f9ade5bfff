#pragma once
// The accounts of the signed-in user, to move the sign-in to another one. After a sign-in the
// screen has no way back but "Skip"; from the side menu it has the back arrow and closes the
// menu once the switch is done.
#include <QWidget>
#include <functional>
#include <vector>

#include "application/auth/switch_account/switch_account_bloc.h"
#include "domain/core/response_model/account.h"

class QVBoxLayout;
class SwitchUserTile;

class SwitchAccountForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SwitchAccountForm)

  public:
    SwitchAccountForm(SwitchAccountBloc &bloc, std::function<void()> closeCallback,
                      QWidget *parent = nullptr);
    std::vector<SwitchUserTile *> rows() const;

  protected:
    void showEvent(QShowEvent *event) override;

  private:
    void onState(const SwitchAccountState &state);
    // Reads the stored accounts and account id and draws the rows from them.
    void redrawFromStore();

    SwitchAccountBloc &m_bloc;
    std::function<void()> m_closeCallback;
    std::vector<Account> m_accounts;
    QString m_currentAccountId;
    bool m_loaded = false;
    QVBoxLayout *m_list;
};

class SwitchAccountScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SwitchAccountScreen)

  public:
    SwitchAccountScreen(SwitchAccountBloc &bloc, std::function<void()> closeCallback = {},
                        QWidget *parent = nullptr);
    SwitchAccountForm *form() const { return m_form; }

  private:
    SwitchAccountForm *m_form;
};
