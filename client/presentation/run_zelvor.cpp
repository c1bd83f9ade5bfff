/*
 * Sets up process-wide state, then builds the shell and, on a desktop, the window, tray and
 * channel around it. The rest of the desktop set-up waits in a zero timer and runs once the event
 * loop turns, after runZelvor() has returned. The caller must therefore keep the returned object
 * for the whole run.
 */
#include "presentation/run_zelvor.h"

#include <QTimer>

#include "domain/logs/cloud_logging.h"
#include "presentation/common/fonts.h"
#include "presentation/common/package_info.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/desktop_platform.h"
#include "presentation/core/tray_click_listener.h"
#include "presentation/shell_routes.h"
#include "presentation/zelvor_application.h"

// Defined here because unique_ptr needs the complete member types to delete them, and the header
// only forward-declares them.
ZelvorUi::~ZelvorUi() = default;

void prepareZelvor() {
    ZelvorApplication::setApplicationName(QStringLiteral("zelvor_dodozeda"));
    PackageInfo::setFromBuild();
    ZelvorApplication::setQuitOnLastWindowClosed(false);
    CloudLogging::useSessionValues(&StorageManager::sessionValues());
    StorageManager::initialize();
    ZelvorApplication::installErrorHandlers();
    Fonts::load();
}

std::unique_ptr<ZelvorUi> runZelvor() {
    auto ui = std::make_unique<ZelvorUi>();
    ui->shell = std::make_unique<AppWidget>([](AppWidget &shell) { defineShellRoutes(shell); });
    if (!AppUtils::isDesktop()) {
        ui->shell->show();
        return ui;
    }
    ui->window = std::make_unique<QtDesktopWindow>(ui->shell.get());
    ui->tray = std::make_unique<QtSystemTray>();
    ui->channel = std::make_unique<QtWindowChannel>(ui->shell.get());
#ifdef Q_OS_LINUX
    ui->tray->setContextMenu(Tray::menu());
#endif
    ZelvorUi *raw = ui.get();
    // With the shell as context, the callback is dropped if the shell is destroyed first, so raw
    // is not used after that.
    QTimer::singleShot(0, raw->shell.get(), [raw] {
        setUpWindow(*raw->window, *raw->tray);
        // Tray events before this point are not handled.
        raw->listener =
            std::make_unique<TrayClickListener>(*raw->window, *raw->tray, *raw->channel);
        raw->tray->listen(raw->listener.get());
    });
    return ui;
}
