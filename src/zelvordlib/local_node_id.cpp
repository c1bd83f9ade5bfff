/*
 * Stores the id in an unlocked global, returned by copy; writes must not overlap reads.
 */
#include "local_node_id.h"

namespace zelvor {

namespace {

std::string fixedLocalNodeId_;

}  // namespace

std::string FixedLocalNodeId() {
    return fixedLocalNodeId_;
}

void SetFixedLocalNodeId(const std::string &nodeId) {
    fixedLocalNodeId_ = nodeId;
}

}  // namespace zelvor
