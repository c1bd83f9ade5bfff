// Starts and stops engine instances: Connect builds a network's start configuration and hands
// it to the engine, Disconnect stops the instance of a vyn id. One holder per process, owned by
// the session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "local_data.h"
#include "log_options.h"
#include "network_data.h"

namespace zelvor {

class NetworkHolder {
  public:
    // What Disconnect answers when the engine could not stop a running instance: the caller
    // must keep its vyn id, since the instance still holds the slot, port and node id.
    static constexpr int32_t kStopFailed = -1;

    NetworkHolder() = default;
    virtual ~NetworkHolder() = default;

    void SetNetworkLogOptionsConf(const NetworkLogOptions &options);
    // 0 with the slot in *vynid, -1 when the engine refused the start, -99 when the network has
    // no member for the keys (nothing is started then, *vynid untouched). After a refused start
    // *cause (when given) is why, when the engine knows ("" otherwise); it is logged too.
    int32_t Connect(const NodeKeys &keys, const std::shared_ptr<Network> &network, int64_t *vynid,
                    std::string *userId, std::string *cause = nullptr);
    // 0 for a negative vyn id; 1 when the instance was stopped or none ran in the slot;
    // kStopFailed when an instance runs there and the engine did not stop it.
    int32_t Disconnect(int64_t vynid);

  private:
    std::mutex mutex_;  // serialises Connect and guards confLogOptions_
    NetworkLogOptions confLogOptions_;
};

}  // namespace zelvor
