#include "presentation/common/log_interceptor.h"

#include <QLoggingCategory>

#include "presentation/common/storage_manager.h"

Q_DECLARE_LOGGING_CATEGORY(lcCloud)

void LoggingInterceptor::onError(HttpExchange &exchange, Next next) {
    // The session the request was sent in ends, not the one current when the reply comes:
    // the user may have switched meanwhile.
    if (exchange.error && exchange.error->response && exchange.error->response->statusCode == 401 &&
        exchange.sessionUser) {
        try {
            StorageManager::clearUserSessionOf(*exchange.sessionUser);
        } catch (const StorageError &e) {
            qCWarning(lcCloud) << "clearing the session after 401 failed:" << e.what();
        }
    }
    next();
}
