// Helpers of the engine's end-to-end tests that move traffic: TCP transfers through the tunnel,
// over one or several connections, checked end to end by SHA-256.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "netns.h"

namespace engine_e2e {

using zelvor::test::NetnsTopology;

inline void set_timeouts(int fd) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP socket listening on ADDRESS:PORT in the calling thread's namespace; -1 when it cannot.
inline int listen_tcp(const char *address, uint16_t port, int backlog = 1) {
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) return -1;
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, backlog) != 0) {
        close(ls);
        return -1;
    }
    return ls;
}

// A TCP connection to ADDRESS:PORT from the calling thread's namespace, with the time-outs;
// -1 (errno kept) when it cannot be made.
inline int connect_tcp(const char *address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Pseudo-random bytes that both ends can make.
inline void fill(std::vector<uint8_t> &buf, uint64_t &state) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&buf[i], &state, 8);
    }
}

using Digest = std::array<uint8_t, 32>;

struct Transfer {
    uint64_t received = 0;
    bool clean_end = false;
    // SHA-256 of the data of each stream, in an order both ends agree on (sorted), combined.
    Digest sent{}, got{};
    std::string failure;
    double seconds = 0;
};

// The digests of several streams as one: SHA-256 of their sorted concatenation, so that the
// order in which connections were accepted does not matter.
inline Digest combined(std::vector<Digest> parts) {
    std::sort(parts.begin(), parts.end());
    Digest out{};
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (const Digest &d : parts) EVP_DigestUpdate(md, d.data(), d.size());
    EVP_DigestFinal_ex(md, out.data(), nullptr);
    EVP_MD_CTX_free(md);
    return out;
}

// total bytes over TCP from host 0 to 10.77.0.2 (host 1) in `streams` parallel connections,
// with SHA-256 of both ends. Each connection writes its share in writes of up to 1 MiB.
inline Transfer transfer(const NetnsTopology &topo, uint64_t total, int streams = 1) {
    constexpr uint16_t kPort = 5201;
    Transfer t;
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    std::vector<Digest> got;
    bool all_clean = true;
    std::thread server([&] {
        NetnsTopology::Enter enter(topo, 1);
        const int ls = listen_tcp("10.77.0.2", kPort, streams);
        {
            std::lock_guard<std::mutex> lock(mu);
            listening = true;
        }
        cv.notify_all();
        if (ls < 0) return;
        set_timeouts(ls);
        std::vector<std::thread> readers;
        for (int i = 0; i < streams; i++) {
            const int fd = accept(ls, nullptr, nullptr);
            if (fd < 0) break;
            readers.emplace_back([&, fd] {
                set_timeouts(fd);
                EVP_MD_CTX *md = EVP_MD_CTX_new();
                EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
                std::vector<uint8_t> buf(1 << 16);
                uint64_t received = 0;
                bool clean = false;
                for (;;) {
                    const ssize_t n = read(fd, buf.data(), buf.size());
                    if (n <= 0) {
                        clean = n == 0;
                        break;
                    }
                    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
                    received += static_cast<uint64_t>(n);
                }
                Digest d{};
                EVP_DigestFinal_ex(md, d.data(), nullptr);
                EVP_MD_CTX_free(md);
                close(fd);
                std::lock_guard<std::mutex> lock(mu);
                got.push_back(d);
                t.received += received;
                all_clean = all_clean && clean;
            });
        }
        close(ls);
        for (std::thread &r : readers) r.join();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return listening; });
    }
    const auto began = std::chrono::steady_clock::now();
    std::vector<Digest> sent(static_cast<size_t>(streams));
    std::vector<std::string> failures(static_cast<size_t>(streams));
    std::vector<std::thread> writers;
    for (int i = 0; i < streams; i++) {
        writers.emplace_back([&, i] {
            NetnsTopology::Enter enter(topo, 0);
            std::string &failure = failures[static_cast<size_t>(i)];
            const int fd = connect_tcp("10.77.0.2", kPort);
            if (fd < 0) {
                failure = std::string("connect: ") + strerror(errno);
                return;
            }
            const uint64_t share = total / static_cast<uint64_t>(streams) +
                                   (i == 0 ? total % static_cast<uint64_t>(streams) : 0);
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            std::vector<uint8_t> buf(1 << 20);
            uint64_t state = 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(i);
            for (uint64_t done = 0; done < share && failure.empty();) {
                fill(buf, state);
                const size_t chunk =
                    static_cast<size_t>(std::min<uint64_t>(buf.size(), share - done));
                EVP_DigestUpdate(md, buf.data(), chunk);
                for (size_t off = 0; off < chunk && failure.empty();) {
                    const ssize_t w = write(fd, buf.data() + off, chunk - off);
                    if (w <= 0) {
                        failure = std::string("write: ") + strerror(errno);
                    } else {
                        off += static_cast<size_t>(w);
                    }
                }
                done += chunk;
            }
            EVP_DigestFinal_ex(md, sent[static_cast<size_t>(i)].data(), nullptr);
            EVP_MD_CTX_free(md);
            shutdown(fd, SHUT_WR);
            // The reader's end closes the connection; waiting for it keeps the time honest.
            char c;
            while (read(fd, &c, 1) > 0) {
            }
            close(fd);
        });
    }
    for (std::thread &w : writers) w.join();
    server.join();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const std::string &f : failures) {
        if (t.failure.empty()) t.failure = f;
    }
    t.clean_end = all_clean && static_cast<int>(got.size()) == streams;
    t.sent = combined(sent);
    t.got = combined(got);
    return t;
}

inline double mbit_per_s(const Transfer &t, uint64_t total) {
    return (total * 8 / 1e6) / t.seconds;
}

// Every one of the `total` bytes arrived, the same bytes, and the stream ended cleanly.
inline void expect_intact(const Transfer &t, uint64_t total) {
    EXPECT_TRUE(t.clean_end);
    EXPECT_EQ(t.received, total);
    EXPECT_EQ(t.got, t.sent);
}

}  // namespace engine_e2e
