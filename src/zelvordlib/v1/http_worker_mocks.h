// The mock cloud of the test mode: subclasses of the production cloud workers that keep their
// client side and answer from fixed data.
#pragma once

#include <mutex>
#include <string>

#include "v1/http_worker_codes.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_save_node_map.h"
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

class HttpWorkerDevicesMock final : public HttpWorkerDevices {
  public:
    json Response(const json &request) override;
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
