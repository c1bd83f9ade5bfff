/*
 * Opens a tun device, gives it addresses, flags and MTU, moves packets through its descriptors and
 * changes kernel routes that point at it. Opening starts with the richest set of queues and
 * offloads and steps down as the kernel refuses, leaving the outcome in tun_queues and
 * tun_offload, which tell later readers and writers how many queues exist and whether packets
 * carry a header. Init must come before open, because open accepts only a descriptor of -1, and
 * close puts the device back into that state. Route calls use short-lived sockets of their own and
 * need the interface to exist.
 */
#include "vyn_drv_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "unix_platform.h"
#include "vyn_address.h"
#include "vyn_conf.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_offload.h"

// Initialized by position, so the order must match the fields of vyn_tun_drv. The closing null is
// setup_ioctl, which makes set-up use the system's ioctl.
const vyn_tun_drv vyn_tun_drv_linux = {
    init_tun_linux,
    open_tun_linux,
    read_tun_linux,
    write_tun_linux,
    close_tun_linux,
    release_tun_linux,
    create_route_v4_linux,
    delete_route_v4_linux,
    create_route_v6_linux,
    delete_route_v6_linux,
    read_tun_queue_linux,
    write_tun_queue_linux,
    nullptr,
};

namespace {

// Applies to tun_ipv6 only; the second IPv6 address brings its own prefix length.
constexpr int kTunIpv6Prefix = 96;
// TUNSETOFFLOAD bits; the UDP ones are newer than the headers of this system.
constexpr unsigned long kOffloadCsum = 0x01;
constexpr unsigned long kOffloadTso4 = 0x02;
constexpr unsigned long kOffloadTso6 = 0x04;
constexpr unsigned long kOffloadUso4 = 0x20;
constexpr unsigned long kOffloadUso6 = 0x40;

// What the kernel refused is said once per process: it does not change under a running one.
std::atomic<bool> g_told_no_queues{false};
std::atomic<bool> g_told_no_udp{false};
// Shared by two refusals, the packet header and TCP segmentation, so only whichever comes first is
// logged.
std::atomic<bool> g_told_no_tcp{false};

// The atomic exchange lets exactly one caller through, even when several threads or instances open
// devices at once.
void tell_once(vyn_tun_dev *dev, std::atomic<bool> *told, const char *what) {
    if (told->exchange(true)) return;
    VYN_LOGF(dev->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "tun %s: %s\n", dev->if_name, what);
}

int setup_ioctl(vyn_tun_dev *dev, int fd, unsigned long request, unsigned long arg) {
    if (dev->tun_drv != nullptr && dev->tun_drv->setup_ioctl != nullptr) {
        return dev->tun_drv->setup_ioctl(fd, request, arg);
    }
    return ioctl(fd, request, arg);
}

// Must run again before each new use of an ifreq: address, netmask, flags and MTU share one union,
// so old values would leak into the next request. Names are cut to IFNAMSIZ - 1 characters.
void set_ifr(ifreq *ifr, const char *name) {
    memset(ifr, 0, sizeof(*ifr));
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name);
}

// The list borrows the strings in dev and ends with the null that marks the end of an environment,
// hence five slots for four entries.
const char *const *script_env(vyn_tun_dev *dev, const char *list[5]) {
    for (int i = 0; i < 4; i++) list[i] = dev->script_env[i];
    list[4] = nullptr;
    return list;
}

void run_script(vyn_tun_dev *dev, const char *name) {
    const char *env[5];
    // The precision bounds the read to the field's size, so conf_dir need not be null-terminated;
    // the extra byte holds the terminator.
    char dir[sizeof(dev->conf->conf_dir) + 1];
    snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(sizeof(dev->conf->conf_dir)),
             dev->conf->conf_dir);
    vyn_run_interface_script(dir, name, script_env(dev, env), dev->script_limit_ms);
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

// The kernel's in6_ifreq (linux/ipv6.h clashes with the C library's netinet/in.h).
struct tun_in6_ifreq {
    in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};

// Leaves errno from the ioctl in place for the caller's perror.
int add_ipv6(int sock, int if_index, const uint8_t addr[16], int prefix) {
    tun_in6_ifreq req{};
    memcpy(&req.ifr6_addr, addr, 16);
    req.ifr6_prefixlen = static_cast<uint32_t>(prefix);
    req.ifr6_ifindex = if_index;
    return ioctl(sock, SIOCSIFADDR, &req);
}

