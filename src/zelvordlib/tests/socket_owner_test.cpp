// The local user on the other end of a loopback connection, as the kernel's socket table tells.
#include "socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zelvor {
namespace {

// A socket address of `family` for `ip` and `port`.
sockaddr_storage Address(int family, const char *ip, uint16_t port, socklen_t &length) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &v4.sin_addr);
        length = sizeof(v4);
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip, &v6.sin6_addr);
        length = sizeof(v6);
    }
    return address;
}

// The two ends of a loopback connection whose client end a thread makes as `user` (its
// file-system identity, which the kernel gives a new socket), from `source`.
struct Ends {
    int accepted = -1;
    int client = -1;
    ~Ends() {
        if (accepted >= 0) ::close(accepted);
        if (client >= 0) ::close(client);
    }
};

void Connect(Ends &ends, int family, const char *listen, const char *source, uid_t user) {
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage address = Address(family, listen, 0, length);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return;
    }
    std::thread maker([&] {
        const int was = ::setfsuid(user);
        ends.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setfsuid(was);
        socklen_t fromLength = 0;
        sockaddr_storage from = Address(family, source, 0, fromLength);
        if (::bind(ends.client, reinterpret_cast<sockaddr *>(&from), fromLength) != 0 ||
            ::connect(ends.client, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            ::close(ends.client);
            ends.client = -1;
        }
    });
    maker.join();
    if (ends.client >= 0) ends.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
}

TEST(SocketOwners, TheClientsUserOverIpv4AndIpv6) {
    struct Row {
        const char *name;
        int family;
        const char *listen;
        const char *source;
    } rows[] = {
        {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
        {"IPv4 from another loopback address", AF_INET, "127.0.0.1", "127.0.0.23"},
        {"IPv6", AF_INET6, "::1", "::1"},
    };
    std::vector<uid_t> users = {::geteuid()};
    if (::geteuid() == 0) users.push_back(65534);  // only root makes sockets of another user
    SocketOwners owners;
    for (const Row &row : rows) {
        for (const uid_t user : users) {
            SCOPED_TRACE(std::string(row.name) + " as " + std::to_string(user));
            Ends ends;
            Connect(ends, row.family, row.listen, row.source, user);
            if (ends.client < 0 && row.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
            ASSERT_GE(ends.accepted, 0);
            EXPECT_EQ(owners.PeerOwner(ends.accepted), user);
        }
    }
}

TEST(SocketOwners, UnknownForWhatIsNoTcpConnection) {
    SocketOwners owners;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(owners.PeerOwner(pair[0]), SocketOwners::kUnknown);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(owners.PeerOwner(-1), SocketOwners::kUnknown);
    // A client end closed by its process belongs to nobody, whatever user made it (the kernel
    // tells its leftover as root's).
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of another user";
    Ends ends;
    Connect(ends, AF_INET, "127.0.0.1", "127.0.0.1", 65534);
    ASSERT_GE(ends.accepted, 0);
    ::close(ends.client);
    ends.client = -1;
    char byte;
    ASSERT_EQ(::recv(ends.accepted, &byte, 1, 0), 0);  // its end has come
    EXPECT_EQ(owners.PeerOwner(ends.accepted), SocketOwners::kUnknown);
}

}  // namespace
}  // namespace zelvor
