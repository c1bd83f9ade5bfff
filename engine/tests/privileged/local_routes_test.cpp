// This host's local and broadcast routes, as the relay's destination check reads them, on a
// host with a full routing table: a change of a local or broadcast route or of an address is
// read at most once per reload interval, a question before that is answered "unknown", and
// after it every answer is right again; unicast routes that change all the time leave the
// answers standing. The same holds where the kernel cannot filter a dump (no strict checking)
// and sends every route.
//
//   [ns 0] eth0 10.99.0.1/24, kRoutes host routes 20.x.y.z via 10.99.0.2; the changes below
//   [ns 1] eth0 10.99.0.2/24 (the next hop of those routes)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "netns.h"
#include "temp_dir.h"
#include "vyn_alloc.h"
#include "vyn_local_routes.h"

using zelvor::test::NetnsTopology;

namespace {

constexpr int kRoutes = 30000;

uint32_t ip(const std::string &text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

// Has this thread's setsockopt(SOL_NETLINK, NETLINK_GET_STRICT_CHK) fail with ENOPROTOOPT, as
// on a kernel before strict checking; the filter ends with the thread. True when a netlink
// socket of this thread is then refused strict checking.
bool refuse_strict_checking() {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 5),
        // The low words of the level and the option (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_NETLINK, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_GET_STRICT_CHK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        return false;
    }
    const int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    const int on = 1;
    const bool refused =
        probe >= 0 &&
        setsockopt(probe, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on)) != 0 &&
        errno == ENOPROTOOPT;
    if (probe >= 0) close(probe);
    return refused;
}

struct HeapRelease {
    void operator()(vyn_heap *h) const { vyn_heap_release(h); }
};

struct Routes {
    std::unique_ptr<vyn_heap, HeapRelease> heap{vyn_heap_create(64, 1)};
    vyn_local_routes *set = nullptr;
    ~Routes() { vyn_local_routes_close(heap.get(), set); }
};

// Opens the set in host 0 (its socket stays there), on a thread of its own that may be refused
// strict checking; false when that could not be arranged.
bool open_in(const NetnsTopology &topo, bool strict, Routes *routes) {
    bool arranged = false;
    std::thread opener([&] {
        NetnsTopology::Enter in(topo, 0);
        arranged = strict || refuse_strict_checking();
        if (arranged) routes->set = vyn_local_routes_open(routes->heap.get());
    });
    opener.join();
    return arranged;
}

struct Answer {
    std::string addr;
    vyn_local_route kind;
};

TEST(LocalRoutes, AChangeIsReadAtMostOnceAnIntervalAndAnsweredUnknownUntilThen) {
    ZELVOR_REQUIRE_ROOT();
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "the kernel filters the dumps" : "without strict checking");
        NetnsTopology topo(2);
        ASSERT_TRUE(topo.add_host_routes(0, kRoutes, 1));
        FakeClock clock(1700000000);
        Routes routes;
        ASSERT_TRUE(open_in(topo, strict, &routes));
        ASSERT_NE(routes.set, nullptr);
        vyn_local_routes *set = routes.set;
        const std::string self = topo.host(0).ipv4, next_hop = topo.host(1).ipv4;
        auto kind = [&](const std::string &addr) { return vyn_local_routes_kind(set, ip(addr)); };
        // What holds through every change below.
        const std::vector<Answer> standing = {
            {self, VYN_ROUTE_LOCAL},
            {"10.99.0.255", VYN_ROUTE_BROADCAST},
            {next_hop, VYN_ROUTE_ELSEWHERE},
            {"20.0.1.2", VYN_ROUTE_ELSEWHERE},  // one of the full table's routes
            {"127.0.0.1", VYN_ROUTE_LOCAL},
            {"127.255.255.255", VYN_ROUTE_BROADCAST},
        };
        auto answers_hold = [&](const std::vector<Answer> &answers) {
            for (const Answer &a : answers) EXPECT_EQ(kind(a.addr), a.kind) << a.addr;
        };
        // Until a change the first read serves: the engine clock may stand still.
        answers_hold(standing);
        answers_hold(standing);

        const struct {
            const char *name;
            std::vector<std::string> change;  // in host 0
            Answer after;
            bool readAgain;  // the set is read again (else the answers stand at once)
        } changes[] = {
            {"a local route",
             {"ip", "route", "add", "local", "10.200.0.1", "dev", "lo"},
             {"10.200.0.1", VYN_ROUTE_LOCAL},
             true},
            {"a broadcast route",
             {"ip", "route", "add", "broadcast", "10.200.1.255", "dev", "lo", "table", "local"},
             {"10.200.1.255", VYN_ROUTE_BROADCAST},
             true},
            {"a local prefix in a table of its own",
             {"ip", "route", "add", "local", "10.200.2.0/24", "dev", "lo", "table", "100"},
             {"10.200.2.9", VYN_ROUTE_LOCAL},
             true},
            {"an address: its subnet's broadcast",
             {"ip", "addr", "add", "10.200.3.1/24", "dev", "eth0"},
             {"10.200.3.255", VYN_ROUTE_BROADCAST},
             true},
            {"the local route removed",
             {"ip", "route", "del", "local", "10.200.0.1", "dev", "lo"},
             {"10.200.0.1", VYN_ROUTE_ELSEWHERE},
             true},
            {"a route of the full table changed",
             {"ip", "route", "replace", "20.0.1.2/32", "dev", "eth0"},
             {"20.0.1.2", VYN_ROUTE_ELSEWHERE},
             false},
            // The kernel tells of the new route alone, whose type is unicast.
            {"the local prefix replaced by a unicast route",
             {"ip", "route", "replace", "10.200.2.0/24", "dev", "eth0", "table", "100"},
             {"10.200.2.9", VYN_ROUTE_ELSEWHERE},
             true},
            {"that unicast route removed",
             {"ip", "route", "del", "10.200.2.0/24", "dev", "eth0", "table", "100"},
             {"10.200.2.9", VYN_ROUTE_ELSEWHERE},
             false},
        };
        for (const auto &c : changes) {
            SCOPED_TRACE(c.name);
            // The set was read when the last answers were given, at this time of the clock.
            ASSERT_EQ(topo.run(0, c.change), 0);
            vyn_local_routes_drain(set);  // as the select thread does when the socket is ready
            if (!c.readAgain) {
                EXPECT_EQ(kind(c.after.addr), c.after.kind);
                answers_hold(standing);
                continue;
            }
            EXPECT_EQ(kind(c.after.addr), VYN_ROUTE_UNKNOWN);
            EXPECT_EQ(kind(self), VYN_ROUTE_UNKNOWN);
            clock.advance_usec(VYN_LOCAL_ROUTES_RELOAD_USEC - 1);
            EXPECT_EQ(kind(c.after.addr), VYN_ROUTE_UNKNOWN);
            clock.advance_usec(1);
            EXPECT_EQ(kind(c.after.addr), c.after.kind);
            answers_hold(standing);
        }

        // Steady churn with a question after every change: nothing is read again within the
        // interval, however many changes and questions come; then one read holds them all.
        constexpr int kChurn = 50;
        for (int i = 1; i <= kChurn; i++) {
            const std::string addr = "10.201.0." + std::to_string(i);
            ASSERT_EQ(topo.run(0, {"ip", "route", "add", "local", addr, "dev", "lo"}), 0);
            vyn_local_routes_drain(set);
            EXPECT_EQ(kind(addr), VYN_ROUTE_UNKNOWN) << addr;
            clock.advance_usec(VYN_LOCAL_ROUTES_RELOAD_USEC / (kChurn + 1));
        }
        clock.advance_usec(VYN_LOCAL_ROUTES_RELOAD_USEC);
        for (int i = 1; i <= kChurn; i++) {
            EXPECT_EQ(kind("10.201.0." + std::to_string(i)), VYN_ROUTE_LOCAL) << i;
        }
        answers_hold(standing);

        // A clock set back does not hold the set stale until it comes forward again.
        ASSERT_EQ(topo.run(0, {"ip", "route", "del", "local", "10.201.0.1", "dev", "lo"}), 0);
        vyn_local_routes_drain(set);
        clock.advance_sec(-3600);
        EXPECT_EQ(kind("10.201.0.1"), VYN_ROUTE_ELSEWHERE);
    }
}

