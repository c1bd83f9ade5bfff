#include "presentation/common/auth_interceptor.h"

#include "presentation/common/storage_manager.h"

namespace {

// "Bearer " and the stored user token; empty when none is stored or the store cannot be read.
QString loadAuthorizationHeader() {
    try {
        if (auto token = StorageManager::readData(QStringLiteral("userToken")))
            return QStringLiteral("Bearer ") + *token;
    } catch (const StorageError &) {
    }
    return QString();
}

}  // namespace

void AuthInterceptor::onRequest(HttpExchange &exchange, Next next) {
    exchange.request.headers.set("authorization", loadAuthorizationHeader().toUtf8());
    // Whose token this is: a 401 to it ends that session, whoever is current by then.
    try {
        exchange.sessionUser = StorageManager::getCurrentUser();
    } catch (const StorageError &) {
    }
    next();
}
