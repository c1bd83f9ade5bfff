// Upload of a connected network's node map: how the network looks from this device's running
// engine instance.
#pragma once

#include <string>

#include "http_worker.h"
#include "native_data.h"

namespace zelvor {

class HttpWorkerSaveNodeMap : public HttpWorker {
  public:
    HttpWorkerSaveNodeMap()
        : HttpWorker("/accounts/accountId/networks/networkId/node-maps", false, "v1") {}

    std::string GetUrlReal(const json &request) override;
    // {"userId", "networkKey"}: reads the instance's view and posts it under that user's own
    // account id and token.
    json Request(const json &request) override;
    std::string GetAccountId(const json &request) override;
    std::string GetUserToken(const json &request) override;

    static NativeNodeInfo GetNodeInfo(const std::string &localNodeId, int64_t vynid,
                                      std::string &error);
    static RouteInfo GetRouteInfo(int64_t vynid, std::string &error);
    static json MakeJson2Save(const NativeNodeInfo &nodeInfo, const RouteInfo &routeInfo);

  private:
    // Set for the upload in progress: whose network it is.
    bool uploading_ = false;
    std::string accountId_;
    std::string token_;
};

}  // namespace zelvor
