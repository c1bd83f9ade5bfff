// Registration of this device's node keys as network members: keys are made for every network
// that has none, their public halves go to the cloud in one request, and the ids the cloud
// returns are stored next to the keys.
#pragma once

#include <memory>
#include <vector>

#include "http_worker.h"
#include "network_data.h"

namespace zelvor {

class HttpWorkerRegisterMember : public HttpWorker {
  public:
    HttpWorkerRegisterMember() : HttpWorker("/users/userId/network-members", false, "v1") {}

    json checkResponse(const std::string &reply, bool logBadReply) override;
    using HttpWorker::Request;
    // Body: "data" (the network list), "userId", "token", "deviceId".
    json Request(const json &request) override;
    // Registration for the signed-in user and the networks of the session.
    json RequestVector(const std::vector<std::string> &params) override;
    std::string GetUserId(const json &request) override;
    std::string GetUserToken(const json &request) override;

    json Request(std::string userId, const std::vector<std::shared_ptr<Network>> &networks,
                 std::string token, std::string deviceId);
    // Appends the returned member records to the signed-in user's session networks; refuses
    // the whole reply when one of them carries another channel key than the stored one.
    json AddNodeToSessionNetworksAfterRegister(const std::string &userId, const json &reply);
};

class HttpWorkerRegisterMemberD : public HttpWorkerRegisterMember {
  public:
    HttpWorkerRegisterMemberD() {
        zelvordWorker_ = true;
        loginRequired_ = false;
    }
};

}  // namespace zelvor
