// The daemon's log settings, which every client process takes over before its calls.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerGetLogLevelD : public HttpWorker {
  public:
    HttpWorkerGetLogLevelD() : HttpWorker("/zelvor/get-log-level", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    json RequestVector(const std::vector<std::string> &params) override;
    json Response(const json &request) override;
};

}  // namespace zelvor
