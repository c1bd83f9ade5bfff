/*
 * Carries HTTP bytes over one TLS connection, turning OpenSSL's want-read and want-write results
 * into bounded poll waits that a second descriptor can end early. Reads use up the bytes already
 * pending before calling SSL_read, and both routes pass through the chunk check, so framing is
 * followed without gaps. Deadlines are worked out afresh before each SSL_read from what has
 * arrived so far. Writes also look at the outgoing head to learn whether the answer closes the
 * connection.
 */
#include "api_front_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zelvor::front {

namespace {

// A failed lookup or another address family leaves an empty ip and port 0.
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

}  // namespace

TlsStream::TlsStream(Connection &connection, int stopFd, time_t readSec, time_t writeSec,
                     const BodyRules &rules, ApiHttpsServer::StallSource stall)
    : c_(connection),
      stopFd_(stopFd),
      readMs_(static_cast<int>(readSec * 1000)),
      writeMs_(static_cast<int>(writeSec * 1000)),
      rules_(rules),
      stall_(std::move(stall)),
      start_(Clock::now()) {
    // Body bytes that came in with the head count towards the pace: 700 pending bytes with the
    // body starting at 500 give 200 arrived.
    if (rules_.streaming && c_.pending.size() > rules_.bodyStart)
        arrived_ = c_.pending.size() - rules_.bodyStart;
    if (rules_.chunked) chunks_.emplace(rules_.maxBytes);
    if (rules_.lead > 0) StartBeginning();
}

ssize_t TlsStream::read(char *ptr, size_t size) {
    if (offset_ < c_.pending.size()) {
        const size_t n = std::min(size, c_.pending.size() - offset_);
        std::memcpy(ptr, c_.pending.data() + offset_, n);
        const size_t at = offset_;
        offset_ += n;
        if (!TakeBody(ptr, n, at)) return Cut(-1);
        return static_cast<ssize_t>(n);
    }
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
        // Past its deadlines a body is not read on, however it arrives; nor is a stream
        // of key updates (each a pass through SSL_read, which returns after one).
        if (ReadWait() == 0 || c_.TooManyLateMessages()) return Cut(-1);
        // SSL_get_error also looks at this thread's error queue, so an old entry would make a mere
        // want-read look fatal.
        ERR_clear_error();
        const int n = SSL_read(c_.ssl, ptr, chunk);
        if (n > 0) {
            arrived_ += static_cast<size_t>(n);
            // Each arrival renews this idle limit; the overall limit counted from start_ is not
            // renewed.
            readBy_ = Clock::now() + std::chrono::milliseconds(readMs_);
            // SIZE_MAX lies past any bodyStart, so all of these bytes are taken as body.
            if (!TakeBody(ptr, static_cast<size_t>(n), SIZE_MAX)) return Cut(-1);
            return n;
        }
        if (c_.TooManyLateMessages()) return Cut(-1);
        const int error = SSL_get_error(c_.ssl, n);
        // A wait that ran out is judged above: a deadline the machine's stall moved is
        // waited for on.
        if (error == SSL_ERROR_WANT_READ && Wait(POLLIN, ReadWait()) != Waited::kStopped) continue;
        if (error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, writeMs_) == Waited::kReady) continue;
        // Zero is kept for the peer's orderly TLS close; other failures give -1.
        return Cut(error == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
}

ssize_t TlsStream::write(const char *ptr, size_t size) {
    // A client that waited for "100 Continue" has its body's time from now on: the wait
    // for its turn was not its own.
    if (rules_.streaming && size >= 13 && std::memcmp(ptr, "HTTP/1.1 100 ", 13) == 0) {
        start_ = Clock::now();
        if (rules_.lead > 0) StartBeginning();
    }
    // Done before the loop, so a retried SSL_write does not examine the same bytes again.
    NoteAnswerHead(ptr, size);
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    // OpenSSL wants a retried write to repeat the same buffer and length, so neither changes
    // within the loop.
    for (;;) {
        ERR_clear_error();
        const int n = SSL_write(c_.ssl, ptr, chunk);
        if (n > 0) return n;
        const int error = SSL_get_error(c_.ssl, n);
        const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                             : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                             : 0;
        if (events == 0 || Wait(events, writeMs_) != Waited::kReady) return -1;
    }
}

