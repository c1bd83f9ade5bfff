#pragma once
#include <QWidget>
#include <functional>
#include <memory>

#include "application/app_bloc/app_bloc.h"
#include "application/auth/sign_in_bloc/sign_in_bloc.h"
#include "application/auth/sso_login/sso_login_bloc.h"
#include "application/auth/switch_account/switch_account_bloc.h"
#include "application/logout_bloc/logout_bloc.h"
#include "application/mfa/mfa_bloc.h"
#include "application/network/network_bloc.h"
#include "presentation/core/account_deps.h"

class Navigator;

// The application shell: applies the theme and language that AppBloc holds, provides the state
// machines every screen shares, holds the root navigator with the home page, and moves the
// window when the user drags anywhere on it.
class AppWidget final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppWidget)

  public:
    // Defines the routes of every screen on the shell's machines, before the home page opens;
    // the route table is the program's (defineShellRoutes), above the shell.
    using DefineRoutes = std::function<void(AppWidget &)>;

    explicit AppWidget(const DefineRoutes &defineRoutes, QWidget *parent = nullptr);
    ~AppWidget() override;

    // The shell a widget lies in.
    static AppWidget *of(QWidget *widget);

    AppBloc &appBloc() { return *m_appBloc; }
    NetworkBloc &networkBloc() { return *m_networkBloc; }
    MfaBloc &mfaBloc() { return *m_mfaBloc; }
    LogoutBloc &logoutBloc() { return *m_logoutBloc; }
    SwitchAccountBloc &switchAccountBloc() { return *m_switchAccountBloc; }
    SignInBloc &signInBloc() { return *m_signInBloc; }
    SsoLoginBloc &ssoLoginBloc() { return *m_ssoLoginBloc; }
    // What the account and multi-factor screens work with.
    AccountDeps accountDeps();
    Navigator *navigator() const { return m_navigator; }
    AppTheme theme() const { return m_theme; }

    // A fresh home page: the network list.
    static QWidget *makeHomePage();

    // Set true on a widget that follows drags itself: a drag that starts in it does not move
    // the window.
    static constexpr const char *ownDragsProperty = "zelvorOwnDrags";

  signals:
    // The text table or the theme changed: pages redraw their texts.
    void languageChanged();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    static bool takesOwnDrags(const QWidget *widget);
    void startUpWork();
    void onAppState(const AppState &state);

    std::unique_ptr<AppBloc> m_appBloc;
    std::unique_ptr<NetworkBloc> m_networkBloc;
    std::unique_ptr<MfaBloc> m_mfaBloc;
    std::unique_ptr<LogoutBloc> m_logoutBloc;
    std::unique_ptr<SwitchAccountBloc> m_switchAccountBloc;
    std::unique_ptr<SignInBloc> m_signInBloc;
    std::unique_ptr<SsoLoginBloc> m_ssoLoginBloc;
    Navigator *m_navigator;
    AppTheme m_theme = AppTheme::dark;
    QPoint m_pressAt;
    bool m_pressed = false;
};
