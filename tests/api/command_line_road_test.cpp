// The command-line exports of the built library, opened with dlopen as a caller opens it,
// against the daemon and the mock cloud of the unit-test fixtures served in this test process:
// sign in, connect, status, list, disconnect and sign out. The daemon starts a real engine
// instance for the connect, so the whole road runs in a network namespace of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine_calls.h"
#include "http_worker.h"
#include "in_process_host.h"
#include "local_data.h"
#include "netns.h"
#include "ssl_data.h"

namespace zelvor {
namespace {

using test::NetnsTopology;

constexpr size_t kBuffer = 1024000;

// In unit-test mode the daemon puts an engine's log folder under /tmp, named after its node:
// the engine writes into the test's own folder instead, and the folder the daemon made there
// is removed with the test's.
std::string engineLogFolder;
std::vector<std::string> daemonLogFolders;

// The sample networks name index, websocket and MDS servers that this namespace does not
// have; the engine start drops them and the workers that would reach them (as the session's
// engine test does), leaving the configuration the daemon built otherwise as it is.
int32_t StartWithoutOutsideServers(const char *text, int64_t *vynid) {
    json conf = json::parse(text);
    json &node = conf["node-conf"];
    daemonLogFolders.push_back(node.value("log-file-path", ""));
    node["log-file-path"] = engineLogFolder;
    node["crypto"] = "none";
    for (const char *worker : {"index-worker", "pkt-tracer-worker", "reassembly-worker",
                               "discover-in-lan-worker", "index-service-worker"})
        node[worker] = "off";
    node["pf-filter"] = "off";
    conf["address-conf"] = json::array();
    conf.erase("websocket-conf");
    conf.erase("mds-conf");
    conf.erase("ip-filter-conf");
    return RealEngineCalls().startVyn(conf.dump().c_str(), vynid);
}

class Library {
  public:
    Library() : handle_(::dlopen(LIBZELVORD, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_) ::dlclose(handle_);
    }
    bool ok() const { return handle_ != nullptr; }

    // Calls an export that writes its answer into the caller's buffer and parses the answer.
    template <typename... Args>
    json Call(const char *name, Args... args) {
        using Fn = void (*)(char *, Args...);
        auto fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
        if (!fn) {
            ADD_FAILURE() << "no export " << name;
            return nullptr;
        }
        std::vector<char> out(kBuffer + 1, '\0');
        fn(out.data(), args...);
        json answer = json::parse(out.data(), nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << name << ": " << out.data();
        return answer;
    }

  private:
    void *handle_;
};

TEST(CommandLineRoad, SignInListConnectStatusDisconnectSignOut) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topology(2);
    NetnsTopology::Enter inside(topology, 0);

    std::set<std::filesystem::path> before;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/tmp", ec))
        before.insert(entry.path());
    char pattern[] = "/tmp/zelvor-api-road-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    engineLogFolder = dir + "/engine-logs";
    std::filesystem::create_directory(engineLogFolder);
    std::filesystem::copy(std::string(ZELVOR_SOURCE_DIR) + "/src/zelvordlib/zelvor-proto",
                          dir + "/zelvor-proto", std::filesystem::copy_options::recursive);
    std::filesystem::current_path(dir);
    // The loaded library's client side reads the same material, from the folder that
    // ZELVORD_TLS_DIR names.
    ::setenv("ZELVORD_TLS_DIR", (dir + "/tls").c_str(), 1);
    SslSettings settings = SslSettings::InFolder(dir + "/tls");
    settings.cloudCaFile = settings.caCertFile;
    SetSslSettings(settings);
    ASSERT_EQ(MakeSslMaterial(settings), "");
    ApiEndpoints::SetLocalPort(0);
    ApiEndpoints::SetCloud("127.0.0.1", 0);
    EngineCalls calls = RealEngineCalls();
    calls.startVyn = StartWithoutOutsideServers;
    SetEngineCalls(calls);
    ASSERT_TRUE(TestSetUp());
    InitLocalData();
    ::setenv("ZELVORD_PORT", std::to_string(HttpWorker::GetZelvordPort()).c_str(), 1);

    {
        Library lib;
        ASSERT_TRUE(lib.ok()) << ::dlerror();

        json login = lib.Call("ApiLogin", "user100", "318");
        ASSERT_EQ(login["message"], "success") << login.dump();
        EXPECT_EQ(login["succeeded"], true);
        EXPECT_EQ(login["user"]["email"], "user100");
        EXPECT_FALSE(login["user"].contains("token"));

        // The sign-in's registration put this device's member into the session's networks,
        // which a connect needs (the mock cloud's lists do not carry it).
        json connect = lib.Call("ApiConnect", "1");
        ASSERT_TRUE(connect.contains("vynid")) << connect.dump();
        const std::string name = connect["networkName"];

        json status = lib.Call("ApiStatus");
        EXPECT_EQ(status["message"], "success") << status.dump();
        EXPECT_EQ(status["email"], "user100");
        EXPECT_EQ(status["connectedNetworks"], json::array({name}));

        // A fresh list keeps the running network and names it.
        json list = lib.Call("ApiList", "");
        ASSERT_EQ(list["message"], "success") << list.dump();
        ASSERT_EQ(list["data"].size(), 2u);
        EXPECT_EQ(list["data"][0]["networkName"], name);
        EXPECT_EQ(list["connectedNetworks"], json::array({name}));
        EXPECT_EQ(lib.Call("ApiList", "true")["usingCache"], true);

        json disconnect = lib.Call("ApiDisconnect", "1");
        EXPECT_EQ(disconnect["message"], "success") << disconnect.dump();
        EXPECT_EQ(lib.Call("ApiStatus")["connectedNetworks"], json::array());

        // The desktop program's device report through the daemon: the mock cloud answers and
        // names the client type the report arrived with.
        const char *none = nullptr;
        json saved = lib.Call("SaveDevices", "2", "1.4.0", "27", "acc", "u00100", "tok", none, none,
                              none, none, none);
        EXPECT_EQ(saved["message"], "success") << saved.dump();
        EXPECT_EQ(saved["X-Client-Type"], "CLI");

        json logout = lib.Call("ApiLogout");
        EXPECT_EQ(logout["message"], "success") << logout.dump();
        EXPECT_EQ(logout["deviceStatus"], 4);
        json after = lib.Call("ApiStatus");
        EXPECT_EQ(after["email"], "");
        EXPECT_EQ(lib.Call("ApiList", "")["message"], "Login required");
    }
    TestTearDown();
    SetEngineCalls(RealEngineCalls());
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(dir, ec);
    // (Only an empty one: another process's engine may have written into a folder of the
    // same name since.)
    for (const std::string &folder : daemonLogFolders)
        if (!folder.empty() && !before.count(folder)) std::filesystem::remove(folder, ec);
}

}  // namespace
}  // namespace zelvor
