#include "cloud_calls.h"

#include <mutex>

#include "json_util.h"
#include "zelvord_facade.h"

namespace zelvor {

namespace {

class WorkerCloudCalls final : public CloudCalls {
  public:
    json SyncConnectedNetworks(const std::string &userId,
                               const std::vector<std::shared_ptr<Network>> &networks,
                               const json &exParams) override {
        std::vector<std::string> texts;
        if (exParams.is_array())
            for (const auto &element : exParams)
                if (element.is_string()) texts.push_back(element.get<std::string>());
        return zelvor::SyncConnectedNetworks(userId, networks, texts);
    }
    json SaveNodeMap(const std::string &userId, const std::string &networkKey) override {
        return zelvor::SaveNodeMap(userId, networkKey);
    }
    void SendHeartbeats(const std::vector<UserCredentials> &known) override {
        // A failed heartbeat changes nothing here; the next round tries again.
        zelvor::SendHeartbeats(known);
    }
};

std::mutex calls_mutex;
std::shared_ptr<CloudCalls> calls;  // guarded by calls_mutex

}  // namespace

std::shared_ptr<CloudCalls> GetCloudCalls() {
    std::lock_guard<std::mutex> guard(calls_mutex);
    if (!calls) calls = std::make_shared<WorkerCloudCalls>();
    return calls;
}

void SetCloudCalls(std::shared_ptr<CloudCalls> replacement) {
    std::lock_guard<std::mutex> guard(calls_mutex);
    calls = replacement ? std::move(replacement) : std::make_shared<WorkerCloudCalls>();
}

}  // namespace zelvor
