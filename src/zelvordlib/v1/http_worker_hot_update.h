// The configuration pull of the connected networks.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerHotUpdate : public HttpWorker {
  public:
    HttpWorkerHotUpdate()
        : HttpWorker("/accounts/accountId/users/userId/network-conf/pull", false, "v1") {}
};

}  // namespace zelvor