int route_v4(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4], bool add) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        VYN_LOGF(dev->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "Socket creation error \n");
        return -2;
    }
    ifreq ifr;
    set_ifr(&ifr, dev->if_name);
    // The index itself is not used; the query only establishes that the interface exists before a
    // route names it.
    if (ioctl(sock, SIOCGIFINDEX, &ifr) != 0) {
        VYN_LOGF(dev->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "Tun interface %s not found \n",
                 dev->if_name);
        close(sock);
        return -1;
    }
    rtentry rt{};
    auto *d = reinterpret_cast<sockaddr_in *>(&rt.rt_dst);
    d->sin_family = AF_INET;
    memcpy(&d->sin_addr, dst, 4);
    auto *g = reinterpret_cast<sockaddr_in *>(&rt.rt_gateway);
    g->sin_family = AF_INET;
    if (dev->local_node != nullptr) memcpy(&g->sin_addr, dev->local_node->tun_ipv4, 4);
    auto *m = reinterpret_cast<sockaddr_in *>(&rt.rt_genmask);
    m->sin_family = AF_INET;
    memcpy(&m->sin_addr, mask, 4);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    // rt_dev is a plain pointer, so this copy has to live until the ioctl has run.
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%s", dev->if_name);
    rt.rt_dev = name;
    char text[VYN_ADDRESS4_TEXT] = {0};
    vyn_get_address4string(reinterpret_cast<const in_addr *>(dst), text, dev->conf->addr_secure);
    VYN_LOGF(dev->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 3,
             add ? "Add route for %s linux \n" : "Delete route for %s linux\n", text);
    const int rc = ioctl(sock, add ? SIOCADDRT : SIOCDELRT, &rt);
    close(sock);
    if (rc != 0) {
        VYN_LOGF(dev->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                 "Error adding route towards subnets %s\n", text);
        return -1;
    }
    return 0;
}

// Builds the request before opening a socket, so a message that cannot be built costs no
// descriptor. As for IPv4, -1 means a missing interface or a refusal and -2 a failing socket.
int route_v6(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len, bool add) {
    const unsigned index = if_nametoindex(dev->if_name);
    if (index == 0) {
        VYN_LOGF(dev->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "Tun interface %s not found \n",
                 dev->if_name);
        return -1;
    }
    alignas(nlmsghdr) uint8_t req[VYN_RTNL_REQUEST_MAX];
    const int len =
        vyn_rtnl_route6_request(req, add ? 1 : 0, dst, prefix_len, static_cast<int>(index));
    if (len < 0) return -1;
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        perror("socket");
        return -2;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A netlink socket that cannot be connected fails this route only.
    if (connect(sock, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) != 0) {
        perror("connect");
        close(sock);
        return -2;
    }
    if (send(sock, req, static_cast<size_t>(len), 0) != len) {
        close(sock);
        return -2;
    }
    alignas(nlmsghdr) uint8_t answer[8192];
    // Blocks until the kernel answers; the request carries NLM_F_ACK, so success is answered too.
    const ssize_t n = recv(sock, answer, sizeof(answer), 0);
    close(sock);
    // The kernel's answer says whether the route was made; a refusal is reported, not hidden.
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) {
        const auto *h = reinterpret_cast<const nlmsghdr *>(answer);
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            // An acknowledgement is also an NLMSG_ERROR message, with error 0. Refusals hold a
            // negative errno, such as -EEXIST for a route that is already there, hence the sign
            // change for strerror.
            if (e->error != 0) {
                VYN_LOGF(dev->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                         "rtnetlink route %s: %s\n", add ? "add" : "delete", strerror(-e->error));
                return -1;
            }
        }
    } else if (n < 0) {
        return -2;
    }
    return 0;
}

