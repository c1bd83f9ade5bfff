// Small helpers of the engine's data-path tests: IP packets, relay frames, loopback sockets,
// and the process's threads and descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vyn_wire.h"

using Packet = std::vector<uint8_t>;

// An IPv4 UDP packet from src to dst with payload bytes of value fill (checksums are not
// computed: the engine never looks at them).
inline Packet ipv4_packet(const char *src, const char *dst, size_t payload, uint8_t fill = 0xab) {
    Packet p(20 + 8 + payload, fill);
    p[0] = 0x45;
    const uint16_t total = static_cast<uint16_t>(p.size());
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    memset(&p[20], 0, 8);
    return p;
}

inline Packet ipv6_packet(const char *src, const char *dst, size_t payload, uint8_t fill = 0xcd) {
    Packet p(40 + payload, fill);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 59;  // no next header
    p[7] = 64;
    inet_pton(AF_INET6, src, &p[8]);
    inet_pton(AF_INET6, dst, &p[24]);
    return p;
}

// A relay-by-address frame (type 3) that asks its receiver to send `inner` on to `to`.
inline Packet relay_by_address_frame(const uint8_t passcode[4], const sockaddr_in &to,
                                     const Packet &inner) {
    Packet f(VYN_UR0_HEADER + inner.size());
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = VYN_PAYLOAD_RELAY_BY_ADDRESS;
    memcpy(&f[4], &to.sin_addr, 4);
    memcpy(&f[8], &to.sin_port, 2);
    memcpy(&f[10], passcode, 4);
    memcpy(&f[14], inner.data(), inner.size());
    return f;
}

// Reads one datagram from fd within the time; empty on time-out. The default bound is a guard
// for a loaded machine: a test that expects nothing names a short time of its own.
inline Packet read_packet(int fd, int timeout_ms = 30000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    Packet buf(65536);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
inline int loopback_socket(uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t free_port() {
    uint16_t port = 0;
    close(loopback_socket(&port));
    return port;
}

inline size_t count_dir(const char *path) {
    size_t n = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') n++;
        }
        closedir(d);
    }
    return n;
}
inline size_t thread_count() {
    return count_dir("/proc/self/task");
}
inline size_t fd_count() {
    return count_dir("/proc/self/fd");
}

// Polls until done holds; the bound is a guard for a loaded machine.
inline bool eventually(const std::function<bool()> &done, int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A UDP socket on 127.0.0.1 or ::1 that stands for a peer: frames the engine sends to the peer
// arrive here.
struct Receiver {
    int fd = -1;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    bool ipv6 = false;
    Receiver() = default;
    explicit Receiver(bool six) : ipv6(six) {
        fd = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (six) {
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            bind(fd, reinterpret_cast<sockaddr *>(&v6), sizeof(v6));
            socklen_t len = sizeof(v6);
            getsockname(fd, reinterpret_cast<sockaddr *>(&v6), &len);
        } else {
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr *>(&v4), sizeof(v4));
            socklen_t len = sizeof(v4);
            getsockname(fd, reinterpret_cast<sockaddr *>(&v4), &len);
        }
    }
    ~Receiver() {
        if (fd >= 0) close(fd);
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    // A frame that is expected (the default bound is a guard); one that must not come names a
    // short time of its own.
    Packet take(int timeout_ms = 10000) const { return read_packet(fd, timeout_ms); }
};
