// The network list of the cloud and the daemon's list with its cache.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerList : public HttpWorker {
  public:
    HttpWorkerList() : HttpWorker("/accounts/accountId/users/userId/network-conf", false, "v1") {}
};

class HttpWorkerListD : public HttpWorkerList {
  public:
    HttpWorkerListD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
