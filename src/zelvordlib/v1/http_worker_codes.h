// Sending and checking verification codes.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerSmsSend : public HttpWorker {
  public:
    HttpWorkerSmsSend() : HttpWorker("/sms-verification-codes/send", false, "v1") {}
};

class HttpWorkerEmailSend : public HttpWorker {
  public:
    HttpWorkerEmailSend() : HttpWorker("/email-verification-codes/send", false, "v1") {}
};

class HttpWorkerSmsSendD : public HttpWorkerSmsSend {
  public:
    HttpWorkerSmsSendD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerEmailSendD : public HttpWorkerEmailSend {
  public:
    HttpWorkerEmailSendD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerEmailCheck : public HttpWorker {
  public:
    HttpWorkerEmailCheck() : HttpWorker("/email-verification-codes/check", false, "v1") {}
};

class HttpWorkerSmsCheck : public HttpWorker {
  public:
    HttpWorkerSmsCheck() : HttpWorker("/sms-verification-codes/check", false, "v1") {}
};

class HttpWorkerAppCheck : public HttpWorker {
  public:
    HttpWorkerAppCheck() : HttpWorker("/app-verification-codes/check", false, "v1") {}
};

class HttpWorkerAuthSendD : public HttpWorker {
  public:
    HttpWorkerAuthSendD() : HttpWorker("/auth-verification-codes/send", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerEmailCheckD : public HttpWorkerEmailCheck {
  public:
    HttpWorkerEmailCheckD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerSmsCheckD : public HttpWorkerSmsCheck {
  public:
    HttpWorkerSmsCheckD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerAppCheckD : public HttpWorkerAppCheck {
  public:
    HttpWorkerAppCheckD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
