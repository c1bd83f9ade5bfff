// The configuration pull of a user's connected networks: the cloud's current configuration is
// compared with what the session and the running engine instances hold, and each changed
// section is pushed into the running instance without a restart.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_worker.h"
#include "network_data.h"

namespace zelvor {

class HttpWorkerHotUpdate : public HttpWorker {
  public:
    HttpWorkerHotUpdate()
        : HttpWorker("/accounts/accountId/users/userId/network-conf/pull", false, "v1") {
        loginRequired_ = false;
    }

    // The whole pull for the user's connected networks; `exParams` are extra texts the cloud
    // reads (tests), sent as [user id, texts...].
    json Request(const std::string &userId, const std::vector<std::shared_ptr<Network>> &networks,
                 const std::vector<std::string> &exParams);
    using HttpWorker::Request;

    // The per-network steps of one pull reply; the ids of the reply's networks go to
    // `returnedIds`, the keys of the steps that took effect to `recorded`.
    void DoSyncConnected(const std::string &userId, const std::vector<Network> &pulled,
                         const std::map<std::string, std::string> &keyMap,
                         std::vector<std::string> &recorded, std::vector<std::string> &returnedIds,
                         const std::map<std::string, std::shared_ptr<Network>> &connectedById);
    void DoParameterConfUpdate(const std::string &userId, const std::vector<Network> &pulled,
                               std::vector<std::string> &recorded);

    // A pull runs under the account and token of the user it pulls for.
    std::string GetAccountId(const json &request) override;
    std::string GetUserId(const json &request) override;
    std::string GetUserToken(const json &request) override;
};

}  // namespace zelvor
