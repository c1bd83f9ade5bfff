#pragma once
#include "presentation/common/http_types.h"

// A 401 from the cloud means the stored session is no longer good: it starts dropping the
// current user's session. It writes nothing, least of all requests with their tokens.
class LoggingInterceptor final : public Interceptor {
  public:
    void onError(HttpExchange &exchange, Next next) override;
};
