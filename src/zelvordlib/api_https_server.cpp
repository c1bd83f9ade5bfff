#include "api_https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
#include <fstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api_front_connection.h"
#include "api_front_room.h"
#include "http_framing.h"
#include "log.h"
#include "socket_owner.h"

namespace zelvor {

namespace {

using namespace front;

std::atomic<size_t> runningWorkers_{0};
std::atomic<int64_t> headTimeoutMs_{ApiHttpsServer::kHeadTimeout.count()};
std::mutex stallMutex_;
ApiHttpsServer::StallSource stallSource_;  // guarded by stallMutex_; empty for the kernel's

// How long the costly turns of one pass of the front may take: new arrivals are let in, and
// every connection's bytes read, between any two passes.
constexpr std::chrono::milliseconds kTurnsPerPass{20};

// The kernel's running total of the time for which some task waited on memory or on I/O
// (microseconds, the two added: a stall of either holds up a client as much as ours), or 0
// where it keeps none.
std::chrono::microseconds KernelStall() {
    long long total = 0;
    for (const char *path : {"/proc/pressure/memory", "/proc/pressure/io"}) {
        std::ifstream in(path);
        std::string word;
        // "some avg10=0.00 avg60=0.00 avg300=0.00 total=123"
        while (in >> word) {
            if (word.rfind("total=", 0) != 0) continue;
            total += std::atoll(word.c_str() + 6);
            break;
        }
    }
    return std::chrono::microseconds(total);
}

ApiHttpsServer::StallSource CurrentStallSource() {
    std::lock_guard<std::mutex> guard(stallMutex_);
    return stallSource_ ? stallSource_ : ApiHttpsServer::StallSource(KernelStall);
}

// Whether the beginning of a streamed body is at hand (kBodyLeadBytes of it, or all of it),
// or, for chunks, whether they cannot be read the one way.
enum class Lead { kNotYet, kAtHand, kBad };
Lead LeadOf(Connection &c, uint64_t maxChunks) {
    const size_t atHand = c.pending.size() - c.headBytes;
    if (c.chunked) {
        if (!c.leadChunks) {
            c.leadChunks.emplace(maxChunks);
            c.leadChunksAt = c.headBytes;
        }
        if (c.leadChunksAt < c.pending.size())
            c.leadChunksAt += c.leadChunks->Take(c.pending.data() + c.leadChunksAt,
                                                 c.pending.size() - c.leadChunksAt);
        const ChunkedBody::State state = c.leadChunks->state();
        if (state == ChunkedBody::State::kBad) return Lead::kBad;
        if (state == ChunkedBody::State::kEnd) return Lead::kAtHand;
    } else if (atHand >= c.bodyLength) {
        return Lead::kAtHand;
    }
    return atHand >= ApiHttpsServer::kBodyLeadBytes ? Lead::kAtHand : Lead::kNotYet;
}

// How many connections a stage may hold: half of the process's descriptors, the other half
// the daemon's own (its configuration and log files, the engine's sockets and devices).
struct Capacity {
    size_t front;
    size_t queued;
};
Capacity CapacityFor(size_t workers) {
    rlimit files{};
    size_t budget = SIZE_MAX / 4;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        budget = static_cast<size_t>(files.rlim_cur / 2);
    // Each worker may hold one connection and the queue to the workers one more.
    const size_t others = 2 * workers + 8;
    constexpr size_t least = 16;
    const size_t room = budget > others + 2 * least ? budget - others : 2 * least;
    // (The queue's share twice: the front takes in one queue while the next one fills.)
    const size_t front = std::min(ApiHttpsServer::kMaxFrontConnections, room - room / 4);
    return {front, std::clamp((room - front) / 2, least, ApiHttpsServer::kMaxQueuedConnections)};
}

}  // namespace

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
          capacity_(CapacityFor(workers)),
          headTimeout_(HeadTimeout()),
          maxGrace_(headTimeout_),
          stall_(CurrentStallSource()),
          events_(std::move(events)),
          wakeFd_(events_->wake),
          stopFd_(events_->stop) {
        // A stop descriptor left readable by an earlier listening of this server is emptied.
        uint64_t count = 0;
        (void)!::read(stopFd_, &count, sizeof(count));
        server_.frontCapacity_ = capacity_.front;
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

    // On the listening thread, for each accepted connection: it is queued for the front with
    // the local user who owns it, the queue's share of each user kept.
    void Accept(int fd) {
        // (A socket just accepted has no other flag that this would clear.)
        if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
            ::close(fd);
            return;
        }
        auto connection =
            std::make_unique<Connection>(fd, nextSerial_++, owners_.PeerOwner(fd), holders_);
        connection->Reset(headTimeout_);
        connection->NoteUnread();
        Queue(std::move(connection));
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            ready_.clear();
            incoming_.clear();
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

    // Queues a connection for the front: a new one, or one whose request was answered; a full
    // queue first drops one (QueueVictim).
    void Queue(ConnectionPtr connection) {
        ConnectionPtr dropped;  // closed outside the lock
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            if (incoming_.size() >= capacity_.queued) {
                const auto victim = holders_.Read([&](const Holders::View &users) {
                    return QueueVictim(incoming_, *connection, users);
                });
                if (victim == incoming_.end()) {
                    dropped = std::move(connection);
                } else {
                    dropped = std::move(*victim);
                    incoming_.erase(victim);
                }
            }
            // A queue that holds connections already has the front's wake-up on its way.
            wake = incoming_.empty();
            if (connection) incoming_.push_back(std::move(connection));
        }
        if (dropped) ++server_.pushedOut_;
        if (wake) Wake();
    }

