// The cloud calls the background checker makes: the configuration pull of the connected
// networks, the node-map upload and the heartbeat batch. The API workers provide them; until
// they are registered every call answers that it is not available.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network_data.h"

namespace zelvor {

class CloudCalls {
  public:
    virtual ~CloudCalls() = default;
    // Pulls the current configuration of the user's connected networks and applies it; a
    // response envelope, "success" with "needResetTunnel" when the tunnel must be restarted.
    virtual nlohmann::json SyncConnectedNetworks(
        const std::string &userId, const std::vector<std::shared_ptr<Network>> &networks,
        const nlohmann::json &exParams) = 0;
    // Uploads the node map of the user's connected network; a response envelope.
    virtual nlohmann::json SaveNodeMap(const std::string &userId,
                                       const std::string &networkKey) = 0;
    // Sends one batch of heartbeats for every signed-in user and connected network.
    virtual void SendHeartbeats() = 0;
};

// The registered calls (never null).
std::shared_ptr<CloudCalls> GetCloudCalls();
// nullptr restores the placeholder that answers "Cloud calls not available".
void SetCloudCalls(std::shared_ptr<CloudCalls> calls);

}  // namespace zelvor
