#pragma once
#include <QApplication>
#include <QString>

// The program's application object and its last-resort error handlers:
// - an exception that escapes an event handler (a slot, a continuation, a timer) is caught in
//   notify and sent to cloud logging as "CRITICAL", "OnCatch: <text> Stacktrace: <trace>";
// - Qt's critical and fatal messages go to the default handler first, then to cloud logging as
//   "CRITICAL", "OnError: <text>";
// - a terminate logs locally only (the cloud road may be what failed), then aborts.
// The program goes on running after the first two.
class ZelvorApplication final : public QApplication {
    Q_OBJECT

  public:
    ZelvorApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;

    // Puts the message and terminate handlers in force.
    static void installErrorHandlers();
    // The call stack of the caller, one frame a line.
    static QString stackTrace();
};
