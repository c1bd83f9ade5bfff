#include "network_holder.h"

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine_calls.h"
#include "engine_config.h"
#include "log.h"
#include "session.h"

namespace zelvor {

void NetworkHolder::SetNetworkLogOptionsConf(const NetworkLogOptions &options) {
    std::lock_guard<std::mutex> guard(mutex_);
    confLogOptions_ = options;
}

int32_t NetworkHolder::Connect(const NodeKeys &keys, const std::shared_ptr<Network> &network,
                               int64_t *vynid, std::string *userId, std::string *cause) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string memberUserId;
    const std::string text =
        Network2SdwanJson(memberUserId, keys.channelPublicKey, keys.channelPrivateKey,
                          keys.ckcPrivateKey, keys.pqcSignPrivateKey, network,
                          network ? network->logOptionConf.networkLogOptions : NetworkLogOptions(),
                          isUnitTest(), confLogOptions_, Session::GetLocalNodeId());
    if (memberUserId.empty() || text.empty()) return -99;
    if (userId) *userId = memberUserId;
    log_debug("start_node json:");
    // Written as a message of its own so that the log masks its keys and passwords.
    log_debug(text);
    int64_t slot = -1;
    errno = 0;
    const int32_t result = GetEngineCalls().startVyn(text.c_str(), &slot);
    const int error = result != 0 ? errno : 0;
    if (vynid) *vynid = slot;
    log_debug("start_node completed: result = %d", result);
    if (error != 0) {
        // The engine printed it on standard output; the daemon's log and the caller hear it too.
        log_error("start_node failed for network %s: %s", network->networkId, std::strerror(error));
        if (cause) *cause = std::strerror(error);
    }
    return result;
}

int32_t NetworkHolder::Disconnect(int64_t vynid) {
    if (vynid < 0) return 0;
    const EngineCalls engine = GetEngineCalls();
    const uint64_t slot = static_cast<uint64_t>(vynid);
    // An instance whose interface never came up (or went down) still holds its slot, port
    // and node id, so it is stopped whatever its interface says.
    log_debug("stop_node json:");
    log_debug(std::to_string(vynid));
    if (engine.stopVyn(slot) != 0) {
        int up = 0;
        if (engine.checkInterfaceStatus(slot, &up) == 0) {
            log_error("stop_node failed, vynid = %lld", static_cast<long long>(vynid));
            return kStopFailed;
        }
        return 1;  // nothing ran in the slot
    }
    if (isUnitTest()) std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    // The instance's buffers were freed on its own threads' malloc arenas, which keep the
    // pages; without handing them back, every connect/disconnect cycle leaves the daemon
    // larger by up to a whole instance.
    malloc_trim(0);
    log_debug("stop_node OK");
    return 1;
}

}  // namespace zelvor
