#include "vyn_local_routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vyn_alloc.h"
#include "vyn_time.h"

namespace {

constexpr uint8_t kLocal = 1, kBroadcast = 2;
// A host with more local and broadcast routes than this gets no answer but "unknown".
constexpr uint32_t kMaxEntries = 65536;
constexpr uint32_t kFirstCapacity = 64;
// How long a dump's next part may take to come (the kernel writes it as it is read).
constexpr int kDumpWaitMs = 1000;
// Unicast route notices that come between a dump's parts and are held until its end, when the
// entries can tell whether one of them replaced a local or broadcast route: more than come in
// a read of a full table (some 70 ms) at a thousand changes a second. A dump that more come in
// leaves the set stale.
constexpr uint32_t kHeldNotices = 256;

struct route_entry {
    uint32_t net;   // host order, masked
    uint32_t mask;  // host order
    uint8_t bits;   // kLocal, kBroadcast
};

}  // namespace

struct vyn_local_routes {
    vyn_heap *heap;
    int fd;            // NETLINK_ROUTE, joined to the IPv4 address and route groups
    uint32_t port_id;  // the socket's netlink address: a dump's answers carry it
    uint32_t seq;      // of the last dump asked for
    bool strict;       // the kernel filters a route dump by the type asked for
    bool stale;        // the kernel told of a change the entries do not hold yet
    bool read_once;    // the tables were read, or tried, at read_usec (engine clock)
    uint64_t read_usec;
    // The host routes (/32) sorted by address, one entry per address, then the shorter
    // prefixes; only the select thread reads and writes them.
    route_entry *entries;
    uint32_t host_count;
    uint32_t count;
    uint32_t capacity;
    // The prefixes of the unicast route notices that came during the dump under way.
    route_entry held[kHeldNotices];
    uint32_t held_count;
    alignas(nlmsghdr) uint8_t buf[32768];
};

namespace {

bool add_entry(vyn_local_routes *r, uint32_t net, uint32_t prefix, uint8_t bits) {
    if (r->count == r->capacity) {
        if (r->capacity >= kMaxEntries) return false;
        const uint32_t grown = r->capacity == 0 ? kFirstCapacity : r->capacity * 2;
        auto *more =
            static_cast<route_entry *>(vyn_heap_alloc(r->heap, sizeof(route_entry) * grown));
        if (more == nullptr) return false;
        if (r->count > 0) memcpy(more, r->entries, sizeof(route_entry) * r->count);
        vyn_heap_free(r->heap, r->entries);
        r->entries = more;
        r->capacity = grown;
    }
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    r->entries[r->count++] = {ntohl(net) & mask, mask, bits};
    return true;
}

// One route of a dump: only local and broadcast routes, of any table, count; of a dump asked
// for one type, only that type (a kernel that did not filter sends every route twice).
bool take_route(vyn_local_routes *r, const nlmsghdr *h, uint8_t type) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return true;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len > 32) return true;
    if (type != RTN_UNSPEC && rt->rtm_type != type) return true;
    const uint8_t bits = rt->rtm_type == RTN_LOCAL       ? kLocal
                         : rt->rtm_type == RTN_BROADCAST ? kBroadcast
                                                         : 0;
    if (bits == 0) return true;
    uint32_t dst = 0;  // a route without a destination covers every address
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == sizeof(dst)) {
            memcpy(&dst, RTA_DATA(a), sizeof(dst));
        }
    }
    return add_entry(r, dst, rt->rtm_dst_len, bits);
}

// Host routes first, by address, an address's kinds in one entry; then the prefixes.
void order_entries(vyn_local_routes *r) {
    route_entry *e = r->entries;
    std::sort(e, e + r->count, [](const route_entry &a, const route_entry &b) {
        return a.mask != b.mask ? a.mask > b.mask : a.net < b.net;
    });
    uint32_t hosts = 0, i = 0;
    for (; i < r->count && e[i].mask == ~uint32_t{0}; i++) {
        if (hosts > 0 && e[hosts - 1].net == e[i].net) {
            e[hosts - 1].bits |= e[i].bits;
        } else {
            e[hosts++] = e[i];
        }
    }
    const uint32_t nets = r->count - i;
    memmove(e + hosts, e + i, sizeof(route_entry) * nets);
    r->host_count = hosts;
    r->count = hosts + nets;
}

