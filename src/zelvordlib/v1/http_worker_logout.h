// Sign-out of the cloud and of the daemon.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerLogout : public HttpWorker {
  public:
    HttpWorkerLogout() : HttpWorker("/accounts/accountId/users/userId/logout", false, "v1") {}
};

class HttpWorkerLogoutD : public HttpWorkerLogout {
  public:
    HttpWorkerLogoutD() {
        zelvordWorker_ = true;
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
