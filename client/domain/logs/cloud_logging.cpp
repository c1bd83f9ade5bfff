/*
 * Labels error events and passes them to one shared transport, or to the local log while there is
 * none. The transport and the session source are file-wide state: initialise() fills the first
 * once start-up succeeds, useSessionValues() sets the second. Both are looked up anew for each
 * event, so a label follows the current sign-in.
 */
#include "domain/logs/cloud_logging.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QStringList>

#include "domain/service/session_values.h"

Q_LOGGING_CATEGORY(lcCloudLogging, "zelvor.cloudlog")

namespace {

const QStringList kSeverities = {
    QStringLiteral("DEFAULT"),  QStringLiteral("DEBUG"),   QStringLiteral("INFO"),
    QStringLiteral("NOTICE"),   QStringLiteral("WARNING"), QStringLiteral("ERROR"),
    QStringLiteral("CRITICAL"), QStringLiteral("ALERT"),   QStringLiteral("EMERGENCY")};

// The slot: the transport once its initialise has succeeded.
QPointer<LogTransport> g_transport;
// Not owned: the object must outlive its use here, or be replaced through useSessionValues().
const SessionValues *g_session = nullptr;

}  // namespace

std::pair<QString, QString> CloudLogging::severityAndText(const QString &name,
                                                          const QString &text) {
    // Case is ignored: "warning" gives WARNING with the text unchanged, while "Login" with text
    // "x" gives ERROR and "[Login] x".
    const QString upper = name.toUpper();
    if (kSeverities.contains(upper)) return {upper, text};
    return {QStringLiteral("ERROR"), QStringLiteral("[%1] %2").arg(name, text)};
}

QFuture<std::optional<QString>> CloudLogging::initialise(std::unique_ptr<LogTransport> made) {
    // It lives with the application object; a transport that failed goes once its own answer
    // is done with.
    LogTransport *transport = made.release();
    // The application object becomes the owner after release(), so it must exist before this call.
    transport->setParent(QCoreApplication::instance());
    return transport->initialise().then([transport](std::optional<QString> error) {
        if (error) {
            transport->deleteLater();
        } else {
            // An earlier transport is retired only now that its successor is ready; a failed start
            // leaves it in service.
            if (g_transport) g_transport->deleteLater();
            g_transport = transport;
        }
        return error;
    });
}

void CloudLogging::logEvent(const QString &name, const QString &text) {
    const auto [severity, message] = severityAndText(name, text);
    // The QPointer turns null by itself when the transport is destroyed, so late events fall
    // through to the local log.
    if (g_transport) {
        g_transport->send(severity, message, getLogDetail());
        return;
    }
    qCWarning(lcCloudLogging).noquote() << "not sent to cloud logging:" << severity << message;
}

// Android is tested before Linux because Qt defines Q_OS_LINUX there too. A system outside the
// list gives an empty text.
QString CloudLogging::getPlatform() {
#if defined(Q_OS_ANDROID)
    return QStringLiteral("android");
#elif defined(Q_OS_IOS)
    return QStringLiteral("iOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QString();
#endif
}

void CloudLogging::useSessionValues(const SessionValues *session) {
    g_session = session;
}

LogDetail CloudLogging::getLogDetail() {
    auto read = [](const char *key) -> JText {
        if (!g_session) return std::nullopt;
        auto value = g_session->value(QString::fromLatin1(key));
        if (value) return value->toStdString();
        return std::nullopt;
    };
    return LogDetail{read("userId"), getPlatform().toStdString(), read("accountId")};
}
