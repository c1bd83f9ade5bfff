#include "api_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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
#include <fstream>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.h"

namespace zelvor {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> runningWorkers_{0};
std::atomic<int64_t> headTimeoutMs_{ApiHttpsServer::kHeadTimeout.count()};
std::mutex stallMutex_;
ApiHttpsServer::StallSource stallSource_;  // guarded by stallMutex_; empty for the kernel's

// The owner of a connection whose local user the kernel did not tell.
constexpr uint32_t kNoOwner = UINT32_MAX;

// Where a connection stands in the front.
enum class Phase {
    kReading,   // handshake, head, or a body small enough for the front to read whole
    kComplete,  // ready for a request worker
    kLeading,   // a larger body announced, its beginning not yet at hand
    kEligible,  // a larger body began to arrive (or the client waits for "100 Continue")
    kRefused,   // a head whose framing is not read alike by every reader: answered 400
};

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

// A deadline that time the machine held its tasks up does not count against, up to a cap: the
// stall source's total is marked when the deadline is set, and a deadline that passed moves by
// what the total grew since.
class Deadline {
  public:
    Deadline() = default;
    Deadline(Clock::time_point due, std::chrono::microseconds stallMark)
        : due_(due), at_(due), mark_(stallMark) {}
    Clock::time_point At() const { return at_; }
    bool Passed(Clock::time_point now, std::chrono::microseconds stall, Clock::duration maxGrace) {
        if (now < at_) return false;
        at_ = due_ + std::min<Clock::duration>(
                         std::max(stall - mark_, std::chrono::microseconds(0)), maxGrace);
        return now >= at_;
    }

  private:
    Clock::time_point due_ = Clock::time_point::max();
    Clock::time_point at_ = Clock::time_point::max();
    std::chrono::microseconds mark_{0};
};

// One client connection with its TLS state and the bytes read but not yet taken.
struct Connection {
    Connection(int socket, SSL *tls, uint64_t order, uint32_t user)
        : fd(socket), ssl(tls), serial(order), owner(user) {
        SSL_set_msg_callback(ssl, OnMessage);
        SSL_set_msg_callback_arg(ssl, this);
    }
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // How far its handshake got, in the steps TLS took: none, its hello read (as far as a
    // client without the key gets), the handshake done. Bytes of an unfinished record count
    // for nothing.
    int Progress() const { return handshaken ? 2 : helloRead ? 1 : 0; }

    // Whether it sent more handshake messages after the handshake than a client of ours may.
    bool TooManyLateMessages() const {
        return lateMessages > ApiHttpsServer::kMaxPostHandshakeMessages;
    }

    // A new request is due: everything about the previous one is forgotten. Its head is due
    // `timeout` from now; the front marks the machine's stall when it takes the connection.
    void Reset(Clock::duration timeout) {
        phase = Phase::kReading;
        headBytes = 0;
        need = 0;
        streaming = false;
        large = false;
        chunked = false;
        bodyLength = 0;
        leadAtHand = false;
        headTimeout = timeout;
        marked = false;
        events = POLLIN;
    }

    // Told of every TLS message read or written on the connection, on the thread that reads it.
    static void OnMessage(int written, int, int contentType, const void *bytes, size_t length,
                          SSL *, void *self) {
        if (written != 0 || contentType != SSL3_RT_HANDSHAKE || length == 0) return;
        auto &c = *static_cast<Connection *>(self);
        if (c.handshaken)
            ++c.lateMessages;
        else if (*static_cast<const unsigned char *>(bytes) == SSL3_MT_CLIENT_HELLO)
            c.helloRead = true;
    }

    int fd;
    SSL *ssl;
    const uint64_t serial;  // order of arrival: the older goes first among equals
    const uint32_t owner;   // the local user of its client, or kNoOwner
    bool handshaken = false;
    bool helloRead = false;
    int lateMessages = 0;
    std::string pending;
    size_t requests = 0;
    Clock::duration headTimeout{};
    bool marked = false;  // its deadline is set
    Deadline deadline;
    short events = POLLIN;

