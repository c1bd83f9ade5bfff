// The daemon's command-line entry and the serving of the local API.
#pragma once

#include "api_server.h"

namespace zelvor {

// Serves the local workers on 127.0.0.1 at the local API port setting, with mutual TLS.
// Returns false when the server could not come up, true after it was stopped.
// A server that took any free port publishes it for this process's client side.
bool StartZelvord(WorkerList &workers, const BoundFn &onBound = nullptr);

}  // namespace zelvor

// The service program links these by their C++ signatures.
int RunMain(int argc, char **argv);
int RunMainDaemon(int argc, char **argv);
