/*
 * Looks up a session value for a request path, caching nothing.
 */
#include "infrastructure/core/cloud_reply.h"

namespace cloud_reply {

QString pathValue(const SessionValues &session, const QString &key) {
    return session.value(key).value_or(QStringLiteral("null"));
}

}  // namespace cloud_reply