// A descriptor of the device under the core's name (a new device, or one more queue of it).
int attach_queue(vyn_tun_dev *dev, short flags) {
    // O_NONBLOCK is what makes a read with no packet waiting return EAGAIN instead of stalling its
    // thread.
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr;
    set_ifr(&ifr, dev->if_name);
    ifr.ifr_flags = flags;
    if (setup_ioctl(dev, fd, TUNSETIFF, reinterpret_cast<unsigned long>(&ifr)) != 0) {
        // close may overwrite errno, and open_tun_linux decides on EINVAL whether to retry with
        // fewer flags.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // The kernel writes back the name it chose: a pattern such as "tun%d" may become "tun0".
    // Storing it makes further queues attach to the same device; the bare pattern would create
    // another one.
    snprintf(dev->if_name, 256, "%s", ifr.ifr_name);
    return fd;
}

// Asks for the offloads, the most first: checksums with TCP and UDP segmentation, then TCP
// alone. Sets what was granted in dev->tun_offload; false when not even TCP was.
bool take_offloads(vyn_tun_dev *dev, int fd) {
    // The ioctl takes a pointer to an int, so the constant needs a variable.
    int size = VYN_VNET_HDR_LEN;
    if (setup_ioctl(dev, fd, TUNSETVNETHDRSZ, reinterpret_cast<unsigned long>(&size)) != 0) {
        tell_once(dev, &g_told_no_tcp, "no virtio-net header; one packet per read and write");
        return false;
    }
    // Checksum offload has to be part of the set, since the kernel accepts segmentation only
    // together with it.
    const unsigned long tcp = kOffloadCsum | kOffloadTso4 | kOffloadTso6;
    // The kernel rejects the whole request when it does not know one bit, so a refusal here says
    // nothing about TCP alone; that is asked separately below.
    if (setup_ioctl(dev, fd, TUNSETOFFLOAD, tcp | kOffloadUso4 | kOffloadUso6) == 0) {
        dev->tun_offload = VYN_TUN_VNET_HDR | VYN_TUN_OFFLOAD_TCP | VYN_TUN_OFFLOAD_UDP;
        return true;
    }
    if (setup_ioctl(dev, fd, TUNSETOFFLOAD, tcp) == 0) {
        tell_once(dev, &g_told_no_udp, "no UDP segmentation offload; UDP packets one by one");
        dev->tun_offload = VYN_TUN_VNET_HDR | VYN_TUN_OFFLOAD_TCP;
        return true;
    }
    char what[160];
    // errno still belongs to the last TUNSETOFFLOAD, so the text is formed before any other call.
    snprintf(what, sizeof(what), "no TCP segmentation offload (%s); one packet per read and write",
             strerror(errno));
    tell_once(dev, &g_told_no_tcp, what);
    return false;
}

}  // namespace

// Queue 0 lives in tun_fd, not in the array. Indexes at or above tun_queues give -1, on which a
// read or write fails with EBADF.
int vyn_tun_queue_fd(const vyn_tun_dev *dev, int queue) {
    if (queue == 0) return dev->tun_fd;
    if (queue < 0 || queue >= dev->tun_queues || queue >= VYN_TUN_QUEUES_MAX) return -1;
    return dev->tun_queue_fd[queue];
}

ssize_t vyn_tun_read(vyn_tun_dev *dev, int queue, void *buf, size_t size) {
    if (queue == 0) return dev->tun_drv->read(dev, buf, size);
    if (dev->tun_drv->read_queue == nullptr) {
        // No system call ran, so errno is set by hand for callers that inspect it.
        errno = EBADF;
        return -1;
    }
    return dev->tun_drv->read_queue(dev, queue, buf, size);
}

ssize_t vyn_tun_write(vyn_tun_dev *dev, int queue, const void *buf, size_t len) {
    // A driver without write_queue still gets the packet out through its single descriptor,
    // whereas a read from a further queue is refused.
    if (queue == 0 || dev->tun_drv->write_queue == nullptr) {
        return dev->tun_drv->write(dev, buf, len);
    }
    return dev->tun_drv->write_queue(dev, queue, buf, len);
}

