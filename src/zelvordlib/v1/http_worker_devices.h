// The device report.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerDevices : public HttpWorker {
  public:
    HttpWorkerDevices() : HttpWorker("/devices", false, "v1") {}
};

class HttpWorkerDevicesD : public HttpWorkerDevices {
  public:
    HttpWorkerDevicesD() {
        zelvordWorker_ = true;
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
