// The daemon's cloud settings against the local cloud: endpoint from the environment, and
// the authority from the cloud CA setting or, where that is empty, from the system's store
// (which SSL_CERT_FILE replaces, as the simulated machines do).
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../localcloud/local_cloud.h"
#include "http_worker.h"
#include "netns.h"
#include "ssl_data.h"
#include "temp_dir.h"

using json = nlohmann::json;
using zelvor::localcloud::LocalCloud;

namespace {

// Finds out which certificate authority the cloud client accepts by posting real sign-ins over TLS
// to a LocalCloud served in this process. Two authorities are made, and only one of them signed
// the server's certificate. Each case installs its SslSettings and SSL_CERT_FILE, then builds a
// new SslClientMaker for the configured endpoint and posts once.
TEST(DaemonCloudSettings, ReachTheLocalCloudOnlyWithItsAuthority) {
    TempDir ours, other;
    for (const std::string &dir : {ours.path(), other.path()})
        ASSERT_EQ(
            zelvor::test::run_command({ZELVOR_SOURCE_DIR "/scripts/lib/make_cloud_tls.sh", dir}),
            0);
    std::ifstream in(ZELVOR_SOURCE_DIR "/tools/localcloud/demo.json");
    LocalCloud cloud(json::parse(in));
    httplib::SSLServer server(ours.file("server.pem").c_str(), ours.file("server.key").c_str());
    // False where the certificate or key could not be loaded, which would otherwise look like a
    // refused authority in the cases.
    ASSERT_TRUE(server.is_valid());
    cloud.Mount(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The endpoint settings come from the environment until set otherwise.
    ::setenv("ZELVOR_CLOUD_HOST", "127.0.0.1", 1);
    ::setenv("ZELVOR_CLOUD_PORT", std::to_string(port).c_str(), 1);
    ASSERT_EQ(zelvor::ApiEndpoints::CloudHost(), "127.0.0.1");
    ASSERT_EQ(zelvor::ApiEndpoints::CloudPort(), port);

    const json credentials = cloud.Credentials()[0];
    const std::string body =
        json{{"email", credentials["email"]}, {"password", credentials["password"]}}.dump();
    struct Case {
        const char *name;
        std::string cloudCaFile;
        std::string sslCertFile;  // empty: unset
        bool reaches;
    };
    // In the second case SSL_CERT_FILE names the right authority and the request must still fail:
    // a cloud CA that is set is not backed up by the system's store. The last two leave it empty,
    // so the store decides, once replaced and once as it is.
    const Case cases[] = {
        {"cloud CA setting", ours.file("ca.pem"), "", true},
        {"cloud CA setting of another authority", other.file("ca.pem"), ours.file("ca.pem"), false},
        {"system store replaced by SSL_CERT_FILE", "", ours.file("ca.pem"), true},
        {"system store", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelvor::SslSettings settings = zelvor::SslSettings::InFolder(ours.path());
        // Overwritten even with an empty string, so the case decides and not what InFolder filled
        // in. The settings must be in place before the maker is built.
        settings.cloudCaFile = c.cloudCaFile;
        zelvor::SetSslSettings(settings);
        if (c.sslCertFile.empty())
            ::unsetenv("SSL_CERT_FILE");
        else
            ::setenv("SSL_CERT_FILE", c.sslCertFile.c_str(), 1);
        zelvor::SslClientMaker maker(zelvor::ApiEndpoints::CloudHost(),
                                     zelvor::ApiEndpoints::CloudPort(), false, nullptr);
        httplib::Result result =
            maker.GetClient()->Post("/v1/accounts/users/login", body, "application/json");
        // A Result is false only where no HTTP response came, as after a failed handshake. An
        // error status would still be true, hence the look at the message below.
        EXPECT_EQ(static_cast<bool>(result), c.reaches);
        if (result) {
            EXPECT_EQ(json::parse(result->body).value("message", ""), "success");
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    server.stop();
    listener.join();
}

}  // namespace
