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
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "log.h"

namespace zelvor {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> runningWorkers_{0};
std::atomic<int64_t> headTimeoutMs_{ApiHttpsServer::kHeadTimeout.count()};

// Where a connection stands in the front.
enum class Phase {
    kReading,   // handshake, head, or a body small enough for the front to read whole
    kComplete,  // ready for a request worker
    kWaiting,   // a larger body announced, none of it arrived yet
    kEligible,  // a larger body began to arrive (or the client waits for "100 Continue")
};

// One client connection with its TLS state and the bytes read but not yet taken.
struct Connection {
    Connection(int socket, SSL *tls, uint64_t order) : fd(socket), ssl(tls), serial(order) {}
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Bytes read from the socket so far: how far its handshake and request got.
    uint64_t Progress() const { return BIO_number_read(SSL_get_rbio(ssl)); }

    // A new request is due: everything about the previous one is forgotten.
    void Reset(Clock::time_point headDeadline) {
        phase = Phase::kReading;
        headBytes = 0;
        need = 0;
        streaming = false;
        large = false;
        bodyArrived = false;
        deadline = headDeadline;
        events = POLLIN;
    }

    int fd;
    SSL *ssl;
    const uint64_t serial;  // order of arrival: the older goes first among equals
    bool handshaken = false;
    std::string pending;
    size_t requests = 0;
    Clock::time_point deadline;
    short events = POLLIN;

    Phase phase = Phase::kReading;
    size_t headBytes = 0;    // length of the head in `pending`, once it is complete
    size_t need = 0;         // bytes of `pending` that make the request whole in the front
    bool streaming = false;  // its body is read by the request worker
    bool large = false;      // ... and is above kLargeBodyBytes, or of unknown length
    bool bodyArrived = false;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Where the head ends (after its empty line), or npos while it is not complete.
size_t HeadEnd(const std::string &bytes) {
    const size_t crlf = bytes.find("\n\r\n");
    const size_t lf = bytes.find("\n\n");
    const size_t a = crlf == std::string::npos ? std::string::npos : crlf + 3;
    const size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
    return std::min(a, b);
}

std::string Trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool SameName(const std::string &a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// What a head says about the body after it. The first of a repeated header counts, as for the
// HTTP library that reads the request afterwards; chunks win over a length, as there too.
struct BodyHeaders {
    bool hasLength = false;
    std::string length;
    bool chunked = false;
    bool expectContinue = false;
};

BodyHeaders ReadBodyHeaders(const std::string &head) {
    BodyHeaders found;
    size_t pos = head.find('\n');  // past the request line
    while (pos != std::string::npos && pos + 1 < head.size()) {
        const size_t end = head.find('\n', pos + 1);
        const std::string line =
            head.substr(pos + 1, (end == std::string::npos ? head.size() : end) - pos - 1);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Trim(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (SameName(name, "content-length") && !found.hasLength) {
            found.hasLength = true;
            found.length = value;
        } else if (SameName(name, "transfer-encoding")) {
            found.chunked = found.chunked || value.find("chunked") != std::string::npos;
        } else if (SameName(name, "expect")) {
            found.expectContinue = found.expectContinue || SameName(value, "100-continue");
        }
    }
    return found;
}

int Remaining(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    if (deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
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
        NoteAnswerHead(ptr, size);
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
    // Whether the answer said it ends the connection (a refusal whose body was never read):
    // the library keeps a connection open unless the request asked for the end.
    bool AnswerCloses() const { return answerCloses_; }

  private:
    // The library writes an answer's status line and headers in one piece (after a "100
    // Continue" of its own, when the client asked for one).
    void NoteAnswerHead(const char *ptr, size_t size) {
        if (answerHeadSeen_) return;
        std::string head(ptr, std::min<size_t>(size, ApiHttpsServer::kMaxHeadBytes));
        if (head.rfind("HTTP/1.1 ", 0) != 0 || head.rfind("HTTP/1.1 100 ", 0) == 0) return;
        answerHeadSeen_ = true;
        const size_t end = head.find("\r\n\r\n");
        head = head.substr(0, end == std::string::npos ? head.size() : end + 2);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        answerCloses_ = head.find("\r\nconnection: close\r\n") != std::string::npos;
    }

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
    bool answerHeadSeen_ = false;
    bool answerCloses_ = false;
};

// Ends a connection that served its last request: the client hears the TLS close.
void Finish(ConnectionPtr connection) {
    if (connection->handshaken) {
        ERR_clear_error();
        SSL_shutdown(connection->ssl);
    }
}

}  // namespace

bool ReadBodyLength(const std::string &text, uint64_t &length) {
    // Digits only: a sign, a space inside or a number past 64 bits is no length at all.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    length = std::stoull(text);
    return true;
}

// The descriptors that wake the front (new work) and tell every waiting thread that the
// server stops. Made with the server, so that one that cannot have them never listens.
struct ApiHttpsServer::Events {
    Events() {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) error = errno;
        stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop < 0 && error == 0) error = errno;
    }
    ~Events() {
        if (wake >= 0) ::close(wake);
        if (stop >= 0) ::close(stop);
    }
    Events(const Events &) = delete;
    Events &operator=(const Events &) = delete;

    int wake = -1;
    int stop = -1;
    int error = 0;
};

// The front thread, the request workers and the connections between them.
class ApiHttpsServer::Stage {
  public:
    Stage(ApiHttpsServer &server, size_t workers, std::shared_ptr<Events> events)
        : server_(server),
          workerCount_(workers),
          maxStreaming_(std::max<size_t>(1, workers / 2)),
          headTimeout_(HeadTimeout()),
          events_(std::move(events)),
          wakeFd_(events_->wake),
          stopFd_(events_->stop) {
        // A stop descriptor left readable by an earlier listening of this server is emptied.
        uint64_t count = 0;
        (void)!::read(stopFd_, &count, sizeof(count));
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
        ToFront(std::make_unique<Connection>(fd, ssl, nextSerial_++));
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
        connection->Reset(Clock::now() + headTimeout_);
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
        ReportGate report(kDropReportInterval);
        Drops reported;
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
                if (connection->phase == Phase::kComplete) {
                    HandOver(std::move(connection));
                    continue;
                }
                Admit(front, std::move(connection));
            }
            Grant(front);

