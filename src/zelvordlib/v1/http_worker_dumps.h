// Dumps and settings queries of the daemon.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerProxyConfD : public HttpWorker {
  public:
    HttpWorkerProxyConfD() : HttpWorker("/zelvor/proxy-conf", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerDnsConfD : public HttpWorker {
  public:
    HttpWorkerDnsConfD() : HttpWorker("/zelvor/dns-conf", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerGetConfPathD : public HttpWorker {
  public:
    HttpWorkerGetConfPathD() : HttpWorker("/zelvor/get/conf/path", true, "v1") {
        loginRequired_ = false;
    }
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerDumpNodeD : public HttpWorker {
  public:
    HttpWorkerDumpNodeD() : HttpWorker("/zelvor/dump-node", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerDumpNetworkD : public HttpWorker {
  public:
    HttpWorkerDumpNetworkD() : HttpWorker("/zelvor/dump-network", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerGetTunnelJsonD : public HttpWorker {
  public:
    HttpWorkerGetTunnelJsonD() : HttpWorker("/zelvor/get-tunnel-json", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
