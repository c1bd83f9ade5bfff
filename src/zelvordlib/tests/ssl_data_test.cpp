/*
 * Checks how the TLS files shared by a daemon and its local clients are made, protected, loaded
 * and used. Material makes a full set in a temporary folder; tests read modes and certificates
 * back, replace or remove single files, and run real HTTPS requests through LoopbackServer and
 * Hello. Settings and loaded data also exist once per process: SetSslSettings has to come before
 * InitSslData, and after a successful load new settings change nothing. The test of workers that
 * ask before the load therefore runs in a process of its own.
 */
#include "ssl_data.h"

#include <grp.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "http_worker.h"
#include "misc_util.h"
#include "test_util.h"

namespace {

using namespace zelvor;
using zelvor::test::Slurp;
using zelvor::test::TempDir;

struct FileMode {
    mode_t mode;
    gid_t gid;
};

// The mask drops the file type and keeps the permission bits with the set-id and sticky bits, so
// comparing with 0700 also shows that no special bit is set. It follows links. If stat fails, the
// test is marked failed and zeros come back.
FileMode ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_gid};
}

// Material made as on a daemon's first start, in a folder of its own.
struct Material {
    // The folder and the group must be set before the files are made, as both decide the result. A
    // gtest ASSERT cannot be used in a constructor, so the error is kept and each test checks it
    // first.
    explicit Material(const std::string &group = "") {
        settings = SslSettings::InFolder(dir / "tls");
        settings.clientKeyGroup = group;
        error = MakeSslMaterial(settings);
    }
    // A failed load marks the test as failed but still returns null, and the caller goes on with
    // that.
    std::shared_ptr<const SslData> Load() const {
        std::string loadError;
        auto data = SslData::Load(settings, loadError);
        EXPECT_NE(data, nullptr) << loadError;
        return data;
    }

    TempDir dir;
    SslSettings settings;
    std::string error;
};

