// Heartbeats: which member node this device is in each network of the daemon's sessions for
// which it holds node keys, and whether that network is connected.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cloud_calls.h"
#include "http_worker.h"

namespace zelvor {

class HttpWorkerHeartbeats : public HttpWorker {
  public:
    HttpWorkerHeartbeats() : HttpWorker("/accounts/accountId/heartbeats", false, "v1") {
        loginRequired_ = false;
    }

    // One heartbeat round, one post per user with entries, each under that user's own account
    // id and token; `known` gives them for users whose session no longer holds them (a
    // disconnect of the user's last network). Rounds never overlap.
    static json SendHeartbeats(const std::vector<UserCredentials> &known = {});
    // The "localNodes" entries of one user's networks, in list order.
    static json LocalNodes(const std::string &userId);

    std::string GetAccountId(const json &) override { return accountId_; }
    std::string GetUserToken(const json &) override { return token_; }

  private:
    static std::mutex sendHeartbeatsLock_;
    std::string accountId_;
    std::string token_;
};

}  // namespace zelvor
