// What one read of this host's local and broadcast routes costs the select thread on a host
// with a full routing table. A relay-by-address frame after a route change has the set read
// again on the thread that reads the network, so a reload's time is time the tunnel stands.
//
//   [ns 0] eth0 10.99.0.1/24, BENCH_ROUTES (default 200000) host routes 20.x.y.z via 10.99.0.2
//   [ns 1] eth0 10.99.0.2/24 (only the next hop of those routes)
//
// Each iteration changes one route (outside the timed part), takes the kernel's notice as the
// select thread does, moves the engine's clock past the reload interval and times the question
// that reads the set again: the iteration's time is one reload. `first_ms` is the first read of
// all. The load average is printed at the start and the end: figures to compare come from a
// quiet machine. Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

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
        const std::string via = flip++ % 2 == 0 ? topo.host(1).ipv4 : topo.host(0).ipv4;
        topo.run(0, {"ip", "route", "replace", "20.255.255.255/32", "via", via});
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

}  // namespace

int main(int argc, char **argv) {
    printf("load average at start: %s\n", load_average().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
