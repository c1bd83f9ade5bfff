// Registration of this device's node keys as network members.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerRegisterMember : public HttpWorker {
  public:
    HttpWorkerRegisterMember() : HttpWorker("/users/userId/network-members", false, "v1") {}
};

class HttpWorkerRegisterMemberD : public HttpWorkerRegisterMember {
  public:
    HttpWorkerRegisterMemberD() {
        zelvordWorker_ = true;
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
