// Connecting a network, by key for a signed-in user or as JSON.
#pragma once

#include <memory>

#include "http_worker.h"
#include "local_data.h"
#include "network_data.h"
#include "network_holder.h"

namespace zelvor {

class HttpWorkerConnectD : public HttpWorker {
  public:
    HttpWorkerConnectD() : HttpWorker("/zelvor/connect", true, "v1") {}
    // (network key, optionally "isReconnecting")
    json RequestVector(const std::vector<std::string> &params) override {
        return Request(MakeRequest(params));
    }
    using HttpWorker::Request;
    json Response(const json &request) override;

    static json MakeRequest(const std::vector<std::string> &params);
    // Finds the network named by the request's "networkKey" among the user's networks ("" is
    // the signed-in user): by name, else by id, else by 1-based position.
    static json GetNetworkByNetworkKey(const json &request, std::shared_ptr<Network> &network,
                                       const std::string &userId);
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
    json Response(const json &request) override;

    // The last checks, the engine start and the session records of both connect paths.
    static json ConnectJson(const std::shared_ptr<NetworkHolder> &holder, const NodeKeys &keys,
                            const std::shared_ptr<Network> &network, const std::string &accountId,
                            const std::string &token);
};

}  // namespace zelvor
