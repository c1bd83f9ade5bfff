// The local API server's front on loopback: which connection a full front drops, what it
// counts for the operator, the limits on key updates and on bodies that do not come, the
// machine's stall, and a server that cannot have the descriptors its front needs. Last, the
// library's client side, which sends a query once more when the daemon cut its connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_https_server.h"
#include "held_hellos.h"
#include "http_worker.h"
#include "ssl_data.h"
#include "temp_dir.h"
#include "v1/http_worker_connect.h"
#include "v1/http_worker_status.h"

namespace zelvor {
namespace {

using Clock = std::chrono::steady_clock;

using held_hellos::ConnectTo;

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

// A server with freshly made material, serving POST /zelvor/hello (which answers "hello" and
// the length of the body it read) on a free loopback port, with the head time-out and the
// read time-out given.
class Front : public ::testing::Test {
  protected:
    void Serve(std::chrono::milliseconds headTimeout, time_t readTimeoutSec = 60) {
        // Room for a whole front, the crowds that fill it and their clients' ends.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        settings_ = SslSettings::InFolder(dir_.file("tls"));
        ASSERT_EQ(MakeSslMaterial(settings_), "");
        std::string error;
        data_ = SslData::Load(settings_, error);
        ASSERT_NE(data_, nullptr) << error;
        server_ =
            std::dynamic_pointer_cast<ApiHttpsServer>(SslServerMaker(true, data_).GetServer());
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->is_valid());
        server_->set_read_timeout(readTimeoutSec, 0);
        server_->set_payload_max_length(256u << 20);
        server_->Post("/zelvor/hello", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content("hello " + std::to_string(req.body.size()), "text/plain");
        });
        ApiHttpsServer::SetHeadTimeout(headTimeout);
        // A server that ends a connection makes the client's next write fail, not the test.
        ::signal(SIGPIPE, SIG_IGN);
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        ASSERT_TRUE(WaitFor([this] { return server_->FrontCapacity() > 0; }, 10000));
        capacity_ = server_->FrontCapacity();
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        ApiHttpsServer::SetHeadTimeout(ApiHttpsServer::kHeadTimeout);
        ApiHttpsServer::SetStallSource(nullptr);
        for (int fd : silent_) ::close(fd);
    }

    // A POST of `bodyBytes` through the HTTP library's client, as the library's client side
    // makes it: the status, or the library's error name.
    std::string Post(size_t bodyBytes = 0) {
        auto client = SslClientMaker("127.0.0.1", port_, true, data_).GetClient();
        const httplib::Result result =
            client->Post("/zelvor/hello", std::string(bodyBytes, 'x'), "text/plain");
        if (!result) return httplib::to_string(result.error());
        if (result->body != "hello " + std::to_string(bodyBytes)) return result->body;
        return std::to_string(result->status);
    }

    // `count` connections of a local user, each sending `bytes` at once (kept in `silent_` too).
    // Sockets are the local user's who made them: a thread of the test takes another user's
    // file-system identity for as long as it makes them.
    std::vector<int> Connections(size_t count, const std::string &bytes, uid_t user) {
        std::vector<int> made;
        std::thread maker([&] {
            const int was = ::setfsuid(user);
            for (size_t i = 0; i < count; ++i) {
                made.push_back(ConnectTo(port_));
                ASSERT_GE(made.back(), 0);
                if (!bytes.empty()) {
                    ASSERT_EQ(::send(made.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                              static_cast<ssize_t>(bytes.size()));
                }
            }
            ::setfsuid(was);
        });
        maker.join();
        silent_.insert(silent_.end(), made.begin(), made.end());
        return made;
    }

    // Connections of the front's size and some more, each sending `bytes` at once; returns
    // once the front has taken them all in (two late arrivals pushed out after them).
    void Crowd(const std::string &bytes, uid_t user = 0) {
        const uint64_t before = server_->FrontDrops().pushedOut;
        const size_t count = capacity_ + 8;
        Connections(count, bytes, user);
        const uint64_t crowded = before + count - capacity_;
        ASSERT_TRUE(WaitFor([&] { return server_->FrontDrops().pushedOut >= crowded; }, 60000));
        for (uint64_t late = 1; late <= 2; ++late) {
            silent_.push_back(ConnectTo(port_));
            ASSERT_TRUE(
                WaitFor([&] { return server_->FrontDrops().pushedOut >= crowded + late; }, 60000));
        }
    }
    void CloseAll() {
        for (int fd : silent_) ::close(fd);
        silent_.clear();
    }
    // Listens anew (on another port), with a front that holds nothing of before: connections
    // closed just now may still fill the old one until its next poll shows them closed.
    void Relisten() {
        CloseAll();
        server_->stop();
        thread_.join();
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        ASSERT_TRUE(WaitFor([this] { return server_->FrontCapacity() > 0; }, 10000));
        ASSERT_EQ(server_->FrontCapacity(), capacity_);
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

    // Completes on its socket a handshake whose first flight went out through memory, then
    // asks POST /zelvor/hello: the beginning of the answer, or empty.
    static std::string FinishAndAsk(SSL *ssl, int fd) {
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) return "";
        const std::string request =
            "POST /zelvor/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) !=
            static_cast<int>(request.size()))
            return "";
        char answer[512] = {};
        return SSL_read(ssl, answer, sizeof(answer) - 1) > 0 ? answer : "";
    }

