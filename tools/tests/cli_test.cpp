// The command-line client as a process: its usage errors, the exports it reaches in the built
// library, and its answers with and without a running daemon.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../../tests/api/daemon_process.h"
#include "../localcloud/local_cloud.h"
#include "tiny_process/process.h"

using nlohmann::json;
using namespace std::chrono_literals;
using zelvor::test::DaemonProcess;
using zelvor::test::TempFolder;

namespace {

// Runs the built client as a child process and judges it by its exit status and its two output
// streams. Cli gathers one run into a CliRun, and Answer parses the last line of standard output
// as JSON, so a test can check the message that came back. The tests go from usage errors to a
// live daemon, then to a sign-in against a cloud served over TLS in this process. Order matters
// there: the daemon's port is known only after WaitUp, and the cloud's address must be in the
// environment before the daemon starts.
struct CliRun {
    int status = -1;
    std::string out, err;
};

// Runs the client with `args` (after --lib), feeding `input` to its standard input.
CliRun Cli(const std::vector<std::string> &args, const std::string &input = "") {
    // The caller's arguments follow the default --lib, so a case may pass a second --lib; the
    // "library missing" case expects that later one to count.
    std::vector<std::string> argv = {ZELVOR_CLI_BIN, "--lib", LIBZELVORD};
    argv.insert(argv.end(), args.begin(), args.end());
    CliRun run;
    std::mutex mutex;
    // Declared after run and mutex, so it is destroyed before them: its callbacks hold references
    // to both and run on a thread of the process library.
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
    // Closing standard input gives the client an end of file, so a login without a password finds
    // no input instead of waiting for some.
    process.close_stdin();
    // A client that hangs is killed after 60 seconds, so one stuck run does not hold up the suite.
    if (!process.wait_for(60s, run.status)) {
        process.kill(true);
        run.status = process.get_exit_status();
    }
    return run;
}

// The answer is the last line of the output; the library may print notes before it.
std::string LastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With "note\n{...}\n" the last newline is already gone, rfind finds the one after "note", and
    // the rest is the answer. Text of one line comes back whole, empty text as an empty string.
    const size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Bad text gives a discarded value, not an exception. Calling value() on anything but an object
// throws, so tests that are unsure of the answer check is_object first.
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
    // Status 2 stands for wrong use, a --dir that does not exist included, and 3 for a library
    // that cannot be loaded.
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
        // Standard output is for answers; the reason for a refusal must not appear there.
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

// Both commands print a JSON answer; the exit status is 0 where its message is "success" and 1
// where it is not.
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
    // Takes args by value, since it puts the folder and port options in front of the command
    // before passing them on.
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
    // This command prints a bare number, so the line goes to stoi, which throws on text that does
    // not start with one.
    CliRun size = cli({"list-size", "cached"});
    EXPECT_EQ(size.status, 0);
    EXPECT_GT(std::stoi(LastLine(size.out)), 0) << size.out;

    // A sign-in reaches the daemon with the password from standard input, which no log shows.
    const std::string password = "pw-NotInAnyLog-4821";
    CliRun login = cli({"login", "nobody@demo.test"}, password + "\n");
    // Whether the sign-in succeeds is left open here: only a JSON object must come back, and the
    // password must be in neither stream nor in the daemon's output.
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

// Every value of a key in `keys`, at any depth.
void Collect(const json &value, const std::vector<std::string> &keys, std::vector<json> &out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A match is stored and then searched as well, so a "token" inside a matched object is
            // found too. Plain values end the recursion.
            if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) out.push_back(*it);
            Collect(*it, keys, out);
        }
    } else if (value.is_array()) {
        for (const auto &element : value) Collect(element, keys, out);
    }
}

// The sign-in answer carries the user's token: the client shows it as "***", as the daemon's
// log does, and never in the clear.
TEST(Cli, SignInAnswerShowsNoSecret) {
    TempFolder cloudTls;
    int code = 0;
    zelvor::test::RunCommand({ZELVOR_SOURCE_DIR "/scripts/lib/make_cloud_tls.sh", cloudTls.path()},
                             &code);
    ASSERT_EQ(code, 0);
    std::ifstream demo(ZELVOR_SOURCE_DIR "/tools/localcloud/demo.json");
    zelvor::localcloud::LocalCloud cloud(json::parse(demo));
    httplib::SSLServer server((cloudTls.path() + "/server.pem").c_str(),
                              (cloudTls.path() + "/server.key").c_str());
    cloud.Mount(server);
    const int cloudPort = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(cloudPort, 0);
    std::thread listener([&server] { server.listen_after_bind(); });

    TempFolder folder;
    ::setenv("ZELVOR_CLOUD_HOST", "127.0.0.1", 1);
    ::setenv("ZELVOR_CLOUD_PORT", std::to_string(cloudPort).c_str(), 1);
    ::setenv("ZELVOR_CLOUD_CA", (cloudTls.path() + "/ca.pem").c_str(), 1);
    // The daemon takes the cloud's address and CA from its environment, so they are set before
    // this line and removed right after it, to keep them from later tests in this process.
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    for (const char *name : {"ZELVOR_CLOUD_HOST", "ZELVOR_CLOUD_PORT", "ZELVOR_CLOUD_CA"})
        ::unsetenv(name);
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();

    // This first user must be one who signs in without a second factor, as "success" is required
    // below.
    const json user = cloud.Credentials()[0];
    CliRun login = Cli({"--dir", folder.path(), "--port", std::to_string(port), "login",
                        user["email"].get<std::string>()},
                       user["password"].get<std::string>() + "\n");
    // stop ends listen_after_bind so that join can return. Both come before the ASSERT lines
    // below, since leaving the test with a joinable thread would terminate the process.
    server.stop();
    listener.join();
    const json answer = Answer(login);
    ASSERT_EQ(answer.value("message", ""), "success") << login.out << login.err;
    std::vector<json> secrets;
    Collect(answer, {"token", "accessToken", "refreshToken", "password"}, secrets);
    // With nothing collected the loop below would pass without checking anything.
    ASSERT_FALSE(secrets.empty()) << login.out;
    for (const auto &secret : secrets) EXPECT_EQ(secret, "***") << login.out;
}

}  // namespace
