#pragma once
#include <QFuture>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

#include "domain/logs/log_detail.h"
#include "domain/logs/log_transport.h"

class SessionValues;

// The program's cloud log of error events: each event is labelled with the current sign-in and
// the platform and handed to the transport, one for the run. Until a transport is ready,
// events go to the local log only.
class CloudLogging {
  public:
    // Starts `transport`; once it is ready it carries every later event.
    static QFuture<std::optional<QString>> initialise(std::unique_ptr<LogTransport> transport);
    static void logEvent(const QString &name, const QString &text);
    // "CRITICAL" for "critical" and the other standard names; anything else is "ERROR" and its
    // name goes in front of the text as "[name] ".
    static std::pair<QString, QString> severityAndText(const QString &name, const QString &text);
    // Where the label's user and account ids come from (the preference store); without it
    // they are null.
    static void useSessionValues(const SessionValues *session);
    static LogDetail getLogDetail();
    static QString getPlatform();
};
