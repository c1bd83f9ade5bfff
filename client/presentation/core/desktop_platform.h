#pragma once
#include <QObject>
#include <QPointer>
#include <memory>

#include "presentation/core/tray_click_listener.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

// The window, tray and window channel of the desktop, on Qt.
class QtDesktopWindow final : public DesktopWindow {
  public:
    explicit QtDesktopWindow(QWidget *window) : m_window(window) {}
    bool isVisible() const override;
    void setMinimumSize(QSize size) override;
    void setMaximumSize(QSize size) override;
    void setSize(QSize size) override;
    // Kept inside the screen's available area, whatever the caller computed.
    void setPosition(int x, int y) override;
    void center() override;
    void show() override;
    void hide() override;
    QSize physicalViewSize() const override;

  private:
    QPointer<QWidget> m_window;
};

class QtSystemTray final : public QObject, public SystemTray {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QtSystemTray)

  public:
    explicit QtSystemTray(QObject *parent = nullptr);
    ~QtSystemTray() override;
    void setIcon(const QString &asset) override;
    void setContextMenu(const std::vector<MenuItem> &items) override;
    // From now on, icon clicks and menu choices go to `listener`.
    void listen(TrayClickListener *listener) { m_listener = listener; }
    QString iconAsset() const { return m_asset; }

  private:
    QSystemTrayIcon *m_icon;
    std::unique_ptr<QMenu> m_menu;
    TrayClickListener *m_listener = nullptr;
    QString m_asset;
};

// Raises the program's own window: the native side of "bringToFront" is ours on the desktop.
class QtWindowChannel final : public WindowChannel {
  public:
    explicit QtWindowChannel(QWidget *window) : m_window(window) {}
    std::optional<QString> bringToFront() override;

  private:
    QPointer<QWidget> m_window;
};
