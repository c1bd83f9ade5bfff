// The C exports as the desktop program and command-line callers use them: the library opened
// with dlopen by path, every function looked up by name, results read from caller buffers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace zelvor::test {
namespace {

using json = nlohmann::json;
constexpr size_t kBuffer = 1024000;

const std::set<std::string> kExports = {
    // the desktop program's calls
    "IsConnected", "Disconnect", "Connect", "CanConnect", "SaveDevices", "GetSysInfo",
    "GetNetworkQueryParamsSize", "GetNetworkQueryParams", "ListConnectedSize", "ListConnected",
    "RegisterMemberSize", "RegisterMember",
    // host and utility calls
    "StartZelvord", "StopZelvord", "MakeKeys", "CheckInterfaceStatus", "ReadFileContent",
    "SaveFileContent", "TryHello", "MockStuckApi",
    // command-line calls
    "ApiLogin", "ApiLogout", "ApiCheckEmailCode", "ApiCheckSmsCode", "ApiCheckAppCode", "ApiList",
    "ApiListSize", "ApiConnect", "ApiDisconnect", "ApiStatus", "ApiVersion", "ApiSendEmail",
    "ApiSendSms", "ApiTeamList", "ApiSwitchTeam",
    // the service program's entry and the exports' mode switch, by C++ signature
    "_Z7RunMainiPPc", "_Z13RunMainDaemoniPPc", "_Z24IsUsingAndroidParametersv"};

// The library keeps its connection settings and TLS material for the life of the process, as
// in the desktop program: one working folder (holding the daemon's material, which the client
// side reads from the folder ZELVORD_TLS_DIR names) and one daemon port serve every test of
// the process.
class Exports : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        port_ = FreePort();
        ::setenv("ZELVORD_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("ZELVORD_TLS_DIR", (folder_->path() + "/tls").c_str(), 1);
        // The daemon makes the material on its first start; the client side needs it too.
        DaemonProcess once(folder_->path(), {"--port", "0"});
        once.WaitUp();
    }
    static void TearDownTestSuite() {
        ::chdir("/");
        delete folder_;
    }
    void SetUp() override {
        ASSERT_EQ(::chdir(folder_->path().c_str()), 0);
        ASSERT_TRUE(std::filesystem::exists(folder_->path() + "/tls/client.key"));
        lib_ = ::dlopen(LIBZELVORD, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << ::dlerror();
    }

    template <typename Fn>
    Fn Get(const char *name) {
        void *symbol = ::dlsym(lib_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }
    std::unique_ptr<DaemonProcess> StartDaemon() {
        auto daemon = std::make_unique<DaemonProcess>(
            folder_->path(), std::vector<std::string>{"--port", std::to_string(port_)});
        EXPECT_EQ(daemon->WaitUp(), port_) << daemon->Output();
        return daemon;
    }

    static TempFolder *folder_;
    static int port_;
    void *lib_ = nullptr;
};

TempFolder *Exports::folder_ = nullptr;
int Exports::port_ = 0;

TEST_F(Exports, ExactlyTheKeptExportsAreVisible) {
    for (const auto &name : kExports) EXPECT_NE(::dlsym(lib_, name.c_str()), nullptr) << name;
    int code = 0;
    std::string nm = RunCommand({"nm", "-D", "--defined-only", LIBZELVORD}, &code);
    ASSERT_EQ(code, 0);
    std::set<std::string> defined;
    std::istringstream lines(nm);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        // The engine's own C interface (lower-case snake names such as start_vyn) is exported
        // beside the daemon's; nothing else may be.
        bool engine =
            !name.empty() &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos &&
            name[0] != '_';
        if (!engine) defined.insert(name);
    }
    EXPECT_EQ(defined, kExports);
}

TEST_F(Exports, WithTheDaemonStopped) {
    auto apiVersion = Get<void (*)(char *)>("ApiVersion");
    std::vector<char> out(kBuffer);
    apiVersion(out.data());
    json version = json::parse(out.data());
    EXPECT_EQ(version["message"], "success");
    EXPECT_EQ(version["data"], "v0.0.1-165(Debug)");

    auto isConnected = Get<void (*)(char *, const char *, int32_t)>("IsConnected");
    isConnected(out.data(), "u1", 3);
    json refused = json::parse(out.data());
    EXPECT_EQ(refused["message"], "Error: Could not establish connection");
    EXPECT_EQ(refused["succeeded"], false);

    auto getSysInfo = Get<void (*)(char *)>("GetSysInfo");
    getSysInfo(out.data());
    EXPECT_STREQ(out.data(), "null");

    auto connect =
        Get<int32_t (*)(char *, const char *, const char *, const char *, const char *)>("Connect");
    EXPECT_EQ(connect(out.data(), "{}", "u1", "a1", "t1"), -1);

    auto apiStatus = Get<void (*)(char *)>("ApiStatus");
    apiStatus(out.data());
    EXPECT_EQ(json::parse(out.data())["message"], "Error: Could not establish connection");

    auto registerMemberSize = Get<int32_t (*)(const char *)>("RegisterMemberSize");
    auto registerMember =
        Get<void (*)(char *, const char *, const char *, const char *, const char *)>(
            "RegisterMember");
    std::vector<char> measured(static_cast<size_t>(registerMemberSize("{}")) + 1);
    registerMember(measured.data(), "{}", "u1", "t1", nullptr);
    json registered = json::parse(measured.data());
    EXPECT_EQ(registered["message"], "No field: succeeded");
    EXPECT_EQ(registered["haveKeysCreated"], false);
    // Without its size companion the writer knows no buffer: only the short envelope.
    registerMember(out.data(), "{}", "u1", "t1", nullptr);
    EXPECT_EQ(json::parse(out.data())["message"], "Result too long");

    auto saveDevices = Get<void (*)(char *, const char *, const char *, const char *, const char *,
                                    const char *, const char *, const char *, const char *,
                                    const char *, const char *, const char *)>("SaveDevices");
    // Outside the test mode the trailing device arguments are never read.
    saveDevices(out.data(), "x", "1.0", "7", "", "u1", "t1", nullptr, nullptr, nullptr, nullptr,
                nullptr);
    EXPECT_EQ(json::parse(out.data())["message"], "accountId is empty");

    auto querySize = Get<int32_t (*)(const char *)>("GetNetworkQueryParamsSize");
    auto query = Get<void (*)(char *, const char *)>("GetNetworkQueryParams");
    int32_t n = querySize(nullptr);
    query(out.data(), nullptr);
    EXPECT_EQ(std::strlen(out.data()), static_cast<size_t>(n));
    EXPECT_EQ(json::parse(out.data())["message"], "UserId is empty");
}

TEST_F(Exports, AgainstTheRunningDaemon) {
    auto daemon = StartDaemon();
    std::vector<char> out(kBuffer);
    auto isConnected = Get<void (*)(char *, const char *, int32_t)>("IsConnected");
    isConnected(out.data(), "u1", 3);
    json answer = json::parse(out.data());
    // Nobody connected: the daemon answers from its session.
    EXPECT_EQ(answer["message"], "success");
    EXPECT_EQ(answer["isConnected"], false);

    auto apiConnect = Get<void (*)(char *, const char *)>("ApiConnect");
    apiConnect(out.data(), "net1");
    EXPECT_EQ(json::parse(out.data())["message"], "Login required");

    // Texts that cannot be sent as JSON become an exception envelope, and the call returns.
    auto connect =
        Get<int32_t (*)(char *, const char *, const char *, const char *, const char *)>("Connect");
    EXPECT_EQ(connect(out.data(), "{}", "\xff\xfe", "a", "t"), -1);
    std::string text = out.data();
    EXPECT_EQ(text.rfind("{\"code\":200000000,\"message\":\"Exception: ", 0), 0u) << text;
}

TEST_F(Exports, InProcessHostStartsAndStops) {
    // The host export serves the daemon's local API from a thread of the calling process,
    // on the port of the installation, until it is stopped.
    auto start = Get<void (*)(const char *)>("StartZelvord");
    auto stop = Get<void (*)()>("StopZelvord");
    auto isConnected = Get<void (*)(char *, const char *, int32_t)>("IsConnected");
    std::vector<char> out(kBuffer);
    const std::string app = folder_->path() + "/";
    start(app.c_str());
    isConnected(out.data(), "u1", 3);
    json served = json::parse(out.data());
    EXPECT_EQ(served["message"], "success") << out.data();
    EXPECT_EQ(served["isConnected"], false);
    stop();
    isConnected(out.data(), "u1", 3);
    EXPECT_EQ(json::parse(out.data())["message"], "Error: Could not establish connection");
    // A second stop does nothing.
    stop();
}

TEST_F(Exports, WritingTwinKeepsWithinTheMeasuredBuffer) {
    // Measured while the daemon is down, written while it answers with a longer text: the
    // writer must stay inside the length the caller sized from the companion.
    auto listSize = Get<int32_t (*)(const char *)>("ListConnectedSize");
    auto list = Get<void (*)(const char *, char *)>("ListConnected");
    int32_t measured = listSize("u1");
    ASSERT_GT(measured, 0);
    auto daemon = StartDaemon();
    // An exact allocation: any write past it is caught by the canary (and by ASan).
    std::vector<char> buffer(static_cast<size_t>(measured) + 1 + 32, '#');
    list("u1", buffer.data());
    for (size_t i = static_cast<size_t>(measured) + 1; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], '#') << "written past the measured buffer at " << i;
    EXPECT_TRUE(json::accept(buffer.data()));
    // Measured again with the daemon up, the full answer fits.
    int32_t again = listSize("u1");
    std::vector<char> exact(static_cast<size_t>(again) + 1);
    list("u1", exact.data());
    EXPECT_EQ(json::parse(exact.data())["message"], "success");
}

TEST_F(Exports, Utilities) {
    auto hello = Get<const char *(*)()>("TryHello");
    const char *first = hello();
    EXPECT_STREQ(first, "HI, THERE");
    EXPECT_EQ(hello(), first);

    auto save = Get<void (*)(const char *, const char *)>("SaveFileContent");
    auto read = Get<void (*)(char *, const char *)>("ReadFileContent");
    std::string path = folder_->path() + "/file.txt";
    save(path.c_str(), "x\ny");
    size_t length = std::filesystem::file_size(path);
    std::vector<char> out(length + 1 + 16, '#');
    read(out.data(), path.c_str());
    EXPECT_STREQ(out.data(), "x\ny");
    read(out.data(), (folder_->path() + "/missing").c_str());
    EXPECT_STREQ(out.data(), "");

    auto status = Get<int32_t (*)(int32_t)>("CheckInterfaceStatus");
    EXPECT_EQ(status(-1), 0);
    EXPECT_EQ(status(32), 0);
    EXPECT_EQ(status(0), 0);
}

}  // namespace
}  // namespace zelvor::test