// Whether the entries hold a local or broadcast route of exactly this prefix (host order).
bool holds_prefix(const vyn_local_routes *r, const route_entry &prefix) {
    const route_entry *e = r->entries;
    const route_entry *hosts_end = e + r->host_count;
    if (prefix.mask == ~uint32_t{0}) {
        const route_entry *host = std::lower_bound(
            e, hosts_end, prefix.net, [](const route_entry &x, uint32_t v) { return x.net < v; });
        return host != hosts_end && host->net == prefix.net;
    }
    return std::any_of(hosts_end, e + r->count, [&](const route_entry &n) {
        return n.mask == prefix.mask && n.net == prefix.net;
    });
}

// What a notice of the kernel (a message it sent unasked) says of the entries. Only local and
// broadcast routes and addresses decide an answer: a unicast route's notice leaves them as they
// are (a routing daemon may replace such routes a hundred times a second), unless it replaced
// a local or broadcast route of the same prefix (a replacement may change a route's type, and
// the kernel then tells of the new route alone). What cannot be read as a route's notice is
// taken as a change.
enum class notice { kNone, kChange, kUnicast };
notice read_notice(const nlmsghdr *h, route_entry *prefix) {
    if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return notice::kChange;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return notice::kChange;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET) return notice::kNone;
    if (rt->rtm_dst_len > 32 || rt->rtm_type == RTN_LOCAL || rt->rtm_type == RTN_BROADCAST)
        return notice::kChange;
    uint32_t dst = 0;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == sizeof(dst)) {
            memcpy(&dst, RTA_DATA(a), sizeof(dst));
        }
    }
    const uint32_t mask = rt->rtm_dst_len == 0 ? 0 : ~uint32_t{0} << (32 - rt->rtm_dst_len);
    *prefix = {ntohl(dst) & mask, mask, 0};
    return notice::kUnicast;
}

// Takes one notice: the set turns stale at a change, or at a unicast notice whose prefix the
// entries hold; during a dump (`dumping`) such prefixes are held for its end.
void take_notice(vyn_local_routes *r, const nlmsghdr *h, bool dumping) {
    route_entry prefix{};
    const notice kind = read_notice(h, &prefix);
    if (kind == notice::kChange) {
        r->stale = true;
    } else if (kind == notice::kUnicast && dumping) {
        if (r->held_count < kHeldNotices) {
            r->held[r->held_count++] = prefix;
        } else {
            r->stale = true;
        }
    } else if (kind == notice::kUnicast && holds_prefix(r, prefix)) {
        r->stale = true;
    }
}

// The next part of a dump: bytes read, or -1 when it does not come.
ssize_t read_part(vyn_local_routes *r) {
    for (;;) {
        const ssize_t n = recv(r->fd, r->buf, sizeof(r->buf), MSG_DONTWAIT);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        // Notices the socket had no room for: the dump may miss a change.
        if (n < 0 && errno == ENOBUFS) {
            r->stale = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{r->fd, POLLIN, 0};
            if (poll(&p, 1, kDumpWaitMs) > 0) continue;
        }
        return -1;
    }
}

// One dump of the IPv4 routes of a type (RTN_UNSPEC: every route), added to the entries; false
// when it failed. Notices that come meanwhile leave the set stale.
bool dump(vyn_local_routes *r, uint8_t type) {
    struct {
        nlmsghdr h;
        rtmsg rt;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++r->seq;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_type = type;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(r->fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof(kernel)) < 0) {
        return false;
    }
    for (;;) {
        const ssize_t got = read_part(r);
        if (got < 0) return false;
        int n = static_cast<int>(got);
        for (auto *h = reinterpret_cast<const nlmsghdr *>(r->buf); NLMSG_OK(h, n);
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_pid != r->port_id || h->nlmsg_seq != r->seq) {
                // A notice between the dump's parts (or an answer of an earlier dump that was
                // given up, which tells nothing new).
                if (h->nlmsg_pid != r->port_id) take_notice(r, h, true);
                continue;
            }
            // The tables changed while the kernel wrote the dump.
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) r->stale = true;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type == RTM_NEWROUTE && !take_route(r, h, type)) return false;
        }
    }
}

