/*
 * Renders either kind of failure as text, with the message included where there is one.
 */
#include "domain/core/failure.h"

QString Failure::toString() const {
    return match(
        [](const ServerError &) { return QStringLiteral("Failure.serverError()"); },
        [](const ErrorMessage &m) {
            return QStringLiteral("Failure.errorMessage(errorMessage: %1)").arg(m.errorMessage);
        });
}
