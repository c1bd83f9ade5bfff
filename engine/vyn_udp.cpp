#include "vyn_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vyn_alloc.h"

struct vyn_udp_batch {
    uint32_t count;
    int fd;
    mmsghdr msgs[VYN_UDP_BATCH_FRAMES];
    iovec iov[VYN_UDP_BATCH_FRAMES];
    sockaddr_in6 to[VYN_UDP_BATCH_FRAMES];
    uint8_t data[VYN_UDP_BATCH_FRAMES][VYN_UDP_BATCH_FRAME_MAX];
};

namespace {

thread_local vyn_udp_batch *tl_batch = nullptr;

void flush(vyn_udp_batch *b) {
    uint32_t done = 0;
    while (done < b->count) {
        const int n = sendmmsg(b->fd, b->msgs + done, b->count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The datagram at the head is refused (an unreachable address, say): skip it, the
            // rest still go.
            done++;
            continue;
        }
        done += static_cast<uint32_t>(n);
    }
    b->count = 0;
}

}  // namespace

int vyn_bind_udp_socket_ipv4(int fd, const char *address, uint16_t port) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (address != nullptr && address[0] != '\0' &&
        inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        printf("bind host[%s] port[%d]\n", address, port);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        perror("bind");
        return -1;
    }
    return 0;
}

int vyn_bind_udp_socket_ipv6(int fd, const char *address, uint16_t port) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    if (address != nullptr && address[0] != '\0' &&
        inet_pton(AF_INET6, address, &sa.sin6_addr) != 1) {
        printf("bind host[%s] port[%d]\n", address, port);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        printf("bind host[%s] port[%d]\n", address == nullptr ? "::" : address, port);
        perror("bind");
        return -1;
    }
    return 0;
}

void vyn_udp_socket_buffers(int fd) {
    const int size = VYN_UDP_SOCKET_BUFFER;
    // Forced sizes pass the system's ceiling; without the right to force them, ask for what
    // the ceiling allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
}

uint16_t vyn_udp_bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

vyn_udp_batch *vyn_udp_batch_create(vyn_heap *heap) {
    auto *b = static_cast<vyn_udp_batch *>(vyn_heap_zalloc(heap, sizeof(vyn_udp_batch)));
    if (b == nullptr) return nullptr;
    b->fd = -1;
    for (uint32_t i = 0; i < VYN_UDP_BATCH_FRAMES; i++) {
        b->iov[i].iov_base = b->data[i];
        b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
        b->msgs[i].msg_hdr.msg_name = &b->to[i];
    }
    return b;
}

void vyn_udp_batch_free(vyn_heap *heap, vyn_udp_batch *batch) {
    if (batch == nullptr) return;
    if (tl_batch == batch) tl_batch = nullptr;
    vyn_heap_free(heap, batch);
}

void vyn_udp_batch_open(vyn_udp_batch *batch) {
    if (tl_batch != nullptr && tl_batch != batch && tl_batch->count > 0) flush(tl_batch);
    tl_batch = batch;
}

void vyn_udp_batch_flush() {
    if (tl_batch != nullptr && tl_batch->count > 0) flush(tl_batch);
}

ssize_t vyn_udp_sendto(int fd, const void *data, size_t len, const sockaddr *to, socklen_t to_len) {
    if (fd < 0) return -1;
    vyn_udp_batch *b = tl_batch;
    if (b != nullptr && len <= VYN_UDP_BATCH_FRAME_MAX && to_len <= sizeof(sockaddr_in6)) {
        if (b->count > 0 && b->fd != fd) flush(b);
        const uint32_t i = b->count;
        memcpy(b->data[i], data, len);
        b->iov[i].iov_len = len;
        memcpy(&b->to[i], to, to_len);
        b->msgs[i].msg_hdr.msg_namelen = to_len;
        b->fd = fd;
        b->count = i + 1;
        if (b->count == VYN_UDP_BATCH_FRAMES) flush(b);
        return static_cast<ssize_t>(len);
    }
    // Whatever the batch holds leaves first, so the order of this thread's datagrams stays.
    if (b != nullptr && b->count > 0) flush(b);
    ssize_t n;
    do {
        n = sendto(fd, data, len, 0, to, to_len);
    } while (n < 0 && errno == EINTR);
    return n;
}
