// Sign-out of the cloud and of the daemon.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerLogout : public HttpWorker {
  public:
    explicit HttpWorkerLogout(bool zelvordWorker = false)
        : HttpWorker("/accounts/accountId/users/userId/logout", zelvordWorker, "v1") {}
    // (e-mail)
    json RequestVector(const std::vector<std::string> &params) override;
};

class HttpWorkerLogoutD : public HttpWorkerLogout {
  public:
    HttpWorkerLogoutD() : HttpWorkerLogout(true) { loginRequired_ = false; }
    json Response(const json &request) override;
    // Ignores its parameters and sends null, because Response takes the e-mail from the session's
    // user. The base class version instead refuses an empty e-mail, which would make a daemon
    // sign-out need one.
    json RequestVector(const std::vector<std::string> &params) override;
};

}  // namespace zelvor
