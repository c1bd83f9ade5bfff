// Upload of a connected network's node map.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerSaveNodeMap : public HttpWorker {
  public:
    HttpWorkerSaveNodeMap()
        : HttpWorker("/accounts/accountId/networks/networkId/node-maps", false, "v1") {}
};

}  // namespace zelvor
