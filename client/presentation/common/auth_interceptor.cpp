#include "presentation/common/auth_interceptor.h"

#include "presentation/common/api_constants.h"

void AuthInterceptor::onRequest(HttpExchange &exchange, Next next) {
    exchange.request.headers.set("authorization", ApiConstants::loadAuthorizationHeader().toUtf8());
    next();
}
