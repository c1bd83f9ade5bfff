/*
 * Registers a maker for each account route; a maker builds its screen when it is run, from the
 * machines that `deps` returns at that moment and, where needed, from the route's argument map.
 * Both public overloads pass through one local define() and differ only in whether the machines
 * are a stored copy or asked of the shell.
 */
#include "presentation/account_routes.h"

#include <functional>

#include "presentation/core/app_widget.h"
#include "presentation/core/screen_routes.h"
#include "presentation/mfa_setup/authenticator_app_screen.h"
#include "presentation/sign_in_screen/callback_screen.h"
#include "presentation/sign_in_screen/sign_in_screen.h"
#include "presentation/sign_up_screen/sign_up_screen.h"
#include "presentation/user_agreement/user_agreement_screen.h"
#include "presentation/verification_code_screen/verification_code_screen.h"

namespace {

// `deps` is asked when a screen opens, so that defining the routes makes no facade.
void define(const std::function<AccountDeps()> &deps) {
    ScreenRoutes::define(Routes::signIn,
                         [deps](const QVariantMap &) { return new SignInScreen(deps()); });
    ScreenRoutes::define(Routes::mfaSettings, [deps](const QVariantMap &) {
        return new AuthenticatorAppScreen(deps());
    });
    // An argument missing from the map becomes an empty string or false, and the screen is still
    // made.
    ScreenRoutes::define(Routes::ssoCallback, [deps](const QVariantMap &a) {
        return new CallBackScreen(deps(), a.value(QStringLiteral("code")).toString(),
                                  a.value(QStringLiteral("state")).toString(),
                                  a.value(QStringLiteral("isLogin")).toBool());
    });
    ScreenRoutes::define(Routes::userAgreement,
                         [](const QVariantMap &) { return new UserAgreementScreen; });
    ScreenRoutes::define(Routes::signUp,
                         [deps](const QVariantMap &) { return new SignUpScreen(deps()); });
    ScreenRoutes::define(Routes::verificationCode, [deps](const QVariantMap &a) {
        return new VerificationCodeScreen(deps().auth, a.value(QStringLiteral("email")).toString(),
                                          a.value(QStringLiteral("screenName")).toString());
    });
}

}  // namespace

void defineAccountRoutes(const AccountDeps &deps) {
    // The lambda holds its own copy of the struct, so the caller's need not outlive this call.
    define([deps] { return deps; });
}

void defineAccountRoutes(AppWidget &shell) {
    // Only the shell's address is kept, so the shell must outlive every opening of these routes.
    define([shell = &shell] { return shell->accountDeps(); });
}