void TlsStream::get_remote_ip_and_port(std::string &ip, int &port) const {
    AddressOf(c_.fd, true, ip, port);
}

void TlsStream::get_local_ip_and_port(std::string &ip, int &port) const {
    AddressOf(c_.fd, false, ip, port);
}

void TlsStream::NoteAnswerHead(const char *ptr, size_t size) {
    if (answerHeadSeen_) return;
    std::string head(ptr, std::min<size_t>(size, ApiHttpsServer::kMaxHeadBytes));
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.rfind("HTTP/1.1 100 ", 0) == 0) return;
    answerHeadSeen_ = true;
    const size_t end = head.find("\r\n\r\n");
    // The last header's line end is kept (end + 2), as the search below needs a CRLF on both sides
    // of the header.
    head = head.substr(0, end == std::string::npos ? head.size() : end + 2);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    answerCloses_ = head.find("\r\nconnection: close\r\n") != std::string::npos;
}

bool TlsStream::TakeBody(const char *bytes, size_t size, size_t at) {
    if (!chunks_) return true;
    if (at < rules_.bodyStart) {
        // With bodyStart 500, a piece of 100 bytes at 450 loses its first 50 to the head, and the
        // other 50 go to the chunk parser.
        const size_t head = std::min(size, rules_.bodyStart - at);
        bytes += head;
        size -= head;
    }
    if (size == 0) return true;
    // Taken before the parser runs: bytes that follow a finished body are refused, whereas the
    // piece that finishes it passes.
    const bool ended = chunks_->state() == ChunkedBody::State::kEnd;
    return !ended && chunks_->Take(bytes, size) == size &&
           chunks_->state() != ChunkedBody::State::kBad;
}

// Milliseconds the next read may wait, with 0 kept for a deadline that has passed.
int TlsStream::ReadWait() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point limit = readBy_;
    if (rules_.streaming) {
        limit = std::min(limit, start_ + rules_.readTimeout +
                                    Pace(std::min<uint64_t>(arrived_, rules_.maxBytes)));
    }
    if (now >= limit) return 0;
    if (rules_.streaming && !Begun()) {
        // The stall source reads files: it is asked only once the beginning is due.
        if (now >= beginning_.At() && beginning_.Passed(now, stall_(), rules_.maxGrace)) return 0;
        // Waking no later than this lets the loop in read() judge the beginning again.
        limit = std::min(limit, beginning_.At());
    }
    // Less than a millisecond left must not round down to 0, which read() takes as expired.
    return std::max(1, Remaining(limit));
}

// The socket wins when both descriptors are ready. An error or hangup counts as ready, so the next
// SSL call reports it; a poll failure other than EINTR counts as stopped.
TlsStream::Waited TlsStream::Wait(short events, int timeoutMs) const {
    pollfd fds[2] = {{c_.fd, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[0].revents & (events | POLLERR | POLLHUP)) != 0) return Waited::kReady;
        return n == 0 ? Waited::kTimedOut : Waited::kStopped;
    }
}

void Finish(ConnectionPtr connection) {
    // SSL_shutdown is an error before the handshake is complete. It is called once, without
    // waiting for the peer's close.
    if (connection->handshaken) {
        ERR_clear_error();
        SSL_shutdown(connection->ssl);
    }
}

void Refuse(Connection &c) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ERR_clear_error();
    // The - 1 keeps the terminating NUL off the wire. After a failed write no shutdown is tried,
    // as OpenSSL forbids it after a fatal error.
    if (SSL_write(c.ssl, kAnswer, sizeof(kAnswer) - 1) <= 0) return;
    ERR_clear_error();
    SSL_shutdown(c.ssl);
}

}  // namespace zelvor::front