    TempDir dir_;
    SslSettings settings_;
    std::shared_ptr<const SslData> data_;
    std::shared_ptr<ApiHttpsServer> server_;
    std::thread thread_;
    int port_ = 0;
    size_t capacity_ = 0;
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
    const std::string hello = held_hellos::FirstFlight(ssl);
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(::send(starter, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    pollfd answered{starter, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 30000), 1);

    const size_t extra = 10;
    for (size_t i = 0; i < capacity_ + extra; ++i) {
        silent_.push_back(ConnectTo(port_));
        ASSERT_GE(silent_.back(), 0);
    }
    // The starter and the first silent ones fill the front; each later arrival pushes one out.
    const uint64_t pushed = extra + 1;
    ASSERT_TRUE(WaitFor([&] { return server_->FrontDrops().pushedOut >= pushed; }, 30000));
    EXPECT_EQ(server_->FrontDrops().pushedOut, pushed);
    EXPECT_EQ(server_->FrontDrops().overdue, 0u);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < pushed; ++i) EXPECT_TRUE(ClosedBy(silent_[i], deadline)) << i;
    for (size_t i = pushed; i < silent_.size(); ++i)
        EXPECT_FALSE(ClosedBy(silent_[i], Clock::now())) << i;

    // The starter was kept: it completes its handshake on its socket and is answered.
    const std::string answer = FinishAndAsk(ssl, starter);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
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

// A TLS record head that announces 16,384 bytes of handshake, and `total` bytes in all of
// it: the most a client without the key can hold in a connection and then stall.
std::string JunkRecord(size_t total) {
    std::string record("\x16\x03\x01\x40\x00", 5);
    record.resize(std::max<size_t>(total, 5), 'j');
    return record.substr(0, total);
}

// Whatever record a client without the key sends and holds, however long: a real client that
// comes after a full front of them is answered. Then another user's whole hellos (as far as a
// client without the key gets) fill a fresh front, each answered: a connection of ours that has
// sent nothing yet, the least progress there is, is kept, and one of theirs goes.
TEST_F(Front, JunkRecordsPushOutNoRealClient) {
    Serve(std::chrono::minutes(10));  // only the order of events decides
    for (const size_t bytes : {16000, 3000, 1000, 400, 6}) {
        SCOPED_TRACE(bytes);
        Crowd(JunkRecord(bytes));
        EXPECT_EQ(Post(), "200");
        CloseAll();
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of another user";
    // (Else hellos that come while our closed junk still counts would push out their own.)
    Relisten();
    SSL_CTX *ctx = ClientContext();
    SSL *ssl = SSL_new(ctx);
    const std::string hello = held_hellos::FirstFlight(ssl);
    ASSERT_FALSE(hello.empty());
    const std::vector<int> hellos = Connections(capacity_, hello, 65534);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    for (int fd : hellos) {
        pollfd answered{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, 60000), 1);
    }
    const uint64_t pushed = server_->FrontDrops().pushedOut;
    const int newcomer = ConnectTo(port_);
    ASSERT_GE(newcomer, 0);
    silent_.push_back(newcomer);
    ASSERT_TRUE(WaitFor([&] { return server_->FrontDrops().pushedOut > pushed; }, 60000));
    const auto closedHellos = [&] {
        size_t closed = 0;
        for (int fd : hellos) closed += ClosedBy(fd, Clock::now()) ? 1 : 0;
        return closed;
    };
    EXPECT_TRUE(WaitFor([&] { return closedHellos() == 1; }, 10000)) << closedHellos();
    EXPECT_FALSE(ClosedBy(newcomer, Clock::now()));
    EXPECT_EQ(Post(), "200");
}

// More users than the front holds, each holding a whole hello (as far as a client without the
// key gets) and opening another at once when the daemon ends one: another user's real requests
// are all answered. A newcomer of a user who holds no more than the others pushes out an older
// connection, and the ones that go are of the users whose hellos were answered in vain, not a
// client that has yet to take its turn or to finish its handshake.
TEST_F(Front, MoreUsersThanTheFrontHoldsLeaveRoomForOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
    Serve(std::chrono::minutes(10));  // only the order of events decides
    SSL_CTX *ctx = ClientContext();
    SSL *ssl = SSL_new(ctx);
    const std::string hello = held_hellos::FirstFlight(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ASSERT_FALSE(hello.empty());
    const size_t users = capacity_ + capacity_ / 4;
    const uid_t firstUser = 20000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reopened{0};
    std::thread flood([&] {
        std::vector<int> held(users, -1);
        const auto open = [&](size_t i) {
            const int was = ::setfsuid(firstUser + static_cast<uid_t>(i));
            held[i] = ConnectTo(port_);
            ::setfsuid(was);
            if (held[i] >= 0) ::send(held[i], hello.data(), hello.size(), MSG_NOSIGNAL);
        };
        std::vector<pollfd> fds(users);
        while (!stop) {
            for (size_t i = 0; i < users; ++i) {
                if (held[i] < 0) open(i);
                fds[i] = pollfd{held[i], POLLIN, 0};
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < users; ++i) {
                // (The server's answer is read and dropped.)
                if (fds[i].revents == 0 || !ClosedBy(held[i], Clock::now())) continue;
                ::close(held[i]);
                held[i] = -1;
                ++reopened;
            }
        }
        for (int fd : held)
            if (fd >= 0) ::close(fd);
    });
    // The front is full and each user pushed out goes on at once.
    EXPECT_TRUE(WaitFor([&] { return reopened >= 4 * (users - capacity_); }, 60000));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Post(), "200") << i;
    stop = true;
    flood.join();
}

// A front held by as many users as it holds, each with one silent connection and none of them
// marked (a connection the daemon ends is opened again at once by a user not seen before): one
// connection of another user that leaves before it sent anything (a port probe, a client
// stopped in its handshake) took no costly step of the server's, so its user's requests that
// follow are answered, every one.
TEST_F(Front, OneUnfinishedConnectionKeepsItsUserInAFullFront) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
    Serve(std::chrono::minutes(10));  // only the order of events decides
    std::atomic<bool> stop{false};
    std::atomic<bool> crowded{false};
    std::thread crowd([&] {
        uid_t next = 30000;
        std::vector<int> held(capacity_, -1);
        const auto open = [&](size_t i) {
            const int was = ::setfsuid(next++);
            held[i] = ConnectTo(port_);
            ::setfsuid(was);
        };
        for (size_t i = 0; i < held.size(); ++i) open(i);
        crowded = true;
        std::vector<pollfd> fds(held.size());
        while (!stop) {
            for (size_t i = 0; i < held.size(); ++i) fds[i] = pollfd{held[i], POLLIN, 0};
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < held.size(); ++i) {
                if (fds[i].revents == 0 || !ClosedBy(held[i], Clock::now())) continue;
                ::close(held[i]);
                open(i);
            }
        }
        for (int fd : held)
            if (fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(WaitFor([&] { return crowded.load(); }, 60000));
    // Accepted after the whole crowd, so the front is full when it comes: it pushes one out.
    const int probe = ConnectTo(port_);
    ASSERT_GE(probe, 0);
    EXPECT_TRUE(WaitFor([&] { return server_->FrontDrops().pushedOut >= 1; }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(probe);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Post(), "200") << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    crowd.join();
}

// A gate that holds the front thread while it is closed: the stall source the front reads
// waits in it. So the bytes of many clients are all at hand when the front next looks.
class FrontGate {
  public:
    std::chrono::microseconds Read() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !closed_; });
            holding_ = false;
        }
        return std::chrono::microseconds(0);
    }
    // Closes the gate; true once the front waits in it (`poke` makes it read its stall).
    template <typename Poke>
    bool Close(Poke poke) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            closed_ = true;
        }
        for (int tries = 0; tries < 200; ++tries) {
            poke();
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::milliseconds(150),
                                  [this] { return holding_; }))
                return true;
        }
        return false;
    }
    void Open() {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool holding_ = false;
};

