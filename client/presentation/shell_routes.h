#pragma once
// The route table of the shell: the maker of every screen that is opened by name, on the
// shell's shared machines, so that no opener needs a screen's header.
#include <functional>

class AppWidget;
class Clock;
class LogoutBloc;
class NetworkBloc;
class SessionValues;
class SwitchAccountBloc;
class Zelvord;

// What the shell's own screens are made with.
struct ShellRouteDeps {
    NetworkBloc &networkBloc;
    LogoutBloc &logoutBloc;
    SwitchAccountBloc &switchAccountBloc;
    Zelvord &zelvord;
    Clock &clock;
    const SessionValues &session;  // the stored sign-in
    std::function<void()> quit;    // the side menu's quit
};

// The shell's own screens on these machines (the tests' too).
void defineShellRoutes(const ShellRouteDeps &deps);
// Every screen of the program on the shell's machines: its own and the account screens.
void defineShellRoutes(AppWidget &shell);
