// The local API server's front on loopback: which connection a full front drops, what it
// counts for the operator, and a server that cannot have the descriptors its front needs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api_https_server.h"
#include "ssl_data.h"
#include "temp_dir.h"

namespace zelvor {
namespace {

using Clock = std::chrono::steady_clock;

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Whether the peer ended the connection by the deadline (what it sent is read and dropped).
bool ClosedBy(int fd, Clock::time_point deadline) {
    for (;;) {
        char bytes[4096];
        const ssize_t n = ::recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (n > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// Polls `done` for at most `ms` (a deadlock guard, not a verdict).
template <typename Fn>
bool WaitFor(Fn done, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A server with freshly made material, serving POST /zelvor/hello on a free loopback port,
// with the head time-out given.
class Front : public ::testing::Test {
  protected:
    void Serve(std::chrono::milliseconds headTimeout) {
        settings_ = SslSettings::InFolder(dir_.file("tls"));
        ASSERT_EQ(MakeSslMaterial(settings_), "");
        std::string error;
        data_ = SslData::Load(settings_, error);
        ASSERT_NE(data_, nullptr) << error;
        server_ =
            std::dynamic_pointer_cast<ApiHttpsServer>(SslServerMaker(true, data_).GetServer());
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->is_valid());
        server_->Post("/zelvor/hello", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("hello", "text/plain");
        });
        ApiHttpsServer::SetHeadTimeout(headTimeout);
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        ASSERT_TRUE(WaitFor([this] { return server_->is_running(); }, 10000));
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        ApiHttpsServer::SetHeadTimeout(ApiHttpsServer::kHeadTimeout);
        for (int fd : silent_) ::close(fd);
    }

    // A TLS client of the daemon's client certificate.
    SSL_CTX *ClientContext() {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(
            SSL_CTX_use_certificate_file(ctx, settings_.clientCertFile.c_str(), SSL_FILETYPE_PEM),
            1);
        EXPECT_EQ(
            SSL_CTX_use_PrivateKey_file(ctx, settings_.clientKeyFile.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, settings_.caCertFile.c_str(), nullptr), 1);
        return ctx;
    }

    TempDir dir_;
    SslSettings settings_;
    std::shared_ptr<const SslData> data_;
    std::shared_ptr<ApiHttpsServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::vector<int> silent_;
};

// A client that has begun its handshake is older than every silent connection of a full
// front, yet they go first, oldest first; the client then completes its request.
TEST_F(Front, FullFrontDropsWhatHasMadeTheLeastProgress) {
    Serve(std::chrono::minutes(10));  // only the order of events decides
    SSL_CTX *ctx = ClientContext();
    const int starter = ConnectTo(port_);
    ASSERT_GE(starter, 0);
    SSL *ssl = SSL_new(ctx);
    // Its first flight only, handed over through memory: the front reads it and answers, and
    // the answer waits in the socket, however quick the front is, until the client reads on.
    BIO *flight = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), flight);
    SSL_set_connect_state(ssl);
    ASSERT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
    char *hello = nullptr;
    const long helloSize = BIO_get_mem_data(flight, &hello);
    ASSERT_GT(helloSize, 0);
    ASSERT_EQ(::send(starter, hello, static_cast<size_t>(helloSize), 0), helloSize);
    pollfd answered{starter, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 30000), 1);

    const size_t extra = 10;
    for (size_t i = 0; i < ApiHttpsServer::kMaxFrontConnections + extra; ++i) {
        silent_.push_back(ConnectTo(port_));
        ASSERT_GE(silent_.back(), 0);
    }
    // The starter and 255 silent ones fill the front; each later arrival pushes one out.
    const uint64_t pushed = extra + 1;
    ASSERT_TRUE(WaitFor([&] { return server_->FrontDrops().pushedOut >= pushed; }, 30000));
    EXPECT_EQ(server_->FrontDrops().pushedOut, pushed);
    EXPECT_EQ(server_->FrontDrops().overdue, 0u);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < pushed; ++i) EXPECT_TRUE(ClosedBy(silent_[i], deadline)) << i;
    for (size_t i = pushed; i < silent_.size(); ++i)
        EXPECT_FALSE(ClosedBy(silent_[i], Clock::now())) << i;

    // The starter was kept: it completes its handshake on its socket and is answered.
    SSL_set_fd(ssl, starter);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string request =
        "POST /zelvor/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    char answer[512] = {};
    ASSERT_GT(SSL_read(ssl, answer, sizeof(answer) - 1), 0);
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(starter);
}

// Connections whose head does not come in time are dropped and counted.
TEST_F(Front, OverdueHeadsAreCounted) {
    Serve(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) silent_.push_back(ConnectTo(port_));
    ASSERT_TRUE(WaitFor([&] { return server_->FrontDrops().overdue >= 3; }, 30000));
    EXPECT_EQ(server_->FrontDrops().overdue, 3u);
    EXPECT_EQ(server_->FrontDrops().pushedOut, 0u);
    for (int fd : silent_) EXPECT_TRUE(ClosedBy(fd, Clock::now() + std::chrono::seconds(10)));
}

// Ends the process with 0 when a server made with room for one more descriptor only (its front
// needs two) is not valid.
void ValidWithOneDescriptorLeft(const std::shared_ptr<const SslData> &data) {
    const int lowest = ::dup(0);
    ::close(lowest);
    const rlimit one{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    ::setrlimit(RLIMIT_NOFILE, &one);
    _exit(SslServerMaker(true, data).GetServer()->is_valid() ? 1 : 0);
}

// A server whose front cannot have its event descriptors is not valid, so it never listens.
TEST_F(Front, ServerWithoutEventDescriptorsIsNotValid) {
    settings_ = SslSettings::InFolder(dir_.file("tls"));
    ASSERT_EQ(MakeSslMaterial(settings_), "");
    std::string error;
    data_ = SslData::Load(settings_, error);
    ASSERT_NE(data_, nullptr) << error;
    EXPECT_TRUE(SslServerMaker(true, data_).GetServer()->is_valid());
    EXPECT_EXIT(ValidWithOneDescriptorLeft(data_), ::testing::ExitedWithCode(0), "");
}

// The front's drops are reported at once, then at most once per interval.
TEST(ReportGate, FirstAtOnceThenOnePerInterval) {
    const auto t0 = Clock::time_point() + std::chrono::hours(1);
    ReportGate gate(std::chrono::seconds(60));
    EXPECT_TRUE(gate.Due(t0));
    gate.Reported(t0);
    struct Case {
        std::chrono::seconds after;
        bool due;
    } cases[] = {{std::chrono::seconds(0), false},
                 {std::chrono::seconds(59), false},
                 {std::chrono::seconds(60), true},
                 {std::chrono::seconds(3600), true}};
    for (const Case &c : cases) EXPECT_EQ(gate.Due(t0 + c.after), c.due) << c.after.count();
    EXPECT_EQ(gate.Next(), t0 + std::chrono::seconds(60));
    gate.Reported(t0 + std::chrono::seconds(61));
    EXPECT_FALSE(gate.Due(t0 + std::chrono::seconds(120)));
    EXPECT_TRUE(gate.Due(t0 + std::chrono::seconds(121)));
}

}  // namespace
}  // namespace zelvor
