// The cloud client's "cloud/caFile" setting against a TLS server on loopback whose certificate
// comes from a test authority: only the authorities of that file are trusted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <thread>

#include "client_test_env.h"
#include "domain/config/settings.h"
#include "fake_zelvord.h"
#include "netns.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Runs a real TLS server with a certificate from the authority in `ours`, while `other` holds a
// second, unrelated authority. The daemon is a fake, so that the certificate check is the only
// thing that varies between the cases.
class CloudCa : public ::testing::Test {
  protected:
    void SetUp() override {
        // One run of the script per directory makes two separate authorities, each with its own
        // ca.pem.
        for (const std::string &dir : {ours.path(), other.path()})
            ASSERT_EQ(zelvor::test::run_command({ZELVOR_CLOUD_TLS_SCRIPT, dir}), 0);
        server = std::make_unique<httplib::SSLServer>(ours.file("server.pem").c_str(),
                                                      ours.file("server.key").c_str());
        ASSERT_TRUE(server->is_valid());
        server->Post("/v1/ping", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"succeeded":true,"data":"pong"})", "application/json");
        });
        // The system picks a free port. Binding happens before the listener thread starts, so the
        // port is already known when the base URL is built.
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener = std::thread([this] { server->listen_after_bind(); });
        // Waits for the accept loop, so that neither a request nor the stop() in TearDown can come
        // before it runs.
        ASSERT_TRUE(spinUntil([this] { return server->is_running(); }));
        FakeZelvordReset();
        AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
        AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        AppSettings::set(QStringLiteral("cloud/apiBaseUrl"),
                         QStringLiteral("https://localhost:%1").arg(port));
        zelvord = std::make_unique<ZelvordImpl>(nullptr, 2s);
    }
    void TearDown() override {
        // The setting is static and outlives the fixture, so it is emptied for the tests that
        // follow.
        AppSettings::set(QStringLiteral("cloud/caFile"), QString());
        // The workers are waited for here, while zelvord still exists; the members are destroyed
        // only after TearDown.
        EXPECT_TRUE(spinUntil([] { return ZelvorFFIImpl::workersRunning() == 0; }));
        server->stop();
        // stop() has to come first, since join() waits for the listen loop to end. Destroying a
        // thread that was not joined would terminate the process.
        listener.join();
    }

    ScopedStore store;
    TempDir ours, other;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    int port = 0;
    std::unique_ptr<ZelvordImpl> zelvord;
};

TEST_F(CloudCa, OnlyTheAuthoritiesOfTheCaFileAreTrusted) {
    std::ofstream(other.file("empty.pem")) << "no certificate here\n";
    struct Case {
        const char *name;
        QString caFile;
        bool reaches;
    };
    // Only the first file holds the authority behind the server's certificate. The last row shows
    // that the system does not know this authority, so the first row can succeed only because of
    // the file.
    const Case cases[] = {
        {"the server's authority", QString::fromStdString(ours.file("ca.pem")), true},
        {"another authority", QString::fromStdString(other.file("ca.pem")), false},
        {"a file without certificates", QString::fromStdString(other.file("empty.pem")), false},
        {"a missing file", QString::fromStdString(other.file("missing.pem")), false},
        {"no setting: the system's authorities", QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings::set(QStringLiteral("cloud/caFile"), c.caFile);
        // A new client for each row, made after the setting has changed. The long limits keep a
        // slow handshake from passing as a refusal.
        CloudApiClient client(*zelvord, CloudApiTimeouts{30s, 30s});
        auto result = await(client.post(QStringLiteral("/v1/ping"), Json::object()));
        ASSERT_TRUE(result.has_value());
        const auto *reply = std::get_if<HttpResponse>(&*result);
        EXPECT_EQ(reply != nullptr, c.reaches);
        if (reply) {
            EXPECT_EQ(json_record::dump(reply->data), R"({"succeeded":true,"data":"pong"})");
        }
        // badResponse would mean that the server had answered over HTTP. Another type shows that
        // the exchange failed before a reply, which is what a rejected certificate must cause.
        if (const auto *error = std::get_if<HttpError>(&*result)) {
            EXPECT_NE(error->type, HttpError::Type::badResponse) << error->message.toStdString();
        }
    }
}

}  // namespace
