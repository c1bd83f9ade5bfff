#pragma once

#include <QObject>
#include <chrono>

class QSocketNotifier;

// Ends the program when the desktop session or a service manager asks it to stop (SIGTERM,
// SIGINT, SIGHUP): the signal handler only writes a byte to a pipe, and the event loop turns
// that byte into quitNow().
class QuitOnSignal final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuitOnSignal)

  public:
    // Called first thing in main: a stop that comes while the program starts up waits until
    // the event loop can take it, instead of killing the program half-way.
    static void holdStopSignals();
    // Takes the stop signals from here on (releasing any that were held).
    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

    // How long the way out waits for native calls under way (a sign-out's device report, say).
    static constexpr std::chrono::milliseconds callsAtExit{3000};

    // The program's one way out (the stop signals and the drawer's quit): writes the pending
    // preferences, gives the native calls under way up to callsAtExit to end, then ends the
    // process at once. No static destructor runs, so none can tear down state that a native
    // call still running inside the daemon library relies on.
    [[noreturn]] static void quitNow();

  private:
    QSocketNotifier *m_notifier = nullptr;
};
