/*
 * Registers a maker for each of the shell's own screens under its route name. A maker gets the
 * arguments of the opening as a map and returns a new widget; some read an e-mail, a code or a
 * close action from it. The AppWidget overload gathers the shell's machines and the program-wide
 * services into ShellRouteDeps, hands them to the other overload and then adds the account routes.
 */
#include "presentation/shell_routes.h"

#include "presentation/about_us/about_us_screen.h"
#include "presentation/account_routes.h"
#include "presentation/change_language/change_language_screen.h"
#include "presentation/change_password/change_password_screen.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/screen_routes.h"
#include "presentation/network_screen/network_screen.h"
#include "presentation/new_password/new_password_screen.h"
#include "presentation/privacy_terms/privacy_terms_screen.h"
#include "presentation/quit_on_signal.h"
#include "presentation/switch_account/switch_account_screen.h"
#include "presentation/switch_user/switch_user_screen.h"
#include "presentation/system_setting/system_setting_screen.h"

namespace {

// A missing argument gives a default-constructed RouteAction, so whoever needs a callable must
// check the result first.
RouteAction onClose(const QVariantMap &arguments) {
    return arguments.value(Routes::onCloseArgument).value<RouteAction>();
}

}  // namespace

void defineShellRoutes(const ShellRouteDeps &deps) {
    // The maker outlives this call and so copies deps. The copy still holds references, so the
    // machines behind them must live as long as the route is in use.
    ScreenRoutes::define(Routes::network, [deps](const QVariantMap &) -> QWidget * {
        return new NetworkScreen(
            NetworkListItem::Deps{deps.networkBloc, deps.zelvord, deps.clock, deps.session},
            ZelvorDrawer::Deps{deps.logoutBloc, deps.zelvord, deps.quit});
    });
    ScreenRoutes::define(Routes::switchAccount, [deps](const QVariantMap &a) -> QWidget * {
        return new SwitchAccountScreen(deps.switchAccountBloc, onClose(a));
    });
    ScreenRoutes::define(Routes::userSwitching,
                         [](const QVariantMap &) -> QWidget * { return new UserSwitchingScreen; });
    ScreenRoutes::define(Routes::changePassword,
                         [](const QVariantMap &) -> QWidget * { return new ChangePasswordScreen; });
    ScreenRoutes::define(Routes::newPassword, [](const QVariantMap &a) -> QWidget * {
        // A key left out of the map reads as an empty string; the screen is made all the same.
        return new NewPasswordScreen({a.value(QStringLiteral("email")).toString(),
                                      a.value(QStringLiteral("code")).toString()});
    });
    ScreenRoutes::define(Routes::systemSetting,
                         [](const QVariantMap &) -> QWidget * { return new SystemSettingScreen; });
    ScreenRoutes::define(Routes::changeLanguage, [](const QVariantMap &a) -> QWidget * {
        // A missing close action is replaced by one that does nothing, so this screen gets a
        // callable either way.
        const RouteAction close = onClose(a);
        return new ChangeLanguageScreen(close ? close : [] {});
    });
    ScreenRoutes::define(Routes::aboutUs,
                         [](const QVariantMap &) -> QWidget * { return new AboutUsScreen; });
    ScreenRoutes::define(Routes::privacyTerms,
                         [](const QVariantMap &) -> QWidget * { return new PrivacyTermsScreen; });
}

void defineShellRoutes(AppWidget &shell) {
    // The fields are filled by position: this order must follow the declaration of ShellRouteDeps.
    defineShellRoutes(ShellRouteDeps{
        shell.networkBloc(), shell.logoutBloc(), shell.switchAccountBloc(), ZelvordImpl::instance(),
        Clock::system(), StorageManager::sessionValues(), [] { QuitOnSignal::quitNow(); }});
    defineAccountRoutes(shell);
}
