// The cloud calls the background checker makes: the configuration pull of the connected
// networks, the node-map upload and the heartbeats. The API workers provide them; tests put
// recording calls in their place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network_data.h"

namespace zelvor {

// The account and token a user's cloud requests go out under.
struct UserCredentials {
    std::string userId;
    std::string accountId;
    std::string token;
};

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
    // Sends one round of heartbeats, one post per user under that user's credentials; `known`
    // holds the credentials of users whose session no longer does.
    virtual void SendHeartbeats(const std::vector<UserCredentials> &known) = 0;
};

// The calls through the API workers (defined beside the client facade they call).
std::shared_ptr<CloudCalls> MakeWorkerCloudCalls();
// The registered calls (never null): the API workers' unless a test replaced them.
std::shared_ptr<CloudCalls> GetCloudCalls();
// nullptr restores the API workers' calls.
void SetCloudCalls(std::shared_ptr<CloudCalls> calls);

}  // namespace zelvor
