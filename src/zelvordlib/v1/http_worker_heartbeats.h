// Heartbeats of the connected networks.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerHeartbeats : public HttpWorker {
  public:
    HttpWorkerHeartbeats() : HttpWorker("/accounts/accountId/heartbeats", false, "v1") {}
};

}  // namespace zelvor
