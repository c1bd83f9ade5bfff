// Connecting a network, by key for a signed-in user or as JSON.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerConnectD : public HttpWorker {
  public:
    HttpWorkerConnectD() : HttpWorker("/zelvor/connect", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerConnectNologinD : public HttpWorker {
  public:
    HttpWorkerConnectNologinD() : HttpWorker("/zelvor/connect-no-login", true, "v1") {
        loginRequired_ = false;
    }
    // (network text, user id, account id, token, proxy-and-DNS text)
    json RequestVector(const std::vector<std::string> &params) override {
        auto at = [&params](size_t i) { return i < params.size() ? params[i] : std::string(); };
        return Request(json{{"networkJson", at(0)},
                            {"userId", at(1)},
                            {"accountId", at(2)},
                            {"token", at(3)},
                            {"proxyDnsConf", at(4)}});
    }
    using HttpWorker::Request;
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
