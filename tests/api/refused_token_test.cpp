// A token the cloud refuses ends the daemon session of the user signed in with that token and
// nobody else's. The daemon's local API is served in this process (the in-process host, with
// the production workers), so the client side of every call shares the daemon's session; the
// cloud is the local cloud stand-in, strict about late device reports; engine starts and stops
// are recorded, the node keys are real.
//
//   bob     signed in to the daemon from the command line, "Demo network" connected through it
//   alice   a desktop user (signed in at the cloud by the program, never at the daemon), or a
//           second command-line user with "Lab network" (Lab team) connected
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "engine_calls.h"
#include "http_worker.h"
#include "in_process_host.h"
#include "local_cloud.h"
#include "local_data.h"
#include "session.h"
#include "ssl_data.h"
#include "v1/http_worker_devices.h"
#include "zelvord_facade.h"

namespace zelvor {
namespace {

using localcloud::LocalCloud;

constexpr const char *kBob = "bob@demo.test";
constexpr const char *kAlice = "alice@demo.test";

std::string workDir;
SslSettings tls;
std::unique_ptr<LocalCloud> cloud;
std::unique_ptr<httplib::SSLServer> cloudServer;
std::thread cloudThread;
int cloudPort = 0;

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/zelvor-refused-token-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir = pattern;
        setenv("SNAP_COMMON", workDir.c_str(), 1);
        std::filesystem::current_path(workDir);
        tls = SslSettings::InFolder(workDir + "/tls");
        tls.cloudCaFile = tls.caCertFile;
        SetSslSettings(tls);
        ASSERT_EQ(MakeSslMaterial(tls), "");

