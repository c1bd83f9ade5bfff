// Packet trace and node statistics of a connected network.
#pragma once

#include "http_worker.h"

namespace zelvor {

class HttpWorkerPacketTraceD : public HttpWorker {
  public:
    HttpWorkerPacketTraceD() : HttpWorker("/zelvor/packet-trace", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

class HttpWorkerGetNodeStatsD : public HttpWorker {
  public:
    HttpWorkerGetNodeStatsD() : HttpWorker("/zelvor/get-node-stats", true, "v1") {}
    json Response(const json &) override { return NotImplementedResponse(url_); }
};

}  // namespace zelvor
