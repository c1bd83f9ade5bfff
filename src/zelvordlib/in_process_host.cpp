#include "in_process_host.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "api_server.h"
#include "api_session.h"
#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "ssl_data.h"
#include "v1/http_worker_mocks.h"
#include "zelvor_tunnel.h"
#include "zelvord_base.h"

namespace zelvor {

std::shared_ptr<MockZelvord> mockZelvord;
std::shared_ptr<MockServer> mockServer;

namespace {

std::mutex hostMutex_;

}  // namespace

MockServerBase::~MockServerBase() {
    TearDown();
}

bool MockServerBase::SetUp() {
    HttpWorker::SetUnitTest(unitTest_);
    finished_ = false;
    thread_ = std::thread([this] {
        Start();
        finished_ = true;
    });
    // The serving thread publishes its server once it holds its port; it is up once that
    // server runs, and failed when the thread finished without that.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::shared_ptr<httplib::Server> server;
        {
            std::lock_guard<std::mutex> guard(publishMutex_);
            server = published_;
        }
        if (server && server->is_running()) {
            httpServer_ = server;
            return true;
        }
        if (finished_) break;
    }
    thread_.join();
    std::printf("Server is NOT running!\n");
    std::fflush(stdout);
    return false;
}

void MockServerBase::TearDown() {
    if (httpServer_ && httpServer_->is_running()) {
        httpServer_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (thread_.joinable()) thread_.join();
    httpServer_.reset();
    std::lock_guard<std::mutex> guard(publishMutex_);
    published_.reset();
}

void MockServerBase::Publish(const std::shared_ptr<httplib::Server> &server) {
    std::lock_guard<std::mutex> guard(publishMutex_);
    published_ = server;
}

bool MockZelvord::Start() {
    TestInitWorkers("v1");
    return StartZelvord(
        workers_, [this](const std::shared_ptr<httplib::Server> &server, int) { Publish(server); });
}

bool MockServer::Start() {
    TestInitWorkers("v1");
    const std::string host = HttpWorker::GetServerIp();
    return StartServer(host, HttpWorker::GetServerPort(), workers_,
                       ObjectContainer::GetServerWorkers, false,
                       [this, host](const std::shared_ptr<httplib::Server> &server, int port) {
                           // A mock cloud on any free port is where this process's cloud
                           // requests go.
                           HttpWorker::SetServerIpPort({host}, {port});
                           Publish(server);
                       });
}

bool MockServer::StartMockServer(WorkerList &workers) {
    TestInitWorkers("v1");
    return StartServer(HttpWorker::GetServerIp(), HttpWorker::GetServerPort(), workers,
                       ObjectContainer::GetServerWorkers, false);
}

bool StartZelvordThread(const char *appPath) {
    std::lock_guard<std::mutex> guard(hostMutex_);
    // A daemon in this process serves with the material of its working directory, unless the
    // process chose other material (or its client side loaded some already).
    if (!SslSettingsSet()) SetSslSettings(DaemonSslSettings());
    if (!InitSslData().empty()) return false;
    if (appPath && *appPath) LocalDataFile::SetAppPath(appPath);
    try {
        InitLocalData();
    } catch (const std::exception &e) {
        log_error("Local data: %s", e.what());
        return false;
    }
    api_session::InitLog(api_session::GetZelvordLogOptions().commonLogLevel);
    mockZelvord = std::make_shared<MockZelvord>();
    mockZelvord->SetUnitTestFlag(false);
    return mockZelvord->SetUp();
}

void StopZelvordThread() {
    std::lock_guard<std::mutex> guard(hostMutex_);
    if (mockZelvord) mockZelvord->TearDown();
}

WorkerList TestInitWorkers(const std::string &version) {
    return InitWorkers(
        [](WorkerList &list) {
            if (!HttpWorker::IsUnitTest()) return;
            WorkerList mocks = MakeMockWorkers();
            list.insert(list.end(), mocks.begin(), mocks.end());
        },
        version);
}

bool TestSetUp() {
    if (!InitSslData().empty()) return false;
    mockZelvord = std::make_shared<MockZelvord>();
    mockServer = std::make_shared<MockServer>();
    if (!mockZelvord->SetUp()) return false;
    return mockServer->SetUp();
}

void TestTearDown() {
    if (mockZelvord) mockZelvord->TearDown();
    if (mockServer) mockServer->TearDown();
    // The tunnel companion this process started, and a stale one at the companion's exact
    // path; interfaces are left to the engine instances that own them.
    ZelvorTunnel::Stop();
    KillExe(GetZelvorTunnelPath());
}

}  // namespace zelvor