// The burst of many users' second hellos, all at hand at once, holds up another user's hello
// no more than the same burst of first hellos does: each second hello costs a signature, as a
// first one does, and takes its turn alike. Another user's hello is answered before half of
// the burst's are (the front gives a pass's turns to one hello of each user, the users who hold
// the fewest first), then its request.
TEST_F(Front, ABurstOfSecondHellosTakesItsTurns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
    auto gate = std::make_shared<FrontGate>();
    ApiHttpsServer::SetStallSource([gate] { return gate->Read(); });
    Serve(std::chrono::minutes(10));  // only the order of events decides
    constexpr size_t kUsers = 16, kEach = 30;
    ASSERT_LT(kUsers * kEach + 16, capacity_);
    SSL_CTX *ours = ClientContext();
    ASSERT_EQ(SSL_CTX_set1_groups_list(ours, ApiHttpsServer::kKeyShareGroups), 1);
    SSL_CTX *retried = ClientContext();
    ASSERT_EQ(SSL_CTX_set1_groups_list(retried, "P-384:X25519"), 1);
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second hellos" : "first hellos");
        if (second) Relisten();
        std::vector<int> sockets;
        for (size_t user = 0; user < kUsers; ++user) {
            const std::vector<int> made = Connections(kEach, "", static_cast<uid_t>(21000 + user));
            sockets.insert(sockets.end(), made.begin(), made.end());
        }
        const held_hellos::Flights burst(second ? retried : ours, sockets, second);
        ASSERT_TRUE(burst.Ready());
        // Another user's client, taken into the front before the gate closes.
        const int other = ConnectTo(port_);
        ASSERT_GE(other, 0);
        SSL *otherSsl = SSL_new(ours);
        const std::string otherHello = held_hellos::FirstFlight(otherSsl);
        ASSERT_FALSE(otherHello.empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        ASSERT_TRUE(gate->Close([&] { silent_.push_back(ConnectTo(port_)); }));
        ASSERT_TRUE(burst.SendAll());
        ASSERT_EQ(::send(other, otherHello.data(), otherHello.size(), 0),
                  static_cast<ssize_t>(otherHello.size()));
        gate->Open();

        pollfd answered{other, POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, 60000), 1);
        EXPECT_LT(burst.Answered(), burst.fds.size() / 2);
        const std::string answer = FinishAndAsk(otherSsl, other);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        SSL_free(otherSsl);
        ::close(other);
        // Every hello of the burst is answered in the end.
        EXPECT_TRUE(WaitFor([&] { return burst.Answered() == burst.fds.size(); }, 60000));
    }
    SSL_CTX_free(ours);
    SSL_CTX_free(retried);
}

