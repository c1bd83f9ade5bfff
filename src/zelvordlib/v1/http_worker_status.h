// Connection state and local queries answered from the session.
#pragma once

#include "http_worker.h"

namespace zelvor {

// Tells whether one network of a given user is connected. The user comes from the request and not
// from the session, which is why no login is needed.
class HttpWorkerIsConnectedNologinD : public HttpWorker {
  public:
    HttpWorkerIsConnectedNologinD() : HttpWorker("/zelvor/is-connected", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    // (network id, vyn id text, user id)
    json RequestVector(const std::vector<std::string> &params) override {
        // Missing parameters become empty strings and are judged in Response: {"42"} alone gives
        // networkId "42" with an empty userId, which is answered with "UserId required".
        return Request(json{{"networkId", params.size() > 0 ? params[0] : ""},
                            {"vydid", params.size() > 1 ? params[1] : ""},
                            {"userId", params.size() > 2 ? params[2] : ""}});
    }
    using HttpWorker::Request;
    json Response(const json &request) override;
};

// Reports who is signed in and which networks are connected. Being signed out is a normal answer
// here, with an empty email and an empty list.
class HttpWorkerStatusD : public HttpWorker {
  public:
    HttpWorkerStatusD() : HttpWorker("/zelvor/status", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    // Response ignores its request, so null is enough.
    json RequestVector(const std::vector<std::string> &) override { return Request(json(nullptr)); }
    using HttpWorker::Request;
    // Sets "connectedNetworks": the names of the signed-in user's connected networks.
    static void MarkConnectedNetworks(json &reply);
    json Response(const json &request) override;
};

// Lists the connected data of the user named in the request.
class HttpWorkerListConnectedD : public HttpWorker {
  public:
    HttpWorkerListConnectedD() : HttpWorker("/zelvor/list-connected", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    // (user id)
    json RequestVector(const std::vector<std::string> &params) override {
        // An empty list of parameters gives an empty userId, which Response refuses.
        return Request(json{{"userId", params.empty() ? "" : params[0]}});
    }
    using HttpWorker::Request;
    json Response(const json &request) override;
};

class HttpWorkerSysInfoD : public HttpWorker {
  public:
    HttpWorkerSysInfoD() : HttpWorker("/zelvor/sysinfo", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    json Response(const json &request) override;
};

// Hands out the parameters of a network list query. Unlike the list of connected networks, an
// empty userId is passed on and not refused.
class HttpWorkerNetworkQueryParamsD : public HttpWorker {
  public:
    HttpWorkerNetworkQueryParamsD() : HttpWorker("/zelvor/network-query-params", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    // (user id)
    json RequestVector(const std::vector<std::string> &params) override {
        return Request(json{{"userId", params.empty() ? "" : params[0]}});
    }
    using HttpWorker::Request;
    json Response(const json &request) override;
};

}  // namespace zelvor
