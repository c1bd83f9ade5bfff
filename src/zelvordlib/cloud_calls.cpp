#include "cloud_calls.h"

#include <atomic>
#include <mutex>

#include "json_util.h"

namespace zelvor {

namespace {

class Unavailable final : public CloudCalls {
  public:
    json SyncConnectedNetworks(const std::string &, const std::vector<std::shared_ptr<Network>> &,
                               const json &) override {
        return InitResponse("Cloud calls not available");
    }
    json SaveNodeMap(const std::string &, const std::string &) override {
        return InitResponse("Cloud calls not available");
    }
    void SendHeartbeats() override {}
};

std::mutex calls_mutex;
std::shared_ptr<CloudCalls> calls;  // guarded by calls_mutex

}  // namespace

std::shared_ptr<CloudCalls> GetCloudCalls() {
    std::lock_guard<std::mutex> guard(calls_mutex);
    if (!calls) calls = std::make_shared<Unavailable>();
    return calls;
}

void SetCloudCalls(std::shared_ptr<CloudCalls> replacement) {
    std::lock_guard<std::mutex> guard(calls_mutex);
    calls = replacement ? std::move(replacement) : std::make_shared<Unavailable>();
}

}  // namespace zelvor
