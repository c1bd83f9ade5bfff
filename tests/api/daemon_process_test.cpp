// The daemon program as the system runs it: a process in its own working directory, reached
// over mutual TLS by curl, and stopped by a terminate signal.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// A local user without the client key opens connections and sends a TLS byte; another holds
// the key but sends only part of a request head. None of them holds a request worker: a real
// request is answered at once, and each of them is dropped once its head is overdue.
TEST(DaemonProcess, StalledClientsHoldNoRequestWorker) {
    TempFolder folder;
    DaemonProcess daemon(folder.path(), {"--port", "0"});
    const int port = daemon.WaitUp();
    ASSERT_GT(port, 0) << daemon.Output();
    const std::string tls = folder.path() + "/tls";

    const auto stalledAt = std::chrono::steady_clock::now();
    std::vector<int> raw;
    for (int i = 0; i < 64; ++i) {
        raw.push_back(ConnectTo(port));
        ASSERT_GE(raw.back(), 0);
        ASSERT_EQ(::send(raw.back(), "\x16", 1, MSG_NOSIGNAL), 1);
    }
    std::vector<std::unique_ptr<TlsClient>> heads;
    for (int i = 0; i < 16; ++i) {
        heads.push_back(std::make_unique<TlsClient>(port, tls));
        ASSERT_TRUE(heads.back()->connected);
        ASSERT_TRUE(heads.back()->Write("POST /zelvor/get-log-level HTTP/1.1\r\nHost: x\r\n"));
    }

    const auto asked = std::chrono::steady_clock::now();
    int code = 0;
    std::string out = RunCommand(Curl(tls, port, "/zelvor/get-log-level", "null", true), &code);
    const auto answeredIn = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(json::parse(out.substr(0, out.rfind('\n')))["message"], "success");
    EXPECT_LT(answeredIn, std::chrono::seconds(6));
    std::printf("answered in %lld ms beside %zu stalled connections\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(answeredIn).count()),
                raw.size() + heads.size());

    // Dropped 5 s after each arrived, all of them before the request above; a generous
    // margin for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int fd : raw) EXPECT_TRUE(ClosedBy(fd, deadline));
    for (const auto &client : heads) EXPECT_TRUE(ClosedBy(client->fd, deadline));
    EXPECT_GE(std::chrono::steady_clock::now() - stalledAt, std::chrono::seconds(4));
    for (int fd : raw) ::close(fd);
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

}  // namespace
}  // namespace zelvor::test
