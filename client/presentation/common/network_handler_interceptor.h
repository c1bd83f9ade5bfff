#pragma once
#include <QObject>
#include <QPointer>

#include "presentation/common/http_types.h"

// Tests reachability before every request and marks a request sent while the test failed with
// "isInternetAvailable: false". The request is sent either way, and whatever reply comes back
// goes to the caller as it is: a failed name lookup says nothing about the cloud itself.
class NetworkHandlerInterceptor final : public Interceptor {
  public:
    // Steps stop when `guard` (the client) is gone.
    explicit NetworkHandlerInterceptor(QObject *guard) : m_guard(guard) {}
    void onRequest(HttpExchange &exchange, Next next) override;
    void onResponse(HttpExchange &exchange, Next next) override;

  private:
    QPointer<QObject> m_guard;
};
