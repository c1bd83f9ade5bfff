// The daemon program as the system runs it: a process in its own working directory, reached
// over mutual TLS by curl, and stopped by a terminate signal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace zelvor::test {
namespace {

using json = nlohmann::json;

std::vector<std::string> Curl(const std::string &tls, int port, const std::string &path,
                              const std::string &body, bool withCert, bool localHeader = true) {
    std::vector<std::string> argv = {"curl", "-s",       "-S",           "--max-time",
                                     "10",   "--cacert", tls + "/ca.crt"};
    if (withCert) {
        argv.insert(argv.end(), {"--cert", tls + "/client.crt", "--key", tls + "/client.key"});
    }
    if (localHeader) argv.insert(argv.end(), {"-H", "IS_ZELVORD_WORKER: yes"});
    argv.insert(argv.end(),
                {"-H", "Content-Type: application/json", "-w", "\n%{http_code}", "-X", "POST",
                 "--data-binary", body, "https://127.0.0.1:" + std::to_string(port) + path});
    return argv;
}

TEST(DaemonProcess, ServesOverMutualTlsAndStopsCleanlyOnSigterm) {
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";

    int code = 0;
    std::string out = RunCommand(Curl(tls, port, "/zelvor/get-log-level", "null", true), &code);
    ASSERT_EQ(code, 0) << out;
    json settings = json::parse(out.substr(0, out.rfind('\n')));
    EXPECT_EQ(settings["message"], "success");
    EXPECT_EQ(settings["logLevel"], 2);
    EXPECT_TRUE(settings["noConsoleLogForCli"].is_boolean());
    EXPECT_TRUE(settings["isSuppressJsonLog"].is_boolean());

    // No client certificate, or one from another authority: refused in the handshake.
    RunCommand(Curl(tls, port, "/zelvor/get-log-level", "null", false), &code);
    EXPECT_NE(code, 0);
    TempFolder other;
    {
        DaemonProcess stranger(other.path(), {"--port", "0"});
        ASSERT_GT(stranger.WaitUp(), 0);
    }
    std::vector<std::string> foreign = Curl(tls, port, "/zelvor/get-log-level", "null", true);
    for (auto &a : foreign) {
        if (a == tls + "/client.crt") a = other.path() + "/tls/client.crt";
        if (a == tls + "/client.key") a = other.path() + "/tls/client.key";
    }
    RunCommand(foreign, &code);
    EXPECT_NE(code, 0);

    out = RunCommand(Curl(tls, port, "/accounts/accountId/heartbeats", "{}", true), &code);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "404");
    out = RunCommand(Curl(tls, port, "/zelvor/get-log-level", "{oops", true), &code);
    EXPECT_EQ(json::parse(out.substr(0, out.rfind('\n'))),
              json({{"message", "Bad request format"}}));
    out = RunCommand(Curl(tls, port, "/zelvor/connect", "{}", true), &code);
    json refused = json::parse(out.substr(0, out.rfind('\n')));
    EXPECT_EQ(refused["message"], "Login required");
    EXPECT_EQ(refused["succeeded"], false);

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Exited(10000)) << "the daemon did not stop on SIGTERM";
    EXPECT_FALSE(daemon.Signaled());
    EXPECT_EQ(daemon.ExitStatus(), 0) << daemon.Output();
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/logs/zelvord.log"));
}

TEST(DaemonProcess, SecondDaemonOnABusyPortExitsWithAMessage) {
    TempFolder folder;
    DaemonProcess first(folder.path(), {"--port", "0"});
    int port = first.WaitUp();
    ASSERT_GT(port, 0);
    DaemonProcess second(folder.path(), {"--port", std::to_string(port)});
    ASSERT_TRUE(second.Exited(20000));
    EXPECT_NE(second.ExitStatus(), 0);
    std::string out = second.Output();
    EXPECT_NE(out.find("Server cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << out;
    EXPECT_FALSE(first.Exited(0));
}

TEST(DaemonProcess, CommandLine) {
    TempFolder folder;
    {
        DaemonProcess help(folder.path(), {"--help", "--node-id", "n1"});
        ASSERT_TRUE(help.Exited(10000));
        EXPECT_EQ(help.ExitStatus(), 0);
        EXPECT_NE(help.Output().find("node-id"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/tls"));
    }
    {
        DaemonProcess bad(folder.path(), {"--bogus"});
        ASSERT_TRUE(bad.Exited(10000));
        EXPECT_EQ(bad.ExitStatus(), 255);
    }
    DaemonProcess withNode(folder.path(), {"--port", "0", "--node-id", "node-42"});
    ASSERT_GT(withNode.WaitUp(), 0);
    EXPECT_NE(withNode.Output().find("localNodeId = node-42"), std::string::npos);
}

}  // namespace
}  // namespace zelvor::test