// Unicast routes of the full table replaced all the time, as a routing daemon replaces them:
// the answers stand (the clock stands still, so a set turned stale would answer "unknown"),
// and a read that the churn overtakes, after a local route came, is not spoilt by it.
TEST(LocalRoutes, UnicastChurnLeavesTheAnswersStanding) {
    ZELVOR_REQUIRE_ROOT();
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "the kernel filters the dumps" : "without strict checking");
        NetnsTopology topo(2);
        ASSERT_TRUE(topo.add_host_routes(0, kRoutes, 1));
        FakeClock clock(1700000000);
        Routes routes;
        ASSERT_TRUE(open_in(topo, strict, &routes));
        ASSERT_NE(routes.set, nullptr);
        vyn_local_routes *set = routes.set;
        const std::string self = topo.host(0).ipv4;
        EXPECT_EQ(vyn_local_routes_kind(set, ip(self)), VYN_ROUTE_LOCAL);

        // Two batches that move 20 routes of the full table between two next hops, one batch
        // every 10 ms or so (a routing daemon's pace, within what the socket holds between
        // drains).
        constexpr int kBatch = 20;
        TempDir dir;
        std::vector<std::string> batches;
        for (const std::string &via : {"via " + topo.host(1).ipv4, std::string("dev eth0")}) {
            batches.push_back(dir.file("churn" + std::to_string(batches.size())));
            std::ofstream out(batches.back());
            for (int n = 0; n < kBatch; n++)
                out << "route replace 20.0.0." << n << "/32 " << via << '\n';
        }
        std::atomic<bool> stop{false};
        std::atomic<int> replaced{0};
        std::thread churn([&] {
            for (size_t i = 0; !stop; i++) {
                if (topo.run(0, {"ip", "-batch", batches[i % 2]}) == 0) replaced += kBatch;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        for (int i = 0; i < 1000 && replaced < 50 * kBatch; i++) {
            vyn_local_routes_drain(set);
            EXPECT_EQ(vyn_local_routes_kind(set, ip(self)), VYN_ROUTE_LOCAL) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 1; i <= 5; i++) {
            SCOPED_TRACE(i);
            const std::string addr = "10.202.0." + std::to_string(i);
            ASSERT_EQ(topo.run(0, {"ip", "route", "add", "local", addr, "dev", "lo"}), 0);
            vyn_local_routes_drain(set);
            clock.advance_usec(VYN_LOCAL_ROUTES_RELOAD_USEC);
            EXPECT_EQ(vyn_local_routes_kind(set, ip(addr)), VYN_ROUTE_LOCAL);
            vyn_local_routes_drain(set);
            EXPECT_EQ(vyn_local_routes_kind(set, ip(self)), VYN_ROUTE_LOCAL);
        }
        stop = true;
        churn.join();
        EXPECT_GT(replaced, 0);
    }
}

}  // namespace
