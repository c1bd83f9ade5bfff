#pragma once
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The desktop window as the tray drives it.
class DesktopWindow {
  public:
    virtual ~DesktopWindow() = default;
    virtual bool isVisible() const = 0;
    virtual void setMinimumSize(QSize size) = 0;
    virtual void setMaximumSize(QSize size) = 0;
    virtual void setSize(QSize size) = 0;
    virtual void setPosition(int x, int y) = 0;
    virtual void center() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // The window's drawable area in physical pixels.
    virtual QSize physicalViewSize() const = 0;
};

// The system tray: its icon and context menu.
class SystemTray {
  public:
    struct MenuItem {
        QString key;
        QString label;
    };
    virtual ~SystemTray() = default;
    virtual void setIcon(const QString &asset) = 0;
    virtual void setContextMenu(const std::vector<MenuItem> &items) = 0;
};

// The window channel's one method: raise the program's window above the others. A platform
// error is reported as the error's message; success as nothing.
class WindowChannel {
  public:
    virtual ~WindowChannel() = default;
    virtual std::optional<QString> bringToFront() = 0;
};

// The fixed window size and the tray's images and menu.
namespace Tray {
inline const QSize windowSize{375, 667};
QString startupIcon();
QString shownIcon();
QString hiddenIcon();
std::vector<SystemTray::MenuItem> menu();
}  // namespace Tray

// Hides and shows the window from the tray icon and the tray menu ("show", "close").
class TrayClickListener {
  public:
    TrayClickListener(DesktopWindow &window, SystemTray &tray, WindowChannel &channel);

    void onTrayIconMouseUp();
    void onTrayMenuItemClick(const QString &key);
    void bringToFront();

    // The view's physical size as first measured, kept for the run.
    QSize physicalScreenSize();

  private:
    bool windowCountsAsVisible() const;

    DesktopWindow &m_window;
    SystemTray &m_tray;
    WindowChannel &m_channel;
    std::optional<QSize> m_physicalScreenSize;
};

// The window set-up once the native window is ready: fixed size, centred, shown, the start-up
// tray image.
void setUpWindow(DesktopWindow &window, SystemTray &tray);