// A real HTTPS server on a free loopback port, serving POST /zelvor/hello.
class LoopbackServer {
  public:
    // Binding comes first, so the system picks a free port and port() is known before any client
    // is made. Listening blocks, so it gets its own thread. The wait keeps a test from connecting
    // before the server runs.
    explicit LoopbackServer(std::shared_ptr<httplib::Server> server) : server_(std::move(server)) {
        server_->Post("/zelvor/hello", [this](const httplib::Request &, httplib::Response &res) {
            ++served_;
            res.set_content(R"({"code":200000000,"message":"success","succeeded":true})",
                            "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        EXPECT_TRUE(WaitForCondition([this] { return server_->is_running(); }, 60000, 5));
    }
    // stop() makes the listening call return, and only then can join end. Destroying the thread
    // without joining it would terminate the process.
    ~LoopbackServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    int served() const { return served_; }

  private:
    std::shared_ptr<httplib::Server> server_;
    // Atomic because the handler counts on the server's threads while the test reads. Only
    // requests that reach the handler count, so a refused handshake leaves the number as it was.
    std::atomic<int> served_{0};
    int port_ = -1;
    std::thread thread_;
};

// The client's answer: 200, or the transport error.
std::string Hello(const std::shared_ptr<httplib::SSLClient> &client) {
    auto result = client->Post("/zelvor/hello", "{}", "application/json");
    // Without an HTTP answer there is no status to read, so the name of the error stands in, such
    // as "SSLServerVerification" when the client rejects the server's certificate.
    if (!result) return httplib::to_string(result.error());
    return std::to_string(result->status);
}

// The folder and both private keys are for the owner alone, while the three certificates hold
// nothing secret and may be readable by others.
TEST(SslMaterial, FirstStartMakesEverythingPrivate) {
    Material m;
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(ModeOf(m.dir / "tls").mode, 0700u);
    EXPECT_EQ(ModeOf(m.settings.serverKeyFile).mode, 0600u);
    EXPECT_EQ(ModeOf(m.settings.clientKeyFile).mode, 0600u);
    EXPECT_EQ(ModeOf(m.settings.caCertFile).mode, 0644u);
    EXPECT_EQ(ModeOf(m.settings.serverCertFile).mode, 0644u);
    EXPECT_EQ(ModeOf(m.settings.clientCertFile).mode, 0644u);
    // Five files and nothing else: the authority's own key is never stored.
    size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(m.dir / "tls"))
        ++files;
    EXPECT_EQ(files, 5u);
    EXPECT_NE(Slurp(m.settings.serverKeyFile).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
}

TEST(SslMaterial, CertificatesAreIssuedByTheAuthorityForTheirUse) {
    Material m;
    ASSERT_EQ(m.error, "");
    std::string error;
    X509Ptr ca = MakeX509(Slurp(m.settings.caCertFile), error);
    X509Ptr server = MakeX509(Slurp(m.settings.serverCertFile), error);
    X509Ptr client = MakeX509(Slurp(m.settings.clientCertFile), error);
    ASSERT_TRUE(ca && server && client) << error;
    // X509_get_pubkey hands over a reference that the caller must free, which the smart pointer
    // does.
    EvpPkeyPtr caKey(X509_get_pubkey(ca.get()));
    // X509_verify checks the signature only, so the address and the purpose of each certificate
    // are checked separately below.
    EXPECT_EQ(X509_verify(server.get(), caKey.get()), 1);
    EXPECT_EQ(X509_verify(client.get(), caKey.get()), 1);
    // Clients connect to the daemon by this address, so the certificate must name it. The
    // neighbouring address shows that the match is exact.
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.2", 0), 0);
    EXPECT_EQ(X509_check_purpose(server.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_purpose(client.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
    // Any result other than 1 counts as a refusal here, so the check does not fix a single value.
    EXPECT_NE(X509_check_purpose(client.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
}

TEST(SslMaterial, ExistingFilesAreNeverMadeAgain) {
    Material m;
    ASSERT_EQ(m.error, "");
    const std::string clientKey = Slurp(m.settings.clientKeyFile);
    // With all files present a second call succeeds and changes nothing. A new client key at each
    // start would break clients that had already loaded the old one.
    EXPECT_EQ(MakeSslMaterial(m.settings), "");
    EXPECT_EQ(Slurp(m.settings.clientKeyFile), clientKey);

    // One missing file is an error and is not filled in. The authority's key is not stored, so a
    // matching certificate could not be issued later, and making the whole set again would replace
    // keys in use.
    ASSERT_EQ(::unlink(m.settings.clientCertFile.c_str()), 0);
    std::string error = MakeSslMaterial(m.settings);
    EXPECT_NE(error.find("TLS material incomplete"), std::string::npos) << error;
    EXPECT_NE(error.find(m.settings.clientCertFile), std::string::npos) << error;
    EXPECT_FALSE(FileExists(m.settings.clientCertFile));
    EXPECT_EQ(Slurp(m.settings.clientKeyFile), clientKey);

    SslSettings unset = m.settings;
    unset.serverKeyFile.clear();
    EXPECT_EQ(MakeSslMaterial(unset), "TLS file setting is empty");
}

TEST(SslMaterial, ClientKeyReadableByTheDesktopGroup) {
    const char *groupName = "nogroup";
    struct group *entry = ::getgrnam(groupName);
    // Giving a file to a group the process is not in needs root, so the test is skipped elsewhere.
    if (!entry || !IsRunningAsRoot()) GTEST_SKIP() << "needs root and the group nogroup";
    const gid_t gid = entry->gr_gid;
    Material m(groupName);
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(ModeOf(m.settings.clientKeyFile).mode, 0640u);
    EXPECT_EQ(ModeOf(m.settings.clientKeyFile).gid, gid);
    EXPECT_EQ(ModeOf(m.dir / "tls").mode, 0710u);  // enterable, not listable
    EXPECT_EQ(ModeOf(m.dir / "tls").gid, gid);
    EXPECT_EQ(ModeOf(m.settings.serverKeyFile).mode, 0600u);
    // The group is meant for the client's key alone: the server's key keeps both its mode and its
    // group.
    EXPECT_NE(ModeOf(m.settings.serverKeyFile).gid, gid);

    Material unknown("no-such-group-zelvor");
    // An unknown group is found before anything is written. Otherwise a failed first start would
    // leave files that the next start takes as existing material.
    EXPECT_EQ(unknown.error, "Unknown group: no-such-group-zelvor");
    EXPECT_FALSE(FileExists(unknown.settings.caCertFile));
}

// The group setting decides at every start who may read the client key; a number is a group
// id as it is (test machines need no entry in the group file).
TEST(SslMaterial, ClientKeyAccessFollowsTheGroupSetting) {
    if (!IsRunningAsRoot()) GTEST_SKIP() << "needs root to give files to another group";
    const gid_t gid = 61234;
    Material m;
    ASSERT_EQ(m.error, "");
    // Works on a copy, so that m.settings keeps its empty group for the step that takes the access
    // away again.
    SslSettings withGroup = m.settings;
    withGroup.clientKeyGroup = std::to_string(gid);
    ASSERT_EQ(ApplyClientKeyAccess(withGroup), "");
    EXPECT_EQ(ModeOf(m.settings.clientKeyFile).mode, 0640u);
    EXPECT_EQ(ModeOf(m.settings.clientKeyFile).gid, gid);
    EXPECT_EQ(ModeOf(m.dir / "tls").mode, 0710u);
    EXPECT_EQ(ModeOf(m.dir / "tls").gid, gid);
    EXPECT_EQ(ModeOf(m.settings.serverKeyFile).mode, 0600u);
    EXPECT_NE(ModeOf(m.settings.serverKeyFile).gid, gid);

    // The setting removed: root's alone again.
    ASSERT_EQ(ApplyClientKeyAccess(m.settings), "");
    EXPECT_EQ(ModeOf(m.settings.clientKeyFile).mode, 0600u);
    EXPECT_EQ(ModeOf(m.dir / "tls").mode, 0700u);

    // The same number must also work when the files are first made, not only when access is
    // changed later.
    Material numeric(std::to_string(gid));
    ASSERT_EQ(numeric.error, "");
    EXPECT_EQ(ModeOf(numeric.settings.clientKeyFile).mode, 0640u);
    EXPECT_EQ(ModeOf(numeric.settings.clientKeyFile).gid, gid);

    // A link in the key's place is not followed.
    TempDir outside;
    SaveFile(outside / "file", "x");
    ::chmod((outside / "file").c_str(), 0600);
    ASSERT_EQ(::unlink(m.settings.clientKeyFile.c_str()), 0);
    // The key's path now leads to a file outside the folder. If the link were followed, that file
    // would get mode 0640 and the group, so both are checked to be unchanged.
    ASSERT_EQ(::symlink((outside / "file").c_str(), m.settings.clientKeyFile.c_str()), 0);
    EXPECT_NE(ApplyClientKeyAccess(withGroup), "");
    EXPECT_EQ(ModeOf(outside / "file").mode, 0600u);
    EXPECT_NE(ModeOf(outside / "file").gid, gid);

    SslSettings unknown = m.settings;
    unknown.clientKeyGroup = "no-such-group-zelvor";
    EXPECT_EQ(ApplyClientKeyAccess(unknown), "Unknown group: no-such-group-zelvor");
}

// The daemon's material is in its working directory, with the group of the service setting;
// a client finds it where the setting says, else in the installed daemon's folder, never in
// its own current directory.
TEST(SslSettings, DaemonAndClientFindTheirMaterial) {
    ::setenv("ZELVORD_CLIENT_GROUP", " zelvor ", 1);
    // The spaces around the name are cut off. The environment is read at each call, which is why
    // the group is empty again once the variable is removed.
    EXPECT_EQ(DaemonSslSettings().clientKeyGroup, "zelvor");
    // The working directory already ends with a slash, so the rest of the path is added without
    // one.
    EXPECT_EQ(DaemonSslSettings().clientKeyFile, GetWorkingDirectory() + "tls/client.key");
    ::unsetenv("ZELVORD_CLIENT_GROUP");
    EXPECT_EQ(DaemonSslSettings().clientKeyGroup, "");

    ::setenv("ZELVORD_TLS_DIR", "/srv/zelvord/tls", 1);
    EXPECT_EQ(ClientSslFolder(), "/srv/zelvord/tls");
    ::unsetenv("ZELVORD_TLS_DIR");
    const std::string installed = ClientSslFolder();
    EXPECT_EQ(installed.front(), '/');
    EXPECT_EQ(installed.substr(installed.size() - 4), "/tls");
    // The slash brings both paths to the same form. Without it they would differ even if they
    // named the same folder.
    EXPECT_NE(installed + "/", GetWorkingDirectory() + "tls/");
}

// The steps depend on their order and on the process: the first InitSslData has to fail, so no
// test before this one may have loaded material in the same process.
TEST(SslData, InitSslDataLoadsOnceAndRetriesAfterAFailure) {
    Material good;
    ASSERT_EQ(good.error, "");
    SslSettings swapped = good.settings;
    swapped.serverCertFile = good.settings.serverKeyFile;  // a key where a certificate belongs
    SetSslSettings(swapped);
    // The failure is printed to standard output as well as returned, and the capture lets the test
    // check both.
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitSslData(), "PEM_read_X509 failed");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("PEM_read_X509 failed"),
              std::string::npos);
    // A failed load stores nothing, so the next call with good settings can still succeed.
    EXPECT_EQ(GetSslData(), nullptr);

    SetSslSettings(good.settings);
    EXPECT_EQ(InitSslData(), "");
    auto loaded = GetSslData();
    ASSERT_NE(loaded, nullptr);
    EXPECT_NE(loaded->serverCert(), nullptr);
    EXPECT_NE(loaded->clientPrivateKey(), nullptr);
    // Returns success although these settings are bad, because the data loaded before is kept and
    // the files are not read again. The pointer must be the same one too.
    SetSslSettings(swapped);
    EXPECT_EQ(InitSslData(), "");  // made once per process
    EXPECT_EQ(GetSslData(), loaded);
}

TEST(SslData, BadSettingsNameTheirFailure) {
    Material m;
    ASSERT_EQ(m.error, "");
    struct Case {
        // A pointer to a member lets each row choose which path is replaced while the other four
        // stay good.
        std::string SslSettings::*field;
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {&SslSettings::serverKeyFile, Slurp(m.settings.serverCertFile),
         "PEM_read_PrivateKey failed"},
        {&SslSettings::caCertFile, "not a certificate", "PEM_read_X509 failed"},
        {&SslSettings::clientCertFile, "", "PEM_read_X509 failed"},
    };
    for (const auto &c : cases) {
        SslSettings bad = m.settings;
        // The copy is fresh in each round, so only one file is wrong at a time and the message can
        // only come from it.
        bad.*(c.field) = m.dir / "bad.pem";
        SaveFile(bad.*(c.field), c.content);
        std::string error;
        testing::internal::CaptureStdout();
        // An existing file with unusable content, even an empty one, must give the PEM error. A
        // path that does not exist gives the other message, checked after the loop.
        EXPECT_EQ(SslData::Load(bad, error), nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.message);
    }
    SslSettings missing = m.settings;
    missing.caCertFile = m.dir / "missing.pem";
    std::string error;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SslData::Load(missing, error), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "Missing TLS file: " + missing.caCertFile);
}

// A client process needs the authority and its own certificate and key, never the daemon's
// pair; the daemon needs all five.
TEST(SslData, EachUseNeedsItsOwnFiles) {
    Material m;
    ASSERT_EQ(m.error, "");
    struct Case {
        SslUse use;
        std::string SslSettings::*missing;
        bool loads;
    } cases[] = {
        {SslUse::kClient, &SslSettings::serverKeyFile, true},
        {SslUse::kClient, &SslSettings::serverCertFile, true},
        {SslUse::kClient, &SslSettings::clientKeyFile, false},
        {SslUse::kClient, &SslSettings::clientCertFile, false},
        {SslUse::kClient, &SslSettings::caCertFile, false},
        {SslUse::kDaemon, &SslSettings::serverKeyFile, false},
        {SslUse::kDaemon, &SslSettings::clientKeyFile, false},
    };
    for (const auto &c : cases) {
        SslSettings settings = m.settings;
        // Points one path at a file that does not exist. A client must still load without either
        // of the server's files, while a daemon also needs the client key.
        settings.*(c.missing) = m.dir / "missing.pem";
        std::string error;
        testing::internal::CaptureStdout();
        auto data = SslData::Load(settings, error, c.use);
        testing::internal::GetCapturedStdout();
        SCOPED_TRACE(settings.*(c.missing));
        if (!c.loads) {
            EXPECT_EQ(data, nullptr);
            // The slash binds tighter than the plus, so the path is joined first and the text is
            // put before it.
            EXPECT_EQ(error, "Missing TLS file: " + m.dir / "missing.pem");
            continue;
        }
        ASSERT_NE(data, nullptr) << error;
        EXPECT_NE(data->clientCert(), nullptr);
        EXPECT_NE(data->clientPrivateKey(), nullptr);
    }
}

TEST(MutualTls, TheServerServesOnlyClientsOfItsAuthority) {
    Material ours, theirs;
    ASSERT_EQ(ours.error, "");
    ASSERT_EQ(theirs.error, "");
    auto data = ours.Load();
    SslServerMaker maker(true, data);
    ASSERT_TRUE(maker.GetServer()->is_valid());
    LoopbackServer server(maker.GetServer());
    ASSERT_GT(server.port(), 0);

    // The desktop side: client certificate of our authority, trusting only that authority.
    SslClientMaker good("127.0.0.1", server.port(), true, data);
    // The maker keeps its client: two calls give the same object.
    EXPECT_EQ(good.GetClient(), good.GetClient());
    EXPECT_EQ(Hello(good.GetClient()), "200");
    EXPECT_EQ(server.served(), 1);

    // No client certificate, though it trusts the daemon.
    SslSettings trusting = theirs.settings;
    // A client made with false as its third argument checks the server against this file. Without
    // it the request would fail because the daemon is not trusted, and would say nothing about the
    // missing client certificate.
    trusting.cloudCaFile = ours.settings.caCertFile;
    std::string error;
    auto noCertData = SslData::Load(trusting, error);
    ASSERT_NE(noCertData, nullptr) << error;
    SslClientMaker noCert("127.0.0.1", server.port(), false, noCertData);
    // The exact error is left open: in TLS 1.3 a client can finish its side of the handshake
    // before the server's refusal arrives.
    EXPECT_NE(Hello(noCert.GetClient()), "200");

    // A client certificate of another authority, trusting our authority for the daemon.
    SslSettings foreign = theirs.settings;
    // Only the authority is exchanged, while the certificate and key stay those of the other one.
    // The client then accepts the daemon, and the refusal can only come from the server.
    foreign.caCertFile = ours.settings.caCertFile;
    auto foreignData = SslData::Load(foreign, error);
    ASSERT_NE(foreignData, nullptr) << error;
    SslClientMaker foreignClient("127.0.0.1", server.port(), true, foreignData);
    std::string refused = Hello(foreignClient.GetClient());
    EXPECT_NE(refused, "200");
    EXPECT_NE(refused, "SSLServerVerification");  // the daemon was trusted; the client was not
    EXPECT_EQ(server.served(), 1);
}

TEST(MutualTls, TheLocalClientTrustsOnlyItsAuthority) {
    Material ours, theirs;
    ASSERT_EQ(ours.error, "");
    ASSERT_EQ(theirs.error, "");
    // This server asks for no client certificate, and its own certificate names the right address
    // but comes from another authority. The failure can therefore only be the client's decision,
    // and no request reaches the handler.
    SslServerMaker impostor(false, theirs.Load());
    LoopbackServer server(impostor.GetServer());
    SslClientMaker local("127.0.0.1", server.port(), true, ours.Load());
    EXPECT_EQ(Hello(local.GetClient()), "SSLServerVerification");
    EXPECT_EQ(server.served(), 0);
}

TEST(MutualTls, TheServerWithoutTheCheckServesEveryClient) {
    Material m;
    ASSERT_EQ(m.error, "");
    // Set before Load so that the client without a certificate accepts this server. Both clients
    // then pass on trust, and the test shows only that the server asks for nothing.
    m.settings.cloudCaFile = m.settings.caCertFile;
    auto data = m.Load();
    SslServerMaker maker(false, data);
    LoopbackServer server(maker.GetServer());
    SslClientMaker withCert("127.0.0.1", server.port(), true, data);
    SslClientMaker withoutCert("127.0.0.1", server.port(), false, data);
    EXPECT_EQ(Hello(withCert.GetClient()), "200");
    EXPECT_EQ(Hello(withoutCert.GetClient()), "200");
    EXPECT_EQ(server.served(), 2);
}

TEST(CloudClient, VerifiesTheServerAgainstItsTrustStoreAndHostName) {
    Material m;
    ASSERT_EQ(m.error, "");
    auto data = m.Load();
    SslServerMaker maker(false, data);
    LoopbackServer server(maker.GetServer());

    // The system's trust store does not know our authority.
    SslClientMaker systemTrust("127.0.0.1", server.port(), false, data);
    EXPECT_EQ(Hello(systemTrust.GetClient()), "SSLServerVerification");

    // Trusting the authority, but the certificate names 127.0.0.1, not localhost.
    m.settings.cloudCaFile = m.settings.caCertFile;
    auto trusting = m.Load();
    // The name leads to the same server and the authority is now trusted, so only the host name
    // can cause the failure.
    SslClientMaker wrongName("localhost", server.port(), false, trusting);
    EXPECT_EQ(Hello(wrongName.GetClient()), "SSLServerVerification");
    SslClientMaker rightName("127.0.0.1", server.port(), false, trusting);
    EXPECT_EQ(Hello(rightName.GetClient()), "200");
    // Of the three clients only the last one reached the handler. The other two gave up before
    // sending a request.
    EXPECT_EQ(server.served(), 1);
}

TEST(CloudClient, TheEnvironmentNamesTheCloudAuthority) {
    ::unsetenv("ZELVOR_CLOUD_CA");
    // The variable is read when InFolder is called, so settings made earlier do not follow a later
    // change.
    EXPECT_EQ(SslSettings::InFolder("/x").cloudCaFile, "");
    ::setenv("ZELVOR_CLOUD_CA", "/etc/cloud-ca.pem", 1);
    EXPECT_EQ(SslSettings::InFolder("/x").cloudCaFile, "/etc/cloud-ca.pem");
    ::unsetenv("ZELVOR_CLOUD_CA");
}

// A local worker that asks before the process has its material, on several threads at once.
// The material, once loaded, stays for the life of the process, so this runs in a process of its
// own: it ends with 0 when every request begun after the load succeeds.
class HelloWorker final : public HttpWorker {
  public:
    HelloWorker() : HttpWorker("/zelvor/hello", true, "v1") {}
};

// _exit runs no destructors, so the temporary folder is removed by hand. A failed removal is
// ignored, as it must not change the exit code. Leaving this way also ends the process while the
// server's threads still run.
[[noreturn]] void Leave(const TempDir &dir, int code, const std::string &why) {
    if (code != 0) std::fprintf(stderr, "%s\n", why.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    _exit(code);
}

// The exit code tells the step that failed: 2 for the setup, 3 for an early request that was
// served, 4 for the load, 5 for requests on the threads after the load, and 6 for the last
// request. Only 0 passes.
void AskBeforeAndAfterTheMaterial() {
    Material m;
    if (!m.error.empty()) Leave(m.dir, 2, m.error);
    std::string error;
    auto daemonData = SslData::Load(m.settings, error);
    if (!daemonData) Leave(m.dir, 2, error);
    SslServerMaker maker(true, daemonData);
    LoopbackServer server(maker.GetServer());
    // Only names the files. The server already has its data from its own Load, while the workers'
    // shared data stays empty until InitSslData.
    SetSslSettings(m.settings);
    HttpWorker::SetZelvordIp("127.0.0.1");
    HttpWorker::SetZelvordPort(server.port());

    // Without material the client presents no certificate, and the daemon refuses it.
    json early = HelloWorker().Request(json::object());
    if (IsResponseOK(early)) Leave(m.dir, 3, "served without a client certificate");

    std::atomic<bool> loaded{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            HelloWorker worker;
            for (;;) {
                // Read before the request, so an answer counts only if the whole request came
                // after the load. One that overlaps the load may still fail and is passed over,
                // and the thread asks again.
                const bool after = loaded.load();
                json answer = worker.Request(json::object());
                if (!after) continue;
                if (!IsResponseOK(answer)) ++failed;
                return;
            }
        });
    }
    // Gives the threads time to send requests without material, so that clients made too early
    // exist when the load comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string initError = InitSslData(SslUse::kClient);
    // Set even when the load failed. The threads loop until they see it, so without it join would
    // never return, and that is why initError is looked at only afterwards.
    loaded = true;
    for (auto &thread : threads) thread.join();
    if (!initError.empty()) Leave(m.dir, 4, initError);
    if (failed != 0) Leave(m.dir, 5, std::to_string(failed) + " requests after the load failed");
    json late = HelloWorker().Request(json::object());
    if (!IsResponseOK(late)) Leave(m.dir, 6, late.dump());
    Leave(m.dir, 0, "");
}

TEST(LocalApiClient, IsMadeAgainOnceTheMaterialIsLoaded) {
    // In this style gtest starts the test program anew for the child. The child then does not
    // inherit material that an earlier test loaded, nor threads left in a half-copied state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AskBeforeAndAfterTheMaterial(), ::testing::ExitedWithCode(0), "");
}

// Without material the maker still gives a server object, with or without the client check, so
// callers must ask is_valid() and not test for null.
TEST(SslServerMaker, WithoutMaterialTheServerIsInvalid) {
    EXPECT_FALSE(SslServerMaker(true, nullptr).GetServer()->is_valid());
    EXPECT_FALSE(SslServerMaker(false, nullptr).GetServer()->is_valid());
}

}  // namespace
