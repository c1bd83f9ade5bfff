#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop cleanly when the desktop session or a service manager asks the program
// to stop (SIGTERM, SIGINT, SIGHUP): the signal handler only writes a byte to a pipe, and the
// event loop turns that byte into QCoreApplication::quit().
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

  private:
    QSocketNotifier *m_notifier = nullptr;
};
