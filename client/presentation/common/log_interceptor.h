#pragma once
#include "presentation/common/http_types.h"

// A 401 from the cloud means the session the request was sent in is no longer good: it drops
// that user's stored session. It writes nothing, least of all requests with their tokens.
class LoggingInterceptor final : public Interceptor {
  public:
    void onError(HttpExchange &exchange, Next next) override;
};
