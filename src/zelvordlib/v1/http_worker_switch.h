// Team accounts and the users signed in on this device.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerSwitchAccount : public HttpWorker {
  public:
    explicit HttpWorkerSwitchAccount(bool zelvordWorker = false)
        : HttpWorker("/accounts/accountId/users/userId/switch-account", zelvordWorker, "v1") {}
};

// Has the same path and version as its base class but passes the other side. ObjectContainer::Init
// keeps one map for each side, keyed by path, so both can be registered without one replacing the
// other.
class HttpWorkerSwitchAccountD : public HttpWorkerSwitchAccount {
  public:
    HttpWorkerSwitchAccountD() : HttpWorkerSwitchAccount(true) { loginRequired_ = true; }
    json Response(const json &request) override;
    using HttpWorker::Request;
    // Declaring this overload hides the inherited Request overloads by name; the using-declaration
    // above keeps them callable on this type.
    json Request(const std::string &accountKey);
};

class HttpWorkerGetLoginUserD : public HttpWorker {
  public:
    HttpWorkerGetLoginUserD() : HttpWorker("/zelvor/get-login-user", true, "v1") {
        onlyReads_ = true;
    }
    json Response(const json &request) override;
    json RequestVector(const std::vector<std::string> &params) override;
};

class HttpWorkerUserListD : public HttpWorker {
  public:
    HttpWorkerUserListD() : HttpWorker("/zelvor/user/list", true, "v1") {
        // Set explicitly, as in HttpWorkerSwitchAccountD but to the opposite value. A worker that
        // does not assign this field keeps what the base class gave it.
        loginRequired_ = false;
        onlyReads_ = true;
    }
    json Response(const json &request) override;
    json RequestVector(const std::vector<std::string> &params) override;
};

class HttpWorkerUserSwitchCheckD : public HttpWorker {
  public:
    HttpWorkerUserSwitchCheckD() : HttpWorker("/zelvor/user/switch/check", true, "v1") {}
    json Response(const json &request) override;
    // (e-mail, user id or 1-based position)
    json RequestVector(const std::vector<std::string> &params) override;
};

}  // namespace zelvor
