// The local API's TLS material as a client process of the daemon meets it: a desktop program
// that starts before the daemon's first start made the material, or whose user may not read the
// client key yet. Each call answers what is missing or unreadable, and the first call after the
// material is there succeeds in the same process.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace zelvor::test {
namespace {

using json = nlohmann::json;

// The client program (client_probe_main.cpp) as a child process: commands to its standard
// input, one answer line each from its standard output; what it prints besides goes to a file
// in the folder. With `uid`, it runs as that user and group (65534: nobody, nogroup) with no
// supplementary group, from copies of the program and the library in the folder: the build
// may lie in a folder that user cannot enter (a clone in a private folder).
class ClientProbe {
  public:
    explicit ClientProbe(const std::string &folder, uid_t uid = 0) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // Made here, so that a probe of another user writes to it too.
        const int err = ::open((folder + "/client.err").c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::string path = CLIENT_PROBE_BIN;
        std::string library = LIBZELVORD;
        if (uid != 0) {
            path = Staged(path, folder);
            library = Staged(library, folder);
        }
        char *argv[] = {path.data(), library.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                _exit(126);
            if (::chdir(folder.c_str()) != 0) _exit(127);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::execv(path.c_str(), argv);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (err >= 0) ::close(err);
        to_ = in[1];
        from_ = out[0];
    }
    ~ClientProbe() {
        if (to_ >= 0) ::close(to_);  // end of input: the probe returns
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    void Send(const std::string &command) {
        const std::string line = command + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The answer to the command, parsed; null when none came (a guard for a loaded machine:
    // the wait ends with the line).
    json Call(const std::string &command) {
        Send(command);
        std::string line;
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                break;
            }
            pollfd ready{from_, POLLIN, 0};
            char buffer[4096];
            if (::poll(&ready, 1, 120000) != 1) return nullptr;
            const ssize_t n = ::read(from_, buffer, sizeof buffer);
            if (n <= 0) return nullptr;
            pending_.append(buffer, static_cast<size_t>(n));
        }
        return json::parse(line, nullptr, false);
    }

  private:
    // A copy of `file` in `folder` that anyone may read and run.
    static std::string Staged(const std::string &file, const std::string &folder) {
        namespace fs = std::filesystem;
        const fs::path copy = fs::path(folder) / fs::path(file).filename();
        std::error_code error;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << "cannot copy " << file << ": " << error.message();
        fs::permissions(copy,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
        return copy.string();
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

// One folder for the daemon's working directory, where the client finds the material too.
class DaemonClientTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // A probe that ended is reported by its missing answer, not by this process's end.
        ::signal(SIGPIPE, SIG_IGN);
        ::setenv("ZELVORD_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("ZELVORD_TLS_DIR", tls_.c_str(), 1);
    }
    std::unique_ptr<DaemonProcess> StartDaemon() {
        auto daemon = std::make_unique<DaemonProcess>(
            folder_.path(), std::vector<std::string>{"--port", std::to_string(port_)});
        EXPECT_EQ(daemon->WaitUp(), port_) << daemon->Output();
        return daemon;
    }
    std::string ClientErrors() const { return ReadAll(folder_.path() + "/client.err"); }

    TempFolder folder_;
    const std::string tls_ = folder_.path() + "/tls";
    const int port_ = FreePort();
};

// A desktop program that starts first on a fresh installation: its calls answer the missing
// file on every road of the exports (a plain call, a measured pair, a command-line call; the
// system information null), and once the daemon has made the material the next calls of the
// same process reach it. A registration measured before leaves room for its answer after.
TEST_F(DaemonClientTls, CallsBeforeTheFirstStartNameTheMissingFileAndLaterOnesSucceed) {
    ClientProbe client(folder_.path());
    const std::string missing = "Missing TLS file: " + tls_ + "/ca.crt";
    for (const char *call : {"IsConnected", "ListConnected", "ApiStatus"}) {
        json answer = client.Call(call);
        EXPECT_EQ(answer["message"], missing) << call << ": " << answer << ClientErrors();
        EXPECT_EQ(answer["succeeded"], false) << call;
    }
    EXPECT_EQ(client.Call("GetSysInfo"), json({{"written", "null"}}));
    const json measuredBefore = client.Call("RegisterMemberSize");

    auto daemon = StartDaemon();
    json connected = client.Call("IsConnected");
    EXPECT_EQ(connected["message"], "success") << connected << ClientErrors();
    EXPECT_EQ(connected["isConnected"], false);
    EXPECT_EQ(client.Call("ListConnected")["message"], "success");
    EXPECT_EQ(client.Call("ApiStatus")["message"], "success");
    const json info = json::parse(client.Call("GetSysInfo").value("written", ""), nullptr, false);
    EXPECT_TRUE(info.is_object() && info.contains("deviceInfo")) << info;
    const json measuredAfter = client.Call("RegisterMemberSize");
    ASSERT_TRUE(measuredBefore.contains("size") && measuredAfter.contains("size"));
    EXPECT_GE(measuredBefore["size"].get<int>(), measuredAfter["size"].get<int>());
}

// The user of the desktop program may not read the client key yet (the daemon's material is
// there, the key's group does not include the user): the call names the key, and once the user
// may read it the next call of the same process succeeds. The daemon's own key, which this user
// may never read, is not needed.
TEST_F(DaemonClientTls, AClientKeyTheUserMayNotReadIsNamedUntilTheUserMay) {
    auto daemon = StartDaemon();
    const std::string key = tls_ + "/client.key";
    // Everything but the two keys readable by anyone; the keys stay root's (0600).
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tls_.c_str(), 0755), 0);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u);

    const uid_t nobody = 65534;
    ClientProbe client(folder_.path(), nobody);
    json refused = client.Call("IsConnected");
    EXPECT_EQ(refused["message"], "Cannot read TLS file: " + key) << refused << ClientErrors();
    EXPECT_EQ(client.Call("IsConnected")["message"], "Cannot read TLS file: " + key);

    // The user is given the key's group.
    ASSERT_EQ(::chown(key.c_str(), static_cast<uid_t>(-1), nobody), 0);
    ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
    json connected = client.Call("IsConnected");
    EXPECT_EQ(connected["message"], "success") << connected << ClientErrors();
}

// Calls on several threads of one client process while the daemon makes the material and comes
// up: each answer is the missing file, the daemon not listening yet, or the daemon's answer, and
// every thread's first call begun after the daemon is up succeeds.
TEST_F(DaemonClientTls, CallsOnManyThreadsWhileTheMaterialAppears) {
    ClientProbe client(folder_.path());
    client.Send("Race 4");
    auto daemon = StartDaemon();
    json outcome = client.Call("Settle");
    ASSERT_TRUE(outcome.is_object()) << ClientErrors();
    EXPECT_EQ(outcome["last"], json::array({"success", "success", "success", "success"}))
        << outcome;
    std::printf("answers seen: %s\n", outcome["seen"].dump().c_str());
    const std::set<std::string> expected = {"Error: Could not establish connection", "success"};
    for (const auto &[message, count] : outcome["seen"].items()) {
        const bool missing = message.rfind("Missing TLS file: " + tls_ + "/", 0) == 0;
        EXPECT_TRUE(missing || expected.count(message)) << message << " (" << count << ")";
    }
}

}  // namespace
}  // namespace zelvor::test
