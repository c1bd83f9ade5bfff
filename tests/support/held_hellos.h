// Loopback connections, and TLS clients that hold back the flight they send next, so that many
// of them reach a server at once: a hello, or a second hello after the server asked for the key
// share in another group (a hello retry). For the local API front's tests and benchmarks.
#pragma once

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelvor::held_hellos {

// A TCP connection to `port` on loopback, made as the thread's file system user (the kernel
// names the socket's owner so); -1 when it could not be made.
inline int ConnectTo(int port) {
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

// The client's first flight (its hello), written into memory rather than sent; empty when the
// handshake did not stop to wait for the server's answer. The client reads what comes next
// from memory too, until its socket is given to it (SSL_set_fd).
inline std::string FirstFlight(SSL *ssl) {
    BIO *flight = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), flight);
    SSL_set_connect_state(ssl);
    if (SSL_get_error(ssl, SSL_connect(ssl)) != SSL_ERROR_WANT_READ) return "";
    char *bytes = nullptr;
    const long size = BIO_get_mem_data(flight, &bytes);
    const std::string hello = size > 0 ? std::string(bytes, static_cast<size_t>(size)) : "";
    (void)BIO_reset(flight);
    return hello;
}

// The second hello of a client on the connected socket `fd`: its first hello goes out, the
// server's retry request is read, and what the client would send next is returned (empty when
// the server asked for nothing more, or did not answer within `timeoutMs`).
inline std::string SecondHello(SSL *ssl, int fd, int timeoutMs = 30000) {
    const std::string first = FirstFlight(ssl);
    if (first.empty() ||
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))
        return "";
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return "";
        char got[4096];
        const ssize_t n = ::recv(fd, got, sizeof(got), 0);
        if (n <= 0) return "";
        BIO_write(SSL_get_rbio(ssl), got, static_cast<int>(n));
        if (SSL_get_error(ssl, SSL_connect(ssl)) != SSL_ERROR_WANT_READ) return "";
        char *bytes = nullptr;
        const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &bytes);
        if (size > 0) {
            const std::string second(bytes, static_cast<size_t>(size));
            (void)BIO_reset(SSL_get_wbio(ssl));
            return second;
        }
    }
}

// Clients on connected sockets, each holding the flight it sends next: its hello, or (with
// `second`) its second hello, for which its context must offer first a key share in a group
// the server does not take. The sockets stay the caller's.
struct Flights {
    Flights(SSL_CTX *ctx, const std::vector<int> &sockets, bool second) : fds(sockets) {
        for (int fd : fds) {
            SSL *ssl = SSL_new(ctx);
            ssls.push_back(ssl);
            next.push_back(second ? SecondHello(ssl, fd) : FirstFlight(ssl));
        }
    }
    ~Flights() {
        for (SSL *ssl : ssls) SSL_free(ssl);
    }
    Flights(const Flights &) = delete;
    Flights &operator=(const Flights &) = delete;

    // Whether every client holds a flight.
    bool Ready() const {
        for (const std::string &flight : next)
            if (flight.empty()) return false;
        return true;
    }
    // Sends every held flight, one client after the other; false when one did not go whole.
    bool SendAll() const {
        for (size_t i = 0; i < fds.size(); ++i)
            if (::send(fds[i], next[i].data(), next[i].size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(next[i].size()))
                return false;
        return true;
    }
    // How many clients have the server's answer at hand now.
    size_t Answered() const {
        std::vector<pollfd> all;
        for (int fd : fds) all.push_back(pollfd{fd, POLLIN, 0});
        const int ready = ::poll(all.data(), all.size(), 0);
        return ready > 0 ? static_cast<size_t>(ready) : 0;
    }

    std::vector<int> fds;
    std::vector<SSL *> ssls;
    std::vector<std::string> next;
};

}  // namespace zelvor::held_hellos
