// One client connection of the local API server's front, and the request worker's view of it:
// the connection's TLS state and the bytes read of it, the deadlines that the machine's stall
// moves, and the stream through which the HTTP library reads a request and writes its answer,
// bounded by the server's time-outs and a body's rules. For api_https_server.cpp alone.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api_front_users.h"
#include "api_https_server.h"
#include "http_framing.h"

namespace zelvor::front {

// Where a connection stands in the front.
enum class Phase {
    kReading,   // handshake, head, or a body small enough for the front to read whole
    kComplete,  // ready for a request worker
    kLeading,   // a larger body announced, its beginning not yet at hand
    kEligible,  // a larger body began to arrive (or the client waits for "100 Continue")
    kRefused,   // a head whose framing is not read alike by every reader: answered 400
};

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
    Connection(int socket, uint64_t order, uint32_t user, Holders &holders)
        : fd(socket), serial(order), owner(user), holders_(holders) {
        holders_.Add(owner);
    }
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        // It left in vain when the server did its costly step for it and it went no further
        // (as a client without the key goes); not when the front or a full queue turned it
        // away, nor when it left before that step.
        holders_.Remove(owner, costlyDone && !handshaken);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Its TLS state, made when the front first works on it (a connection pushed out before
    // that costs no more than its socket).
    bool StartTls(SSL_CTX *context) {
        if (ssl) return true;
        ssl = SSL_new(context);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
        SSL_set_accept_state(ssl);
        // SSL_read returns after a record that is not data (a key update) instead of reading
        // on while records come: no client holds the thread that reads it.
        SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
        SSL_set_msg_callback(ssl, OnMessage);
        SSL_set_msg_callback_arg(ssl, this);
        return true;
    }

    // How far its handshake got, in the steps TLS took: none, bytes come that the front has not
    // read yet (perhaps a hello: a client that starts at once), its hello read (as far as a
    // client without the key gets), the handshake done. Bytes of an unfinished record that the
    // front read count for nothing.
    int Progress() const { return handshaken ? 3 : helloRead ? 2 : unread ? 1 : 0; }
    // Its rank when it may make room for another user's connection: as its progress, but one
    // whose bytes wait for the front (a hello that waits for its turn, a client's answer to
    // the front's) ranks above one whose hello was answered and that waits for its client:
    // that one had its chance, this one has not.
    int Standing() const { return handshaken ? 3 : unread ? 2 : helloRead ? 1 : 0; }

    // Whether bytes wait in its socket that nobody read (before its handshake only).
    void NoteUnread() {
        int bytes = 0;
        unread = !handshaken && ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
    }

    // Whether its next step may be the costly one: the server's signature over its hello (or,
    // where the key exchange is the server key's own, the decryption of the client's share).
    // A hello answered by a retry request (its key share in a group the front does not take)
    // cost little: the second hello is as costly as a first one, and waits for its turn alike.
    bool HelloDue() const { return phase == Phase::kReading && !handshaken && !costlyDone; }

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
        leadChunks.reset();
        leadChunksAt = 0;
        headTimeout = timeout;
        marked = false;
        events = POLLIN;
    }

    // Told of every TLS message read or written on the connection, on the thread that reads it.
    static void OnMessage(int written, int, int contentType, const void *bytes, size_t length,
                          SSL *, void *self) {
        if (contentType != SSL3_RT_HANDSHAKE || length == 0) return;
        auto &c = *static_cast<Connection *>(self);
        const unsigned char type = *static_cast<const unsigned char *>(bytes);
        if (written != 0) {
            // What the server signs: its certificate's proof (TLS 1.3) or its key share (1.2).
            if (type == SSL3_MT_CERTIFICATE_VERIFY || type == SSL3_MT_SERVER_KEY_EXCHANGE)
                c.costlyDone = true;
        } else if (c.handshaken) {
            ++c.lateMessages;
        } else if (type == SSL3_MT_CLIENT_HELLO) {
            c.helloRead = true;
        } else if (type == SSL3_MT_CLIENT_KEY_EXCHANGE) {
            c.costlyDone = true;  // decrypted with the server's key, or its share taken
        }
    }

    int fd;
    SSL *ssl = nullptr;
    const uint64_t serial;  // order of arrival: the older goes first among equals
    const uint32_t owner;   // the local user of its client, or SocketOwners::kUnknown
    bool handshaken = false;
    bool helloRead = false;   // how far it got, for the rank of progress
    bool costlyDone = false;  // the server's costly step for it is behind: its hello had its turn
    bool unread = false;
    int lateMessages = 0;
    std::string pending;
    size_t requests = 0;
    Clock::duration headTimeout{};
    bool marked = false;  // its deadline is set
    Deadline deadline;
    short events = POLLIN;
    short revents = 0;  // what the front's last poll found

