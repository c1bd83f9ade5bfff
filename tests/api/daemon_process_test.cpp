// The daemon program as the system runs it: a process in its own working directory, reached
// over mutual TLS by curl, and stopped by a terminate signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "sanitizer.h"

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
    // The daemon serves no cloud side: a cloud path without the local header is refused.
    out = RunCommand(Curl(tls, port, "/devices", "{}", true, false), &code);
    EXPECT_EQ(json::parse(out.substr(0, out.rfind('\n'))),
              json({{"message", "No worker in workersServers_ which url = /devices"}}));
    // No body (and no length): the form road's answer at once, sealed like the JSON road's.
    std::vector<std::string> bare = Curl(tls, port, "/zelvor/connect", "", true);
    bare.erase(std::find(bare.begin(), bare.end(), "--data-binary"),
               std::find(bare.begin(), bare.end(), "--data-binary") + 2);
    // A server that waited for a body would answer at its 60 s read time-out.
    const auto began = std::chrono::steady_clock::now();
    out = RunCommand(bare, &code);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    json form = json::parse(out.substr(0, out.rfind('\n')));
    EXPECT_EQ(form["message"], "Login required");
    EXPECT_EQ(form["succeeded"], false);

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Exited(60000)) << "the daemon did not stop on SIGTERM";
    EXPECT_FALSE(daemon.Signaled());
    EXPECT_EQ(daemon.ExitStatus(), 0) << daemon.Output();
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/logs/zelvord.log"));
}

// A loopback connection whose reads and writes give up after 10 s (a daemon that never
// answers fails the test instead of hanging it).
int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client that holds the daemon's client key and completes its TLS handshake.
struct TlsClient {
    TlsClient(int port, const std::string &tls) : ctx(SSL_CTX_new(TLS_client_method())) {
        fd = ConnectTo(port);
        if (fd < 0 || !ctx ||
            SSL_CTX_use_certificate_file(ctx, (tls + "/client.crt").c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (tls + "/client.key").c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_load_verify_locations(ctx, (tls + "/ca.crt").c_str(), nullptr) != 1)
            return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        connected = SSL_connect(ssl) == 1;
    }
    ~TlsClient() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
    bool Write(const std::string &text) {
        return SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    SSL_CTX *ctx;
    SSL *ssl = nullptr;
    int fd = -1;
    bool connected = false;
};

// Whether the daemon closed the socket by the deadline (the client reads its end).
bool ClosedBy(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left))) <= 0) return false;
        char byte[4096];
        const ssize_t n = ::recv(fd, byte, sizeof(byte), MSG_DONTWAIT);
        if (n <= 0) return true;  // its TLS alert or close was read; the end follows
    }
}

// Whether the daemon has not closed the socket: what it sent (session tickets) is read and
// dropped, an end or a reset means closed.
bool StillOpen(int fd) {
    char bytes[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The daemon's log in a working directory, with what its checker already moved into the
// backup folder (its first cycle, 15 s after the start, moves the live log there).
std::string AllLogs(const std::string &folder) {
    std::string all;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder + "/logs/zelvord_logs", ec))
        all += ReadAll(entry.path().string());
    return all + ReadAll(folder + "/logs/zelvord.log");
}