// A key holder's connection that has finished its handshake: raw requests and key updates.
struct KeyHolder {
    KeyHolder(int port, SSL_CTX *ctx) : fd(ConnectTo(port)), ssl(SSL_new(ctx)) {
        SSL_set_fd(ssl, fd);
        connected = fd >= 0 && SSL_connect(ssl) == 1;
    }
    ~KeyHolder() {
        SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    bool Write(const std::string &bytes) {
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // Key updates, each in a record of its own, written at once.
    bool UpdateKeys(int count) {
        for (int i = 0; i < count; ++i)
            if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
                SSL_do_handshake(ssl) != 1)
                return false;
        return true;
    }
    int fd;
    SSL *ssl;
    bool connected = false;
};

// Reads from a key holder's connection until `end` came, the server ended it, or `deadline`.
std::string ReadUntil(KeyHolder &client, const std::string &end, Clock::time_point deadline) {
    std::string got;
    char buffer[4096];
    while (got.find(end) == std::string::npos) {
        if (SSL_pending(client.ssl) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            pollfd p{client.fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        }
        const int n = SSL_read(client.ssl, buffer, sizeof(buffer));
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        } else if (SSL_get_error(client.ssl, n) != SSL_ERROR_WANT_READ) {
            break;
        }
    }
    return got;
}

std::string Head(const std::string &headers) {
    return "POST /zelvor/hello HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// A stream of key updates is not read on: the connection that sends more than a few ends,
// whether the front reads it (before its request) or a worker (during its body).
TEST_F(Front, KeyUpdatesEndTheConnection) {
    Serve(std::chrono::minutes(10));
    SSL_CTX *ctx = ClientContext();
    struct Case {
        const char *name;
        std::string before;
    } cases[] = {
        {"front", ""},
        {"worker",
         Head("Content-Length: 2000000\r\n") + std::string(ApiHttpsServer::kBodyLeadBytes, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyHolder client(port_, ctx);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.Write(c.before));
        client.UpdateKeys(1000);  // the server may end it while they go out
        EXPECT_TRUE(ClosedBy(client.fd, Clock::now() + std::chrono::seconds(30)));
    }
    // A few, as a long-lived client might send, change nothing.
    KeyHolder client(port_, ctx);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.UpdateKeys(ApiHttpsServer::kMaxPostHandshakeMessages));
    ASSERT_TRUE(client.Write(Head("Content-Length: 2\r\nConnection: close\r\n") + "{}"));
    EXPECT_EQ(ReadUntil(client, "hello 2", Clock::now() + std::chrono::seconds(30))
                  .rfind("HTTP/1.1 200", 0),
              0u);
    SSL_CTX_free(ctx);
}

// Bodies that do not come hold neither a worker nor the turn of large bodies for long: one that
// stops after a byte, one that stops after a chunk, one whose client was sent "100 Continue"
// and sends nothing, and chunks that stop after one once "100 Continue" was sent (their
// beginning is their first kBodyLeadBytes or their end, as for the front) end at the head
// time-out (the read time-out is a minute); then a real large body is answered.
TEST_F(Front, BodiesThatDoNotComeAreNotWaitedFor) {
    Serve(ApiHttpsServer::kHeadTimeout);
    SSL_CTX *ctx = ClientContext();
    struct Case {
        const char *name;
        std::string sent;
        const char *answer;  // what the server says before it ends the connection
        std::string after;   // sent once the answer's first line came
    } cases[] = {
        {"a byte", Head("Content-Length: 2000000\r\n") + "x", "", ""},
        {"a chunk", Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", "", ""},
        // (The worker that sent "100 Continue" refuses the body that did not come.)
        {"100 Continue", Head("Content-Length: 2000000\r\nExpect: 100-continue\r\n"),
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\n", ""},
        // (Its first chunk goes out once the worker sent it on.)
        {"100 Continue, then a chunk",
         Head("Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"),
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\n", "5\r\nhello\r\n"},
    };
    std::vector<std::unique_ptr<KeyHolder>> stalled;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stalled.push_back(std::make_unique<KeyHolder>(port_, ctx));
        ASSERT_TRUE(stalled.back()->connected);
        ASSERT_TRUE(stalled.back()->Write(c.sent));
        std::string answer;
        if (!c.after.empty()) {
            answer =
                ReadUntil(*stalled.back(), "\r\n\r\n", Clock::now() + std::chrono::seconds(30));
            ASSERT_TRUE(stalled.back()->Write(c.after));
        }
        // The server's end comes well before the read time-out.
        answer += ReadUntil(*stalled.back(), "never", Clock::now() + std::chrono::seconds(30));
        EXPECT_EQ(answer.substr(0, std::strlen(c.answer)), c.answer);
        EXPECT_TRUE(ClosedBy(stalled.back()->fd, Clock::now() + std::chrono::seconds(10)));
    }

    EXPECT_EQ(Post(1500000), "200");
    SSL_CTX_free(ctx);
}

// A client that waits for "100 Continue" while a large body holds the turn (longer than the
// head time-out) is not dropped for waiting: its body's time starts when it is sent on.
TEST_F(Front, WaitingForTheLargeTurnIsNotLate) {
    Serve(ApiHttpsServer::kHeadTimeout);
    SSL_CTX *ctx = ClientContext();
    const size_t large = ApiHttpsServer::kLargeBodyBytes + 1;
    const auto bound = Clock::now() + std::chrono::seconds(60);
    // The first holds the turn once its worker sent it on (however slow the front is to read
    // what it sends): its beginning then comes at once and the rest after the wait.
    KeyHolder first(port_, ctx);
    ASSERT_TRUE(first.connected);
    ASSERT_TRUE(first.Write(
        Head("Content-Length: " + std::to_string(large) + "\r\nExpect: 100-continue\r\n")));
    ASSERT_EQ(ReadUntil(first, "\r\n\r\n", bound), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(first.Write(std::string(ApiHttpsServer::kBodyLeadBytes, 'x')));
    KeyHolder waiting(port_, ctx);
    ASSERT_TRUE(waiting.connected);
    ASSERT_TRUE(waiting.Write(Head("Content-Length: " + std::to_string(large) +
                                   "\r\nExpect: 100-continue\r\nConnection: close\r\n")));
    std::this_thread::sleep_for(ApiHttpsServer::kHeadTimeout + std::chrono::seconds(1));
    ASSERT_TRUE(first.Write(std::string(large - ApiHttpsServer::kBodyLeadBytes, 'x')));
    EXPECT_EQ(ReadUntil(waiting, "\r\n\r\n", bound), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(waiting.Write(std::string(large, 'x')));
    const std::string answered = "hello " + std::to_string(large);
    EXPECT_NE(ReadUntil(waiting, answered, bound).find(answered), std::string::npos);
    EXPECT_NE(ReadUntil(first, answered, bound).find(answered), std::string::npos);
    SSL_CTX_free(ctx);
}

// A body that began in time but then trickles ends at its deadline as a whole: the read
// time-out (here 2 s) plus what has arrived of it at kBodyLeadBytes a second, however each byte
// keeps within the read time-out and whatever length it announced: a length it begins, the
// largest length there is, and chunks after "100 Continue" (of unknown length).
TEST_F(Front, ABodyHasADeadlineAsAWhole) {
    Serve(std::chrono::minutes(10), 2);
    SSL_CTX *ctx = ClientContext();
    const std::string lead(ApiHttpsServer::kBodyLeadBytes, 'x');
    struct Row {
        const char *name;
        std::string head;
        std::string begin;  // sent with the head
        std::string byte;   // then one of these every half second
    } rows[] = {
        {"twice its beginning",
         Head("Content-Length: " + std::to_string(2 * ApiHttpsServer::kBodyLeadBytes) + "\r\n"),
         lead, "x"},
        {"the largest length", Head("Content-Length: 268435456\r\n"), lead, "x"},
        {"chunks after 100 Continue",
         Head("Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"), "", "1\r\nx\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        KeyHolder client(port_, ctx);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.Write(row.head + row.begin));
        if (row.begin.empty()) {
            ASSERT_EQ(ReadUntil(client, "\r\n\r\n", Clock::now() + std::chrono::seconds(30)),
                      "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // A byte of the body every half second: 60 of them at most, far from the whole.
        bool closed = false;
        for (int sent = 0; sent < 60 && !closed; ++sent) {
            for (char c : row.byte) {
                if (closed) break;
                client.Write(std::string(1, c));
                closed = ClosedBy(client.fd, Clock::now() + std::chrono::milliseconds(500));
            }
        }
        EXPECT_TRUE(closed);
    }
    SSL_CTX_free(ctx);
}

// Parked heads of large bodies, each with one byte of it, are dropped like any head whose body
// does not begin, so that a real client comes into the front they filled.
TEST_F(Front, ParkedHeadsLeaveTheFront) {
    Serve(std::chrono::seconds(2));
    SSL_CTX *ctx = ClientContext();
    std::vector<std::unique_ptr<KeyHolder>> parked;
    for (size_t i = 0; i < capacity_ + 1; ++i) {
        parked.push_back(std::make_unique<KeyHolder>(port_, ctx));
        // (One that a full front pushed out in its handshake is counted there.)
        if (parked.back()->connected)
            parked.back()->Write(Head("Content-Length: 2000000\r\n") + "x");
    }
    // Every one of them leaves the front, none for a worker.
    EXPECT_TRUE(WaitFor(
        [&] {
            return server_->FrontDrops().overdue + server_->FrontDrops().pushedOut >= parked.size();
        },
        60000));
    EXPECT_EQ(Post(), "200");
    SSL_CTX_free(ctx);
}

// A real client whose handshake the machine held up is not dropped for it: time for which the
// machine stalled its tasks does not count against the head time-out. Without a stall, the
// same pause ends the connection.
TEST_F(Front, AClientHeldUpByTheMachineIsNotDropped) {
    std::atomic<long long> stalledUs{0};
    ApiHttpsServer::SetStallSource([&] { return std::chrono::microseconds(stalledUs.load()); });
    Serve(std::chrono::seconds(2));
    SSL_CTX *ctx = ClientContext();
    for (const bool machineStalled : {true, false}) {
        SCOPED_TRACE(machineStalled);
        const uint64_t overdue = server_->FrontDrops().overdue;
        const int fd = ConnectTo(port_);
        ASSERT_GE(fd, 0);
        SSL *ssl = SSL_new(ctx);
        // Its hello goes out; the server's flight comes back; then the client is held up.
        BIO *in = BIO_new(BIO_s_mem());
        BIO *out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        ASSERT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
        char *bytes = nullptr;
        long size = BIO_get_mem_data(out, &bytes);
        ASSERT_EQ(::send(fd, bytes, static_cast<size_t>(size), 0), size);
        (void)BIO_reset(out);
        for (int result = SSL_connect(ssl); result != 1; result = SSL_connect(ssl)) {
            ASSERT_EQ(SSL_get_error(ssl, result), SSL_ERROR_WANT_READ);
            // (A second hello, when the server asked for its key share in another group.)
            size = BIO_get_mem_data(out, &bytes);
            if (size > 0) {
                ASSERT_EQ(::send(fd, bytes, static_cast<size_t>(size), 0), size);
            }
            (void)BIO_reset(out);
            char flight[16384];
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1);
            const ssize_t n = ::recv(fd, flight, sizeof(flight), 0);
            ASSERT_GT(n, 0);
            BIO_write(in, flight, static_cast<int>(n));
        }
        if (machineStalled) stalledUs += 10'000'000;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const std::string request =
            "POST /zelvor/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        size = BIO_get_mem_data(out, &bytes);
        ::send(fd, bytes, static_cast<size_t>(size), MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 30000) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            BIO_write(in, buffer, static_cast<int>(n));
            const int got = SSL_read(ssl, buffer, sizeof(buffer));
            if (got > 0) {
                answer.append(buffer, static_cast<size_t>(got));
                break;
            }
        }
        if (machineStalled) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
            EXPECT_EQ(server_->FrontDrops().overdue, overdue);
        } else {
            EXPECT_EQ(answer, "");
            EXPECT_EQ(server_->FrontDrops().overdue, overdue + 1);
        }
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(ctx);
}

// The same for a body's beginning, which its worker waits for after "100 Continue": a client
// the machine held up (its stall grew) is answered; without a stall, the same pause ends it.
TEST_F(Front, ABodyHeldUpByTheMachineIsNotDropped) {
    std::atomic<long long> stalledUs{0};
    ApiHttpsServer::SetStallSource([&] { return std::chrono::microseconds(stalledUs.load()); });
    Serve(std::chrono::seconds(2));
    SSL_CTX *ctx = ClientContext();
    const size_t length = 2 * ApiHttpsServer::kBodyLeadBytes;
    for (const bool machineStalled : {true, false}) {
        SCOPED_TRACE(machineStalled);
        KeyHolder client(port_, ctx);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.Write(
            Head("Content-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n")));
        ASSERT_EQ(ReadUntil(client, "\r\n\r\n", Clock::now() + std::chrono::seconds(30)),
                  "HTTP/1.1 100 Continue\r\n\r\n");
        if (machineStalled) stalledUs += 10'000'000;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        client.Write(std::string(length, 'x'));
        const std::string answer = ReadUntil(client, "hello " + std::to_string(length),
                                             Clock::now() + std::chrono::seconds(30));
        EXPECT_EQ(answer.rfind(machineStalled ? "HTTP/1.1 200" : "HTTP/1.1 400", 0), 0u) << answer;
    }
    SSL_CTX_free(ctx);
}

// The machine's stall moves a deadline by one more head time-out at most: while the stall grows
// as fast as time passes (any local user's disk writes make it grow), a connection that sends
// nothing, and a body that does not begin after "100 Continue", end within about twice the
// head time-out (here 1 s), not after the read time-out (a minute) of grace.
TEST_F(Front, AStallMovesADeadlineByOneHeadTimeOutAtMost) {
    const auto began = Clock::now();
    ApiHttpsServer::SetStallSource([began] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    });
    Serve(std::chrono::seconds(1));
    SSL_CTX *ctx = ClientContext();
    {
        SCOPED_TRACE("silent");
        const int fd = ConnectTo(port_);
        ASSERT_GE(fd, 0);
        silent_.push_back(fd);
        EXPECT_TRUE(ClosedBy(fd, Clock::now() + std::chrono::seconds(10)));
        EXPECT_EQ(server_->FrontDrops().overdue, 1u);
    }
    {
        SCOPED_TRACE("a body after 100 Continue");
        KeyHolder client(port_, ctx);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.Write(Head("Content-Length: 2000000\r\nExpect: 100-continue\r\n")));
        ASSERT_EQ(ReadUntil(client, "\r\n\r\n", Clock::now() + std::chrono::seconds(30)),
                  "HTTP/1.1 100 Continue\r\n\r\n");
        const auto sent = Clock::now();
        EXPECT_EQ(
            ReadUntil(client, "never", sent + std::chrono::seconds(10)).rfind("HTTP/1.1 400", 0),
            0u);
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10));
    }
    SSL_CTX_free(ctx);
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

// A daemon stand-in: it cuts the next connection in its handshake (as a front does that drops a
// client for being late), and answers every other one with a success.
class CuttingDaemon {
  public:
    explicit CuttingDaemon(const SslSettings &settings) : ctx_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_file(ctx_, settings.serverCertFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, settings.serverKeyFile.c_str(), SSL_FILETYPE_PEM);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(listener_, 16);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~CuttingDaemon() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    void CutNext() { cutNext_ = true; }
    int Connections() const { return connections_; }

  private:
    void Run() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ++connections_;
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (cutNext_.exchange(false)) {
                // Its hello came and is not answered: the connection ends, so that the client
                // sees the end before its request could go out, however the machine runs.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 30000);
            } else if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                while (request.find("null") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof(buffer));
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                const std::string body =
                    R"({"code":200000000,"message":"success","succeeded":true})";
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX *ctx_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> cutNext_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The library's client side sends a query that changes nothing once more, on a new connection,
// when the daemon cut the one it used before the request went out (on a loaded machine a daemon
// may drop a client that the machine held up); a request that changes something is not sent
// twice, and its caller reads the failure.
TEST(LocalClient, SendsAQueryOnceMoreWhenTheDaemonCutItsConnection) {
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const SslSettings settings = SslSettings::InFolder(dir.file("tls"));
    ASSERT_EQ(MakeSslMaterial(settings), "");
    SetSslSettings(settings);
    ASSERT_EQ(InitSslData(), "");
    CuttingDaemon daemon(settings);
    HttpWorker::SetZelvordIp("127.0.0.1");
    HttpWorker::SetZelvordPort(daemon.port());

    // Each worker says whether its query only reads.
    daemon.CutNext();
    HttpWorkerNetworkQueryParamsD query;
    EXPECT_EQ(query.Request(json(nullptr))["message"], "success");
    EXPECT_EQ(daemon.Connections(), 2);

    daemon.CutNext();
    HttpWorkerConnectD change;
    EXPECT_EQ(change.Request(json(nullptr))["message"], "Error: SSL connection failed");
    EXPECT_EQ(daemon.Connections(), 3);
}

}  // namespace
}  // namespace zelvor