// Clears all VYN_RTNL_REQUEST_MAX bytes first, so padding and unset fields are zero. The lengths
// add up as 28 bytes for header and rtmsg, 20 for the destination and 8 for the interface index,
// giving 56.
int vyn_rtnl_route6_request(void *buf, int add, const uint8_t dst[16], int prefix_len,
                            int if_index) {
    memset(buf, 0, VYN_RTNL_REQUEST_MAX);
    auto *h = static_cast<nlmsghdr *>(buf);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_EXCL with NLM_F_CREATE makes adding an existing route fail rather than replace it.
    h->nlmsg_flags =
        add ? (NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE) : (NLM_F_REQUEST | NLM_F_ACK);
    h->nlmsg_seq = 1;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(h));
    rt->rtm_family = AF_INET6;
    rt->rtm_dst_len = static_cast<unsigned char>(prefix_len);
    rt->rtm_table = RT_TABLE_MAIN;
    // On deletion, protocol 0 matches a route whatever protocol it was made with.
    rt->rtm_protocol = add ? RTPROT_BOOT : 0;
    rt->rtm_scope = RT_SCOPE_UNIVERSE;
    rt->rtm_type = add ? RTN_UNICAST : 0;
    auto put = [&](unsigned short type, const void *data, size_t len) {
        // Attributes must start on a 4-byte boundary. nlmsg_len grows only after the bound check,
        // so it also serves as the write position for the next attribute.
        const size_t at = NLMSG_ALIGN(h->nlmsg_len);
        const size_t total = at + RTA_LENGTH(len);
        if (total > VYN_RTNL_REQUEST_MAX) {
            printf("rtattr_add error: message exceeded bound of %d\n",
                   static_cast<int>(VYN_RTNL_REQUEST_MAX));
            return false;
        }
        auto *a = reinterpret_cast<rtattr *>(static_cast<uint8_t *>(buf) + at);
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        memcpy(RTA_DATA(a), data, len);
        h->nlmsg_len = static_cast<uint32_t>(total);
        return true;
    };
    // No gateway is given: the route leads straight to the interface.
    if (!put(RTA_DST, dst, 16) || !put(RTA_OIF, &if_index, sizeof(if_index))) return -1;
    return static_cast<int>(h->nlmsg_len);
}

int init_tun_linux(vyn_tun_dev *dev) {
    // 0 is a valid descriptor, so only -1 can mean closed.
    dev->tun_fd = -1;
    return 0;
}

// Failures up to the first descriptor return -1 with tun_fd still -1. Later ones, in addresses,
// flags or MTU, are only printed and the open still succeeds.
int open_tun_linux(vyn_tun_dev *dev) {
    if (dev->tun_fd != -1) return -1;
    // Clamped to the array: 0 workers give 1 queue, 12 give 8.
    int queues = dev->pf_worker_count;
    if (queues < 1) queues = 1;
    if (queues > VYN_TUN_QUEUES_MAX) queues = VYN_TUN_QUEUES_MAX;
    // IFF_NO_PI drops the packet information prefix, so without a virtio-net header a read begins
    // with the IP packet.
    short flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (queues > 1) flags |= IFF_MULTI_QUEUE;
    int fd = attach_queue(dev, flags);
    // Only EINVAL suggests an unknown flag; other errors, such as missing permission, would fail
    // again. Multiple queues are given up first and the packet header second, so a kernel lacking
    // only the former keeps its offloads.
    if (fd < 0 && errno == EINVAL && (flags & IFF_MULTI_QUEUE) != 0) {
        tell_once(dev, &g_told_no_queues, "one queue (the kernel refuses IFF_MULTI_QUEUE)");
        flags &= ~IFF_MULTI_QUEUE;
        queues = 1;
        fd = attach_queue(dev, flags);
    }
    if (fd < 0 && errno == EINVAL) {
        flags &= ~IFF_VNET_HDR;
        fd = attach_queue(dev, flags);
    }
    if (fd < 0) return -1;
    dev->tun_offload = 0;
    if ((flags & IFF_VNET_HDR) != 0 && !take_offloads(dev, fd)) {
        // Without segmentation a header on every packet only costs: the device is made again
        // as it always was, one plain packet per read and write (closing its last queue
        // removed it).
        close(fd);
        // The flag is cleared in the variable as well because the loop below attaches further
        // queues with the same flags.
        flags &= ~IFF_VNET_HDR;
        fd = attach_queue(dev, flags);
        if (fd < 0) return -1;
    }
    dev->tun_fd = fd;
    // Grows only after a successful attach. With four workers and a failure at q = 2, it stays at
    // 2, and vyn_tun_queue_fd admits queues 0 and 1.
    dev->tun_queues = 1;
    for (int q = 1; q < queues; q++) {
        const int more = attach_queue(dev, flags);
        if (more < 0) {
            tell_once(dev, &g_told_no_queues, "fewer queues than packet-filter workers");
            break;
        }
        dev->tun_queue_fd[q] = more;
        dev->tun_queues = static_cast<uint8_t>(q + 1);
    }

    const vyn_node *local = dev->local_node;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0 && local != nullptr) {
        ifreq req;
        set_ifr(&req, dev->if_name);
        auto *sa = reinterpret_cast<sockaddr_in *>(&req.ifr_addr);
        sa->sin_family = AF_INET;
        memcpy(&sa->sin_addr, local->tun_ipv4, 4);
        if (ioctl(sock, SIOCSIFADDR, &req) != 0) perror("ioctl addr4 SIOCSIFADDR");
        set_ifr(&req, dev->if_name);
        sa = reinterpret_cast<sockaddr_in *>(&req.ifr_netmask);
        sa->sin_family = AF_INET;
        memcpy(&sa->sin_addr, local->tun_netmask, 4);
        // The netmask must follow the address: it changes an address entry that has to exist
        // already.
        if (ioctl(sock, SIOCSIFNETMASK, &req) != 0) perror("ioctl addr4 SIOCSIFNETMASK");
    }
    if (dev->conf->address_families != 1 && local != nullptr) {
        const int sock6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int index = static_cast<int>(if_nametoindex(dev->if_name));
        if (sock6 >= 0 && index > 0) {
            // An all-zero address counts as not configured and is skipped; the second address is
            // skipped on a prefix length of 0 instead.
            if (!all_zero(local->tun_ipv6, 16) &&
                add_ipv6(sock6, index, local->tun_ipv6, kTunIpv6Prefix) != 0) {
                perror("ioctl addr6 SIOCSIFADDR");
            }
            if (local->tun_ipv6_2_prefix_len != 0 &&
                add_ipv6(sock6, index, local->tun_ipv6_2, local->tun_ipv6_2_prefix_len) != 0) {
                perror("ioctl addr6 SIOCSIFADDR");
            }
        }
        if (sock6 >= 0) close(sock6);
    }
    if (sock >= 0) {
        ifreq req;
        set_ifr(&req, dev->if_name);
        if (ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
            // The current flags are read first and added to, because SIOCSIFFLAGS sets the whole
            // word and would otherwise clear others.
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
            if (ioctl(sock, SIOCSIFFLAGS, &req) != 0) perror("ioctl SIOCSIFFLAGS");
        }
        set_ifr(&req, dev->if_name);
        req.ifr_mtu = dev->conf->mtu;
        if (ioctl(sock, SIOCSIFMTU, &req) != 0) perror("ioctl SIOCSIFMTU");
        close(sock);
    }
    // Runs last, after addresses, flags and MTU have been attempted.
    run_script(dev, "if_up_linux.sh");
    return 0;
}

