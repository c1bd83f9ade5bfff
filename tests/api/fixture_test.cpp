// The daemon's local API and the mock cloud served in this test process (the unit-test
// fixtures), each on a free port, with TLS material made for the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api_server.h"
#include "api_session.h"
#include "in_process_host.h"
#include "ssl_data.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_get_log_level.h"
#include "v1/http_worker_mocks.h"

namespace zelvor {
namespace {

// A local worker whose daemon side fails, to show that one failing request leaves the server
// serving.
class ThrowingWorker final : public HttpWorker {
  public:
    ThrowingWorker() : HttpWorker("/zelvor/test/throws", true, "v1") { loginRequired_ = false; }
    json Response(const json &) override { throw std::runtime_error("worker failed"); }
};

class Fixtures : public ::testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/zelvor-api-fixture-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
        SslSettings settings = SslSettings::InFolder(dir_ + "/tls");
        settings.cloudCaFile = settings.caCertFile;
        SetSslSettings(settings);
        ASSERT_EQ(MakeSslMaterial(settings), "");
        ApiEndpoints::SetLocalPort(0);
        ApiEndpoints::SetCloud("127.0.0.1", 0);
        getWorkersMore = [] { return WorkerList{std::make_shared<ThrowingWorker>()}; };
        ASSERT_TRUE(TestSetUp());
    }
    void TearDown() override {
        TestTearDown();
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

// A raw client of the local API with the test's client certificate.
std::unique_ptr<httplib::SSLClient> LocalClient() {
    std::shared_ptr<const SslData> data = GetSslData();
    auto client = std::make_unique<httplib::SSLClient>(
        "127.0.0.1", HttpWorker::GetZelvordPort(), data->clientCert(), data->clientPrivateKey());
    client->set_ca_cert_path(data->settings().caCertFile);
    client->enable_server_certificate_verification(true);
    return client;
}

TEST(Fixture, LogSettingsThroughTheRequestPath) {
    HttpWorkerGetLogLevelD worker;
    json answer = worker.Request(std::string());
    EXPECT_EQ(answer["message"], "success");
    EXPECT_EQ(answer["logLevel"], api_session::GetLogLevel());
    EXPECT_EQ(answer["succeeded"], true);
    EXPECT_TRUE(answer["noConsoleLogForCli"].is_boolean());
}

TEST(Fixture, MockCloudSeesTheClientTypeAndTheDeviceId) {
    HttpWorkerDevices cloud;
    json report = HttpWorkerDevices::MakeRequest(200, "u1", "secret-token", -1, "");
    report["forwardByCli"] = "placeholder";
    json answer = cloud.Request(report);
    ASSERT_EQ(answer["message"], "success") << answer.dump();
    EXPECT_EQ(answer["X-Client-Type"], "CLI");
    EXPECT_EQ(answer["X-Device-Id"], api_session::GetSysInfo()->GetDeviceId());
    EXPECT_EQ(answer["forwardByCli"], "placeholder");
    // The token travels in the header only, never in the body.
    EXPECT_FALSE(answer["request"].contains("token"));
}

TEST(Fixture, CodeMocksAndAOneShotOverride) {
    HttpWorkerSmsCheck check;
    EXPECT_EQ(check.Request(json{{"forwardByCli", "x"}, {"verificationCode", "570239"}})["message"],
              "success");
    EXPECT_EQ(check.Request(json{{"forwardByCli", "x"}, {"verificationCode", "1"}})["message"],
              "Sms code error");
    MockLocalData::mock_json_ = R"({"code":1,"message":"overridden","succeeded":true})";
    const json code{{"forwardByCli", "x"}, {"verificationCode", "1"}};
    EXPECT_EQ(check.Request(code)["message"], "overridden");
    EXPECT_EQ(check.Request(code)["message"], "Sms code error");
    // A blank code never reaches the cloud.
    EXPECT_EQ(check.Request(json{{"forwardByCli", "x"}, {"verificationCode", " "}})["message"],
              "Verification code required");
}

TEST(Fixture, TestHooksAnswerWithoutAConnection) {
    HttpWorkerGetLogLevelD worker;
    EXPECT_EQ(worker.Request(json{{"response", "not json"}})["message"],
              "Bad response format: not json");
    // The debug hook replaces the reply body in the test mode only.
    EXPECT_EQ(worker.Request(json{{"debugMessage", 5}})["message"], "Bad response format: ");
}

TEST(Fixture, ServerAnswersErrorsAndKeepsServing) {
    auto client = LocalClient();
    httplib::Headers local = {{"IS_ZELVORD_WORKER", "x"}};

    auto unknown = client->Post("/zelvor/unknown", local, "null", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    auto bad = client->Post("/zelvor/get-log-level", local, "{not json", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(json::parse(bad->body), json({{"message", "Bad request format"}}));

    auto thrown = client->Post("/zelvor/test/throws", local, "{}", "application/json");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    json envelope = json::parse(thrown->body);
    EXPECT_EQ(envelope["message"], "Exception: worker failed");
    EXPECT_EQ(envelope["succeeded"], false);

    // Without the header the cloud twin of a local path answers; a path with no twin is named.
    auto noTwin = client->Post("/zelvor/connect", "{}", "application/json");
    ASSERT_TRUE(noTwin);
    EXPECT_EQ(json::parse(noTwin->body)["message"],
              "No worker in workersServers_ which url = /zelvor/connect");

    auto form = client->Post("/zelvor/connect", local, "", "text/plain");
    ASSERT_TRUE(form);
    EXPECT_EQ(json::parse(form->body)["message"], "Login required");

    auto gated = client->Post("/zelvor/connect", local, "{}", "application/json");
    ASSERT_TRUE(gated);
    EXPECT_EQ(json::parse(gated->body)["message"], "Login required");
    EXPECT_EQ(json::parse(gated->body)["succeeded"], false);

    auto still = client->Post("/zelvor/get-log-level", local, "null", "application/json");
    ASSERT_TRUE(still);
    EXPECT_EQ(json::parse(still->body)["message"], "success");
}

TEST(Fixture, RefusesBodiesAboveTheLimit) {
    auto client = LocalClient();
    std::string body(kMaxRequestBodyBytes + 1, ' ');
    auto answer = client->Post("/zelvor/get-log-level", {{"IS_ZELVORD_WORKER", "x"}}, body,
                               "application/json");
    // Refused: status 413, or the connection ended before the whole body was taken.
    if (answer) {
        EXPECT_EQ(answer->status, 413);
    }
    auto still = LocalClient()->Post("/zelvor/get-log-level", {{"IS_ZELVORD_WORKER", "x"}}, "null",
                                     "application/json");
    ASSERT_TRUE(still);
    EXPECT_EQ(json::parse(still->body)["message"], "success");
}

TEST(Fixture, ManyClientsAtOnceLoseNoAnswer) {
    // 64 clients, each with its own connection, mixing answered, refused, unknown and failing
    // requests; every one must come back with the answer its path gives.
    const int kClients = 64;
    // Three seconds in every run; ZELVOR_STRESS_SECONDS makes it a soak (30 s in the report).
    const char *soak = std::getenv("ZELVOR_STRESS_SECONDS");
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(soak ? std::atoi(soak) : 3);
    std::atomic<long> answered{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            auto client = LocalClient();
            httplib::Headers local = {{"IS_ZELVORD_WORKER", "x"}};
            for (int i = c; std::chrono::steady_clock::now() < until; ++i) {
                switch (i % 4) {
                    case 0: {
                        auto r = client->Post("/zelvor/get-log-level", local, "null",
                                              "application/json");
                        if (!r || json::parse(r->body)["message"] != "success") ++wrong;
                        break;
                    }
                    case 1: {
                        // Refused before any worker runs: the user id is missing.
                        auto r =
                            client->Post("/zelvor/list-connected", local, "{}", "application/json");
                        if (!r || json::parse(r->body)["message"] != "UserId required") ++wrong;
                        break;
                    }
                    case 2: {
                        auto r = client->Post("/nothing", local, "{}", "application/json");
                        if (!r || r->status != 404) ++wrong;
                        break;
                    }
                    default: {
                        auto r =
                            client->Post("/zelvor/test/throws", local, "{}", "application/json");
                        if (!r || r->status != 500) ++wrong;
                    }
                }
                ++answered;
            }
        });
    }
    for (auto &t : threads) t.join();
    std::printf("%ld answers to %d clients\n", answered.load(), kClients);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, kClients);
    HttpWorkerGetLogLevelD worker;
    EXPECT_EQ(worker.Request(std::string())["message"], "success");
}

TEST(Fixture, ASecondHostOnABusyPortReportsFailure) {
    // The daemon host holds its port; a second host on the same port must say it failed.
    ApiEndpoints::SetLocalPort(HttpWorker::GetZelvordPort());
    MockZelvord second;
    EXPECT_FALSE(second.SetUp());
    ApiEndpoints::SetLocalPort(0);
    HttpWorkerGetLogLevelD worker;
    EXPECT_EQ(worker.Request(std::string())["message"], "success");
}

const auto *environment = ::testing::AddGlobalTestEnvironment(new Fixtures);

}  // namespace
}  // namespace zelvor
