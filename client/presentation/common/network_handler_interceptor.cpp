/*
 * Holds a request back until the reachability test is done; the rest of the chain then runs from
 * the test's callback.
 */
#include "presentation/common/network_handler_interceptor.h"

#include <QLoggingCategory>

#include "domain/core/async.h"
#include "presentation/common/utils.h"

Q_DECLARE_LOGGING_CATEGORY(lcCloud)

void NetworkHandlerInterceptor::onRequest(HttpExchange &exchange, Next next) {
    // The callback keeps the exchange by reference, so the exchange must outlive the wait.
    whenDone(AppUtils::hasNetwork(), m_guard.data(),
             [&exchange, next = std::move(next)](bool reachable) {
                 qCDebug(lcCloud) << "onRequest" << reachable;
                 if (!reachable) exchange.request.headers.set("isInternetAvailable", "false");
                 next();
             });
}

void NetworkHandlerInterceptor::onResponse(HttpExchange &exchange, Next next) {
    qCDebug(lcCloud) << "onResponse" << exchange.request.headers.contains("isInternetAvailable");
    next();
}
