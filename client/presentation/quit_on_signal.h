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
    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

  private:
    QSocketNotifier *m_notifier = nullptr;
};
