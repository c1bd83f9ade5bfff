// Disconnecting a network, by vyn id or by key.
#pragma once

#include <cstdint>
#include <memory>

#include "http_worker.h"
#include "network_holder.h"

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
    json Response(const json &request) override;

    static json DisconnectJson(const std::shared_ptr<NetworkHolder> &holder, int64_t vynid,
                               const std::string &userId);
    // By the vyn id that the signed-in user's session records for the network.
    static json DisconnectJson(const std::shared_ptr<NetworkHolder> &holder,
                               const std::string &networkId, const std::string &userId);
    // Disconnects every connected network of the signed-in user.
    static void DisconnectAll();
};

class HttpWorkerDisconnectD : public HttpWorkerDisconnectNoLoginD {
  public:
    HttpWorkerDisconnectD() {
        zelvordWorker_ = true;
        url_ = "/zelvor/disconnect";
        loginRequired_ = true;
    }
    // (network key, optionally "isReconnecting")
    json RequestVectorEx(const std::vector<std::string> &params);
    json Response(const json &request) override;
};

}  // namespace zelvor