    Phase phase = Phase::kReading;
    size_t headBytes = 0;     // length of the head in `pending`, once it is complete
    size_t need = 0;          // bytes of `pending` that make the request whole in the front
    bool streaming = false;   // its body is read by the request worker
    bool large = false;       // ... and is above kLargeBodyBytes, or of unknown length
    bool chunked = false;     // ... and comes in chunks
    uint64_t bodyLength = 0;  // ... of this length (the body limit for chunks)
    bool leadAtHand = false;  // ... and its beginning is in `pending`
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
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool SameName(const std::string &a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// What a head says about the body after it. Three readers frame a request: this front, the
// route and the HTTP library, which skips lines that do not end in CRLF, keeps the spaces
// before a colon in the name, URL-decodes values, takes the first of a repeated header and
// reads chunks only when the coding is "chunked" alone. So that all three read one framing,
// a head that any of them could read otherwise is refused (`bad`): a bare LF, a folded line,
// white space in a header name, a '%' in either framing header, a length that is not digits,
// lengths that differ, a length beside chunks, and any coding but "chunked" alone (RFC 9112
// sections 5.1, 5.2, 6.1 and 6.3; coding names are case-insensitive).
struct BodyHeaders {
    bool bad = false;
    bool hasLength = false;
    uint64_t length = 0;
    bool chunked = false;
    bool expectContinue = false;
};

BodyHeaders ReadBodyHeaders(const std::string &head) {
    BodyHeaders found;
    for (size_t i = 0; i < head.size(); ++i)
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            found.bad = true;
            return found;
        }
    bool hasCoding = false;
    size_t codings = 0;
    size_t pos = head.find("\r\n");  // past the request line
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t end = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, (end == std::string::npos ? head.size() : end) - pos - 2);
        pos = end;
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            found.bad = true;  // a folded line
            return found;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;  // every reader skips it
        const std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) {
            found.bad = true;
            return found;
        }
        const std::string value = Trim(line.substr(colon + 1));
        const bool length = SameName(name, "content-length");
        const bool coding = SameName(name, "transfer-encoding");
        if ((length || coding) && value.find('%') != std::string::npos) {
            found.bad = true;
            return found;
        }
        if (length) {
            uint64_t n = 0;
            if (!ReadBodyLength(value, n) || (found.hasLength && n != found.length)) {
                found.bad = true;
                return found;
            }
            found.hasLength = true;
            found.length = n;
        } else if (coding) {
            hasCoding = true;
            size_t from = 0;
            for (;;) {
                const size_t comma = value.find(',', from);
                const std::string name =
                    Trim(value.substr(from, comma == std::string::npos ? comma : comma - from));
                ++codings;
                found.chunked = SameName(name, "chunked");
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (SameName(name, "expect")) {
            found.expectContinue = found.expectContinue || SameName(value, "100-continue");
        }
    }
    found.bad = hasCoding && (!found.chunked || codings != 1 || found.hasLength);
    return found;
}

// Whether the chunks that begin at `from` end within `bytes` (the last chunk and the line
// after it), or cannot be read as chunks at all: either way nothing more is to be waited for.
bool ChunksEnd(const std::string &bytes, size_t from) {
    size_t pos = from;
    for (;;) {
        const size_t eol = bytes.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        uint64_t size = 0;
        size_t i = pos;
        for (; i < eol && std::isxdigit(static_cast<unsigned char>(bytes[i])); ++i) {
            if (size > bytes.size()) return false;  // longer than all at hand: more is due
            const char digit =
                static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[i])));
            size = size * 16 + static_cast<uint64_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
        }
        if (i == pos) return true;  // no size: the library refuses it
        if (size == 0) return bytes.size() >= eol + 4;
        if (size > bytes.size()) return false;
        pos = eol + 2 + size + 2;
        if (pos > bytes.size()) return false;
    }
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

