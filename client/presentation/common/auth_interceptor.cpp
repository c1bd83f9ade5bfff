#include "presentation/common/auth_interceptor.h"

#include "presentation/common/api_constants.h"
#include "presentation/common/storage_manager.h"

void AuthInterceptor::onRequest(HttpExchange &exchange, Next next) {
    exchange.request.headers.set("authorization", ApiConstants::loadAuthorizationHeader().toUtf8());
    // Whose token this is: a 401 to it ends that session, whoever is current by then.
    try {
        exchange.sessionUser = StorageManager::getCurrentUser();
    } catch (const StorageError &) {
    }
    next();
}