// With VYN_TUN_VNET_HDR set, the buffer begins with the virtio-net header, so it needs room for
// that besides the packet.
ssize_t read_tun_linux(vyn_tun_dev *dev, void *buf, size_t size) {
    return read(dev->tun_fd, buf, size);
}

ssize_t write_tun_linux(vyn_tun_dev *dev, const void *buf, size_t len) {
    return write(dev->tun_fd, buf, len);
}

ssize_t read_tun_queue_linux(vyn_tun_dev *dev, int queue, void *buf, size_t size) {
    return read(vyn_tun_queue_fd(dev, queue), buf, size);
}

ssize_t write_tun_queue_linux(vyn_tun_dev *dev, int queue, const void *buf, size_t len) {
    return write(vyn_tun_queue_fd(dev, queue), buf, len);
}

// Closing every queue lets the kernel remove the device. On a device already closed, the loop and
// the descriptor check do nothing, but the script still runs.
int close_tun_linux(vyn_tun_dev *dev) {
    for (int q = 1; q < dev->tun_queues && q < VYN_TUN_QUEUES_MAX; q++) {
        if (dev->tun_queue_fd[q] >= 0) close(dev->tun_queue_fd[q]);
        dev->tun_queue_fd[q] = -1;
    }
    dev->tun_queues = 0;
    dev->tun_offload = 0;
    if (dev->tun_fd >= 0) {
        close(dev->tun_fd);
        dev->tun_fd = -1;
    }
    run_script(dev, "if_down_linux.sh");
    return 0;
}

// Only forgets the pointer. It closes no descriptor, so close has to come first.
void release_tun_linux(vyn_tun_dev *dev) {
    dev->tun_priv = nullptr;
}

int create_route_v4_linux(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]) {
    return route_v4(dev, dst, mask, true);
}

int delete_route_v4_linux(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]) {
    return route_v4(dev, dst, mask, false);
}

int create_route_v6_linux(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len) {
    return route_v6(dev, dst, prefix_len, true);
}

int delete_route_v6_linux(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len) {
    return route_v6(dev, dst, prefix_len, false);
}
