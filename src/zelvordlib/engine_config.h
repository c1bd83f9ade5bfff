// The engine start configuration: one network record and this node's keys become the JSON
// text that start_vyn takes. The builder writes the keys the engine's reader reads; the text
// carries private keys and MDS passwords, so it is only ever logged masked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_options.h"
#include "network_data.h"

namespace zelvor {

// The start configuration, or "" when no member carries `channelPublicKey` with a user id, or
// when the engine node id is not a decimal 64-bit number (it becomes file names). On success
// `userId` (passed in empty) is the local member's user id, the network's engineNodeId is the
// node id and the engine's log folder exists. `localNodeId` is the run's fixed local node id
// (empty: none), which replaces the member's node id.
std::string Network2SdwanJson(
    std::string &userId, const std::string &channelPublicKey, const std::string &channelPrivateKey,
    const std::string &ckcPrivateKey, const std::string &pqcSignPrivateKey,
    const std::shared_ptr<Network> &network, const NetworkLogOptions &networkLogOptions,
    bool withoutSubnetAndWebsocket, const NetworkLogOptions &confLogOptions,
    const std::string &localNodeId);
// The same with the unused integer some callers pass before the log options.
std::string Network2SdwanJson(
    std::string &userId, const std::string &channelPublicKey, const std::string &channelPrivateKey,
    const std::string &ckcPrivateKey, const std::string &pqcSignPrivateKey,
    const std::shared_ptr<Network> &network, int unused, const NetworkLogOptions &networkLogOptions,
    bool withoutSubnetAndWebsocket, const NetworkLogOptions &confLogOptions,
    const std::string &localNodeId);

// {"route-conf": [...]} of the network for a running instance; with `localEntriesOnly`, only
// the entries without a channel public key. Raises the JSON parse error when the network has no
// local member.
std::string MakeUpdateRouteJson(const std::shared_ptr<Network> &network, bool localEntriesOnly,
                                const NetworkLogOptions &confLogOptions,
                                const std::string &localNodeId);

// LAN discovery is off for a run with a fixed local node id, else as the network's switch says.
std::string GetDiscoverInLanWorker(const std::shared_ptr<Network> &network,
                                   const std::string &localNodeId);
nlohmann::json ToLogConfig(const NetworkLogOptions &options);
void HandleParemeterConf(const std::shared_ptr<Network> &network, nlohmann::json &nodeConf);
void SetIpFilterConf(nlohmann::json &entries, const std::vector<NetworkIpFilterConfItem> &rules);
void SetIpFilterConfIfNotEmpty(nlohmann::json &object, const std::string &key, int32_t value);
void SetIpFilterConfIfNotEmpty(nlohmann::json &object, const std::string &key, int64_t value);
void SetIpFilterConfIfNotEmpty(nlohmann::json &object, const std::string &key,
                               const std::string &value);

// Whether the text is a node id the engine accepts: 1 to 20 decimal digits within 64 bits.
bool IsDecimalNodeId(const std::string &text);

}  // namespace zelvor
