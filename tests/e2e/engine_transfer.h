// Helpers of the engine's end-to-end tests that move traffic: a TCP transfer through the
// tunnel checked end to end by SHA-256.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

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
inline int listen_tcp(const char *address, uint16_t port) {
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) return -1;
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) {
        close(ls);
        return -1;
    }
    return ls;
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
    Digest sent{}, got{};
    std::string failure;
    double seconds = 0;
};

// total bytes over TCP from host 0 to 10.77.0.2 (host 1), with SHA-256 of both ends.
inline Transfer transfer(const NetnsTopology &topo, uint64_t total) {
    constexpr uint16_t kPort = 5201;
    Transfer t;
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    std::thread server([&] {
        NetnsTopology::Enter enter(topo, 1);
        const int ls = listen_tcp("10.77.0.2", kPort);
        {
            std::lock_guard<std::mutex> lock(mu);
            listening = true;
        }
        cv.notify_all();
        if (ls < 0) return;
        set_timeouts(ls);
        const int fd = accept(ls, nullptr, nullptr);
        close(ls);
        if (fd < 0) return;
        set_timeouts(fd);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) {
                t.clean_end = n == 0;
                break;
            }
            EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
            t.received += static_cast<uint64_t>(n);
        }
        EVP_DigestFinal_ex(md, t.got.data(), nullptr);
        EVP_MD_CTX_free(md);
        close(fd);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return listening; });
    }
    const auto began = std::chrono::steady_clock::now();
    {
        NetnsTopology::Enter enter(topo, 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        set_timeouts(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            t.failure = std::string("connect: ") + strerror(errno);
        } else {
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            std::vector<uint8_t> buf(1 << 20);
            uint64_t state = 0x9e3779b97f4a7c15ull;
            for (uint64_t done = 0; done < total && t.failure.empty(); done += buf.size()) {
                fill(buf, state);
                EVP_DigestUpdate(md, buf.data(), buf.size());
                for (size_t off = 0; off < buf.size() && t.failure.empty();) {
                    const ssize_t w = write(fd, buf.data() + off, buf.size() - off);
                    if (w <= 0) {
                        t.failure = std::string("write: ") + strerror(errno);
                    } else {
                        off += static_cast<size_t>(w);
                    }
                }
            }
            EVP_DigestFinal_ex(md, t.sent.data(), nullptr);
            EVP_MD_CTX_free(md);
            shutdown(fd, SHUT_WR);
        }
        server.join();
        close(fd);
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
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
