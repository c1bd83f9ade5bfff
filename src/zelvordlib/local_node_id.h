// The engine node id fixed for this run by the daemon's command line ("node-id"): it replaces
// the node id of every network. Empty when none was given. Set once at start-up, before any
// request is served, and only read after; the session hands it out (Session::GetLocalNodeId),
// and the builders of engine configuration and log options take it as an argument.
#pragma once

#include <string>

namespace zelvor {

std::string FixedLocalNodeId();
void SetFixedLocalNodeId(const std::string &nodeId);

}  // namespace zelvor
