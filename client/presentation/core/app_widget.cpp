/*
 * Runs the shell around the root navigator. The shared state machines come from the injection
 * container and live as long as the shell, which lends them to the screens by reference. States of
 * AppBloc flow into onAppState, which sets the theme and the text table and then tells the pages
 * through languageChanged. Mouse events arrive through a filter on the whole application, where
 * m_pressAt and m_pressed carry a press over to the moves that follow it.
 */
#include "presentation/core/app_widget.h"

#include <QApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "domain/core/async.h"
#include "domain/logs/cloud_logging.h"
#include "presentation/check_updates/check_updates.h"
#include "presentation/common/localization/app_translations_delegate.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/theme_manager.h"
#include "presentation/common/utils.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_loader.h"
#include "presentation/injection.h"

Q_LOGGING_CATEGORY(lcShell, "zelvor.shell")

AppWidget::AppWidget(const DefineRoutes &defineRoutes, QWidget *parent)
    : QWidget(parent),
      m_appBloc(getIt().create<AppBloc>()),
      m_networkBloc(getIt().create<NetworkBloc>()),
      m_mfaBloc(getIt().create<MfaBloc>()),
      m_logoutBloc(getIt().create<LogoutBloc>()),
      m_switchAccountBloc(getIt().create<SwitchAccountBloc>()),
      m_signInBloc(getIt().create<SignInBloc>()),
      m_ssoLoginBloc(getIt().create<SsoLoginBloc>()),
      m_navigator(new Navigator(this)) {
    setObjectName(QStringLiteral("appShell"));
    setWindowTitle(QStringLiteral("ZelvorDodozeda"));
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);
    NavigationService::navigatorKey() = m_navigator;

    // A daemon reply that is not "success" reaches the user over the current page.
    connect(&ZelvordImpl::instance(), &ZelvordImpl::showErrorMessage, this,
            [this](const QString &message) {
                AppUtils::showFlushBar(m_navigator->top() ? m_navigator->top() : this, message);
            });
    m_appBloc->listen(this, [this](const AppState &state) { onAppState(state); });
    // The filter sits on the application because a press goes to the control under the pointer,
    // not to the shell.
    qApp->installEventFilter(this);

    // The order counts from here on: the home page is made from the route table, so the routes
    // must be defined first. GetConfig is sent last, when the listener and the home page are in
    // place to take its result.
    defineRoutes(*this);
    m_navigator->push(makeHomePage());
    startUpWork();
    m_appBloc->add(GetConfig{});
}

AppWidget::~AppWidget() {
    // qApp is null once the application object is gone, and then there is no filter left to
    // remove.
    if (qApp) qApp->removeEventFilter(this);
}

AppWidget *AppWidget::of(QWidget *widget) {
    // The search starts with the widget itself, so a shell finds itself; a null widget or one
    // outside any shell gives nullptr.
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (auto *shell = qobject_cast<AppWidget *>(w)) return shell;
    return nullptr;
}

AccountDeps AppWidget::accountDeps() {
    // The bundle holds references to machines that the shell owns, so it must not be used after
    // the shell is destroyed.
    return AccountDeps{authFacade(), *m_signInBloc,           *m_ssoLoginBloc,
                       *m_mfaBloc,   ZelvordImpl::instance(), Clock::system()};
}

QWidget *AppWidget::makeHomePage() {
    return ScreenRoutes::make(Routes::network);
}

void AppWidget::startUpWork() {
    whenDone(CloudLogging::initialise(getIt().create<LogTransport>()), this,
             [](std::optional<QString> error) {
                 if (error) {
                     // Without the logging credentials events stay in the local log; no update
                     // check follows a failed start, as on every platform.
                     qCInfo(lcShell).noquote() << "cloud logging stays local:" << *error;
                     return;
                 }
                 const auto stored =
                     StorageManager::sessionValues().value(QStringLiteral("checkAutoUpdate"));
                 if (CheckUpdates::shouldCheckAtStart(stored))
                     qCInfo(lcShell) << "update check with" << CheckUpdates::feedUrl();
             });
}

void AppWidget::onAppState(const AppState &state) {
    // A time-out only takes the loader away; theme and language stay as they are.
    if (std::holds_alternative<ZelvordTimeOutState>(state)) {
        ZelvorLoader::hide();
        return;
    }
    const auto &initial = std::get<InitialAppState>(state);
    m_theme = initial.themeData;
    ThemeManager::apply(this, m_theme);
    const QLocale locale(initial.locale);
    // An unsupported locale leaves the loaded text table in place. The signal still follows, since
    // the theme may have changed, and it comes last so that pages redraw from the new table.
    if (AppTranslationsDelegate::isSupported(locale)) AppTranslationsDelegate::load(locale);
    emit languageChanged();
}

bool AppWidget::takesOwnDrags(const QWidget *widget) {
    // One marked ancestor is enough, so the children of a marked widget keep their drags too. An
    // unset property reads as false.
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (w->property(ownDragsProperty).toBool()) return true;
    return false;
}

bool AppWidget::eventFilter(QObject *watched, QEvent *event) {
    // A drag that starts anywhere on the window moves it; the press itself still reaches the
    // control under it.
    auto *widget = qobject_cast<QWidget *>(watched);
    // The filter sees the events of every object in the application; those of non-widgets and of
    // other windows, such as separate dialogs, are passed over.
    if (!widget || widget->window() != this) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            m_pressAt = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
            // A widget that follows drags itself (the list's pull-down) keeps them. Asked of
            // the widget under the pointer, as the press also passes its parents.
            m_pressed = !takesOwnDrags(QApplication::widgetAt(m_pressAt));
            break;
        case QEvent::MouseMove:
            // The distance is the sum of both axes and must exceed the limit. With a limit of 10,
            // a press at (100, 100) moved to (105, 105) gives 10 and does nothing, while (106,
            // 105) gives 11 and starts the move.
            if (m_pressed &&
                (static_cast<QMouseEvent *>(event)->globalPosition().toPoint() - m_pressAt)
                        .manhattanLength() > QApplication::startDragDistance()) {
                // Cleared first, so that one press starts at most one move; the window system then
                // takes over the drag, and the release may not arrive here.
                m_pressed = false;
                if (QWindow *handle = windowHandle()) handle->startSystemMove();
            }
            break;
        case QEvent::MouseButtonRelease:
            m_pressed = false;
            break;
        default:
            break;
    }
    // False lets each event go on to its receiver, so clicks work as usual even where a drag could
    // begin.
    return false;
}
