/*
 * Carries out window, tray and window-raising requests with Qt widgets. Placement works within the
 * screen area that available reports, and tray clicks and menu choices go to m_listener when one
 * is set. isVisible and bringToFront accept a missing window; the other window methods need one.
 */
#include "presentation/core/desktop_platform.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

namespace {
QRect available(const QWidget *window) {
    const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    // Without any screen a fixed area of 1024 by 768 keeps the placement sums usable.
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}
}  // namespace

bool QtDesktopWindow::isVisible() const {
    return m_window && m_window->isVisible();
}
void QtDesktopWindow::setMinimumSize(QSize size) {
    m_window->setMinimumSize(size);
}
void QtDesktopWindow::setMaximumSize(QSize size) {
    m_window->setMaximumSize(size);
}
void QtDesktopWindow::setSize(QSize size) {
    m_window->resize(size);
}

void QtDesktopWindow::setPosition(int x, int y) {
    const QRect area = available(m_window);
    const QSize size = m_window->frameGeometry().size();
    // QRect's right edge is left + width - 1, hence the + 1. On an area from 0 to 1919, a frame
    // 400 wide is held to x <= 1520. A frame wider than the area would give an upper bound below
    // the lower one, which std::clamp forbids, so the inner max pins it to the left edge.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    m_window->move(x, y);
}

void QtDesktopWindow::center() {
    const QRect area = available(m_window);
    QRect frame = m_window->frameGeometry();
    frame.moveCenter(area.center());
    m_window->move(frame.topLeft());
}

void QtDesktopWindow::show() {
    m_window->show();
}
void QtDesktopWindow::hide() {
    m_window->hide();
}

QSize QtDesktopWindow::physicalViewSize() const {
    return m_window->size() * m_window->devicePixelRatioF();
}

QtSystemTray::QtSystemTray(QObject *parent) : QObject(parent), m_icon(new QSystemTrayIcon(this)) {
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Only a plain click is reported; other kinds of activation, such as the context-menu
        // request, are not.
        if (m_listener && r == QSystemTrayIcon::Trigger) m_listener->onTrayIconMouseUp();
    });
}

QtSystemTray::~QtSystemTray() = default;

void QtSystemTray::setIcon(const QString &asset) {
    m_asset = asset;
    m_icon->setIcon(QIcon(QStringLiteral(":/") + asset));
    if (QSystemTrayIcon::isSystemTrayAvailable()) m_icon->show();
}

void QtSystemTray::setContextMenu(const std::vector<MenuItem> &items) {
    m_menu = std::make_unique<QMenu>();
    for (const MenuItem &item : items) {
        QAction *action = m_menu->addAction(item.label);
        action->setObjectName(item.key);
        // The key is copied into the handler because `items` belongs to the caller and may be gone
        // when the user clicks.
        connect(action, &QAction::triggered, this, [this, key = item.key] {
            if (m_listener) m_listener->onTrayMenuItemClick(key);
        });
    }
    // The tray icon does not take ownership of the menu, so m_menu keeps it alive.
    m_icon->setContextMenu(m_menu.get());
}

std::optional<QString> QtWindowChannel::bringToFront() {
    // A returned text is the error; an empty optional means the window was asked to come forward.
    if (!m_window) return QStringLiteral("no window");
    m_window->raise();
    m_window->activateWindow();
    return std::nullopt;
}