// Polls `done` every 20 ms for at most `ms` (a deadlock guard, not a verdict).
template <typename Fn>
bool WaitFor(Fn done, int ms) {
    for (int waited = 0;; waited += 20) {
        if (done()) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Stalled clients of both kinds: a local user without the client key opens connections and
// sends a TLS byte; another holds the key but sends only part of a request head.
struct StalledClients {
    StalledClients(int port, const std::string &tls) {
        for (int i = 0; i < 64; ++i) {
            raw.push_back(ConnectTo(port));
            EXPECT_GE(raw.back(), 0);
            EXPECT_EQ(::send(raw.back(), "\x16", 1, MSG_NOSIGNAL), 1);
        }
        for (int i = 0; i < 16; ++i) {
            heads.push_back(std::make_unique<TlsClient>(port, tls));
            EXPECT_TRUE(heads.back()->connected);
            EXPECT_TRUE(heads.back()->Write("POST /zelvor/get-log-level HTTP/1.1\r\nHost: x\r\n"));
        }
    }
    ~StalledClients() {
        for (int fd : raw) ::close(fd);
    }
    size_t size() const { return raw.size() + heads.size(); }
    // How many of them the daemon has closed so far.
    size_t Closed() const {
        size_t closed = 0;
        for (int fd : raw) closed += StillOpen(fd) ? 0 : 1;
        for (const auto &client : heads) closed += StillOpen(client->fd) ? 0 : 1;
        return closed;
    }

    std::vector<int> raw;
    std::vector<std::unique_ptr<TlsClient>> heads;
};

// None of the stalled clients holds a request worker: a real request is answered while every
// one of them is still open (their head time-out lengthened far beyond any answer's time, so
// that only the order of events decides).
TEST(DaemonProcess, StalledClientsHoldNoRequestWorker) {
    TempFolder folder;
    ::setenv("ZELVORD_TEST_HEAD_TIMEOUT_MS", "600000", 1);
    DaemonProcess daemon(DaemonProcess::Program{ZELVORD_PROBE_BIN}, folder.path(), {"--port", "0"});
    ::unsetenv("ZELVORD_TEST_HEAD_TIMEOUT_MS");
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";
    StalledClients stalled(port, tls);

    const auto asked = std::chrono::steady_clock::now();
    int code = 0;
    // A bound for a machine with every core busy; the order of events decides.
    std::vector<std::string> argv = Curl(tls, port, "/zelvor/get-log-level", "null", true);
    *(std::find(argv.begin(), argv.end(), "--max-time") + 1) = "60";
    std::string out = RunCommand(argv, &code);
    const auto answeredIn = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(json::parse(out.substr(0, out.rfind('\n')))["message"], "success");
    EXPECT_EQ(stalled.Closed(), 0u) << "the answer came only after stalled clients were dropped";
    std::printf("answered in %lld ms beside %zu stalled connections\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(answeredIn).count()),
                stalled.size());
}

// Each stalled client is dropped once its head is overdue (5 s after it arrived), and the
// operator reads in the log that the front dropped connections.
TEST(DaemonProcess, OverdueHeadsAreDroppedAndReported) {
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const auto stalledAt = std::chrono::steady_clock::now();
    StalledClients stalled(port, folder.path() + "/tls");

    // A generous margin for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int fd : stalled.raw) EXPECT_TRUE(ClosedBy(fd, deadline));
    for (const auto &client : stalled.heads) EXPECT_TRUE(ClosedBy(client->fd, deadline));
    EXPECT_GE(std::chrono::steady_clock::now() - stalledAt, std::chrono::seconds(4));
    EXPECT_TRUE(WaitFor(
        [&] {
            return AllLogs(folder.path()).find("whose request was overdue") != std::string::npos;
        },
        10000))
        << AllLogs(folder.path());
}

// Large bodies are read, parsed and answered one at a time: three at once take no more memory
// than one.
TEST(DaemonProcess, LargeBodiesAreTakenOneAtATime) {
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps freed memory: no figure";
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";
    const std::string bodyFile = folder.path() + "/body.json";
    {
        // A 100 MiB array of texts: parsed, it takes about its own size again.
        const std::string item = "\"" + std::string(1000, 'x') + "\"";
        std::string body = "[" + item;
        body.reserve(100u << 20);
        while (body.size() + item.size() + 2 < (100u << 20)) body += "," + item;
        body += "]";
        std::ofstream(bodyFile) << body;
    }
    auto post = [&] {
        int code = 0;
        std::vector<std::string> argv =
            Curl(tls, port, "/zelvor/get-log-level", "@" + bodyFile, true);
        *(std::find(argv.begin(), argv.end(), "--max-time") + 1) = "120";
        const std::string out = RunCommand(argv, &code);
        return code == 0 ? json::parse(out.substr(0, out.rfind('\n')))["message"] : json();
    };
    auto peak = [&] {
        std::istringstream status(ReadAll("/proc/" + std::to_string(daemon.pid()) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;  // MiB
        return 0L;
    };

    EXPECT_EQ(post(), "success");
    const long one = peak();
    std::vector<std::thread> three;
    std::vector<json> answers(3);
    for (int i = 0; i < 3; ++i) three.emplace_back([&, i] { answers[i] = post(); });
    for (auto &t : three) t.join();
    const long all = peak();
    for (const auto &answer : answers) EXPECT_EQ(answer, "success");
    std::printf("peak RSS: one 100 MiB body %ld MiB, three at once %ld MiB\n", one, all);
    EXPECT_LT(all, one + one / 4);
}

// A terminate signal while a request waits on a cloud that never answers: the cloud request is
// cancelled and the daemon is gone well before that request's own 60 s time-out.
TEST(DaemonProcess, StopsQuicklyWhileACloudRequestHangs) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::atomic<int> accepted{-1};
    std::thread silent([&] { accepted = ::accept(listener, nullptr, nullptr); });

    TempFolder folder;
    ::setenv("ZELVOR_CLOUD_HOST", "127.0.0.1", 1);
    ::setenv("ZELVOR_CLOUD_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    ::unsetenv("ZELVOR_CLOUD_HOST");
    ::unsetenv("ZELVOR_CLOUD_PORT");
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();

    std::thread signIn([&] {
        RunCommand(Curl(folder.path() + "/tls", port, "/accounts/users/login",
                        R"({"email":"a@b.test","password":"p"})", true));
    });
    for (int i = 0; i < 1200 && accepted < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(accepted, 0) << "the sign-in never reached the cloud";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto signalled = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    const bool exited = daemon.Exited(90000);
    const auto took = std::chrono::steady_clock::now() - signalled;
    signIn.join();
    silent.join();
    ::close(accepted);
    ::close(listener);
    ASSERT_TRUE(exited);
    EXPECT_EQ(daemon.ExitStatus(), 0) << daemon.Output();
    // A daemon that waited for the request would stop at its 60 s time-out.
    EXPECT_LT(took, std::chrono::seconds(30));
    std::printf("stopped %lld ms after the signal\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Who may read the client key is the service's setting, applied at every start: a group (here
// a bare group id), or root alone without one.
TEST(DaemonProcess, ClientKeyGroupIsTheServiceSetting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key to another group";
    TempFolder folder;
    const std::string key = folder.path() + "/tls/client.key";
    auto access = [](const std::string &path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return std::make_pair(st.st_mode & 07777, st.st_gid);
    };
    for (const bool withGroup : {true, false, true}) {
        if (withGroup) ::setenv("ZELVORD_CLIENT_GROUP", "61234", 1);
        DaemonProcess daemon(folder.path(), {"--port", "0"});
        ::unsetenv("ZELVORD_CLIENT_GROUP");
        ASSERT_GT(daemon.WaitUp(), 0) << daemon.Output();
        if (withGroup) {
            EXPECT_EQ(access(key), std::make_pair(mode_t(0640), gid_t(61234)));
            EXPECT_EQ(access(folder.path() + "/tls"), std::make_pair(mode_t(0710), gid_t(61234)));
        } else {
            EXPECT_EQ(access(key).first, 0600u);
            EXPECT_EQ(access(folder.path() + "/tls").first, 0700u);
        }
        daemon.Signal(SIGTERM);
        ASSERT_TRUE(daemon.Exited(60000));
    }
}

TEST(DaemonProcess, SecondDaemonOnABusyPortExitsWithAMessage) {
    TempFolder folder;
    DaemonProcess first(folder.path(), {"--port", "0"});
    int port = first.WaitUp();
    ASSERT_GT(port, 0);
    DaemonProcess second(folder.path(), {"--port", std::to_string(port)});
    ASSERT_TRUE(second.Exited(90000));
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
        ASSERT_TRUE(help.Exited(60000));
        EXPECT_EQ(help.ExitStatus(), 0);
        EXPECT_NE(help.Output().find("node-id"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/tls"));
    }
    {
        DaemonProcess bad(folder.path(), {"--bogus"});
        ASSERT_TRUE(bad.Exited(60000));
        EXPECT_EQ(bad.ExitStatus(), 255);
    }
    DaemonProcess withNode(folder.path(), {"--port", "0", "--node-id", "node-42"});
    ASSERT_GT(withNode.WaitUp(), 0);
    EXPECT_NE(withNode.Output().find("localNodeId = node-42"), std::string::npos);
}

// The probe program of the daemon (test seams of its start open), with the environment given.
std::unique_ptr<DaemonProcess> StartProbe(
    const std::string &folder, const std::vector<std::pair<std::string, std::string>> &env,
    const std::vector<std::string> &args = {"--port", "0"}) {
    for (const auto &[name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    auto daemon =
        std::make_unique<DaemonProcess>(DaemonProcess::Program{ZELVORD_PROBE_BIN}, folder, args);
    for (const auto &[name, value] : env) ::unsetenv(name.c_str());
    return daemon;
}

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string LastLine(const std::string &text) {
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

const char *const kTlsFiles[] = {"ca.crt", "zelvord.crt", "zelvord.key", "client.crt",
                                 "client.key"};

// A stop asked for while the start is held at each of its steps ends the start at its next
// step, by the normal end: exit status 0 and "Server stopped" as the last line of the output
// and, once the log is open, of the log; the TLS material is never left half made.
TEST(DaemonProcess, StopDuringTheStartEndsItNormally) {
    const std::vector<std::string> steps = {"tls-material", "local-data", "log",
                                            "system-information", "listen"};
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string &step = steps[i];
        SCOPED_TRACE(step);
        TempFolder folder;
        // The log takes the daemon's INFO lines.
        std::ofstream(folder.path() + "/zelvord.conf")
            << R"({"users": [], "zelvordLogOptions": {"commonLogLevel": 3}})";
        auto daemon = StartProbe(folder.path(), {{"ZELVORD_TEST_HOLD_AT", step}});
        ASSERT_TRUE(WaitFor(
            [&] {
                return daemon->Output().find("Held at " + step) != std::string::npos ||
                       daemon->Exited(0);
            },
            30000))
            << daemon->Output();
        const auto signalled = std::chrono::steady_clock::now();
        daemon->Signal(SIGTERM);
        std::ofstream(folder.path() + "/release") << "go\n";
        ASSERT_TRUE(daemon->Exited(20000)) << "the stop at " << step << " was lost";
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_FALSE(daemon->Signaled());
        EXPECT_EQ(daemon->ExitStatus(), 0);

        const std::string out = daemon->Output();
        EXPECT_TRUE(EndsWith(out, "Server stopped\n")) << out;
        // The step it was held in was the last one begun.
        for (size_t later = i + 1; later < steps.size(); ++later)
            EXPECT_EQ(out.find("Step: " + steps[later] + "\n"), std::string::npos) << out;
        const std::string log = ReadAll(folder.path() + "/logs/zelvord.log");
        if (i >= 2)
            EXPECT_NE(LastLine(log).find("Server stopped"), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        for (const char *file : kTlsFiles)
            EXPECT_TRUE(std::filesystem::exists(folder.path() + "/tls/" + file)) << file;
        std::printf("stop asked for at %s: the daemon ended %lld ms after the signal\n",
                    step.c_str(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

// A first start killed at each step of making its TLS material: the next start finds what was
// left, makes or completes one set, and serves with it.
TEST(DaemonProcess, FirstStartKilledWhileMakingTheTlsMaterialIsRecovered) {
    std::vector<std::string> steps;
    {
        TempFolder folder;
        auto daemon = StartProbe(folder.path(), {{"ZELVORD_TEST_KILL_AT", "local-data"}});
        ASSERT_TRUE(daemon->Exited(60000));
        std::istringstream out(daemon->Output());
        for (std::string line; std::getline(out, line);)
            if (line.rfind("Step: tls-", 0) == 0) steps.push_back(line.substr(6));
    }
    // The step itself, the keys, each file written, the set completed, each file put in place.
    ASSERT_EQ(steps.size(), 13u);

    for (const auto &step : steps) {
        SCOPED_TRACE(step);
        TempFolder folder;
        {
            auto killed = StartProbe(folder.path(), {{"ZELVORD_TEST_KILL_AT", step}});
            ASSERT_TRUE(killed->Exited(60000));
            ASSERT_TRUE(killed->Signaled()) << killed->Output();
        }
        DaemonProcess daemon(folder.path(), {"--port", "0"});
        const int port = daemon.WaitUp();
        ASSERT_GT(port, 0) << daemon.Output();
        const std::string tls = folder.path() + "/tls";
        int code = 0;
        const std::string out =
            RunCommand(Curl(tls, port, "/zelvor/get-log-level", "null", true), &code);
        ASSERT_EQ(code, 0) << out;
        EXPECT_EQ(json::parse(out.substr(0, out.rfind('\n')))["message"], "success");
        std::vector<std::string> left;
        for (const auto &entry : std::filesystem::directory_iterator(tls))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"ca.crt", "client.crt", "client.key",
                                                  "zelvord.crt", "zelvord.key"}));
        daemon.Signal(SIGTERM);
        ASSERT_TRUE(daemon.Exited(10000));
    }
}

// A client-key group that does not exist (the unit's group before systemd-sysusers ran) stops
// nothing: the daemon serves with the key root's alone and says how to make the group, on a
// first start and on a start with material that a group could read before.
TEST(DaemonProcess, MissingClientKeyGroupLeavesTheKeyToRoot) {
    const std::string missing = "no-such-group-zelvor";
    auto access = [](const std::string &path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    TempFolder folder;
    struct Case {
        const char *name;
        const char *groupBefore;  // a start with this group first ("" for none)
    } cases[] = {{"first start", ""}, {"material a group could read", "61234"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder.path() + "/tls");
        if (*c.groupBefore != '\0') {
            if (::geteuid() != 0) continue;  // giving the key to a group needs root
            ::setenv("ZELVORD_CLIENT_GROUP", c.groupBefore, 1);
            DaemonProcess before(folder.path(), {"--port", "0"});
            ::unsetenv("ZELVORD_CLIENT_GROUP");
            ASSERT_GT(before.WaitUp(), 0) << before.Output();
            ASSERT_EQ(access(folder.path() + "/tls/client.key"), 0640u);
            before.Signal(SIGTERM);
            ASSERT_TRUE(before.Exited(10000));
        }
        ::setenv("ZELVORD_CLIENT_GROUP", missing.c_str(), 1);
        DaemonProcess daemon(folder.path(), {"--port", "0"});
        ::unsetenv("ZELVORD_CLIENT_GROUP");
        const int port = daemon.WaitUp();
        ASSERT_GT(port, 0) << daemon.Output();
        EXPECT_EQ(access(folder.path() + "/tls/client.key"), 0600u);
        EXPECT_EQ(access(folder.path() + "/tls"), 0700u);
        int code = 0;
        const std::string out = RunCommand(
            Curl(folder.path() + "/tls", port, "/zelvor/get-log-level", "null", true), &code);
        EXPECT_EQ(code, 0) << out;
        // One line, on the output and in the log, names the group and how to make it.
        for (const std::string &text : {daemon.Output(), AllLogs(folder.path())}) {
            const size_t at = text.find("Client key group " + missing + " does not exist");
            ASSERT_NE(at, std::string::npos) << text;
            const std::string line = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(line.find("groupadd --system " + missing), std::string::npos) << line;
            EXPECT_NE(line.find("systemd-sysusers"), std::string::npos) << line;
        }
        daemon.Signal(SIGTERM);
        ASSERT_TRUE(daemon.Exited(10000));
    }
}

// A local user's silent connections from one loopback address: `count` of them held open, and
// a new one opened for every one the daemon drops, until the object goes.
class SilentChurn {
  public:
    SilentChurn(int port, const std::string &source, size_t count)
        : port_(port), source_(source), count_(count), thread_([this] { Run(); }) {}
    ~SilentChurn() {
        stop_ = true;
        thread_.join();
    }
    size_t Reopened() const { return reopened_; }
    size_t Open() const { return open_; }

  private:
    int Connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // Each user's own source address, so that the churn does not use up the ports the
        // real clients connect from.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof(yes));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 &&
             errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run() {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < count_ && !stop_; ++i) fds.push_back({Connect(), POLLIN, 0});
        while (!stop_) {
            size_t open = 0;
            for (auto &p : fds) {
                if (p.fd < 0) p.fd = Connect();
                open += p.fd >= 0 ? 1 : 0;
            }
            open_ = open;
            if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
            for (auto &p : fds) {
                if (p.fd < 0 || p.revents == 0) continue;
                char byte;
                const ssize_t n = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
                ::close(p.fd);
                p.fd = Connect();
                ++reopened_;
            }
        }
        for (auto &p : fds)
            if (p.fd >= 0) ::close(p.fd);
    }

    const int port_;
    const std::string source_;
    const size_t count_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> reopened_{0};
    std::atomic<size_t> open_{0};
    std::thread thread_;
};

// Three local users each hold 1,000 silent connections and reopen every one the daemon drops;
// beside them, 30 real requests are all answered: a full front drops what has made the least
// progress, never a client that has begun its handshake while silent ones are there.
TEST(DaemonProcess, SilentConnectionChurnPushesOutNoRealClient) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const size_t perUser = std::min<size_t>(1000, (files.rlim_cur - 256) / 3);
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";

    std::vector<std::unique_ptr<SilentChurn>> users;
    for (const char *source : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
        users.push_back(std::make_unique<SilentChurn>(port, source, perUser));
    // The front is full and churning before the real requests begin.
    ASSERT_TRUE(WaitFor(
        [&] {
            size_t reopened = 0;
            for (const auto &user : users) reopened += user->Reopened();
            return reopened >= 1000;
        },
        60000));

    int answered = 0;
    std::string failures;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        int code = 0;
        // A bound for a machine with every core busy, not a verdict.
        std::vector<std::string> argv = Curl(tls, port, "/zelvor/get-log-level", "null", true);
        *(std::find(argv.begin(), argv.end(), "--max-time") + 1) = "60";
        const std::string out = RunCommand(argv, &code);
        const bool ok = code == 0 && out.find("\"message\":\"success\"") != std::string::npos;
        answered += ok ? 1 : 0;
        if (!ok) failures += "curl " + std::to_string(code) + ": " + out + "\n";
    }
    const auto took = std::chrono::steady_clock::now() - began;
    size_t reopened = 0, open = 0;
    for (const auto &user : users) {
        reopened += user->Reopened();
        open += user->Open();
    }
    users.clear();
    EXPECT_EQ(answered, 30) << failures;
    std::printf(
        "%d of 30 real requests answered in %lld ms beside %zu silent connections held "
        "by 3 users (%zu dropped and reopened)\n",
        answered,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        open, reopened);
    const std::string logged = AllLogs(folder.path());
    EXPECT_NE(logged.find("pushed out of the full front"), std::string::npos)
        << logged.substr(logged.size() - std::min<size_t>(logged.size(), 2000));
}

// A raw request of a key holder: its head (and any body) written at once; the answer read
// until the daemon ends the connection.
struct RawRequest {
    RawRequest(int port, const std::string &tls, const std::string &length) : client(port, tls) {
        written =
            client.connected && client.Write(
                                    "POST /zelvor/get-log-level HTTP/1.1\r\nHost: x\r\n"
                                    "IS_ZELVORD_WORKER: yes\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    length + "\r\n\r\n");
    }
    // The status of the answer, or 0 when none came before the socket's 10 s limit; `closed`
    // tells whether the daemon then ended the connection.
    int Status() {
        std::string answer;
        char buffer[4096];
        for (;;) {
            errno = 0;
            const int n = SSL_read(client.ssl, buffer, sizeof(buffer));
            if (n > 0) {
                answer.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const int error = SSL_get_error(client.ssl, n);
            closed = error == SSL_ERROR_ZERO_RETURN ||
                     (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
    }
    TlsClient client;
    bool written = false;
    bool closed = false;
};

// Key holders that announce large bodies and send nothing, beside lengths that are negative,
// unreadable or above the limit: the lengths are refused at once, and the announced bodies hold
// no request worker, so that 30 real requests and a real large body are all answered while
// every one of those connections is still open (their time-out lengthened beyond any answer).
TEST(DaemonProcess, AnnouncedBodiesHoldNoRequestWorker) {
    TempFolder folder;
    auto daemon = StartProbe(folder.path(), {{"ZELVORD_TEST_HEAD_TIMEOUT_MS", "600000"}});
    const int port = daemon->WaitUp();
    ASSERT_GT(port, 0) << daemon->Output();
    const std::string tls = folder.path() + "/tls";

    struct Refused {
        const char *length;
        int status;
    } refused[] = {{"-1", 400}, {"99999999999999999999", 400}, {"12x", 400}, {"268435457", 413}};
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.length);
        RawRequest request(port, tls, r.length);
        ASSERT_TRUE(request.written);
        EXPECT_EQ(request.Status(), r.status);
        EXPECT_TRUE(request.closed);
    }

    // As many as the daemon has request workers (8 on a machine of up to 9 cores).
    const size_t workers = std::max<size_t>(8, std::thread::hardware_concurrency() - 1);
    std::vector<std::unique_ptr<RawRequest>> announced;
    for (size_t i = 0; i < workers; ++i) {
        announced.push_back(std::make_unique<RawRequest>(port, tls, "2097152"));
        ASSERT_TRUE(announced.back()->written);
    }

    const std::string bodyFile = folder.path() + "/large.json";
    std::ofstream(bodyFile) << "[\"" << std::string(2u << 20, 'x') << "\"]";
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> real;
    std::atomic<int> answered{0};
    for (int i = 0; i <= 30; ++i) {
        real.emplace_back([&, i] {
            int code = 0;
            std::vector<std::string> argv =
                Curl(tls, port, "/zelvor/get-log-level", i == 30 ? "@" + bodyFile : "null", true);
            // A bound for a machine with every core busy; the order of events decides.
            *(std::find(argv.begin(), argv.end(), "--max-time") + 1) = "60";
            const std::string out = RunCommand(argv, &code);
            if (code == 0 && out.find("\"message\":\"success\"") != std::string::npos) ++answered;
        });
    }
    for (auto &thread : real) thread.join();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answered, 31);
    size_t closed = 0;
    for (const auto &request : announced) closed += StillOpen(request->client.fd) ? 0 : 1;
    EXPECT_EQ(closed, 0u) << "announced bodies were dropped before the real requests were answered";
    std::printf(
        "%d of 31 real requests (one with a 2 MiB body) answered in %lld ms beside %zu "
        "announced bodies that never came\n",
        answered.load(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        announced.size());
}

// The answers of the daemon on one connection, as status and body each, until it ended the
// connection (`closed`) or the socket's 10 s limit passed.
struct Answers {
    std::vector<std::pair<int, std::string>> list;
    bool closed = false;
};

Answers ReadAnswers(TlsClient &client) {
    std::string bytes;
    char buffer[4096];
    Answers answers;
    for (;;) {
        errno = 0;
        const int n = SSL_read(client.ssl, buffer, sizeof(buffer));
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        const int error = SSL_get_error(client.ssl, n);
        answers.closed = error == SSL_ERROR_ZERO_RETURN ||
                         (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    while (bytes.rfind("HTTP/1.1 ", 0) == 0) {
        const size_t headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string::npos) break;
        std::string head = bytes.substr(0, headEnd + 2);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const size_t at = head.find("\r\ncontent-length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
        answers.list.emplace_back(std::atoi(bytes.c_str() + 9), bytes.substr(headEnd + 4, length));
        bytes.erase(0, headEnd + 4 + length);
    }
    return answers;
}

// Requests whose framing the front, the route and the HTTP library could read differently,
// each followed on its connection by a second request: either all three read the first alike
// (both are answered), or the server answers 400 and ends the connection at once.
TEST(DaemonProcess, EveryFramingIsReadAlikeOrRefused) {
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";
    const std::string chunks = "4\r\nnull\r\n0\r\n\r\n";
    const std::string coding = "Transfer-Encoding: chunked\r\n";
    // Two chunks of white space before the JSON, as long as what the front reads of a body.
    const std::string lead(64 * 1024, ' ');
    const std::string large = "10000\r\n" + lead + "\r\n10000\r\n" + lead + "\r\n";
    const std::string next =
        "POST /zelvor/get-log-level HTTP/1.1\r\nHost: x\r\nIS_ZELVORD_WORKER: yes\r\n"
        "Content-Length: 4\r\nConnection: close\r\n\r\nnull";
    struct Row {
        const char *name;
        std::string headers;
        std::string body;
        bool refused;
    } rows[] = {
        {"a length", "Content-Length: 4\r\n", "null", false},
        {"chunks", "Transfer-Encoding: chunked\r\n", chunks, false},
        {"Chunked", "Transfer-Encoding: Chunked\r\n", chunks, false},
        {"CHUNKED", "Transfer-Encoding: CHUNKED\r\n", chunks, false},
        {"one length twice", "Content-Length: 4\r\nContent-Length: 4\r\n", "null", false},
        {"a space before the colon", "Content-Length : 4\r\n", "null", true},
        {"a tab before the colon", "Transfer-Encoding\t: chunked\r\n", chunks, true},
        {"an encoded length", "Content-Length: %34\r\n", "null", true},
        {"an encoded coding", "Transfer-Encoding: %63hunked\r\n", chunks, true},
        {"a sign", "Content-Length: +4\r\n", "null", true},
        {"a length and text", "Content-Length: 4x\r\n", "null", true},
        {"lengths that differ", "Content-Length: 4\r\nContent-Length: 5\r\n", "null ", true},
        {"a length and chunks", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", chunks,
         true},
        {"chunks and a length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", chunks,
         true},
        {"chunks not last", "Transfer-Encoding: chunked, gzip\r\n", chunks, true},
        {"no chunks", "Transfer-Encoding: gzip\r\n", "null", true},
        {"another coding first", "Transfer-Encoding: gzip, chunked\r\n", chunks, true},
        {"chunks twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks,
         true},
        {"an empty coding", "Transfer-Encoding: \r\n", "null", true},
        {"a folded line", "Content-Length: 4\r\n X: y\r\n", "null", true},
        {"a bare LF", "Content-Length: 4\n", "null", true},
        // Inside chunks, as the library reads them otherwise (or not at all).
        {"chunk data then a bare LF", coding, "4\r\nnull\n0\r\n\r\n", true},
        {"a chunk-size line ended by a bare LF", coding, "4\nnull\r\n0\r\n\r\n", true},
        {"a trailer", coding, "4\r\nnull\r\n0\r\nContent-Length: 40\r\n\r\n", true},
        {"a trailer line ended by a bare LF", coding, "4\r\nnull\r\n0\r\nX: y\n\r\n", true},
        {"a chunk size past 64 bits", coding, "fffffffffffffffff2\r\nnull\r\n0\r\n\r\n", true},
        // (Past what the front reads of a body: the worker reads it the same way.)
        {"a bare LF far into the chunks", coding, large + "4\r\nnull\n0\r\n\r\n", true},
        {"far into the chunks", coding, large + chunks, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TlsClient client(port, tls);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.Write(
            "POST /zelvor/get-log-level HTTP/1.1\r\nHost: x\r\nIS_ZELVORD_WORKER: yes\r\n"
            "Content-Type: application/json\r\n" +
            row.headers + "\r\n" + row.body + next));
        const Answers answers = ReadAnswers(client);
        EXPECT_TRUE(answers.closed);
        if (row.refused) {
            EXPECT_EQ(answers.list.size(), 1u);
            if (!answers.list.empty()) {
                EXPECT_EQ(answers.list[0].first, 400);
            }
            continue;
        }
        EXPECT_EQ(answers.list.size(), 2u);
        for (const auto &[status, body] : answers.list) {
            EXPECT_EQ(status, 200);
            EXPECT_NE(body.find("\"message\":\"success\""), std::string::npos) << body;
        }
    }
}

// A flood of another local user's (the flood program, which takes that user's identity):
// running from its construction until the object goes.
class Flood {
  public:
    Flood(int port, uid_t uid, const std::string &kind, size_t connections) {
        const std::string portText = std::to_string(port), uidText = std::to_string(uid),
                          count = std::to_string(connections);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(FRONT_FLOOD_BIN, FRONT_FLOOD_BIN, "flood", "--port", portText.c_str(), "--uid",
                    uidText.c_str(), "--kind", kind.c_str(), "--connections", count.c_str(),
                    static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Flood() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// A local user without the key floods the daemon with whole hellos, each connection closed and
// another opened at once, while the daemon has the descriptors a service gets by default
// (1024): another user's real requests are all answered, and the daemon's own writes go on (its
// checker saves zelvord.conf again, which the test removed), the flood's connections held to a
// share of the descriptors.
TEST(DaemonProcess, AFloodOfHellosLeavesOtherUsersServedAndTheDaemonsSavesMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to flood as another user";
    TempFolder folder;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit ours = files;
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    ::setrlimit(RLIMIT_NOFILE, &ours);
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";
    const std::string conf = folder.path() + "/zelvord.conf";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(conf); }, 60000));

    int answered = 0;
    double longest = 0;
    {
        Flood flood(port, 65534, "hello-close", 2000);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(std::filesystem::remove(conf));
        for (int i = 0; i < 10; ++i) {
            const auto began = std::chrono::steady_clock::now();
            TlsClient client(port, tls);
            if (client.connected &&
                client.Write("POST /zelvor/get-log-level HTTP/1.1\r\nHost: x\r\n"
                             "IS_ZELVORD_WORKER: yes\r\nContent-Type: application/json\r\n"
                             "Content-Length: 4\r\nConnection: close\r\n\r\nnull")) {
                const Answers answers = ReadAnswers(client);
                if (answers.list.size() == 1 && answers.list[0].first == 200 &&
                    answers.list[0].second.find("\"message\":\"success\"") != std::string::npos)
                    ++answered;
            }
            longest = std::max(
                longest,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // The checker's next cycle (every 10 s) saves the file again.
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(conf); }, 30000));
    }
    EXPECT_EQ(answered, 10);
    const std::string logged = AllLogs(folder.path());
    EXPECT_EQ(logged.find("Could not save"), std::string::npos)
        << logged.substr(logged.size() - std::min<size_t>(logged.size(), 2000));
    std::printf("%d of 10 real requests answered beside the flood, the longest in %.3f s\n",
                answered, longest);
}

}  // namespace
}  // namespace zelvor::test
