// Dumps and settings queries of the daemon: one member node, one network, the configuration
// path, the tunnel companion configuration and the proxy and DNS rules, each under the switches
// the cloud set for the signed-in user's networks.
#pragma once

#include <string>
#include <vector>

#include "http_worker.h"

namespace zelvor {

class HttpWorkerProxyConfD : public HttpWorker {
  public:
    HttpWorkerProxyConfD() : HttpWorker("/zelvor/proxy-conf", true, "v1") {}
    json RequestVector(const std::vector<std::string> &) override { return Request(json()); }
    using HttpWorker::Request;
    json Response(const json &request) override;
};

class HttpWorkerDnsConfD : public HttpWorker {
  public:
    HttpWorkerDnsConfD() : HttpWorker("/zelvor/dns-conf", true, "v1") {}
    json RequestVector(const std::vector<std::string> &) override { return Request(json()); }
    using HttpWorker::Request;
    json Response(const json &request) override;
};

class HttpWorkerGetConfPathD : public HttpWorker {
  public:
    HttpWorkerGetConfPathD() : HttpWorker("/zelvor/get/conf/path", true, "v1") {
        loginRequired_ = false;
        onlyReads_ = true;
    }
    json Response(const json &request) override;
};

class HttpWorkerDumpNodeD : public HttpWorker {
  public:
    HttpWorkerDumpNodeD() : HttpWorker("/zelvor/dump-node", true, "v1") {}
    // (node id)
    json RequestVector(const std::vector<std::string> &params) override;
    using HttpWorker::Request;
    json Response(const json &request) override;
};

class HttpWorkerDumpNetworkD : public HttpWorker {
  public:
    HttpWorkerDumpNetworkD() : HttpWorker("/zelvor/dump-network", true, "v1") {}
    // (network id, switch text)
    json RequestVector(const std::vector<std::string> &params) override;
    using HttpWorker::Request;
    json Response(const json &request) override;
};

class HttpWorkerGetTunnelJsonD : public HttpWorker {
  public:
    HttpWorkerGetTunnelJsonD() : HttpWorker("/zelvor/get-tunnel-json", true, "v1") {}
    json RequestVector(const std::vector<std::string> &) override { return Request(json()); }
    using HttpWorker::Request;
    json Response(const json &request) override;
};

}  // namespace zelvor