            const Drops drops = server_.FrontDrops();
            const bool unreported =
                drops.overdue != reported.overdue || drops.pushedOut != reported.pushedOut;
            if (unreported && report.Due(Clock::now())) {
                // Hostile or broken clients are not worth a line each; the operator still sees
                // that it happens, and how much.
                log_warn(
                    "Local API front dropped %llu connections whose request was overdue and %llu "
                    "pushed out of the full front since its last report",
                    static_cast<unsigned long long>(drops.overdue - reported.overdue),
                    static_cast<unsigned long long>(drops.pushedOut - reported.pushedOut));
                reported = drops;
                report.Reported(Clock::now());
            }

            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            Clock::time_point next = Clock::time_point::max();
            if (drops.overdue != reported.overdue || drops.pushedOut != reported.pushedOut)
                next = report.Next();
            for (auto &connection : front) {
                const Connection &c = *connection;
                fds.push_back(pollfd{c.fd, c.phase == Phase::kEligible ? short(0) : c.events, 0});
                if (c.phase != Phase::kEligible) next = std::min(next, c.deadline);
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
                const short revents = fds[i].revents;
                bool keep = true;
                if (c.phase == Phase::kEligible) {
                    // Waiting for its turn only; a client that went away is not waited for.
                    keep = (revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
                } else if (c.phase == Phase::kWaiting && revents != 0) {
                    c.phase = Phase::kEligible;
                    c.bodyArrived = true;
                } else if (revents != 0 && !Advance(c)) {
                    keep = false;
                } else if (c.phase == Phase::kComplete) {
                    HandOver(std::move(*it));
                    keep = false;
                } else if (c.phase != Phase::kEligible && c.deadline <= now) {
                    // However it trickles in, a request not delivered in time is not waited
                    // for; nor is a large body that does not begin to arrive.
                    ++server_.overdue_;
                    keep = false;
                }
                it = keep ? std::next(it) : front.erase(it);
            }
        }
    }

    // Adds a connection to the front; a full front first drops what has made the least
    // progress (no byte sent, then the least of a handshake), the older of two alike. A client
    // that starts its handshake at once is never the one dropped while silent ones are there.
    void Admit(std::list<ConnectionPtr> &front, ConnectionPtr connection) {
        if (front.size() >= kMaxFrontConnections) {
            ++server_.pushedOut_;
            auto least = front.end();
            uint64_t leastProgress = connection->Progress();
            for (auto it = front.begin(); it != front.end(); ++it) {
                const uint64_t progress = (*it)->Progress();
                // The front is in order of arrival but for returned connections: serials decide.
                if (progress < leastProgress ||
                    (progress == leastProgress &&
                     (least == front.end() ? connection->serial : (*least)->serial) >
                         (*it)->serial)) {
                    least = it;
                    leastProgress = progress;
                }
            }
            if (least == front.end()) return;  // the newcomer itself
            front.erase(least);
        }
        front.push_back(std::move(connection));
    }

    // Gives requests whose bodies began to arrive to the request workers, as far as the share
    // of such requests allows: at most half of the workers, and one large body at a time.
    // Bodies that arrive go before clients that wait for "100 Continue".
    void Grant(std::list<ConnectionPtr> &front) {
        bool granted = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            for (const bool arrivedFirst : {true, false}) {
                for (auto it = front.begin(); it != front.end();) {
                    Connection &c = **it;
                    if (streaming_ >= maxStreaming_) break;
                    if (c.phase != Phase::kEligible || c.bodyArrived != arrivedFirst ||
                        (c.large && largeBusy_)) {
                        ++it;
                        continue;
                    }
                    ++streaming_;
                    if (c.large) largeBusy_ = true;
                    c.phase = Phase::kComplete;
                    ready_.push_back(std::move(*it));
                    it = front.erase(it);
                    granted = true;
                }
            }
        }
        if (granted) readyCv_.notify_all();
    }

