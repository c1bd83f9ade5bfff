#include "api_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <thread>
#include <vector>

namespace zelvor {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> runningWorkers_{0};

// One client connection with its TLS state and the bytes read but not yet taken.
struct Connection {
    Connection(int socket, SSL *tls) : fd(socket), ssl(tls) {}
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd;
    SSL *ssl;
    bool handshaken = false;
    std::string pending;
    size_t requests = 0;
    Clock::time_point deadline;
    short events = POLLIN;
};

using ConnectionPtr = std::unique_ptr<Connection>;

bool HeadComplete(const std::string &bytes) {
    return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void AddressOf(int fd, bool peer, std::string &ip, int &port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ip.clear();
    port = 0;
    if (result != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A request worker's view of a connection: first the bytes the front read (the head and what
// came with it), then the TLS stream, each wait bounded by the server's time-outs and cut short
// when the server stops (the stop descriptor turns readable).
class TlsStream final : public httplib::Stream {
  public:
    TlsStream(Connection &connection, int stopFd, time_t readSec, time_t writeSec)
        : c_(connection),
          stopFd_(stopFd),
          readMs_(static_cast<int>(readSec * 1000)),
          writeMs_(static_cast<int>(writeSec * 1000)) {}

    bool is_readable() const override {
        return offset_ < c_.pending.size() || SSL_pending(c_.ssl) > 0 || Wait(POLLIN, readMs_);
    }
    bool is_writable() const override { return Wait(POLLOUT, writeMs_); }

    ssize_t read(char *ptr, size_t size) override {
        if (offset_ < c_.pending.size()) {
            const size_t n = std::min(size, c_.pending.size() - offset_);
            std::memcpy(ptr, c_.pending.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(c_.ssl, ptr, chunk);
            if (n > 0) return n;
            if (!Retry(n)) return SSL_get_error(c_.ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
    }

    ssize_t write(const char *ptr, size_t size) override {
        const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
        for (;;) {
            ERR_clear_error();
            const int n = SSL_write(c_.ssl, ptr, chunk);
            if (n > 0) return n;
            if (!Retry(n)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        AddressOf(c_.fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        AddressOf(c_.fd, false, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

    // What the request parser did not take (a pipelined next request), for the front.
    std::string Leftover() const { return c_.pending.substr(offset_); }

  private:
    // After a TLS call that did not go through: waits for the socket when that helps.
    bool Retry(int result) const {
        switch (SSL_get_error(c_.ssl, result)) {
            case SSL_ERROR_WANT_READ:
                return Wait(POLLIN, readMs_);
            case SSL_ERROR_WANT_WRITE:
                return Wait(POLLOUT, writeMs_);
            default:
                return false;
        }
    }

    // What the socket has at hand is still taken after a stop; only waiting ends.
    bool Wait(short events, int timeoutMs) const {
        pollfd fds[2] = {{c_.fd, events, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
        }
    }

    Connection &c_;
    const int stopFd_;
    const int readMs_;
    const int writeMs_;
    size_t offset_ = 0;
};

// Ends a connection that served its last request: the client hears the TLS close.
void Finish(ConnectionPtr connection) {
    if (connection->handshaken) {
        ERR_clear_error();
        SSL_shutdown(connection->ssl);
    }
}

}  // namespace

// The front thread, the request workers and the connections between them.
class ApiHttpsServer::Stage {
  public:
    Stage(ApiHttpsServer &server, size_t workers) : server_(server), workerCount_(workers) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Stage() {
        ::close(wakeFd_);
        ::close(stopFd_);
    }

    // Threads keep the stage, and the server when something shares it, for as long as they run.
    void Start(const std::shared_ptr<Stage> &self) {
        std::shared_ptr<ApiHttpsServer> server = server_.weak_from_this().lock();
        front_ = std::thread([self] { self->FrontLoop(); });
        for (size_t i = 0; i < workerCount_; ++i) {
            ++runningWorkers_;
            workers_.emplace_back([self, server] {
                (void)server;
                self->WorkerLoop();
                --runningWorkers_;
            });
        }
    }

    void Accept(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        SSL *ssl = flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0
                       ? nullptr
                       : SSL_new(server_.ssl_context());
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            if (ssl) SSL_free(ssl);
            ::close(fd);
            return;
        }
        SSL_set_accept_state(ssl);
        ToFront(std::make_unique<Connection>(fd, ssl));
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            ready_.clear();
        }
        const uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof(one));
        Wake();
        readyCv_.notify_all();
        if (front_.joinable()) front_.join();
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ended =
            doneCv_.wait_for(lock, kStopWait, [this] { return exited_ == workers_.size(); });
        lock.unlock();
        for (auto &worker : workers_) {
            if (ended)
                worker.join();
            else
                worker.detach();
        }
        workers_.clear();
    }

  private:
    void Wake() {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof(one));
    }

    // A new connection, or one whose request was answered: its next head is due in time.
    void ToFront(ConnectionPtr connection) {
        connection->deadline = Clock::now() + kHeadTimeout;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            incoming_.push_back(std::move(connection));
        }
        Wake();
    }

    void FrontLoop() {
        std::list<ConnectionPtr> front;
        std::vector<pollfd> fds;
        for (;;) {
            std::deque<ConnectionPtr> arrived;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (stopping_) break;
                arrived.swap(incoming_);
            }
            for (auto &connection : arrived) {
                // A returned connection may hold its next request already.
                if (!Advance(*connection)) continue;
                if (connection->events == 0) {
                    HandOver(std::move(connection));
                    continue;
                }
                // The oldest goes first: it is the nearest to its deadline.
                if (front.size() >= kMaxFrontConnections) front.pop_front();
                front.push_back(std::move(connection));
            }

            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            Clock::time_point next = Clock::time_point::max();
            for (auto &connection : front) {
                fds.push_back(pollfd{connection->fd, connection->events, 0});
                next = std::min(next, connection->deadline);
            }
            const int timeout = next == Clock::time_point::max() ? -1 : Remaining(next);
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) {
                uint64_t count = 0;
                (void)!::read(wakeFd_, &count, sizeof(count));
            }

            // The list is unchanged since the poll: its order is that of the descriptors.
            const Clock::time_point now = Clock::now();
            size_t i = 1;
            for (auto it = front.begin(); it != front.end(); ++i) {
                Connection &c = **it;
                if (fds[i].revents != 0 && !Advance(c)) {
                    it = front.erase(it);
                } else if (c.events == 0) {
                    HandOver(std::move(*it));
                    it = front.erase(it);
                } else if (c.deadline <= now) {
                    // However it trickles in, a head not complete in time is not waited for.
                    it = front.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // Moves the handshake and the head read on as far as the bytes at hand allow. False when
    // the connection is to be dropped; events 0 when its head is complete.
    bool Advance(Connection &c) {
        if (!c.handshaken) {
            ERR_clear_error();
            const int result = SSL_accept(c.ssl);
            if (result != 1) return Waiting(c, result);
            c.handshaken = true;
        }
        char buffer[16384];
        while (!HeadComplete(c.pending)) {
            if (c.pending.size() >= kMaxHeadBytes) return false;
            ERR_clear_error();
            const int n = SSL_read(c.ssl, buffer, sizeof(buffer));
            if (n <= 0) return Waiting(c, n);
            c.pending.append(buffer, static_cast<size_t>(n));
        }
        c.events = 0;
        return true;
    }

    static bool Waiting(Connection &c, int result) {
        switch (SSL_get_error(c.ssl, result)) {
            case SSL_ERROR_WANT_READ:
                c.events = POLLIN;
                return true;
            case SSL_ERROR_WANT_WRITE:
                c.events = POLLOUT;
                return true;
            default:
                return false;
        }
    }

    void HandOver(ConnectionPtr connection) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            ready_.push_back(std::move(connection));
        }
        readyCv_.notify_one();
    }

    void WorkerLoop() {
        for (;;) {
            ConnectionPtr connection;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                readyCv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
                if (stopping_) break;
                connection = std::move(ready_.front());
                ready_.pop_front();
            }
            Serve(std::move(connection));
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++exited_;
        }
        doneCv_.notify_all();
    }

    void Serve(ConnectionPtr connection) {
        TlsStream stream(*connection, stopFd_, server_.read_timeout_sec_,
                         server_.write_timeout_sec_);
        const bool last = ++connection->requests >= server_.keep_alive_max_count_;
        bool closed = false;
        const bool served = server_.ServeRequest(stream, last, closed);
        if (!served || closed || last) return Finish(std::move(connection));
        connection->pending = stream.Leftover();
        connection->events = POLLIN;
        ToFront(std::move(connection));
    }

    ApiHttpsServer &server_;
    const size_t workerCount_;
    int wakeFd_ = -1;
    int stopFd_ = -1;
    std::thread front_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;  // guards the fields below
    bool stopping_ = false;
    std::deque<ConnectionPtr> incoming_;
    std::deque<ConnectionPtr> ready_;
    size_t exited_ = 0;
    std::condition_variable readyCv_;
    std::condition_variable doneCv_;
};

// The listening loop's task queue: each accepted connection goes to the front at once; the
// end of listening stops the front and the workers.
class ApiHttpsServer::Queue final : public httplib::TaskQueue {
  public:
    explicit Queue(ApiHttpsServer &server) : server_(server) { server_.StartStage(); }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { server_.StopStage(); }

  private:
    ApiHttpsServer &server_;
};

size_t ApiHttpsServer::RunningRequestWorkers() {
    return runningWorkers_;
}

size_t ApiHttpsServer::DefaultRequestWorkers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 8 : std::max<size_t>(8, n - 1);
}

ApiHttpsServer::ApiHttpsServer(X509 *cert, EVP_PKEY *key, X509_STORE *clientCaStore,
                               size_t requestWorkers)
    : httplib::SSLServer(cert, key, clientCaStore), requestWorkers_(requestWorkers) {
    new_task_queue = [this] { return new Queue(*this); };
}

ApiHttpsServer::~ApiHttpsServer() = default;

bool ApiHttpsServer::process_and_close_socket(socket_t sock) {
    if (!stage_) {
        ::close(sock);
        return false;
    }
    stage_->Accept(sock);
    return true;
}

bool ApiHttpsServer::ServeRequest(httplib::Stream &stream, bool closeConnection,
                                  bool &connectionClosed) {
    return process_request(stream, closeConnection, connectionClosed, [](httplib::Request &) {});
}

void ApiHttpsServer::StartStage() {
    // The library listens with a backlog of 5: a burst of connections (a hostile local user's)
    // would leave a real client's connect to the retries of its SYN. Listening again widens it.
    ::listen(svr_sock_, SOMAXCONN);
    stage_ = std::make_shared<Stage>(*this, std::max<size_t>(1, requestWorkers_));
    stage_->Start(stage_);
}

void ApiHttpsServer::StopStage() {
    if (!stage_) return;
    stage_->Stop();
    stage_.reset();
}

}  // namespace zelvor
