// The local node id override of the daemon's command line.
#include "session.h"

namespace zelvor {

// Written once at start-up before the request threads and the checker exist; only read after.
std::string localNodeId_;

std::string Session::GetLocalNodeId() {
    return localNodeId_;
}

void Session::SetLocalNodeId(const std::string &nodeId) {
    localNodeId_ = nodeId;
}

void Session::SetLocalNodeIdIf(nlohmann::json &object, const std::string &key) {
    if (!localNodeId_.empty()) object[key] = localNodeId_;
}

}  // namespace zelvor
