// Member registration beside the background checker: the daemon's local API served in this
// process, a cloud on loopback that holds a registration's answer until the test lets it go,
// and the checker's cycle run by the test while the answer waits. Only keys the cloud has
// taken may reach "zelvord.conf": after a restart, keys in the file are the network's keys, and
// keys no member at the cloud carries make every connect of that network fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "http_worker.h"
#include "in_process_host.h"
#include "local_data.h"
#include "misc_util.h"
#include "session.h"
#include "ssl_data.h"
#include "v1/http_worker_register_member.h"
#include "zelvor_task.h"

namespace zelvor {
namespace {

// A deadlock guard only: every wait below ends by an event long before it.
constexpr auto kGuard = std::chrono::seconds(120);

// The cloud's registration endpoint. A user whose id begins with "refused-" has its answer
// held until Release, and is then refused; any other user's keys are taken at once.
class RegistrationCloud {
  public:
    bool Start(const SslSettings &settings) {
        server_ = std::make_unique<httplib::SSLServer>(settings.serverCertFile.c_str(),
                                                       settings.serverKeyFile.c_str());
        server_->Post(".*", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_content(Answer(json::parse(req.body, nullptr, false)).dump(),
                            "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 2000 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_->is_running();
    }
    void Stop() {
        Release();
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }

    // The keys of the held registration, once it has arrived.
    json WaitForHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kGuard, [this] { return !held_.is_null(); });
        return held_;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = nullptr;
        released_ = false;
        taken_ = json::array();
    }
    // The keys of every registration answered with success.
    json Taken() {
        std::lock_guard<std::mutex> guard(mutex_);
        return taken_;
    }

