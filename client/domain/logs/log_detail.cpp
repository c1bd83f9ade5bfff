/*
 * Builds the readable form of a log label, writing null for an absent user or account id.
 */
#include "domain/logs/log_detail.h"

QString LogDetail::toString() const {
    auto text = [](const JText &t) {
        return t ? QString::fromStdString(*t) : QStringLiteral("null");
    };
    return QStringLiteral("LogDetail(userId: %1, platform: %2, accountId: %3)")
        .arg(text(userId), QString::fromStdString(platform), text(accountId));
}
