// What one read of this host's local and broadcast routes costs the select thread on a host
// with a full routing table. A relay-by-address frame after a route change has the set read
// again on the thread that reads the network, so a reload's time is time the tunnel stands.
//
//   [ns 0] eth0 10.99.0.1/24, BENCH_ROUTES (default 200000) host routes 20.x.y.z via 10.99.0.2
//   [ns 1] eth0 10.99.0.2/24 (only the next hop of those routes)
//
// BM_Reload: each iteration adds or removes one local route (outside the timed part), takes the
// kernel's notice as the select thread does, moves the engine's clock past the reload interval
// and times the question that reads the set again: the iteration's time is one reload.
// `first_ms` is the first read of all.
//
// BM_UnicastChurn: a host whose routing daemon replaces unicast routes of the table
// BENCH_CHURN_PER_SEC times a second (default 100) while, on the real clock, the relay asks about
// 10.99.0.1 every 100 ms for BENCH_CHURN_SECONDS (default 10), draining the socket first as the
// select thread does: `local` of `questions` were answered as this host's own, `unknown` were
// refused as unchecked (target: at least 95 of 100 answered).
//
// The load average is printed at the start and the end: figures to compare come from a quiet
// machine. Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fake_clock.h"
#include "netns.h"
#include "vyn_alloc.h"
#include "vyn_local_routes.h"

namespace {

using zelvor::test::NetnsTopology;

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

uint32_t ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

double seconds_of(void (*work)(vyn_local_routes *, int *), vyn_local_routes *r, int *kind) {
    const auto began = std::chrono::steady_clock::now();
    work(r, kind);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void ask(vyn_local_routes *r, int *kind) {
    *kind = vyn_local_routes_kind(r, ip("10.99.0.1"));
}

void BM_Reload(benchmark::State &state) {
    if (!zelvor::test::running_as_root()) {
        state.SkipWithError("needs root (network namespaces, routes)");
        return;
    }
    const int routes = env_int("BENCH_ROUTES", 200000);
    NetnsTopology topo(2);
    if (!topo.add_host_routes(0, routes, 1)) {
        state.SkipWithError("the routes could not be added");
        return;
    }
    NetnsTopology::Enter in(topo, 0);
    FakeClock clock(1700000000);
    vyn_heap *heap = vyn_heap_create(64, 1);
    vyn_local_routes *r = vyn_local_routes_open(heap);
    if (r == nullptr) {
        state.SkipWithError("no netlink socket");
        vyn_heap_release(heap);
        return;
    }
    int kind = 0;
    const double first = seconds_of(ask, r, &kind);
    bool right = kind == VYN_ROUTE_LOCAL;
    int flip = 0;
    for (auto _ : state) {
        const char *verb = flip++ % 2 == 0 ? "add" : "del";
        topo.run(0, {"ip", "route", verb, "local", "10.200.0.1", "dev", "lo"});
        vyn_local_routes_drain(r);
        clock.advance_sec(3600);
        state.SetIterationTime(seconds_of(ask, r, &kind));
        right = right && kind == VYN_ROUTE_LOCAL;
    }
    state.counters["routes"] = routes;
    state.counters["first_ms"] = first * 1000;
    if (!right) state.SkipWithError("10.99.0.1 was not answered as this host's own");
    vyn_local_routes_close(heap, r);
    vyn_heap_release(heap);
}

BENCHMARK(BM_Reload)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnicastChurn(benchmark::State &state) {
    if (!zelvor::test::running_as_root()) {
        state.SkipWithError("needs root (network namespaces, routes)");
        return;
    }
    const int routes = env_int("BENCH_ROUTES", 200000);
    const int per_second = std::max(1, env_int("BENCH_CHURN_PER_SEC", 100));
    const int seconds = std::max(1, env_int("BENCH_CHURN_SECONDS", 10));
    NetnsTopology topo(2);
    if (!topo.add_host_routes(0, routes, 1)) {
        state.SkipWithError("the routes could not be added");
        return;
    }
    // The routing daemon: one `ip` that takes a replacement a line, moving a route of the
    // table between the two ways to its next hop.
    auto daemon = topo.spawn(0, {"ip", "-force", "-batch", "-"}, nullptr, nullptr, true);
    std::atomic<bool> stop{false};
    std::atomic<long> replaced{0};
    std::thread churn([&] {
        const auto step = std::chrono::microseconds(1000000 / per_second);
        auto next = std::chrono::steady_clock::now();
        for (long n = 0; !stop; n++) {
            const std::string via = n / routes % 2 == 0 ? "dev eth0" : "via " + topo.host(1).ipv4;
            const long at = n % routes;
            const std::string line = "route replace 20." + std::to_string((at >> 16) & 255) + '.' +
                                     std::to_string((at >> 8) & 255) + '.' +
                                     std::to_string(at & 255) + "/32 " + via + '\n';
            if (!daemon->write(line)) break;
            replaced++;
            next += step;
            std::this_thread::sleep_until(next);
        }
    });
    NetnsTopology::Enter in(topo, 0);
    vyn_heap *heap = vyn_heap_create(64, 1);
    vyn_local_routes *r = vyn_local_routes_open(heap);
    int questions = 0, local = 0, unknown = 0;
    for (auto _ : state) {
        if (r == nullptr) break;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < seconds * 10; i++) {
            std::this_thread::sleep_until(began + std::chrono::milliseconds(100 * i));
            vyn_local_routes_drain(r);
            const vyn_local_route kind = vyn_local_routes_kind(r, ip("10.99.0.1"));
            questions++;
            local += kind == VYN_ROUTE_LOCAL ? 1 : 0;
            unknown += kind == VYN_ROUTE_UNKNOWN ? 1 : 0;
        }
    }
    stop = true;
    churn.join();
    daemon->close_stdin();
    daemon->get_exit_status();
    state.counters["routes"] = routes;
    state.counters["changes_per_s"] = per_second;
    state.counters["replaced"] = static_cast<double>(replaced.load());
    state.counters["questions"] = questions;
    state.counters["local"] = local;
    state.counters["unknown"] = unknown;
    if (r == nullptr) state.SkipWithError("no netlink socket");
    vyn_local_routes_close(heap, r);
    vyn_heap_release(heap);
}

BENCHMARK(BM_UnicastChurn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    printf("load average at start: %s\n", load_average().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
