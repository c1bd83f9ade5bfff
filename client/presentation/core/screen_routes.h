#pragma once
// Screens that other screens open by name: the opener needs neither the screen's header nor its
// dependencies, and a screen built elsewhere joins by defining its route at start-up.
#include <QString>
#include <QVariantMap>
#include <functional>

class QWidget;

namespace Routes {
inline const QString signIn = QStringLiteral("SignInScreen");
inline const QString signUp = QStringLiteral("SignUpScreen");
inline const QString userAgreement = QStringLiteral("UserAgreementScreen");
// Arguments "email" (as the opener has it) and "screenName" ("SignUpScreen" or
// "ChangePassword").
inline const QString verificationCode = QStringLiteral("VerificationCodeScreen");
inline const QString mfaSettings = QStringLiteral("AuthenticatorAppScreen");
// The single sign-on completion. Arguments "code" and "state" (from the provider's return) and
// "isLogin" (false: a sign-up).
inline const QString ssoCallback = QStringLiteral("CallBackScreen");
inline const QString switchAccount = QStringLiteral("SwitchAccountScreen");
inline const QString network = QStringLiteral("NetworkScreen");
inline const QString changePassword = QStringLiteral("ChangePasswordScreen");
// Arguments "email" (trimmed) and "code" (the accepted reset code).
inline const QString newPassword = QStringLiteral("NewPasswordScreen");
inline const QString userSwitching = QStringLiteral("UserSwitchingScreen");
inline const QString systemSetting = QStringLiteral("SystemSettingScreen");
// Argument "onClose": run once a language is chosen (the side menu's close).
inline const QString changeLanguage = QStringLiteral("ChangeLanguageScreen");
inline const QString aboutUs = QStringLiteral("AboutUsScreen");
inline const QString privacyTerms = QStringLiteral("PrivacyTermsScreen");
// The argument holding an action the opened screen runs when it is done (the side menu's
// close, for one): a RouteAction.
inline const QString onCloseArgument = QStringLiteral("onClose");
}  // namespace Routes

using RouteAction = std::function<void()>;
Q_DECLARE_METATYPE(RouteAction)

inline QVariantMap routeWithOnClose(const RouteAction &onClose) {
    return {{Routes::onCloseArgument, QVariant::fromValue(onClose)}};
}

class ScreenRoutes final {
  public:
    // Makes a new screen from the opener's arguments.
    using Factory = std::function<QWidget *(const QVariantMap &arguments)>;

    static void define(const QString &name, Factory factory);
    static void remove(const QString &name);
    static bool defined(const QString &name);
    // A new screen, or null (with a warning) when no screen answers to `name`.
    static QWidget *make(const QString &name, const QVariantMap &arguments = {});
};
