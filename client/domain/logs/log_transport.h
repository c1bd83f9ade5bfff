#pragma once
// The road of the cloud log's entries to the logging service. The service's own protocol (the
// service account's signed token, the write call) lies outside the domain; it provides this.
#include <QFuture>
#include <QObject>
#include <QString>
#include <optional>

#include "domain/logs/log_detail.h"

class LogTransport : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    // Gets ready to send: answers the error, or nothing once entries can go out.
    virtual QFuture<std::optional<QString>> initialise() = 0;
    // Sends one entry and returns at once; an entry that cannot be sent is dropped without a
    // trace, so that a failing log road cannot feed itself.
    virtual void send(const QString &severity, const QString &text, const LogDetail &detail) = 0;
};
