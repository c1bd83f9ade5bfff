// The daemon's process-wide session.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

class Session {
  public:
    // The engine node id fixed by the daemon's command line ("node-id"), used in every network;
    // empty when none was given. Set once at start-up, before any request is served.
    static std::string GetLocalNodeId();
    static void SetLocalNodeId(const std::string &nodeId);
    // Sets object[key] to the fixed node id (as text) when one is set; otherwise leaves the
    // object as it is.
    static void SetLocalNodeIdIf(nlohmann::json &object, const std::string &key);
};

}  // namespace zelvor