    // The machine's stall as the front last read it (at most every 100 ms: the source reads
    // files, and deadlines are far coarser).
    std::chrono::microseconds Stall(Clock::time_point now) {
        if (now - stallRead_ >= std::chrono::milliseconds(100)) {
            stallNow_ = stall_();
            stallRead_ = now;
        }
        return stallNow_;
    }

    // Starts the clock of what the connection waits for now.
    void SetDeadline(Connection &c, Clock::time_point now) {
        c.deadline = Deadline(now + c.headTimeout, Stall(now));
        c.marked = true;
    }

    // Whether its time is up; the machine's stall since the clock started does not count.
    bool Overdue(Connection &c, Clock::time_point now) {
        return c.deadline.Passed(now, Stall(now), maxGrace_);
    }

    void FrontLoop() {
        FrontSet front;
        std::vector<pollfd> fds;
        ReportGate report(kDropReportInterval);
        Drops reported;
        for (;;) {
            if (!TakeArrivals(front)) break;
            Grant(front);
            front.Sweep();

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
            for (auto &connection : front.list()) {
                const Connection &c = *connection;
                short events = c.events;
                // Waiting for a worker only: a client that went away is not waited for.
                if (c.phase == Phase::kEligible || c.phase == Phase::kComplete) events = 0;
                // A client that ended its side before its handshake can never finish it.
                if (!c.handshaken) events |= POLLRDHUP;
                fds.push_back(pollfd{c.fd, events, 0});
                if (events != 0) next = std::min(next, c.deadline.At());
            }
            const int timeout = next == Clock::time_point::max() ? -1 : Remaining(next);
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) {
                uint64_t count = 0;
                (void)!::read(wakeFd_, &count, sizeof(count));
            }
            size_t i = 1;
            for (auto &connection : front.list()) {
                Connection &c = *connection;
                c.revents = fds[i++].revents;
                if (!c.handshaken && (c.revents & POLLIN) != 0) c.unread = true;
            }
            Step(front);
            front.Sweep();
        }
    }

    // One pass over what the poll found. Every step that costs little is taken at once. Of the
    // connections whose hello may be due (a signature each), the first of each user takes its
    // turn, in the order of HelloTurns, for as long as kTurnsPerPass lasts: the others' turns
    // come in the next passes, with arrivals let in between. So one user's hellos hold up
    // another's by a pass at most.
    void Step(FrontSet &front) {
        const Clock::time_point now = Clock::now();
        std::unordered_map<uint32_t, ConnectionPtr *> hellos;
        for (auto &slot : front.list()) {
            Connection &c = *slot;
            if (c.revents == 0 && c.deadline.At() > now) continue;
            if (c.HelloDue() && (c.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
                if (hellos.emplace(c.owner, &slot).second) continue;
                // Not its turn yet: if its time is up, it is not waited for.
                if (c.deadline.At() <= now && Overdue(c, now)) {
                    ++server_.overdue_;
                    front.Release(slot);
                }
                continue;
            }
            Settle(front, slot, now);
        }
        const std::vector<ConnectionPtr *> turns = holders_.Read(
            [&](const Holders::View &users) { return HelloTurns(front, hellos, users); });
        const Clock::time_point until = Clock::now() + kTurnsPerPass;
        for (ConnectionPtr *slot : turns) {
            const uint32_t owner = (*slot)->owner;
            Settle(front, *slot, Clock::now());
            front.TookTurn(owner, Clock::now());
            if (Clock::now() >= until) break;
        }
    }

    // Moves one connection on as far as the poll and its deadline say, and hands it over,
    // refuses or drops it when that is due.
    void Settle(FrontSet &front, ConnectionPtr &slot, Clock::time_point now) {
        Connection &c = *slot;
        bool keep = true;
        if (c.phase == Phase::kEligible || c.phase == Phase::kComplete) {
            keep = (c.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        } else if (!c.handshaken && (c.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            keep = false;
        } else if (!Advance(c)) {
            // (Past its deadline, what came since the poll is still taken: the front's own
            // delay is not the client's.)
            keep = false;
        } else if (c.phase == Phase::kRefused) {
            Refuse(c);
            keep = false;
        } else if (c.phase == Phase::kComplete) {
            HandOver(front, slot);
            return;
        } else if (c.phase != Phase::kEligible && Overdue(c, now)) {
            // However it trickles in, a request not delivered in time is not waited for; nor
            // is a larger body whose beginning does not arrive.
            ++server_.overdue_;
            keep = false;
        }
        if (!keep) front.Release(slot);
    }

    // Takes in what the listening thread queued; false once the server stops.
    bool TakeArrivals(FrontSet &front) {
        std::deque<ConnectionPtr> arrived;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return false;
            arrived.swap(incoming_);
        }
        for (auto &connection : arrived) {
            if (!connection->marked) SetDeadline(*connection, Clock::now());
            // A returned connection may hold its next request already (no handshake is due).
            if (connection->handshaken) {
                if (!Advance(*connection)) continue;
                if (connection->phase == Phase::kRefused) {
                    Refuse(*connection);
                    continue;
                }
            }
            Admit(front, std::move(connection));
        }
        return true;
    }

    // Adds a connection to the front. A full front first drops one connection (FrontVictim), or
    // else the newcomer.
    void Admit(FrontSet &front, ConnectionPtr connection) {
        if (front.size() >= capacity_.front) {
            ++server_.pushedOut_;
            connection->NoteUnread();
            ConnectionPtr *victim = holders_.Read(
                [&](const Holders::View &users) { return FrontVictim(front, *connection, users); });
            if (!victim) return;  // the newcomer itself
            front.Release(*victim);
        }
        front.Add(std::move(connection));
    }

    // Gives waiting requests to the request workers: complete ones while fewer than the workers
    // wait for one, and those whose bodies began to arrive as far as their share allows (at
    // most half of the workers, one large body at a time; bodies that arrive go before clients
    // that wait for "100 Continue").
    void Grant(FrontSet &front) {
        bool granted = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            for (auto &slot : front.list()) {
                if (ready_.size() >= workerCount_) break;
                if (!slot || slot->phase != Phase::kComplete) continue;
                ready_.push_back(front.Release(slot));
                granted = true;
            }
            for (const bool arrivedFirst : {true, false}) {
                for (auto &slot : front.list()) {
                    if (streaming_ >= maxStreaming_) break;
                    if (!slot) continue;
                    Connection &c = *slot;
                    if (c.phase != Phase::kEligible || c.leadAtHand != arrivedFirst ||
                        (c.large && largeBusy_))
                        continue;
                    ++streaming_;
                    if (c.large) largeBusy_ = true;
                    c.phase = Phase::kComplete;
                    ready_.push_back(front.Release(slot));
                    granted = true;
                }
            }
            waitingForWorkers_ = false;
            for (const auto &slot : front.list())
                if (slot && slot->phase == Phase::kComplete) waitingForWorkers_ = true;
        }
        if (granted) readyCv_.notify_all();
    }

    // Moves the handshake and the request read on as far as the bytes at hand allow. False when
    // the connection is to be dropped; afterwards its phase says what it waits for.
    bool Advance(Connection &c) {
        if (!c.handshaken) {
            if (!c.StartTls(server_.ssl_context())) return false;
            ERR_clear_error();
            const int result = SSL_accept(c.ssl);
            c.unread = false;  // it took what had come
            if (result != 1) return Waiting(c, result);
            c.handshaken = true;
        }
        char buffer[16384];
        for (;;) {
            if (c.headBytes == 0) {
                const size_t end = HeadEnd(c.pending);
                if (end != std::string::npos) {
                    Plan(c, end);
                } else if (c.pending.size() >= kMaxHeadBytes) {
                    return false;
                }
            }
            if (c.phase == Phase::kLeading) {
                const Lead lead = LeadOf(c, server_.payload_max_length_);
                if (lead == Lead::kBad) c.phase = Phase::kRefused;
                if (lead == Lead::kAtHand) {
                    c.phase = Phase::kEligible;
                    c.leadAtHand = true;
                }
            }
            if (c.phase == Phase::kEligible || c.phase == Phase::kRefused) return true;
            if (c.phase == Phase::kReading && c.headBytes != 0 && c.pending.size() >= c.need) {
                c.phase = Phase::kComplete;
                return true;
            }
            ERR_clear_error();
            const int n = SSL_read(c.ssl, buffer, sizeof(buffer));
            // Key updates end a pass one at a time; more than a few end the connection.
            if (c.TooManyLateMessages()) return false;
            if (n <= 0) return Waiting(c, n);
            c.pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Decides, from a complete head, what the request still needs before a worker takes it.
    void Plan(Connection &c, size_t headEnd) {
        c.headBytes = headEnd;
        c.need = headEnd;
        const BodyHeaders body = ReadBodyHeaders(c.pending.substr(0, headEnd));
        if (body.bad) {
            c.phase = Phase::kRefused;
            return;
        }
        if (!body.chunked) {
            // No body, or a length the worker refuses at once without reading anything.
            if (!body.hasLength || body.length > server_.payload_max_length_ || body.length == 0)
                return;
            const bool inHand = c.pending.size() >= headEnd + body.length;
            if (headEnd + body.length <= kMaxHeadBytes && (inHand || !body.expectContinue)) {
                c.need = headEnd + body.length;
                return;
            }
        }
        c.streaming = true;
        c.chunked = body.chunked;
        c.bodyLength = body.chunked ? server_.payload_max_length_ : body.length;
        c.large = body.chunked || body.length > kLargeBodyBytes;
        const bool begun = c.pending.size() > headEnd || SSL_has_pending(c.ssl) == 1;
        if (body.expectContinue && !begun) {
            // It waits for "100 Continue", which its worker sends: its body's time starts there.
            c.phase = Phase::kEligible;
            return;
        }
        // The beginning of its body is due within the head time-out, from now.
        c.phase = Phase::kLeading;
        c.events = POLLIN;
        SetDeadline(c, Clock::now());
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

    // A complete request goes to the workers at once while fewer than them wait; else it waits
    // in the front, where it counts in its user's share.
    void HandOver(FrontSet &front, ConnectionPtr &slot) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            if (ready_.size() >= workerCount_) {
                waitingForWorkers_ = true;
                return;
            }
            ready_.push_back(front.Release(slot));
        }
        readyCv_.notify_one();
    }

    void WorkerLoop() {
        for (;;) {
            ConnectionPtr connection;
            bool wake = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                readyCv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
                if (stopping_) break;
                connection = std::move(ready_.front());
                ready_.pop_front();
                wake = waitingForWorkers_;
            }
            // A request that waits in the front may now take the place.
            if (wake) Wake();
            Serve(std::move(connection));
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++exited_;
        }
        doneCv_.notify_all();
    }

    // The limits on what the worker reads of a streamed body.
    BodyRules RulesFor(const Connection &c) const {
        BodyRules rules;
        if (!c.streaming) return rules;
        rules.streaming = true;
        rules.readTimeout = std::chrono::seconds(server_.read_timeout_sec_);
        rules.maxBytes = c.bodyLength;
        rules.bodyStart = c.headBytes;
        rules.chunked = c.chunked;
        if (!c.leadAtHand) {
            // What the front asks of a body's beginning: for chunks, as for a length, its first
            // kBodyLeadBytes or all of it.
            rules.lead = static_cast<size_t>(std::min<uint64_t>(kBodyLeadBytes, c.bodyLength));
            rules.beginWithin = headTimeout_;
            rules.maxGrace = maxGrace_;
        }
        return rules;
    }

    void Serve(ConnectionPtr connection) {
        const bool streaming = connection->streaming;
        const bool large = connection->large;
        bool served = false;
        bool closed = false;
        const bool last = ++connection->requests >= server_.keep_alive_max_count_;
        {
            TlsStream stream(*connection, stopFd_, server_.read_timeout_sec_,
                             server_.write_timeout_sec_, RulesFor(*connection), stall_);
            served = server_.ServeRequest(stream, last, closed);
            closed = closed || stream.AnswerCloses() || stream.ReadCut() || !stream.ChunksTaken();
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
        connection->Reset(headTimeout_);
        Queue(std::move(connection));
    }

    ApiHttpsServer &server_;
    const size_t workerCount_;
    const size_t maxStreaming_;
    const Capacity capacity_;
    const Clock::duration headTimeout_;
    const Clock::duration maxGrace_;
    const StallSource stall_;
    const std::shared_ptr<Events> events_;
    const int wakeFd_;
    const int stopFd_;
    Holders holders_;
    SocketOwners owners_;      // the listening thread's
    uint64_t nextSerial_ = 0;  // the listening thread's
    // The front thread's reading of the machine's stall.
    std::chrono::microseconds stallNow_{0};
    Clock::time_point stallRead_{};
    std::thread front_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;  // guards the fields below
    bool stopping_ = false;
    std::deque<ConnectionPtr> incoming_;
    std::deque<ConnectionPtr> ready_;
    bool waitingForWorkers_ = false;  // complete requests wait in the front
    size_t streaming_ = 0;            // requests whose bodies a worker reads
    bool largeBusy_ = false;          // one of them is large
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

void ApiHttpsServer::SetStallSource(StallSource source) {
    std::lock_guard<std::mutex> guard(stallMutex_);
    stallSource_ = std::move(source);
}

ApiHttpsServer::ApiHttpsServer(X509 *cert, EVP_PKEY *key, X509_STORE *clientCaStore,
                               size_t requestWorkers)
    : httplib::SSLServer(cert, key, clientCaStore),
      requestWorkers_(requestWorkers),
      events_(std::make_shared<Events>()) {
    if (events_->error != 0)
        log_error("Local API server: no event descriptor: %s", std::strerror(events_->error));
    if (ssl_context() && SSL_CTX_set1_groups_list(ssl_context(), kKeyShareGroups) != 1)
        log_warn("Local API server: the key share groups stay the library's");
    new_task_queue = [this] { return new Queue(*this); };
}

ApiHttpsServer::~ApiHttpsServer() = default;

bool ApiHttpsServer::is_valid() const {
    return httplib::SSLServer::is_valid() && events_->wake >= 0 && events_->stop >= 0;
}

size_t ApiHttpsServer::FrontCapacity() const {
    return frontCapacity_;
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
    frontCapacity_ = 0;
}

}  // namespace zelvor
