// Sign-in workers: password, access key and access code, for the cloud and for the daemon.
// The daemon side runs the whole sign-in: the duplicate check, the cloud call, the second
// factor's steps, the session, the network list and the device report.
#pragma once

#include <mutex>

#include "http_worker.h"

namespace zelvor {

// Held by a whole daemon-side sign-in, sign-out or switch, so that the session steps of two
// such requests never interleave.
std::recursive_mutex &AccountFlowMutex();

class HttpWorkerLoginBase : public HttpWorker {
  public:
    HttpWorkerLoginBase(const std::string &url, bool zelvordWorker)
        : HttpWorker(url, zelvordWorker, "v1") {}

    // The envelope check, then for a "success" reply the user fields of "data".
    json checkResponse(const std::string &reply, bool logBadReply) override;
    // The user fields that a "success" reply must carry: the reply, or the first failure.
    static json CheckLoginData(const json &reply);

    // The daemon-side sign-in, undone when it fails after signing the session in.
    json doResponse(const json &request, bool saveDevices);
    // `signedIn` tells whether this request signed the session in.
    json doResponseInner(const json &request, bool saveDevices, bool &signedIn);
};

class HttpWorkerLogin : public HttpWorkerLoginBase {
  public:
    explicit HttpWorkerLogin(bool zelvordWorker = false)
        : HttpWorkerLoginBase("/accounts/users/login", zelvordWorker) {}
    // (e-mail, password, optionally "isSwitchUser")
    json RequestVector(const std::vector<std::string> &params) override;
};

class HttpWorkerLoginD : public HttpWorkerLogin {
  public:
    HttpWorkerLoginD() : HttpWorkerLogin(true) { loginRequired_ = false; }
    json Response(const json &request) override;
};

class HttpWorkerLoginByAccessKeyId : public HttpWorkerLoginBase {
  public:
    explicit HttpWorkerLoginByAccessKeyId(bool zelvordWorker = false)
        : HttpWorkerLoginBase("/accounts/users/login-by-access-key-id", zelvordWorker) {}
};

class HttpWorkerLoginByAccessKeyIdD : public HttpWorkerLoginByAccessKeyId {
  public:
    HttpWorkerLoginByAccessKeyIdD() : HttpWorkerLoginByAccessKeyId(true) { loginRequired_ = false; }
    json Response(const json &request) override;
    using HttpWorker::Request;
    json Request(const std::string &accessKeyId);
};

class HttpWorkerLoginByAccessCode : public HttpWorkerLoginBase {
  public:
    explicit HttpWorkerLoginByAccessCode(bool zelvordWorker = false)
        : HttpWorkerLoginBase("/accounts/users/login-by-access-code", zelvordWorker) {}
};

class HttpWorkerLoginByAccessCodeD : public HttpWorkerLoginByAccessCode {
  public:
    HttpWorkerLoginByAccessCodeD() : HttpWorkerLoginByAccessCode(true) { loginRequired_ = true; }
    // Builds the access-code body from the session's user and its accepted codes.
    json Response(const json &request) override;
    // Client side of a code check: once no step is left, the access-code sign-in completes
    // the sign-in and its answer is returned; otherwise the check's answer.
    static json doLoginByAccessCodeAfterMfa(const json &checkAnswer);
};

}  // namespace zelvor
