#pragma once
#include <memory>

class AppWidget;
class QtDesktopWindow;
class QtSystemTray;
class QtWindowChannel;
class TrayClickListener;

// What runZelvor starts and keeps for the run: the shell as the window, the tray and its
// listener.
struct ZelvorUi {
    std::unique_ptr<AppWidget> shell;
    std::unique_ptr<QtDesktopWindow> window;
    std::unique_ptr<QtSystemTray> tray;
    std::unique_ptr<QtWindowChannel> channel;
    std::unique_ptr<TrayClickListener> listener;
    ~ZelvorUi();
};

// What the program sets up once its application object exists, before the shell: its name and
// version, staying alive while the window hides in the tray, cloud logging's session values,
// the preference store's start-up move, the error handlers and the fonts.
void prepareZelvor();

// Builds the shell, sets the tray menu (Linux) and registers the window set-up for when the
// event loop runs; on a platform that is not a desktop, only the shell is shown.
std::unique_ptr<ZelvorUi> runZelvor();