// The limits on the part of a body that a request worker reads from the connection.
struct BodyRules {
    // The body as a whole: the read time-out plus its length at kBodyLeadBytes a second.
    Clock::time_point wholeBy = Clock::time_point::max();
    // Bytes that make its beginning (none when the front had it at hand), due within
    // `beginWithin` of the worker's start or of its "100 Continue", whichever is later.
    size_t lead = 0;
    Clock::duration beginWithin{};
    Clock::duration maxGrace{};  // the most that the machine's stall moves the beginning
};

// A request worker's view of a connection: first the bytes the front read (the head and what
// came with it), then the TLS stream, each wait bounded by the server's time-outs and the
// body's rules and cut short when the server stops (the stop descriptor turns readable).
class TlsStream final : public httplib::Stream {
  public:
    TlsStream(Connection &connection, int stopFd, time_t readSec, time_t writeSec,
              const BodyRules &rules, ApiHttpsServer::StallSource stall)
        : c_(connection),
          stopFd_(stopFd),
          readMs_(static_cast<int>(readSec * 1000)),
          writeMs_(static_cast<int>(writeSec * 1000)),
          rules_(rules),
          stall_(std::move(stall)) {
        if (rules_.lead > 0) StartBeginning();
    }

    bool is_readable() const override {
        return offset_ < c_.pending.size() || SSL_pending(c_.ssl) > 0 ||
               (ReadWait() > 0 && Wait(POLLIN, ReadWait()));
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
            // Past its deadlines a body is not read on, however it arrives; nor is a stream
            // of key updates (each a pass through SSL_read, which returns after one).
            if (ReadWait() == 0 || c_.TooManyLateMessages()) return Cut(-1);
            ERR_clear_error();
            const int n = SSL_read(c_.ssl, ptr, chunk);
            if (n > 0) {
                bodyRead_ += static_cast<size_t>(n);
                return n;
            }
            if (c_.TooManyLateMessages()) return Cut(-1);
            if (!Retry(n)) return Cut(SSL_get_error(c_.ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
    }

    ssize_t write(const char *ptr, size_t size) override {
        // A client that waited for "100 Continue" has its beginning's time from now on: the
        // wait for its turn was not its own.
        if (rules_.lead > 0 && size >= 13 && std::memcmp(ptr, "HTTP/1.1 100 ", 13) == 0)
            StartBeginning();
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
    // Whether a read of the connection failed (an end, an error, a deadline): the library
    // may still answer, but where the next request would begin is unknown.
    bool ReadCut() const { return cut_; }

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

    ssize_t Cut(ssize_t result) {
        cut_ = true;
        return result;
    }

    void StartBeginning() { beginning_ = Deadline(Clock::now() + rules_.beginWithin, stall_()); }

    // How long a read may wait for the body now (milliseconds; 0 once a deadline passed).
    int ReadWait() const {
        const Clock::time_point now = Clock::now();
        if (now >= rules_.wholeBy) return 0;
        Clock::time_point limit = rules_.wholeBy;
        if (bodyRead_ < rules_.lead) {
            // The stall source reads files: it is asked only once the beginning is due.
            if (now >= beginning_.At() && beginning_.Passed(now, stall_(), rules_.maxGrace))
                return 0;
            limit = std::min(limit, beginning_.At());
        }
        return limit == Clock::time_point::max() ? readMs_
                                                 : std::min(readMs_, std::max(1, Remaining(limit)));
    }

    // After a TLS call that did not go through: waits for the socket when that helps.
    bool Retry(int result) const {
        switch (SSL_get_error(c_.ssl, result)) {
            case SSL_ERROR_WANT_READ:
                return Wait(POLLIN, ReadWait());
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
    const BodyRules rules_;
    const ApiHttpsServer::StallSource stall_;
    mutable Deadline beginning_;
    size_t bodyRead_ = 0;
    size_t offset_ = 0;
    bool answerHeadSeen_ = false;
    bool answerCloses_ = false;
    bool cut_ = false;
};

// Ends a connection that served its last request: the client hears the TLS close.
void Finish(ConnectionPtr connection) {
    if (connection->handshaken) {
        ERR_clear_error();
        SSL_shutdown(connection->ssl);
    }
}

// The local user who owns the client's end of a loopback connection, from the kernel's table
// of sockets (the connection's four addresses and ports name it); kNoOwner where the kernel
// does not tell (no socket diagnostics, or a client on another machine).
uint32_t PeerOwner(int diag, uint32_t &sequence, int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    if (diag < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return kNoOwner;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence;
    inet_diag_req_v2 &request = message.request;
    request.sdiag_family = static_cast<uint8_t>(local.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The client's socket: its source is our peer.
    if (local.ss_family == AF_INET) {
        const auto &ours = reinterpret_cast<const sockaddr_in &>(local);
        const auto &theirs = reinterpret_cast<const sockaddr_in &>(peer);
        request.id.idiag_sport = theirs.sin_port;
        request.id.idiag_dport = ours.sin_port;
        std::memcpy(request.id.idiag_src, &theirs.sin_addr, sizeof(theirs.sin_addr));
        std::memcpy(request.id.idiag_dst, &ours.sin_addr, sizeof(ours.sin_addr));
    } else if (local.ss_family == AF_INET6) {
        const auto &ours = reinterpret_cast<const sockaddr_in6 &>(local);
        const auto &theirs = reinterpret_cast<const sockaddr_in6 &>(peer);
        request.id.idiag_sport = theirs.sin6_port;
        request.id.idiag_dport = ours.sin6_port;
        std::memcpy(request.id.idiag_src, &theirs.sin6_addr, sizeof(theirs.sin6_addr));
        std::memcpy(request.id.idiag_dst, &ours.sin6_addr, sizeof(ours.sin6_addr));
    } else {
        return kNoOwner;
    }
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(diag, &message, sizeof(message), MSG_NOSIGNAL) != sizeof(message)) return kNoOwner;
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t received = ::recv(diag, answer, sizeof(answer), 0);
        if (received <= 0) return kNoOwner;
        size_t left = static_cast<size_t>(received);
        for (auto *h = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return kNoOwner;
            return static_cast<const inet_diag_msg *>(NLMSG_DATA(h))->idiag_uid;
        }
    }
}

// Answers a request whose framing not every reader reads alike, and ends the connection:
// what follows its head cannot be told from a next request.
void Refuse(Connection &c) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ERR_clear_error();
    if (SSL_write(c.ssl, kAnswer, sizeof(kAnswer) - 1) <= 0) return;
    ERR_clear_error();
    SSL_shutdown(c.ssl);
}

// Whether the beginning of a streamed body is at hand: kBodyLeadBytes of it, or all of it.
bool LeadAtHand(const Connection &c) {
    const size_t atHand = c.pending.size() - c.headBytes;
    if (atHand >= ApiHttpsServer::kBodyLeadBytes) return true;
    return c.chunked ? ChunksEnd(c.pending, c.headBytes) : atHand >= c.bodyLength;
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
          maxGrace_(std::chrono::seconds(server.read_timeout_sec_)),
          stall_(CurrentStallSource()),
          events_(std::move(events)),
          wakeFd_(events_->wake),
          stopFd_(events_->stop),
          diagFd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // A stop descriptor left readable by an earlier listening of this server is emptied.
        uint64_t count = 0;
        (void)!::read(stopFd_, &count, sizeof(count));
        // The kernel answers at once; a lost answer costs the listening thread no more.
        const timeval limit{0, 200000};
        if (diagFd_ >= 0) ::setsockopt(diagFd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~Stage() {
        if (diagFd_ >= 0) ::close(diagFd_);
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
        // SSL_read returns after a record that is not data (a key update) instead of reading
        // on while records come: no client holds the thread that reads it.
        SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
        ToFront(std::make_unique<Connection>(fd, ssl, nextSerial_++,
                                             PeerOwner(diagFd_, diagSequence_, fd)));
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
        connection->Reset(headTimeout_);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            incoming_.push_back(std::move(connection));
        }
        Wake();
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
                if (!connection->marked) SetDeadline(*connection, Clock::now());
                // A returned connection may hold its next request already.
                if (!Advance(*connection)) continue;
                if (connection->phase == Phase::kRefused) {
                    Refuse(*connection);
                    continue;
                }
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
                if (c.phase != Phase::kEligible) next = std::min(next, c.deadline.At());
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
                } else if ((revents != 0 || c.deadline.At() <= now) && !Advance(c)) {
                    // (Past its deadline, what came since the poll is still taken: the front's
                    // own delay is not the client's.)
                    keep = false;
                } else if (c.phase == Phase::kRefused) {
                    Refuse(c);
                    keep = false;
                } else if (c.phase == Phase::kComplete) {
                    HandOver(std::move(*it));
                    keep = false;
                } else if (c.phase != Phase::kEligible && Overdue(c, now)) {
                    // However it trickles in, a request not delivered in time is not waited
                    // for; nor is a larger body whose beginning does not arrive.
                    ++server_.overdue_;
                    keep = false;
                }
                it = keep ? std::next(it) : front.erase(it);
            }
        }
    }

    // Adds a connection to the front. A full front first drops one connection of the local
    // user who holds the most (the newcomer counted), so that one user's connections push out
    // only that user's: of those, the one that has made the least progress, the older of two
    // alike. A client that starts its handshake at once is never the one dropped while
    // connections of its user that have made no more progress are older.
    void Admit(std::list<ConnectionPtr> &front, ConnectionPtr connection) {
        if (front.size() >= kMaxFrontConnections) {
            ++server_.pushedOut_;
            std::unordered_map<uint32_t, size_t> held;
            size_t most = ++held[connection->owner];
            for (const auto &c : front) most = std::max(most, ++held[c->owner]);
            auto least = front.end();
            int leastProgress = held[connection->owner] == most ? connection->Progress() : INT_MAX;
            for (auto it = front.begin(); it != front.end(); ++it) {
                if (held[(*it)->owner] != most) continue;
                const int progress = (*it)->Progress();
                // The front is in order of arrival but for returned connections: serials decide.
                const uint64_t leastSerial =
                    least == front.end() ? connection->serial : (*least)->serial;
                if (progress < leastProgress ||
                    (progress == leastProgress && leastSerial > (*it)->serial)) {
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
                    if (c.phase != Phase::kEligible || c.leadAtHand != arrivedFirst ||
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
                } else if (c.pending.size() >= kMaxHeadBytes) {
                    return false;
                }
            }
            if (c.phase == Phase::kLeading && LeadAtHand(c)) {
                c.phase = Phase::kEligible;
                c.leadAtHand = true;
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

    // The limits on what the worker reads of a streamed body.
    BodyRules RulesFor(const Connection &c) const {
        BodyRules rules;
        if (!c.streaming) return rules;
        const auto pace =
            std::chrono::microseconds(c.bodyLength / kBodyLeadBytes * 1000000 +
                                      c.bodyLength % kBodyLeadBytes * 1000000 / kBodyLeadBytes);
        rules.wholeBy = Clock::now() + std::chrono::seconds(server_.read_timeout_sec_) + pace;
        if (!c.leadAtHand) {
            rules.lead =
                c.chunked ? 1
                          : static_cast<size_t>(std::min<uint64_t>(kBodyLeadBytes, c.bodyLength));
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
            closed = closed || stream.AnswerCloses() || stream.ReadCut();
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
    const Clock::duration maxGrace_;
    const StallSource stall_;
    const std::shared_ptr<Events> events_;
    const int wakeFd_;
    const int stopFd_;
    const int diagFd_;           // the listening thread's
    uint32_t diagSequence_ = 0;  // the listening thread's
    uint64_t nextSerial_ = 0;    // the listening thread's
    // The front thread's reading of the machine's stall.
    std::chrono::microseconds stallNow_{0};
    Clock::time_point stallRead_{};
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