  private:
    json Answer(const json &body) {
        const std::string userId = GetStr(body, "userId", "");
        const json keys = GetJson(body, "keys");
        if (userId.rfind("refused-", 0) == 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = keys;
            cv_.notify_all();
            cv_.wait_for(lock, kGuard, [this] { return released_; });
            return InitResponse("Not a member of this network");
        }
        json reply = InitResponseOK();
        reply["data"] = json::array();
        for (const json &key : keys) {
            reply["data"].push_back({{"networkId", key["networkId"]},
                                     {"userId", userId},
                                     {"nodeId", "node-" + GetStr(key, "networkId", "")},
                                     {"memberId", "member-" + GetStr(key, "networkId", "")},
                                     {"ipv4", "10.1.0.7"},
                                     {"ipv4Netmask", "255.255.255.0"},
                                     {"ipv6PrefixLen", 64},
                                     {"port", 9001},
                                     {"channelPublicKey", key["channelPublicKey"]},
                                     {"ckcPublicKey", key["ckcPublicKey"]}});
            std::lock_guard<std::mutex> guard(mutex_);
            taken_.push_back(key);
        }
        return reply;
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;  // guards the four fields below
    json held_;
    bool released_ = false;
    json taken_ = json::array();
    std::condition_variable cv_;
};

RegistrationCloud cloud;
std::string workDir;

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/zelvor-registration-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir = pattern;
        ::setenv("SNAP_COMMON", workDir.c_str(), 1);
        std::filesystem::current_path(workDir);
        SslSettings settings = SslSettings::InFolder(workDir + "/tls");
        settings.cloudCaFile = settings.caCertFile;
        SetSslSettings(settings);
        ASSERT_EQ(MakeSslMaterial(settings), "");
        ASSERT_TRUE(cloud.Start(settings));
        ApiEndpoints::SetLocalPort(0);
        ApiEndpoints::SetCloud("127.0.0.1", cloud.port());
        std::ofstream(workDir + "/zelvord.conf") << json{{"users", json::array()}}.dump();
        ASSERT_TRUE(StartZelvordThread(workDir.c_str()));
    }
    void TearDown() override {
        StopZelvordThread();
        cloud.Stop();
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(workDir, ec);
    }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

json Register(const std::string &userId, const std::vector<std::string> &networkIds) {
    json data = json::array();
    for (const auto &id : networkIds) data.push_back({{"networkId", id}});
    HttpWorkerRegisterMemberD twin;
    return twin.Request(json{{"userId", userId}, {"token", "tok-" + userId}, {"data", data}});
}

// Saves of "zelvord.conf" fail while it is alive (the file would exceed the size limit, as on
// a full disk).
class FailingSaves {
  public:
    FailingSaves() {
        ::getrlimit(RLIMIT_FSIZE, &normal_);
        rlimit small = normal_;
        small.rlim_cur = 256;
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FailingSaves() { End(); }
    void End() {
        if (ended_) return;
        ended_ = true;
        ::setrlimit(RLIMIT_FSIZE, &normal_);
        ::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit normal_{};
    void (*previous_)(int) = SIG_DFL;
    bool ended_ = false;
};

// A registration the cloud refuses after a checker cycle ran while its answer waited: the file
// holds none of its keys, also after a restart. Each row first leaves the checker a reason to
// save: a failed save of keys the cloud did take, or the file removed. A failed save is made
// up by the next registration even without a checker cycle.
TEST(RegistrationAndChecker, OnlyKeysTheCloudTookReachTheFile) {
    struct Case {
        const char *name;
        bool failedSaveBefore;    // an accepted registration whose save failed comes first
        bool savesFailUntilHeld;  // and saves keep failing until the refused answer waits
        bool removeFile;
        bool checkerCycle;
    };
    const Case cases[] = {
        {"checker after a failed save", true, true, false, true},
        {"checker with the file removed", false, false, true, true},
        {"checker with the file removed after a failed save", true, true, true, true},
        {"the next registration after a failed save", true, false, false, false},
    };
    const std::string conf = LocalDataFile::GetConfigFilePath();
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        const std::string saved = "saved-" + std::to_string(row);
        const std::string refused = "refused-" + std::to_string(row);
        const std::string net = "net-" + std::to_string(row);
        std::ofstream(conf, std::ios::trunc) << json{{"users", json::array()}}.dump();
        InitLocalData();
        cloud.Reset();

        FailingSaves failing;
        if (c.failedSaveBefore) {
            const json accepted = Register(saved, {net + "-a"});
            ASSERT_EQ(accepted["message"],
                      std::string("Could not save zelvord.conf: ") + std::strerror(EFBIG));
            ASSERT_TRUE(LocalData::HasUnsavedData());
            ASSERT_EQ(cloud.Taken().size(), 1u);
        }
        if (!c.savesFailUntilHeld) failing.End();
        if (c.removeFile) {
            ASSERT_TRUE(std::filesystem::remove(conf));
        }

        json answer;
        std::thread registration([&] { answer = Register(refused, {net + "-b", net + "-c"}); });
        const json held = cloud.WaitForHeld();
        failing.End();
        ASSERT_EQ(held.size(), 2u) << "the registration never reached the cloud";
        if (c.checkerCycle) ZelvorTask().RunCycle();
        cloud.Release();
        registration.join();
        EXPECT_EQ(answer["message"], "Not a member of this network");

        const std::string file = ReadFile(conf);
        ASSERT_TRUE(json::accept(file)) << file;
        for (const json &key : held)
            for (const char *half : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"})
                EXPECT_EQ(file.find(GetStr(key, half, "?")), std::string::npos)
                    << half << " of " << key["networkId"] << " is in the file";
        for (const json &key : cloud.Taken())
            EXPECT_NE(file.find(GetStr(key, "channelPublicKey", "?")), std::string::npos)
                << "the taken key of " << key["networkId"] << " is not in the file";
        EXPECT_FALSE(LocalData::HasUnsavedData());

        // A restart finds no keys for the refused networks, so the next registration makes
        // and sends new ones.
        InitLocalData();
        for (const char *suffix : {"-b", "-c"})
            EXPECT_TRUE(LocalData::GetNodeKeys(refused, net + suffix).channelPublicKey.empty());
        if (c.failedSaveBefore) {
            EXPECT_EQ(LocalData::GetNodeKeys(saved, net + "-a").channelPublicKey,
                      GetStr(cloud.Taken().at(0), "channelPublicKey", "?"));
        }
    }
}

}  // namespace
}  // namespace zelvor
