// Team accounts and the users signed in on this device.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerSwitchAccount : public HttpWorker {
  public:
    HttpWorkerSwitchAccount()
        : HttpWorker("/accounts/accountId/users/userId/switch-account", false, "v1") {}
};

class HttpWorkerSwitchAccountD : public HttpWorkerSwitchAccount {
  public:
    HttpWorkerSwitchAccountD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerGetLoginUserD : public HttpWorker {
  public:
    HttpWorkerGetLoginUserD() : HttpWorker("/zelvor/get-login-user", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerUserListD : public HttpWorker {
  public:
    HttpWorkerUserListD() : HttpWorker("/zelvor/user/list", true, "v1") { loginRequired_ = false; }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerUserSwitchCheckD : public HttpWorker {
  public:
    HttpWorkerUserSwitchCheckD() : HttpWorker("/zelvor/user/switch/check", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
