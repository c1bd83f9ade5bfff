/*
 * Moves the window and the tray image together in answer to icon clicks and menu choices, working
 * only through the three interfaces. Hiding changes the image and then hides the window. Showing
 * changes the image, places the window, shows it and raises it last.
 */
#include "presentation/core/tray_click_listener.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTray, "zelvor.tray")

namespace Tray {

QString startupIcon() {
#ifdef Q_OS_WIN
    return QStringLiteral("assets/img/app_logo.ico");
#else
    return QStringLiteral("assets/img/tray_icon_active.png");
#endif
}

// On Windows the three images are one file, so the icon visibly changes only on other systems.
QString hiddenIcon() {
    return startupIcon();
}

QString shownIcon() {
#ifdef Q_OS_WIN
    return QStringLiteral("assets/img/app_logo.ico");
#else
    return QStringLiteral("assets/img/tray_icon_inactive.png");
#endif
}

std::vector<SystemTray::MenuItem> menu() {
    return {{QStringLiteral("show"), QStringLiteral("Show")},
            {QStringLiteral("close"), QStringLiteral("Close")}};
}

}  // namespace Tray

// The three objects are held by reference and must outlive the listener.
TrayClickListener::TrayClickListener(DesktopWindow &window, SystemTray &tray,
                                     WindowChannel &channel)
    : m_window(window), m_tray(tray), m_channel(channel) {}

bool TrayClickListener::windowCountsAsVisible() const {
#ifdef Q_OS_LINUX
    // The Linux tray hosts give no reliable visibility, so an icon click always hides; the
    // menu's "Show" brings the window back.
    return true;
#else
    return m_window.isVisible();
#endif
}

void TrayClickListener::onTrayIconMouseUp() {
    if (windowCountsAsVisible()) {
        m_tray.setIcon(Tray::hiddenIcon());
        m_window.hide();
        return;
    }
    m_tray.setIcon(Tray::shownIcon());
    m_window.center();
    m_window.show();
    bringToFront();
}

QSize TrayClickListener::physicalScreenSize() {
    if (!m_physicalScreenSize) m_physicalScreenSize = m_window.physicalViewSize();
    return *m_physicalScreenSize;
}

// Every key but "show" hides the window, so "close" does not end the program. For "show", the
// window's x is twice the physical view width less 375: a view 750 wide gives 1125.
void TrayClickListener::onTrayMenuItemClick(const QString &key) {
    if (key != QStringLiteral("show")) {
        m_tray.setIcon(Tray::hiddenIcon());
        m_window.hide();
        return;
    }
    m_tray.setIcon(Tray::shownIcon());
    // Equal minimum and maximum sizes keep the user from resizing the window.
    m_window.setMinimumSize(Tray::windowSize);
    m_window.setMaximumSize(Tray::windowSize);
    m_window.setSize(Tray::windowSize);
    // The window's own placement rule; the platform layer keeps it inside the screen.
    m_window.setPosition(2 * physicalScreenSize().width() - Tray::windowSize.width(), 0);
    m_window.show();
    bringToFront();
}

void TrayClickListener::bringToFront() {
    // A failure is only logged, as the window has already been shown by then.
    if (auto error = m_channel.bringToFront())
        qCDebug(lcTray).noquote() << "Failed to bring to front:" << *error;
}

void setUpWindow(DesktopWindow &window, SystemTray &tray) {
    window.setMinimumSize(Tray::windowSize);
    window.setSize(Tray::windowSize);
    window.setMaximumSize(Tray::windowSize);
    window.center();
    window.show();
    tray.setIcon(Tray::startupIcon());
}
