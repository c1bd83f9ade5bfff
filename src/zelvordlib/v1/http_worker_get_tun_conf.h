// The running engine configuration of a network.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerGetTunConfD : public HttpWorker {
  public:
    HttpWorkerGetTunConfD() : HttpWorker("/zelvor/get/tun/conf", true, "v1") {
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
