#include "socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace zelvor {

namespace {

// The port and address of an IPv4 or IPv6 socket address, in the form the kernel's socket
// table keys them (network byte order, the address in the first bytes of four words); false
// for any other family.
bool Endpoint(const sockaddr_storage &address, __be16 &port, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof(words));
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        port = v4.sin_port;
        std::memcpy(words, &v4.sin_addr, sizeof(v4.sin_addr));
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, sizeof(v6.sin6_addr));
        return true;
    }
    return false;
}

}  // namespace

SocketOwners::SocketOwners()
    : diag_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    const timeval limit{0, 200000};
    if (diag_ >= 0) ::setsockopt(diag_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

SocketOwners::~SocketOwners() {
    if (diag_ >= 0) ::close(diag_);
}

uint32_t SocketOwners::PeerOwner(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    if (diag_ < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return kUnknown;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    inet_diag_req_v2 &request = message.request;
    request.sdiag_family = static_cast<uint8_t>(local.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The client's socket: its source is our peer.
    if (!Endpoint(peer, request.id.idiag_sport, request.id.idiag_src) ||
        !Endpoint(local, request.id.idiag_dport, request.id.idiag_dst))
        return kUnknown;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(diag_, &message, sizeof(message), MSG_NOSIGNAL) != sizeof(message)) return kUnknown;
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t received = ::recv(diag_, answer, sizeof(answer), 0);
        if (received <= 0) return kUnknown;
        size_t left = static_cast<size_t>(received);
        for (auto *h = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence_) continue;  // a late answer to an earlier question
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return kUnknown;
            // A client end that its process closed (an entry of the kernel's own, waiting to
            // time out) has no owner any more: the kernel reports it as root's.
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            return found->idiag_inode == 0 ? kUnknown : found->idiag_uid;
        }
    }
}

}  // namespace zelvor
