#include "presentation/common/log_interceptor.h"

#include <QLoggingCategory>

#include "presentation/common/storage_manager.h"

Q_DECLARE_LOGGING_CATEGORY(lcCloud)

void LoggingInterceptor::onError(HttpExchange &exchange, Next next) {
    if (exchange.error && exchange.error->response && exchange.error->response->statusCode == 401) {
        try {
            StorageManager::clearUserSession();
        } catch (const StorageError &e) {
            qCWarning(lcCloud) << "clearing the session after 401 failed:" << e.what();
        }
    }
    next();
}
