// The local API server: HTTPS on the loopback interface, one POST route per served worker path,
// the registry chosen by the "IS_ZELVORD_WORKER" header and the worker by the path. The local
// API requires a client certificate of the shared authority; the mock cloud serves plain
// server-side TLS.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api_https_server.h"
#include "worker_registry.h"

namespace zelvor {

// The largest request body the server accepts (see the README's API table for its derivation).
constexpr size_t kMaxRequestBodyBytes = 256u * 1024 * 1024;
// Bodies above this size are taken one at a time (member registrations of large networks);
// real requests of every other kind stay far below it. The server's front keeps the turn.
constexpr size_t kLargeBodyBytes = ApiHttpsServer::kLargeBodyBytes;

extern std::shared_ptr<httplib::Server> server_;

// Sets up the registries, appends the workers of `more` to `workers` and serves them. Returns
// false at once when the server could not come up (unusable TLS material, a port that cannot be
// bound), true after it served and was stopped.
// `onBound` hears of the server once it holds its port, with the port it got (port 0 takes any
// free port), before it listens.
using BoundFn = std::function<void(const std::shared_ptr<httplib::Server> &, int port)>;
bool StartServer(const std::string &address, int port, WorkerList &workers,
                 const std::function<WorkerList()> &more, bool mutualTls,
                 const BoundFn &onBound = nullptr);
bool StartServer(WorkerList &workers, int port, const std::string &address, bool mutualTls,
                 const BoundFn &onBound = nullptr);
void StopServer();
// Stops the server that serves now and every one that would start later in this process: the
// daemon's stop, which may be asked for before its server listens. Not undone.
void StopServing();

// The handler of every route: picks the registry by header and the worker by path, runs the
// request checks and the worker's answer, and turns any failure into an answer. The body is
// released once it is parsed. The first form takes the request's own body.
void HandleApiRequest(const httplib::Request &req, httplib::Response &res);
void HandleApiRequest(const httplib::Request &req, std::string body, httplib::Response &res);

}  // namespace zelvor