    Phase phase = Phase::kReading;
    size_t headBytes = 0;     // length of the head in `pending`, once it is complete
    size_t need = 0;          // bytes of `pending` that make the request whole in the front
    bool streaming = false;   // its body is read by the request worker
    bool large = false;       // ... and is above kLargeBodyBytes, or of unknown length
    bool chunked = false;     // ... and comes in chunks
    uint64_t bodyLength = 0;  // ... of this length (the body limit for chunks)
    bool leadAtHand = false;  // ... and its beginning is in `pending`
    // The chunks of its beginning as far as the front read them, and where that reading stands
    // in `pending`: each pass reads only what came since.
    std::optional<ChunkedBody> leadChunks;
    size_t leadChunksAt = 0;

  private:
    Holders &holders_;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Milliseconds from now to `deadline` (0 once it passed).
inline int Remaining(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    if (deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// How long `bytes` take at kBodyLeadBytes a second.
inline Clock::duration Pace(uint64_t bytes) {
    constexpr uint64_t rate = ApiHttpsServer::kBodyLeadBytes;
    return std::chrono::microseconds(bytes / rate * 1000000 + bytes % rate * 1000000 / rate);
}

// The limits on the part of a body that a request worker reads from the connection.
struct BodyRules {
    bool streaming = false;
    // The body as a whole may take the read time-out plus what has arrived of it (from the
    // worker's start, or its "100 Continue") at kBodyLeadBytes a second, counted up to
    // `maxBytes`: a body that trickles runs out of time however each byte keeps within the
    // read time-out.
    Clock::duration readTimeout{};
    uint64_t maxBytes = 0;
    // Where the body begins in the bytes the front read, and whether it comes in chunks (each
    // byte the library takes of them is read here too, the one way).
    size_t bodyStart = 0;
    bool chunked = false;
    // Bytes that make its beginning (none when the front had it at hand; for chunks, their end
    // too), due within `beginWithin` of the worker's start or of its "100 Continue",
    // whichever is later.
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
              const BodyRules &rules, ApiHttpsServer::StallSource stall);

    bool is_readable() const override {
        return offset_ < c_.pending.size() || SSL_pending(c_.ssl) > 0 ||
               (ReadWait() > 0 && Wait(POLLIN, ReadWait()) == Waited::kReady);
    }
    bool is_writable() const override { return Wait(POLLOUT, writeMs_) == Waited::kReady; }

    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return c_.fd; }

    // What the request parser did not take (a pipelined next request), for the front.
    std::string Leftover() const { return c_.pending.substr(offset_); }
    // Whether the answer said it ends the connection (a refusal whose body was never read):
    // the library keeps a connection open unless the request asked for the end.
    bool AnswerCloses() const { return answerCloses_; }
    // Whether a read of the connection failed (an end, an error, a deadline, chunks not read
    // the one way): the library may still answer, but where the next request would begin is
    // unknown.
    bool ReadCut() const { return cut_; }
    // Whether the library took the chunks of a chunked body to their end, as read here: a
    // body it left earlier leaves the next request's beginning unknown too.
    bool ChunksTaken() const { return !chunks_ || chunks_->state() == ChunkedBody::State::kEnd; }

  private:
    // The library writes an answer's status line and headers in one piece (after a "100
    // Continue" of its own, when the client asked for one).
    void NoteAnswerHead(const char *ptr, size_t size);

    // Reads the chunks of a body as the library takes them (`at`: where the bytes lie in what
    // the front read, SIZE_MAX for bytes from the socket): false once they differ from the
    // one framing, or once the library reads on past their end.
    bool TakeBody(const char *bytes, size_t size, size_t at);

    ssize_t Cut(ssize_t result) {
        cut_ = true;
        return result;
    }

    void StartBeginning() { beginning_ = Deadline(Clock::now() + rules_.beginWithin, stall_()); }

    // Whether the body's beginning is in: its first `lead` bytes, or for chunks their end.
    bool Begun() const {
        return arrived_ >= rules_.lead || (chunks_ && chunks_->state() == ChunkedBody::State::kEnd);
    }

    // How long a read may wait now (milliseconds; 0 once a deadline passed): the read time-out
    // since the last bytes, and for a streamed body its deadlines.
    int ReadWait() const;

    enum class Waited { kReady, kTimedOut, kStopped };
    // What the socket has at hand is still taken after a stop; only waiting ends.
    Waited Wait(short events, int timeoutMs) const;

    Connection &c_;
    const int stopFd_;
    const int readMs_;
    const int writeMs_;
    const BodyRules rules_;
    const ApiHttpsServer::StallSource stall_;
    Clock::time_point start_;
    Clock::time_point readBy_ = Clock::now() + std::chrono::milliseconds(readMs_);
    mutable Deadline beginning_;
    std::optional<ChunkedBody> chunks_;
    uint64_t arrived_ = 0;  // bytes of the body that came, those the front read included
    size_t offset_ = 0;
    bool answerHeadSeen_ = false;
    bool answerCloses_ = false;
    bool cut_ = false;
};

// Ends a connection that served its last request: the client hears the TLS close.
void Finish(ConnectionPtr connection);

// Answers a request whose framing not every reader reads alike, and ends the connection:
// what follows its head cannot be told from a next request.
void Refuse(Connection &c);

}  // namespace zelvor::front
