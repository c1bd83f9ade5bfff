#pragma once
#include "presentation/common/http_types.h"

// Sends the stored user token, read for every request, as "authorization".
class AuthInterceptor final : public Interceptor {
  public:
    void onRequest(HttpExchange &exchange, Next next) override;
};
