// The command-line client as a process: its usage errors, the exports it reaches in the built
// library, and its answers with and without a running daemon.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../tests/api/daemon_process.h"
#include "tiny_process/process.h"

using nlohmann::json;
using namespace std::chrono_literals;
using zelvor::test::DaemonProcess;
using zelvor::test::TempFolder;

namespace {

struct CliRun {
    int status = -1;
    std::string out, err;
};

// Runs the client with `args` (after --lib), feeding `input` to its standard input.
CliRun Cli(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {ZELVOR_CLI_BIN, "--lib", LIBZELVORD};
    argv.insert(argv.end(), args.begin(), args.end());
    CliRun run;
    std::mutex mutex;
    TinyProcessLib::Process process(
        argv, "",
        [&](const char *b, size_t n) {
            std::lock_guard<std::mutex> guard(mutex);
            run.out.append(b, n);
        },
        [&](const char *b, size_t n) {
            std::lock_guard<std::mutex> guard(mutex);
            run.err.append(b, n);
        },
        true);
    if (!input.empty()) process.write(input);
    process.close_stdin();
    if (!process.wait_for(60s, run.status)) {
        process.kill(true);
        run.status = process.get_exit_status();
    }
    return run;
}

// The answer is the last line of the output; the library may print notes before it.
std::string LastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

json Answer(const CliRun &run) {
    return json::parse(LastLine(run.out), nullptr, false);
}

TEST(Cli, RefusesWrongUseBeforeLoadingAnything) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
    };
    const Case cases[] = {
        {"no command", {}, "", 2},
        {"unknown command", {"fly"}, "", 2},
        {"argument too many", {"status", "x"}, "", 2},
        {"argument missing", {"connect"}, "", 2},
        {"list flag", {"list", "yes"}, "", 2},
        {"password on the command line", {"login", "a@b.test", "secret"}, "", 2},
        {"no password on standard input", {"login", "a@b.test"}, "", 2},
        {"unknown option", {"--colour", "red", "status"}, "", 2},
        {"missing daemon folder", {"--dir", "/nonexistent/zelvor", "status"}, "", 2},
        {"library missing", {"--lib", "/nonexistent/libzelvord.so", "version"}, "", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CliRun run = Cli(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(Cli, AnswersWithoutADaemonWhereTheExportNeedsNone) {
    CliRun version = Cli({"version"});
    EXPECT_EQ(version.status, 0) << version.err;
    json answer = Answer(version);
    EXPECT_EQ(answer.value("message", ""), "success");
    EXPECT_FALSE(answer.value("data", "").empty());

    // Nothing listens on the port: the transport failure comes back as the answer.
    TempFolder folder;
    CliRun status =
        Cli({"--dir", folder.path(), "--port", std::to_string(zelvor::test::FreePort()), "status"});
    EXPECT_EQ(status.status, 1) << status.out << status.err;
    answer = Answer(status);
    ASSERT_TRUE(answer.is_object()) << status.out;
    EXPECT_NE(answer.value("message", ""), "success");
}

TEST(Cli, ReachesTheDaemonWithItsClientKey) {
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::vector<std::string> at = {"--dir", folder.path(), "--port", std::to_string(port)};
    auto cli = [&at](std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), at.begin(), at.end());
        return Cli(args, input);
    };

    CliRun status = cli({"status"});
    EXPECT_EQ(Answer(status).value("message", ""), "success") << status.out << status.err;
    EXPECT_EQ(status.status, 0);

    // Workers with sign-in refuse while nobody is signed in.
    for (const char *command : {"list", "team-list"}) {
        SCOPED_TRACE(command);
        CliRun run = cli({command});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Answer(run).value("message", ""), "Login required") << run.out;
    }
    CliRun size = cli({"list-size", "cached"});
    EXPECT_EQ(size.status, 0);
    EXPECT_GT(std::stoi(LastLine(size.out)), 0) << size.out;

    // A sign-in reaches the daemon with the password from standard input, which no log shows.
    const std::string password = "pw-NotInAnyLog-4821";
    CliRun login = cli({"login", "nobody@demo.test"}, password + "\n");
    EXPECT_TRUE(Answer(login).is_object()) << login.out << login.err;
    EXPECT_EQ(login.out.find(password), std::string::npos);
    EXPECT_EQ(login.err.find(password), std::string::npos);
    EXPECT_EQ(daemon.Output().find(password), std::string::npos);

    // Without the daemon's client key the daemon is not reached.
    TempFolder stranger;
    CliRun refused = Cli({"--dir", stranger.path(), "--port", std::to_string(port), "status"});
    EXPECT_EQ(refused.status, 1);
    ASSERT_TRUE(Answer(refused).is_object()) << refused.out;
    EXPECT_NE(Answer(refused).value("message", ""), "success") << refused.out;
}

}  // namespace
