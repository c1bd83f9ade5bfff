// The mock cloud of the test mode: subclasses of the production cloud workers that keep their
// client side and answer from fixed data.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network_data.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_hot_update.h"
#include "v1/http_worker_list.h"
#include "v1/http_worker_login.h"
#include "v1/http_worker_logout.h"
#include "v1/http_worker_register_member.h"
#include "v1/http_worker_save_node_map.h"
#include "v1/http_worker_switch.h"
#include "worker_registry.h"

namespace zelvor {

class MockLocalData {
  public:
    // A reply for the next mock answer, set by a test; served once.
    static std::string mock_json_;
    static json GetMockJson();

  private:
    static std::mutex mutex_;
};

// Sign-in from the mock user table: e-mail to the stored sign-in reply.
class HttpWorkerLoginMock : public HttpWorkerLogin {
  public:
    HttpWorkerLoginMock();
    json Response(const json &request) override;
    void MakeResponse(const std::string &email, const std::string &password,
                      const std::string &userId);
    std::map<std::string, json> GetUsers() const { return users_; }

  private:
    std::map<std::string, json> users_;
};

class HttpWorkerLoginMockV2 final : public HttpWorkerLoginMock {
  public:
    HttpWorkerLoginMockV2();
};

class HttpWorkerLoginByAccessKeyIdDMock final : public HttpWorkerLoginMock {
  public:
    HttpWorkerLoginByAccessKeyIdDMock();
    json Response(const json &request) override;
};

class HttpWorkerLoginByAccessCodeMock final : public HttpWorkerLoginMock {
  public:
    HttpWorkerLoginByAccessCodeMock();
    json Response(const json &request) override;
};

class HttpWorkerLogoutMock final : public HttpWorkerLogout {
  public:
    json Response(const json &request) override;
};

class HttpWorkerSwitchAccountMock final : public HttpWorkerSwitchAccount {
  public:
    json Response(const json &request) override;
};

class HttpWorkerListMock final : public HttpWorkerList {
  public:
    json Response(const json &request) override;
    json MakeResponse(const std::string &email, bool addForwardNodes, const json &request);
};

class HttpWorkerRegisterMemberMock final : public HttpWorkerRegisterMember {
  public:
    json Response(const json &request) override;
};

class HttpWorkerHotUpdateMock final : public HttpWorkerHotUpdate {
  public:
    json Response(const json &request) override;
    json ReplaceNetwork(const json &reply, int index, const Network &network);
};

class HttpWorkerDevicesMock final : public HttpWorkerDevices {
  public:
    json Response(const json &request) override;
    // The reports that reached the mock cloud since the last clear, oldest first.
    static std::vector<json> Received();
    static void ClearReceived();

  private:
    static std::mutex receivedMutex_;
    static std::vector<json> received_;  // guarded by receivedMutex_
};

class HttpWorkerSmsSendMock final : public HttpWorkerSmsSend {
  public:
    json Response(const json &request) override;
};

class HttpWorkerEmailSendMock final : public HttpWorkerEmailSend {
  public:
    json Response(const json &request) override;
};

class HttpWorkerEmailCheckMock final : public HttpWorkerEmailCheck {
  public:
    json Response(const json &request) override;
};

class HttpWorkerSmsCheckMock final : public HttpWorkerSmsCheck {
  public:
    json Response(const json &request) override;
};

class HttpWorkerAppCheckMock final : public HttpWorkerAppCheck {
  public:
    json Response(const json &request) override;
};

class HttpWorkerSaveNodeMapMock final : public HttpWorkerSaveNodeMap {
  public:
    json Response(const json &request) override;
};

// The mock workers, in registration order.
WorkerList MakeMockWorkers();

}  // namespace zelvor
