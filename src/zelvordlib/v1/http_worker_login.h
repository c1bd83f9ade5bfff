// Sign-in workers: password, access key and access code, for the cloud and for the daemon.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerLoginBase : public HttpWorker {
  public:
    HttpWorkerLoginBase(const std::string &url, bool zelvordWorker)
        : HttpWorker(url, zelvordWorker, "v1") {}
};

class HttpWorkerLogin : public HttpWorkerLoginBase {
  public:
    HttpWorkerLogin() : HttpWorkerLoginBase("/accounts/users/login", false) {}
};

class HttpWorkerLoginByAccessKeyId : public HttpWorkerLoginBase {
  public:
    HttpWorkerLoginByAccessKeyId()
        : HttpWorkerLoginBase("/accounts/users/login-by-access-key-id", false) {}
};

class HttpWorkerLoginByAccessKeyIdD : public HttpWorkerLoginByAccessKeyId {
  public:
    HttpWorkerLoginByAccessKeyIdD() {
        zelvordWorker_ = true;
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerLoginByAccessCode : public HttpWorkerLoginBase {
  public:
    HttpWorkerLoginByAccessCode()
        : HttpWorkerLoginBase("/accounts/users/login-by-access-code", false) {}
};

class HttpWorkerLoginByAccessCodeD : public HttpWorkerLoginByAccessCode {
  public:
    HttpWorkerLoginByAccessCodeD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerLoginD : public HttpWorkerLogin {
  public:
    HttpWorkerLoginD() {
        zelvordWorker_ = true;
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
