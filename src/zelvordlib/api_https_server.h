// The HTTPS server under the local API. Every new or kept-alive connection first belongs to
// one front thread, which serves all of them at once: it takes the TLS handshake, the request
// head (request line and headers) and a body small enough to come with it, and drops a
// connection that has not delivered them within the head time-out. A larger body must begin
// to arrive within the same time (its first kBodyLeadBytes, read by the front) before the
// request reaches a request worker, which reads the rest of the body (the server's read
// time-out between reads, and a deadline for the body as a whole), answers through the HTTP
// library and hands a connection that stays open back to the front. Requests whose bodies are
// still arriving take at most half of the request workers, and those above kLargeBodyBytes one
// at a time. Slow, stalled or silent clients therefore hold no request worker, however many
// they are.
//
// What the server holds is bounded, and shared by the local users it belongs to. The listening
// thread asks the kernel which user owns each accepted connection and queues it for the front;
// a full queue drops the oldest of a user who holds more connections than the newcomer's, or as
// many and whose connections left unfinished no earlier (else the newcomer). The front admits
// each arrival before it does any TLS work for it: a full front drops the connection that has
// made the least progress among those of the user who holds the most, so that one user's
// connections push out only that user's; where many users hold as many, one whose connections
// left unfinished last (after the server's costly step for them and before their handshakes
// were done: clients without the key leave so, real clients do not; a connection turned away
// or gone before that step does not count), and a newcomer of such a user goes itself.
// Progress is what a real client makes and junk bytes cannot: the handshake steps that TLS
// took. The costly step (the signature over a hello, a second hello after a hello retry as
// much as a first one) is taken for one connection of each user in turn, fewest-holding users
// first, so that a user's flood of hellos costs the others one handshake of theirs each. The
// connections and the queue take at most half of the process's descriptors: the daemon's own
// files keep the rest.
// A head whose framing the HTTP library would read otherwise than the front is answered 400 at
// once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelvor {

class ApiHttpsServer final : public httplib::SSLServer,
                             public std::enable_shared_from_this<ApiHttpsServer> {
  public:
    static constexpr std::chrono::milliseconds kHeadTimeout{5000};
    // A head that does not end within this many bytes is not a request of ours; a request whose
    // head and body fit in it is read whole by the front.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    // Connections in the front beyond this push out one of the user who holds the most: the
    // one of those that has made the least progress. More than the local users that may
    // connect at once, so that a user with one connection holds less than the most while the
    // others crowd the front (fewer where the descriptors do not allow it: FrontCapacity).
    static constexpr size_t kMaxFrontConnections = 512;
    // Accepted connections waiting for the front beyond this push out one of a user who holds
    // more than the newcomer's, or as many (see above; the front takes them in between its
    // passes, which take their costly turns for at most 20 ms).
    static constexpr size_t kMaxQueuedConnections = 1024;
    // Bodies above this size are read, parsed and answered one at a time.
    static constexpr size_t kLargeBodyBytes = 1024 * 1024;
    // A body that streams to a request worker begins with this much of it (or all of it), at
    // hand within the head time-out; and it may take the read time-out plus what has arrived of
    // it at this many bytes a second (no client of ours comes near so slow a pace), never more
    // than its length allows.
    static constexpr size_t kBodyLeadBytes = 64 * 1024;
    // Handshake messages after the handshake (key updates) that a connection may send; our
    // clients send none, and each one costs a pass of the thread that reads it.
    static constexpr int kMaxPostHandshakeMessages = 4;
    // How long the end of listening waits for requests in progress; a request still running
    // then finishes on its own (it keeps the server alive), its connection already cut.
    static constexpr std::chrono::seconds kStopWait{3};
    // The front's drops are logged at most this often.
    static constexpr std::chrono::seconds kDropReportInterval{60};
    // The groups a client's key share may be made in: the two whose key exchange costs the
    // server little. Anyone may send a hello, and the share's group is the sender's choice: the
    // library's defaults also take finite-field groups of up to 8192 bits (some fifty times a
    // signature), and a system's settings may put P-384 first (six times a signature). A client
    // that sent its share in another group is asked for one of these again (a hello retry: one
    // more round trip and key share), so every client of ours offers them, in this order.
    static constexpr const char *kKeyShareGroups = "X25519:P-256";

    // max(8, n - 1) for n hardware threads (8 when the system does not say).
    static size_t DefaultRequestWorkers();
    // Request workers of every server of the process whose thread has not ended (after the
    // servers stopped: the requests that outlived kStopWait).
    static size_t RunningRequestWorkers();
    // A test seam: the head time-out of servers that start listening from now on.
    static void SetHeadTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds HeadTimeout();
    // How long the machine held its tasks up so far (a running total). Time that passed while
    // it grew does not count against a client's head time-out (or its body's beginning), up to
    // one more head time-out: on a loaded machine a real client is slow for the machine's
    // sake, and any local user can make the total grow. By default the kernel's
    // pressure totals of memory and I/O, zero where it keeps none. A test seam replaces it for
    // servers that start listening from now on; it may be called from any thread.
    using StallSource = std::function<std::chrono::microseconds()>;
    static void SetStallSource(StallSource source);

    // The daemon's certificate and key; with a store (which the server takes over), a client
    // certificate issued by one of its authorities is required. Without a certificate or key,
    // or without the descriptors its front needs, the server is not valid.
    ApiHttpsServer(X509 *cert, EVP_PKEY *key, X509_STORE *clientCaStore,
                   size_t requestWorkers = DefaultRequestWorkers());
    ~ApiHttpsServer() override;
    ApiHttpsServer(const ApiHttpsServer &) = delete;
    ApiHttpsServer &operator=(const ApiHttpsServer &) = delete;

    bool is_valid() const override;

    // How many connections the front of the current listening holds at most (0 when it does
    // not listen): kMaxFrontConnections, or fewer when half of the process's descriptors do
    // not leave room for them beside the queue and the workers.
    size_t FrontCapacity() const;

    // What the front dropped since the server was made: connections whose head (or the start
    // of whose body) was overdue, and those pushed out of a full front.
    struct Drops {
        uint64_t overdue = 0;
        uint64_t pushedOut = 0;
    };
    Drops FrontDrops() const;

  private:
    class Stage;
    class Queue;
    struct Events;
    friend class Stage;

    // Called by the listening loop for each accepted connection: hands it to the front.
    bool process_and_close_socket(socket_t sock) override;
    bool ServeRequest(httplib::Stream &stream, bool closeConnection, bool &connectionClosed);
    void StartStage();
    void StopStage();

    const size_t requestWorkers_;
    // The front's wake-up and stop descriptors, shared with the threads of each listening.
    std::shared_ptr<Events> events_;
    std::atomic<uint64_t> overdue_{0};
    std::atomic<uint64_t> pushedOut_{0};
    std::atomic<size_t> frontCapacity_{0};
    // Set and cleared by the listening thread only (through the queue it makes).
    std::shared_ptr<Stage> stage_;
};

// Whether a report is due: the first at once, then at most one per interval. Not locked: one
// thread asks.
class ReportGate {
  public:
    explicit ReportGate(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    bool Due(std::chrono::steady_clock::time_point now) const {
        return !reported_ || now - last_ >= interval_;
    }
    // When the next report may be made (now or in the past when one is due).
    std::chrono::steady_clock::time_point Next() const {
        return reported_ ? last_ + interval_ : std::chrono::steady_clock::time_point::min();
    }
    void Reported(std::chrono::steady_clock::time_point now) {
        reported_ = true;
        last_ = now;
    }

  private:
    const std::chrono::steady_clock::duration interval_;
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace zelvor
