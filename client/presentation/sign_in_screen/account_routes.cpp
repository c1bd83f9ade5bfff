#include "presentation/sign_in_screen/account_routes.h"

#include "presentation/core/app_widget.h"
#include "presentation/core/screen_routes.h"
#include "presentation/mfa_setup/authenticator_app_screen.h"
#include "presentation/sign_in_screen/sign_in_screen.h"

void defineAccountRoutes(const AccountDeps &deps) {
    ScreenRoutes::define(Routes::signIn,
                         [deps](const QVariantMap &) { return new SignInScreen(deps); });
    ScreenRoutes::define(Routes::mfaSettings,
                         [deps](const QVariantMap &) { return new AuthenticatorAppScreen(deps); });
}

void defineAccountRoutes(AppWidget &shell) {
    defineAccountRoutes(shell.accountDeps());
}
