#pragma once
// Screens by name, so that a screen can open another one without including it: the shell
// registers each screen's maker once at start-up, and the opener asks for a fresh page by name.
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

// What an opener hands to the screen it opens.
struct RouteArguments {
    QStringList texts;
    // An action the opened screen runs when it is done (the side menu's close, for one).
    std::function<void()> onClose;
};

// The names of the screens that others open.
namespace Routes {
inline const QString networkScreen = QStringLiteral("NetworkScreen");
inline const QString signInScreen = QStringLiteral("SignInScreen");
inline const QString switchAccountScreen = QStringLiteral("SwitchAccountScreen");
inline const QString userSwitchingScreen = QStringLiteral("UserSwitchingScreen");
inline const QString changePasswordScreen = QStringLiteral("ChangePasswordScreen");
// Opened by the verification screen with the address and the verified reset code.
inline const QString newPasswordScreen = QStringLiteral("NewPasswordScreen");
// Opened by the change-password screen with the address as typed and "ChangePassword".
inline const QString verificationCodeScreen = QStringLiteral("VerificationCodeScreen");
inline const QString authenticatorAppScreen = QStringLiteral("AuthenticatorAppScreen");
}  // namespace Routes

class RouteTable {
  public:
    using Maker = std::function<QWidget *(const RouteArguments &)>;

    // A later registration of the same name replaces the earlier one.
    static void add(const QString &name, Maker maker);
    static bool has(const QString &name);
    // A new page, or nullptr when no screen of that name is registered.
    static QWidget *make(const QString &name, const RouteArguments &arguments = {});
};
