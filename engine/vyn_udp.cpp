#include "vyn_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vyn_alloc.h"
#include "vyn_drop.h"

namespace {

constexpr size_t kSegmentControl = CMSG_SPACE(sizeof(uint16_t));
// What one segmented send may carry: the kernel's segment limit and one IP datagram.
constexpr uint32_t kMaxSegments = 64;
constexpr uint32_t kMaxSegmentedBytes = 65000;

}  // namespace

struct vyn_udp_batch {
    uint32_t count;
    int fd;
    vyn_drop_counters *drops;
    // The send lock of the peer whose counters the datagrams carry, or null: taken through the
    // batch (vyn_udp_batch_lock) on its thread and released by nothing but the batch's flush,
    // once those datagrams have left.
    pthread_mutex_t *held;
    iovec iov[VYN_UDP_BATCH_FRAMES];
    sockaddr_in6 to[VYN_UDP_BATCH_FRAMES];
    socklen_t to_len[VYN_UDP_BATCH_FRAMES];
    // One message per run of datagrams to one address; a run of equal sizes (the last may be
    // shorter) leaves as one segmented send.
    mmsghdr msgs[VYN_UDP_BATCH_FRAMES];
    alignas(cmsghdr) uint8_t control[VYN_UDP_BATCH_FRAMES][kSegmentControl];
    uint8_t data[VYN_UDP_BATCH_FRAMES][VYN_UDP_BATCH_FRAME_MAX];
};

namespace {

thread_local vyn_udp_batch *tl_batch = nullptr;
// Cleared for good when the kernel refuses segmented sends.
std::atomic<bool> g_segment{true};

bool same_address(const vyn_udp_batch *b, uint32_t i, uint32_t j) {
    return b->to_len[i] == b->to_len[j] && memcmp(&b->to[i], &b->to[j], b->to_len[i]) == 0;
}

// The errors of a segmented message that the path or the kernel cannot carry: segments beyond
// the path's MTU, a device without checksum offload, a kernel without segmented sends.
bool segments_refused(int err) {
    return err == EINVAL || err == EMSGSIZE || err == EIO || err == ENOPROTOOPT;
}

void count_refused(vyn_udp_batch *b, int err, size_t datagrams) {
    if (b->drops == nullptr) return;
    const vyn_drop_reason reason = vyn_send_drop_reason(err);
    for (size_t k = 0; k < datagrams; k++) vyn_drop_count(b->drops, reason);
}

// The datagrams of one message, one send each.
void send_unsegmented(vyn_udp_batch *b, const msghdr &h) {
    for (size_t k = 0; k < h.msg_iovlen; k++) {
        ssize_t n;
        do {
            n = sendto(b->fd, h.msg_iov[k].iov_base, h.msg_iov[k].iov_len, 0,
                       static_cast<const sockaddr *>(h.msg_name), h.msg_namelen);
        } while (n < 0 && errno == EINTR);
        if (n < 0) count_refused(b, errno, 1);
    }
}

void send_all(vyn_udp_batch *b, mmsghdr *msgs, uint32_t count) {
    const int fd = b->fd;
    uint32_t done = 0;
    while (done < count) {
        const int n = sendmmsg(fd, msgs + done, count - done, 0);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            const msghdr &h = msgs[done].msg_hdr;
            if (h.msg_controllen != 0 && segments_refused(err)) {
                // A kernel or device without segmented sends stops them for good; segments
                // beyond one path's MTU concern this message only. Its datagrams still go.
                if (err == EIO || err == ENOPROTOOPT) {
                    g_segment.store(false, std::memory_order_relaxed);
                }
                send_unsegmented(b, h);
            } else {
                // Any other refused message (an unreachable address, say) is counted and
                // skipped; the rest still go.
                count_refused(b, err, h.msg_iovlen);
            }
            done++;
            continue;
        }
        done += static_cast<uint32_t>(n);
    }
}

void flush_as(vyn_udp_batch *b, bool segment) {
    uint32_t m = 0;
    for (uint32_t i = 0; i < b->count;) {
        uint32_t j = i + 1;
        if (segment) {
            size_t total = b->iov[i].iov_len;
            const size_t size = b->iov[i].iov_len;
            while (j < b->count && j - i < kMaxSegments && same_address(b, i, j) &&
                   b->iov[j].iov_len <= size && total + b->iov[j].iov_len <= kMaxSegmentedBytes) {
                total += b->iov[j].iov_len;
                j++;
                if (b->iov[j - 1].iov_len < size) break;  // a shorter one ends the run
            }
        }
        msghdr &h = b->msgs[m].msg_hdr;
        memset(&h, 0, sizeof(h));
        h.msg_name = &b->to[i];
        h.msg_namelen = b->to_len[i];
        h.msg_iov = &b->iov[i];
        h.msg_iovlen = j - i;
        if (j - i > 1) {
            h.msg_control = b->control[m];
            h.msg_controllen = kSegmentControl;
            cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto size = static_cast<uint16_t>(b->iov[i].iov_len);
            memcpy(CMSG_DATA(c), &size, sizeof(size));
        }
        m++;
        i = j;
    }
    send_all(b, b->msgs, m);
    b->count = 0;
}

void flush(vyn_udp_batch *b) {
    flush_as(b, g_segment.load(std::memory_order_relaxed));
}

}  // namespace

// Listen sockets bind without SO_REUSEADDR: with it a second instance (or another program)
// binds the same UDP port and takes part of the first one's traffic.
int vyn_bind_udp_socket_ipv4(int fd, const char *address, uint16_t port) {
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

void vyn_udp_socket_coalesce(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

uint16_t vyn_udp_bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

vyn_udp_batch *vyn_udp_batch_create(vyn_heap *heap, vyn_drop_counters *drops) {
    auto *b = static_cast<vyn_udp_batch *>(vyn_heap_zalloc(heap, sizeof(vyn_udp_batch)));
    if (b == nullptr) return nullptr;
    b->fd = -1;
    b->drops = drops;
    for (uint32_t i = 0; i < VYN_UDP_BATCH_FRAMES; i++) b->iov[i].iov_base = b->data[i];
    return b;
}

void vyn_udp_batch_free(vyn_heap *heap, vyn_udp_batch *batch) {
    if (batch == nullptr) return;
    if (tl_batch == batch) tl_batch = nullptr;
    if (batch->held != nullptr) pthread_mutex_unlock(batch->held);
    vyn_heap_free(heap, batch);
}

void vyn_udp_batch_open(vyn_udp_batch *batch) {
    if (tl_batch != batch) vyn_udp_batch_flush();
    tl_batch = batch;
}

void vyn_udp_batch_flush() {
    vyn_udp_batch *b = tl_batch;
    if (b == nullptr) return;
    if (b->count > 0) flush(b);
    if (b->held != nullptr) {
        pthread_mutex_unlock(b->held);
        b->held = nullptr;
    }
}

void vyn_udp_batch_lock(pthread_mutex_t *lock) {
    vyn_udp_batch *b = tl_batch;
    if (b == nullptr || b->held == lock) return;
    // Never two at once: another thread may hold this one and wait for the one held here.
    if (b->held != nullptr) vyn_udp_batch_flush();
    pthread_mutex_lock(lock);
    b->held = lock;
}

bool vyn_udp_batch_holds_lock() {
    return tl_batch != nullptr && tl_batch->held != nullptr;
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
        b->to_len[i] = to_len;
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