// Every local and broadcast route: the kernel's filtered dumps of each type where it filters,
// else one dump of every route.
bool dump_all(vyn_local_routes *r) {
    r->count = r->host_count = 0;
    r->held_count = 0;
    const bool read =
        r->strict ? dump(r, RTN_LOCAL) && dump(r, RTN_BROADCAST) : dump(r, RTN_UNSPEC);
    if (!read) return false;
    order_entries(r);
    // A unicast route that came meanwhile may have replaced one the dump read.
    for (uint32_t i = 0; i < r->held_count && !r->stale; i++) {
        if (holds_prefix(r, r->held[i])) r->stale = true;
    }
    return true;
}

// Whether the tables may be read again: at the first question, and then once the interval has
// passed since the last read (or the clock went back, which would otherwise hold the set
// stale until it came forward again). A clock that cannot be read allows no reload.
bool reload_due(vyn_local_routes *r, uint64_t now) {
    if (!r->read_once) return true;
    if (now == 0) return false;
    return now < r->read_usec || now - r->read_usec >= VYN_LOCAL_ROUTES_RELOAD_USEC;
}

// The entries as the tables are now; false when they could not be read or a change overtook
// the read. The set then stays stale and is read again once the interval has passed, not at
// once: on a host whose tables change all the time that is still one read an interval.
bool reload(vyn_local_routes *r) {
    r->read_once = true;
    r->read_usec = vyn_timestamp_usec();
    // What was told so far the dump holds.
    vyn_local_routes_drain(r);
    r->stale = false;
    if (!dump_all(r)) {
        r->stale = true;
        return false;
    }
    return !r->stale;
}

}  // namespace

vyn_local_routes *vyn_local_routes_open(vyn_heap *heap) {
    auto *r = static_cast<vyn_local_routes *>(vyn_heap_zalloc(heap, sizeof(vyn_local_routes)));
    if (r == nullptr) return nullptr;
    r->heap = heap;
    r->stale = true;
    r->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    socklen_t len = sizeof(self);
    if (r->fd < 0 || bind(r->fd, reinterpret_cast<const sockaddr *>(&self), sizeof(self)) != 0 ||
        getsockname(r->fd, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
        vyn_local_routes_close(heap, r);
        return nullptr;
    }
    r->port_id = self.nl_pid;
    // Without strict checking (kernels before 4.20) the kernel ignores the type a dump asks
    // for and sends every route.
    const int on = 1;
    r->strict = setsockopt(r->fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on)) == 0;
    return r;
}

void vyn_local_routes_close(vyn_heap *heap, vyn_local_routes *routes) {
    if (routes == nullptr) return;
    if (routes->fd >= 0) close(routes->fd);
    vyn_heap_free(heap, routes->entries);
    vyn_heap_free(heap, routes);
}

int vyn_local_routes_fd(const vyn_local_routes *routes) {
    return routes->fd;
}

void vyn_local_routes_drain(vyn_local_routes *routes) {
    for (;;) {
        const ssize_t got = recv(routes->fd, routes->buf, sizeof(routes->buf), MSG_DONTWAIT);
        if (got > 0) {
            int n = static_cast<int>(got);
            const auto *h = reinterpret_cast<const nlmsghdr *>(routes->buf);
            for (; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
                // (An answer of an earlier dump that was given up tells nothing new.)
                if (h->nlmsg_pid != routes->port_id) take_notice(routes, h, false);
            }
            if (n > 0) routes->stale = true;  // bytes that make no whole message
            continue;
        }
        // Notices the socket had no room for.
        if (got < 0 && errno == ENOBUFS) {
            routes->stale = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return;
    }
}

vyn_local_route vyn_local_routes_kind(vyn_local_routes *routes, uint32_t addr) {
    if (routes->stale) {
        if (!reload_due(routes, vyn_timestamp_usec())) return VYN_ROUTE_UNKNOWN;
        if (!reload(routes)) return VYN_ROUTE_UNKNOWN;
    }
    const uint32_t a = ntohl(addr);
    const route_entry *e = routes->entries;
    uint8_t bits = 0;
    const route_entry *hosts_end = e + routes->host_count;
    const route_entry *host = std::lower_bound(
        e, hosts_end, a, [](const route_entry &x, uint32_t v) { return x.net < v; });
    if (host != hosts_end && host->net == a) bits = host->bits;
    for (const route_entry *n = hosts_end; n != e + routes->count; n++) {
        if ((a & n->mask) == n->net) bits |= n->bits;
    }
    if (bits & kBroadcast) return VYN_ROUTE_BROADCAST;
    if (bits & kLocal) return VYN_ROUTE_LOCAL;
    return VYN_ROUTE_ELSEWHERE;
}
