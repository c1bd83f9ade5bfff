/*
 * Registers the makers of the account screens, from sign-in and sign-up to the authenticator app
 * and the verification code. The AppWidget overload only fetches the shell's AccountDeps and
 * passes them on.
 */
#include "presentation/sign_in_screen/account_routes.h"

#include "presentation/core/app_widget.h"
#include "presentation/core/screen_routes.h"
#include "presentation/mfa_setup/authenticator_app_screen.h"
#include "presentation/sign_in_screen/sign_in_screen.h"
#include "presentation/sign_up_screen/sign_up_screen.h"
#include "presentation/user_agreement/user_agreement_screen.h"
#include "presentation/verification_code_screen/verification_code_screen.h"

void defineAccountRoutes(const AccountDeps &deps) {
    // The makers run long after this call has returned, so they capture deps by value; a captured
    // reference would dangle.
    ScreenRoutes::define(Routes::signIn,
                         [deps](const QVariantMap &) { return new SignInScreen(deps); });
    ScreenRoutes::define(Routes::mfaSettings,
                         [deps](const QVariantMap &) { return new AuthenticatorAppScreen(deps); });
    ScreenRoutes::define(Routes::userAgreement,
                         [](const QVariantMap &) { return new UserAgreementScreen; });
    ScreenRoutes::define(Routes::signUp,
                         [deps](const QVariantMap &) { return new SignUpScreen(deps); });
    // Both texts come from the opener's arguments, and a key left out reads as an empty string.
    ScreenRoutes::define(Routes::verificationCode, [deps](const QVariantMap &a) {
        return new VerificationCodeScreen(deps.auth, a.value(QStringLiteral("email")).toString(),
                                          a.value(QStringLiteral("screenName")).toString());
    });
}

void defineAccountRoutes(AppWidget &shell) {
    defineAccountRoutes(shell.accountDeps());
}
