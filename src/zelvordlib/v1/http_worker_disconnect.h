// Disconnecting a network, by vyn id or by key.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerDisconnectNoLoginD : public HttpWorker {
  public:
    HttpWorkerDisconnectNoLoginD() : HttpWorker("/zelvor/disconnect-no-login", true, "v1") {
        loginRequired_ = false;
    }
    // (network id, vyn id text, user id)
    json RequestVector(const std::vector<std::string> &params) override {
        return Request(json{{"networkId", params.size() > 0 ? params[0] : ""},
                            {"vynid", params.size() > 1 ? params[1] : ""},
                            {"userId", params.size() > 2 ? params[2] : ""}});
    }
    using HttpWorker::Request;
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerDisconnectD : public HttpWorkerDisconnectNoLoginD {
  public:
    HttpWorkerDisconnectD() {
        zelvordWorker_ = true;
        url_ = "/zelvor/disconnect";
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
