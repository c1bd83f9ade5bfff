#pragma once
// The side menu of the network list: the way to every other screen, and the client side of
// signing out (disconnecting the user's networks, the device report, handing the sign-out to
// the program's LogoutBloc and, once the cloud has answered, clearing the stored sign-in).
#include <QWidget>
#include <functional>

#include "application/logout_bloc/logout_state.h"

class LogoutBloc;
class QVBoxLayout;
class QGraphicsDropShadowEffect;
class Zelvord;

class ZelvorDrawer final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorDrawer)

  public:
    struct Deps {
        LogoutBloc &logoutBloc;
        Zelvord &zelvord;
        // Ends the program; quitting leaves every connection up in the daemon.
        std::function<void()> quit;
    };

    ZelvorDrawer(std::function<bool()> isDrawerOpen, std::function<void()> closeDrawer, Deps deps,
                 QWidget *parent = nullptr);

    // Re-reads the stored sign-in and redraws the rows.
    void redraw();
    // The panel's shadow: the accent colour while open.
    void updateShadow();
    // The daemon side of signing out: disconnect all, then start the device report.
    void logout(std::function<void()> done);
    // Disconnects every connected network of the user, one after the other. An answer that
    // is not the daemon's connected list disconnects nothing.
    void disconnectAllNetwork(const QString &userId, std::function<void()> done);

    bool signedIn() const { return m_signedIn; }
    QWidget *panel() const { return m_panel; }

  protected:
    void resizeEvent(QResizeEvent *) override;

  private:
    void rebuildRows();
    void signOut();
    void onLogoutState(const LogoutState &state);
    void disconnectNext(QString userId, std::vector<std::int32_t> vynids, std::size_t next,
                        std::function<void()> done);

    std::function<bool()> m_isDrawerOpen;
    std::function<void()> m_closeDrawer;
    Deps m_deps;
    bool m_signedIn = false;
    QString m_email;
    // The user whose sign-out this menu started, until its result is handled.
    std::optional<QString> m_signingOut;
    QWidget *m_scrim;
    QWidget *m_panel;
    QGraphicsDropShadowEffect *m_shadow;
    QVBoxLayout *m_rows;
};
