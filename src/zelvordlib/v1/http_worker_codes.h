// Sending and checking the verification codes of a sign-in's second factor. The class's own
// Request runs on both sides: in a client it posts to the daemon, in the daemon (forwarded by
// the local twin) it posts to the cloud; either way it works with the session of its process.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerEmailSend : public HttpWorker {
  public:
    HttpWorkerEmailSend() : HttpWorker("/email-verification-codes/send", false, "v1") {}
    json Response(const json &request) override;
    using HttpWorker::Request;
    json Request(const json &request) override;
    json CheckMfaRequired() override { return nullptr; }
    // Sends the e-mail code that a sign-in or an accepted code asks for; on success `reply`
    // gets "user" and "sentEmail" and a copy of it is returned, else the send's answer.
    static json SendMail(const json &request, json &reply);
};

class HttpWorkerEmailSendD : public HttpWorkerEmailSend {
  public:
    HttpWorkerEmailSendD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
};

class HttpWorkerSmsSend : public HttpWorker {
  public:
    HttpWorkerSmsSend() : HttpWorker("/sms-verification-codes/send", false, "v1") {}
    json Response(const json &request) override;
    using HttpWorker::Request;
    json Request(const json &request) override;
    json CheckMfaRequired() override { return nullptr; }
    // As SendMail, with "sentSms" and no "user".
    static json SendSms(const json &request, json &reply);
};

class HttpWorkerSmsSendD : public HttpWorkerSmsSend {
  public:
    HttpWorkerSmsSendD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
};

class HttpWorkerEmailCheck : public HttpWorker {
  public:
    HttpWorkerEmailCheck() : HttpWorker("/email-verification-codes/check", false, "v1") {}
    using HttpWorker::Request;
    json Request(const json &request) override;
    json CheckMfaRequired() override { return nullptr; }
};

class HttpWorkerEmailCheckD : public HttpWorkerEmailCheck {
  public:
    HttpWorkerEmailCheckD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    // (code): the check, then the sign-in's completion once no step is left.
    json RequestVector(const std::vector<std::string> &params) override;
};

class HttpWorkerSmsCheck : public HttpWorker {
  public:
    HttpWorkerSmsCheck() : HttpWorker("/sms-verification-codes/check", false, "v1") {}
    using HttpWorker::Request;
    json Request(const json &request) override;
    json CheckMfaRequired() override { return nullptr; }
};

class HttpWorkerSmsCheckD : public HttpWorkerSmsCheck {
  public:
    HttpWorkerSmsCheckD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json RequestVector(const std::vector<std::string> &params) override;
};

class HttpWorkerAppCheck : public HttpWorker {
  public:
    HttpWorkerAppCheck() : HttpWorker("/app-verification-codes/check", false, "v1") {}
    using HttpWorker::Request;
    json Request(const json &request) override;
    json CheckMfaRequired() override { return nullptr; }
};

class HttpWorkerAppCheckD : public HttpWorkerAppCheck {
  public:
    HttpWorkerAppCheckD() {
        zelvordWorker_ = true;
        loginRequired_ = true;
    }
    json RequestVector(const std::vector<std::string> &params) override;
};

// Which second-factor step is pending, without asking the cloud.
class HttpWorkerAuthSendD : public HttpWorker {
  public:
    HttpWorkerAuthSendD() : HttpWorker("/auth-verification-codes/send", true, "v1") {}
    json Response(const json &request) override;
};

}  // namespace zelvor
