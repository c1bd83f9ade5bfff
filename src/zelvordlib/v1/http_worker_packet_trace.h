// Packet trace and node statistics of a connected network, read from its engine instance.
#pragma once

#include <string>
#include <vector>

#include "http_worker.h"

namespace zelvor {

class HttpWorkerPacketTraceD : public HttpWorker {
  public:
    HttpWorkerPacketTraceD() : HttpWorker("/zelvor/packet-trace", true, "v1") {}
    // (network key, node id, IPv4, IPv6)
    json RequestVector(const std::vector<std::string> &params) override;
    using HttpWorker::Request;
    json Response(const json &request) override;

    // The engine's tracer needs time to send its probes and collect the answers; tests shorten it.
    static void SetTraceWaitMs(int ms);
};

class HttpWorkerGetNodeStatsD : public HttpWorker {
  public:
    HttpWorkerGetNodeStatsD() : HttpWorker("/zelvor/get-node-stats", true, "v1") {}
    // (network key)
    json RequestVector(const std::vector<std::string> &params) override;
    using HttpWorker::Request;
    json Response(const json &request) override;
};

}  // namespace zelvor
