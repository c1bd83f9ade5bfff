// The network list of the cloud and the daemon's list with its cache.
#pragma once

#include <memory>
#include <vector>

#include "http_worker.h"
#include "network_data.h"

namespace zelvor {

class HttpWorkerList : public HttpWorker {
  public:
    explicit HttpWorkerList(bool zelvordWorker = false)
        : HttpWorker("/accounts/accountId/users/userId/network-conf", zelvordWorker, "v1") {}

    // The list reply check: the parsed reply unchanged, or an envelope with the first failure.
    json checkResponse(const std::string &reply, bool logBadReply) override;
    using HttpWorker::Request;
    // The fetch of the signed-in user's list, with the cache, the session's networks and the
    // member registration that follows a fetched list.
    json Request(const json &request) override;
    // (e-mail, optionally "isLoadingCache")
    json RequestVector(const std::vector<std::string> &params) override;

    // What the cloud is told of the networks this machine holds keys for; an empty list
    // stands for the networks of the local key store.
    static json MakeNetworkListRequest(const std::string &userId,
                                       const std::vector<std::shared_ptr<Network>> &networks);
    static json MakeClientRequest(const std::vector<std::string> &params);
};

class HttpWorkerListD : public HttpWorkerList {
  public:
    HttpWorkerListD() : HttpWorkerList(true) { loginRequired_ = true; }
    using HttpWorker::Request;
    json Request(const json &request) override;
    json Response(const json &request) override;
};

}  // namespace zelvor