    // Moves the handshake and the request read on as far as the bytes at hand allow. False when
    // the connection is to be dropped; afterwards its phase says what it waits for.
    bool Advance(Connection &c) {
        if (!c.handshaken) {
            ERR_clear_error();
            const int result = SSL_accept(c.ssl);
            if (result != 1) return Waiting(c, result);
            c.handshaken = true;
        }
        char buffer[16384];
        for (;;) {
            if (c.headBytes == 0) {
                const size_t end = HeadEnd(c.pending);
                if (end != std::string::npos) {
                    Plan(c, end);
                    if (c.phase != Phase::kReading) return true;
                } else if (c.pending.size() >= kMaxHeadBytes) {
                    return false;
                }
            }
            if (c.headBytes != 0 && c.pending.size() >= c.need) {
                c.phase = Phase::kComplete;
                return true;
            }
            ERR_clear_error();
            const int n = SSL_read(c.ssl, buffer, sizeof(buffer));
            if (n <= 0) return Waiting(c, n);
            c.pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Decides, from a complete head, what the request still needs before a worker takes it.
    void Plan(Connection &c, size_t headEnd) {
        c.headBytes = headEnd;
        c.need = headEnd;
        const BodyHeaders body = ReadBodyHeaders(c.pending.substr(0, headEnd));
        uint64_t length = 0;
        if (!body.chunked) {
            // No body, or a length the worker refuses at once without reading anything.
            if (!body.hasLength || !ReadBodyLength(body.length, length) ||
                length > server_.payload_max_length_ || length == 0)
                return;
            const bool inHand = c.pending.size() >= headEnd + length;
            if (headEnd + length <= kMaxHeadBytes && (inHand || !body.expectContinue)) {
                c.need = headEnd + length;
                return;
            }
        }
        c.streaming = true;
        c.large = body.chunked || length > kLargeBodyBytes;
        c.bodyArrived = c.pending.size() > headEnd || SSL_has_pending(c.ssl) == 1;
        if (c.bodyArrived || body.expectContinue) {
            c.phase = Phase::kEligible;
        } else {
            c.phase = Phase::kWaiting;
            c.events = POLLIN;
            c.deadline = Clock::now() + headTimeout_;
        }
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
        const bool streaming = connection->streaming;
        const bool large = connection->large;
        bool served = false;
        bool closed = false;
        const bool last = ++connection->requests >= server_.keep_alive_max_count_;
        {
            TlsStream stream(*connection, stopFd_, server_.read_timeout_sec_,
                             server_.write_timeout_sec_);
            served = server_.ServeRequest(stream, last, closed);
            closed = closed || stream.AnswerCloses();
            connection->pending = stream.Leftover();
        }
        if (streaming) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                --streaming_;
                if (large) largeBusy_ = false;
            }
            // The front may give the share to a request that waits for it.
            Wake();
        }
        if (!served || closed || last) return Finish(std::move(connection));
        ToFront(std::move(connection));
    }

    ApiHttpsServer &server_;
    const size_t workerCount_;
    const size_t maxStreaming_;
    const Clock::duration headTimeout_;
    const std::shared_ptr<Events> events_;
    const int wakeFd_;
    const int stopFd_;
    uint64_t nextSerial_ = 0;  // the listening thread's
    std::thread front_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;  // guards the fields below
    bool stopping_ = false;
    std::deque<ConnectionPtr> incoming_;
    std::deque<ConnectionPtr> ready_;
    size_t streaming_ = 0;    // requests whose bodies a worker reads
    bool largeBusy_ = false;  // one of them is large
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

void ApiHttpsServer::SetHeadTimeout(std::chrono::milliseconds timeout) {
    headTimeoutMs_ = timeout.count();
}

std::chrono::milliseconds ApiHttpsServer::HeadTimeout() {
    return std::chrono::milliseconds(headTimeoutMs_.load());
}

ApiHttpsServer::ApiHttpsServer(X509 *cert, EVP_PKEY *key, X509_STORE *clientCaStore,
                               size_t requestWorkers)
    : httplib::SSLServer(cert, key, clientCaStore),
      requestWorkers_(requestWorkers),
      events_(std::make_shared<Events>()) {
    if (events_->error != 0)
        log_error("Local API server: no event descriptor: %s", std::strerror(events_->error));
    new_task_queue = [this] { return new Queue(*this); };
}

ApiHttpsServer::~ApiHttpsServer() = default;

bool ApiHttpsServer::is_valid() const {
    return httplib::SSLServer::is_valid() && events_->wake >= 0 && events_->stop >= 0;
}

ApiHttpsServer::Drops ApiHttpsServer::FrontDrops() const {
    return {overdue_.load(), pushedOut_.load()};
}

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
    if (::listen(svr_sock_, SOMAXCONN) != 0)
        log_warn("Local API server: the listening backlog stays the library's: %s",
                 std::strerror(errno));
    stage_ = std::make_shared<Stage>(*this, std::max<size_t>(1, requestWorkers_), events_);
    stage_->Start(stage_);
}

void ApiHttpsServer::StopStage() {
    if (!stage_) return;
    stage_->Stop();
    stage_.reset();
}

}  // namespace zelvor
