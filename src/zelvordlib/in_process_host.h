// Hosting a server of the library on a thread of the calling process: the daemon's local API
// (the in-process host) and, in the test mode, the mock cloud. The unit-test fixtures start
// both in one test process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "worker_registry.h"

namespace zelvor {

class MockServerBase {
  public:
    MockServerBase() = default;
    MockServerBase(const MockServerBase &) = delete;
    MockServerBase &operator=(const MockServerBase &) = delete;
    ~MockServerBase();

    // Runs on the serving thread; returns when the server stopped or could not come up.
    virtual bool Start() { return false; }
    // Starts the serving thread and returns once its server listens: true, or false when it
    // could not come up (the thread is then joined).
    virtual bool SetUp();
    // Stops the server and joins the thread; a second call does nothing.
    virtual void TearDown();

    void SetUnitTestFlag(bool on) { unitTest_ = on; }
    std::shared_ptr<httplib::Server> GetServer() const { return httpServer_; }

  protected:
    // Called by the serving thread once its server holds its port.
    void Publish(const std::shared_ptr<httplib::Server> &server);

    WorkerList workers_;  // touched by the serving thread only
    std::mutex publishMutex_;
    std::shared_ptr<httplib::Server> published_;
    std::shared_ptr<httplib::Server> httpServer_;
    std::thread thread_;
    bool unitTest_ = true;
    std::atomic<bool> finished_{false};
};

class MockZelvord final : public MockServerBase {
  public:
    ~MockZelvord() { TearDown(); }
    bool Start() override;
};

class MockServer final : public MockServerBase {
  public:
    ~MockServer() { TearDown(); }
    bool Start() override;
    static bool StartMockServer(WorkerList &workers);
};

extern std::shared_ptr<MockZelvord> mockZelvord;
extern std::shared_ptr<MockServer> mockServer;

// The in-process host: the local API served on a thread of this process, without the test
// mode. Returns false when it could not come up (busy port, unusable TLS material).
bool StartZelvordThread(const char *appPath);
void StopZelvordThread();

// The registry set-up of the test mode: on the first set-up, with the test mode on, the mock
// cloud workers are added after the production list and so replace the cloud workers of their
// paths.
WorkerList TestInitWorkers(const std::string &version);
// Starts the daemon's local API and the mock cloud in this process, in the test mode. Returns
// false when one of them could not come up.
bool TestSetUp();
void TestTearDown();

}  // namespace zelvor
