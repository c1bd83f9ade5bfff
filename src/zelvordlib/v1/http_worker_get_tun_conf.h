// The running engine configuration of a connected network: the whole document (masked before
// any caller sees it) or only its section versions.
#pragma once

#include <string>
#include <vector>

#include "http_worker.h"

namespace zelvor {

class HttpWorkerGetTunConfD : public HttpWorker {
  public:
    static constexpr const char *kConfAll = "GetTunConfAll";
    static constexpr const char *kConfVersion = "GetTunConfVersion";

    HttpWorkerGetTunConfD() : HttpWorker("/zelvor/get/tun/conf", true, "v1") {
        loginRequired_ = false;
    }
    // (user id, network id, query kind): the plain query.
    json RequestVector(const std::vector<std::string> &params) override;
    // (network key, switch text): the command-line dump of the signed-in user's network.
    json RequestVectorEx(const std::vector<std::string> &params);
    using HttpWorker::Request;
    json Response(const json &request) override;

    // The section versions the engine instance of the user's network holds.
    static json GetTunConfVersion(const std::string &userId, const std::string &networkId);
};

}  // namespace zelvor