        std::ifstream demo(std::string(ZELVOR_SOURCE_DIR) + "/tools/localcloud/demo.json");
        cloud = std::make_unique<LocalCloud>(json::parse(demo));
        cloud->SetStrictDeviceReports(true);
        cloudServer = std::make_unique<httplib::SSLServer>(tls.serverCertFile.c_str(),
                                                           tls.serverKeyFile.c_str());
        cloud->Mount(*cloudServer);
        cloudPort = cloudServer->bind_to_any_port("127.0.0.1");
        ASSERT_GT(cloudPort, 0);
        cloudThread = std::thread([] { cloudServer->listen_after_bind(); });
        while (!cloudServer->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        ApiEndpoints::SetLocalPort(0);
        ApiEndpoints::SetCloud("127.0.0.1", cloudPort);
        std::ofstream(workDir + "/zelvord.conf") << json{{"users", json::array()}}.dump();
        ASSERT_TRUE(StartZelvordThread(workDir.c_str()));
    }
    void TearDown() override {
        StopZelvordThread();
        if (cloudServer) cloudServer->stop();
        if (cloudThread.joinable()) cloudThread.join();
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(workDir, ec);
    }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Engine instances in the lowest free slot, as the real engine takes them; keys are the real
// engine's.
struct SlotEngine {
    static inline std::mutex mutex;
    static inline std::set<int64_t> running;
    static int32_t Start(const char *, int64_t *vynid) {
        std::lock_guard<std::mutex> guard(mutex);
        int64_t slot = 0;
        while (running.count(slot)) ++slot;
        running.insert(slot);
        *vynid = slot;
        return 0;
    }
    static int32_t Stop(uint64_t vynid) {
        std::lock_guard<std::mutex> guard(mutex);
        return running.erase(static_cast<int64_t>(vynid)) ? 0 : -1;
    }
    static int Status(uint64_t vynid, int *up) {
        std::lock_guard<std::mutex> guard(mutex);
        *up = running.count(static_cast<int64_t>(vynid)) ? 1 : 0;
        return *up ? 0 : -1;
    }
    SlotEngine() {
        running.clear();
        EngineCalls calls = RealEngineCalls();
        calls.startVyn = Start;
        calls.stopVyn = Stop;
        calls.checkInterfaceStatus = Status;
        SetEngineCalls(calls);
    }
    ~SlotEngine() { SetEngineCalls(RealEngineCalls()); }
    static bool Runs(int64_t vynid) {
        std::lock_guard<std::mutex> guard(mutex);
        return running.count(vynid) != 0;
    }
};

std::string Password(const std::string &email) {
    for (const json &entry : cloud->Credentials())
        if (entry.value("email", "") == email) return entry.value("password", "");
    return "";
}

// A request straight to the cloud, as the desktop program makes it.
json CloudPost(const std::string &path, const json &body, const std::string &token = "") {
    httplib::SSLClient client("127.0.0.1", cloudPort);
    client.set_ca_cert_path(tls.caCertFile.c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result result = client.Post(path.c_str(), headers, body.dump(), "application/json");
    if (!result) return json{{"message", "no answer"}};
    return json::parse(result->body, nullptr, false);
}

// Ends a token at the cloud: the sign-out of the user it was issued to.
void EndAtTheCloud(const std::string &userId, const std::string &token) {
    json reply =
        CloudPost("/v1/accounts/acc-demo/users/" + userId + "/logout", json::object(), token);
    ASSERT_EQ(reply.value("message", ""), "success") << reply;
}

std::string DaemonToken(const std::string &email) {
    const auto users = Session::GetLoginUsers();
    auto it = users.find(email);
    return it == users.end() ? std::string() : it->second.token;
}

// The device report of a sign-out through the library's client side, as the desktop program
// sends it; it carries the user's token in its body.
json SignOutReport(const std::string &userId, const std::string &token) {
    return HttpWorkerDevicesD::SaveDevices(4, userId, token, 7, "1.0.7", "", "", 0, "", "");
}

class RefusedToken : public testing::Test {
  protected:
    void SetUp() override { Session::ClearSessionData(); }
    void TearDown() override { Session::ClearSessionData(); }

    // Signs in from the command line and connects the network through the daemon.
    static int64_t SignInAndConnect(const std::string &email, const std::string &account,
                                    const std::string &network) {
        json in = Session::IsLogin() ? AddUserD(email, Password(email))
                                     : LoginJsonD(email, Password(email), "");
        EXPECT_EQ(in["message"], "success") << in;
        if (!account.empty() && Session::GetUser().accountId != account) {
            json switched = SwitchAccountD(account);
            EXPECT_EQ(switched["message"], "success") << switched;
        }
        json connected = ConnectJsonD(network);
        EXPECT_EQ(connected["message"], "success") << connected;
        return std::stoll(connected.value("vynid", "-1"));
    }

    SlotEngine engine_;
};

TEST_F(RefusedToken, EndsOnlyTheUserSignedInWithIt) {
    struct Case {
        const char *name;
        bool aliceOnTheCommandLine;
        // Whose token the cloud refuses, and on which call.
        std::function<json()> refused;
        std::vector<std::string> signedIn;  // afterwards
        std::string current;
        bool bobConnected;
    };
    const Case cases[] = {
        {"the desktop user's late sign-out report",
         false,
         [] {
             const std::string token =
                 CloudPost("/v1/accounts/users/login",
                           {{"email", kAlice}, {"password", Password(kAlice)}})["data"]["token"];
             EndAtTheCloud("u-alice", token);
             return SignOutReport("u-alice", token);
         },
         {kBob},
         kBob,
         true},
        {"the second command-line user's report",
         true,
         [] {
             const std::string token = DaemonToken(kAlice);
             EndAtTheCloud("u-alice", token);
             return SignOutReport("u-alice", token);
         },
         {kBob},
         kBob,
         true},
        {"the current user's network list",
         true,
         [] {
             EndAtTheCloud("u-bob", DaemonToken(kBob));
             return ListJsonD({});
         },
         {kAlice},
         "",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session::ClearSessionData();
        const int64_t bob = SignInAndConnect(kBob, "", "Demo network");
        int64_t alice = -1;
        if (c.aliceOnTheCommandLine) {
            alice = SignInAndConnect(kAlice, "acc-lab", "Lab network");
            ASSERT_EQ(SwitchUserD(kBob)["message"], "success");
        }
        ASSERT_TRUE(SlotEngine::Runs(bob));

        json answer = c.refused();
        // The cloud did refuse it, and the client side heard so too.
        ASSERT_EQ(answer.value("sessionTimeout", ""), "placeholder") << answer;

        std::vector<std::string> signedIn;
        for (const auto &[email, user] : Session::GetLoginUsers()) signedIn.push_back(email);
        EXPECT_EQ(signedIn, c.signedIn);
        EXPECT_TRUE(Session::IsLogin());
        EXPECT_EQ(Session::GetUser().email, c.current);
        EXPECT_EQ(SlotEngine::Runs(bob), c.bobConnected);
        EXPECT_EQ(Session::IsConnected(std::to_string(bob), "u-bob"), c.bobConnected);
        if (c.aliceOnTheCommandLine) {
            // Her network ends with her session, and only then.
            const bool aliceLeft = std::count(c.signedIn.begin(), c.signedIn.end(), kAlice) == 1;
            EXPECT_EQ(SlotEngine::Runs(alice), aliceLeft);
            EXPECT_EQ(Session::IsConnected(std::to_string(alice), "u-alice"), aliceLeft);
        }
    }
}

}  // namespace
}  // namespace zelvor
