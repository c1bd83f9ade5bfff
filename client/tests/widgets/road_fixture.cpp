/*
 * Sets up a client for widget tests, with real facades and blocs behind a 375 by 667 window, and
 * takes it down after each test. SetUp builds from the bottom up: storage, facades, the blocs that
 * refer to them, routes, then the window with its navigator. Seven routes lead to bare widgets
 * that record their arguments in opened, so a test can check where a screen led. client and
 * zelvord are dereferenced at once, so they must exist before SetUp runs.
 */
#include "road_fixture.h"

#include <QLabel>
#include <QVBoxLayout>

#include "application/auth/change_password_bloc/change_password_bloc.h"
#include "application/auth/new_password_bloc/new_password_bloc.h"
#include "application/network_detail/network_detail_bloc.h"
#include "domain/config/settings.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/timeout_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/core/zc_loader.h"
#include "presentation/injection.h"
#include "presentation/shell_routes.h"

using namespace std::chrono_literals;

void RoadTest::SetUp() {
    // Storage is opened first because the facades and blocs below are given its session values and
    // preferences.
    StorageManager::open(QString(), QString());
    Translations::load(QLocale(QStringLiteral("en")));
    auth = std::make_unique<AuthFacadeImpl>(*client, StorageManager::sessionValues());
    networkFacade = std::make_unique<NetworkFacadeImpl>(*client, *zelvord,
                                                        StorageManager::preferences(), clock);
    networkBloc =
        std::make_unique<NetworkBloc>(*networkFacade, *zelvord, StorageManager::preferences(),
                                      std::make_unique<TimeoutManager>(clock), clock);
    logoutBloc = std::make_unique<LogoutBloc>(*auth);
    switchAccountBloc = std::make_unique<SwitchAccountBloc>(*auth, *networkFacade);
    // The container serves the screens that make their own machine per visit.
    getIt().reset();
    // The factory captures a plain pointer that does not keep the facade alive, so it may run only
    // until TearDown resets auth.
    AuthFacadeImpl *authFacade = auth.get();
    getIt().registerFactory<NewPasswordBloc>(
        [authFacade] { return std::make_unique<NewPasswordBloc>(*authFacade); });
    getIt().registerFactory<ChangePasswordBloc>(
        [] { return std::make_unique<ChangePasswordBloc>(); });
    NetworkFacadeImpl *facade = networkFacade.get();
    getIt().registerFactory<NetworkDetailBloc>(
        [facade] { return std::make_unique<NetworkDetailBloc>(*facade); });

    // Quitting only adds to quits, so a test can count the requests while the process runs on.
    defineShellRoutes(ShellRouteDeps{*networkBloc, *logoutBloc, *switchAccountBloc, *zelvord, clock,
                                     StorageManager::sessionValues(), [this] { ++quits; }});
    for (const QString &name :
         {Routes::signIn, Routes::verificationCode, Routes::mfaSettings, Routes::systemSetting,
          Routes::changeLanguage, Routes::aboutUs, Routes::privacyTerms}) {
        ScreenRoutes::define(name, [this, name](const QVariantMap &a) -> QWidget * {
            QStringList texts;  // the arguments' values, in the order of their names
            for (const QVariant &value : a) texts << value.toString();
            // Each build adds one entry: opening a screen twice with a=1 and b=2 leaves two lists
            // of "1", "2".
            opened[name].push_back(texts);
            auto *page = new QWidget;
            page->setObjectName(QStringLiteral("standIn") + name);
            return page;
        });
    }

    window = std::make_unique<QWidget>();
    window->resize(375, 667);
    auto *column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    // The window owns the navigator through Qt's parent link, so this pointer is good only until
    // the window is reset.
    navigator = new Navigator(window.get());
    column->addWidget(navigator);
    NavigationService::navigatorKey() = navigator;
    window->show();
}

void RoadTest::TearDown() {
    ZelvorLoader::hide();
    // The window goes first, since its screens may still use the blocs; the blocs go before the
    // facades they refer to.
    window.reset();
    switchAccountBloc.reset();
    logoutBloc.reset();
    networkBloc.reset();
    networkFacade.reset();
    auth.reset();
    getIt().reset();
    StorageManager::open(QString(), QString());
}

void RoadTest::openHome() {
    navigator->push(ScreenRoutes::make(Routes::network));
}

// Writes the session straight to storage, without going through the auth facade.
void RoadTest::signIn(const char *userId, const char *email, const char *token,
                      const char *accountId) {
    User user;
    user.userId = userId;
    user.email = email;
    user.token = token;
    user.accountId = accountId;
    StorageManager::saveUserSession(user);
}

QString RoadTest::stored(const char *key) {
    return StorageManager::readData(QString::fromLatin1(key)).value_or(QStringLiteral("<none>"));
}

// Matches kind against object names at any depth in the window; a bar without a message label adds
// nothing to the list.
QStringList RoadTest::bars(const char *kind) const {
    QStringList texts;
    for (QWidget *bar : window->findChildren<QWidget *>(QLatin1String(kind)))
        if (auto *label = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage")))
            texts << label->text();
    return texts;
}
