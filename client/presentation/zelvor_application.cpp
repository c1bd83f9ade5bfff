/*
 * Routes failures that nothing else handled to logs. notify covers exceptions leaving event
 * handlers, while the two installed handlers cover Qt messages and std::terminate.
 */
#include "presentation/zelvor_application.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "domain/logs/cloud_logging.h"

namespace {

QtMessageHandler g_defaultHandler = nullptr;

void logCritical(const QString &text) {
    CloudLogging::logEvent(QStringLiteral("CRITICAL"), text);
}

void onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // Still null if a message arrives before installErrorHandlers has stored the previous handler.
    if (g_defaultHandler) g_defaultHandler(type, context, message);
    const QString text = QStringLiteral("OnError: ") + message;
    if (type == QtFatalMsg) {
        logCritical(text);  // the process ends as soon as this returns
    } else if (type == QtCriticalMsg) {
        // From the event loop, not from inside the message handler: Qt sends what is logged
        // within a handler straight to the console, and the event may come from any thread.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [text] { logCritical(text); }, Qt::QueuedConnection);
    }
}

[[noreturn]] void onTerminate() {
    const char *what = "unknown error";
    // Holds a copy of the message: `what` is printed after the exception has been let go.
    std::string text;
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &e) {
            text = e.what();
            what = text.c_str();
        } catch (...) {
        }
    }
    std::fprintf(stderr, "zelvor_dodozeda: terminate: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

ZelvorApplication::ZelvorApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool ZelvorApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        // The stack is already unwound here, so the trace shows the way to notify, not the place
        // of the throw.
        logCritical(QStringLiteral("OnCatch: %1 Stacktrace: %2")
                        .arg(QString::fromUtf8(e.what()), stackTrace()));
    } catch (...) {
        logCritical(QStringLiteral("OnCatch: unknown error Stacktrace: %1").arg(stackTrace()));
    }
    return false;
}

void ZelvorApplication::installErrorHandlers() {
    // Call this once: a second call would get onQtMessage back as the previous handler, and it
    // would then call itself without end.
    g_defaultHandler = qInstallMessageHandler(onQtMessage);
    std::set_terminate(onTerminate);
}

QString ZelvorApplication::stackTrace() {
    void *frames[64];
    const int n = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, n);
    QStringList lines;
    // Frame 0 is stackTrace itself and is skipped, so n = 5 gives four lines. When the symbols
    // could not be allocated each line is "?".
    for (int i = 1; i < n; ++i) lines << QString::fromLocal8Bit(symbols ? symbols[i] : "?");
    // backtrace_symbols returns one allocated block, so a single free releases the strings too;
    // free accepts null.
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}
