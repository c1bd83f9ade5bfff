// How long a restarted node takes to reach its peer through the tunnel while a third host
// squats the fragment sessions of its post-quantum handshake:
//
//   [ns 0] node 1, UDP 9101   [ns 1] node 2, UDP 9102   [ns 2] a stranger (no keys)
//      +-------------------------+-------------------------+--- bridge br0
//
// Nodes 1 and 2 speak Noise on the post-quantum road with its largest frames (ML-KEM-1024
// signed with ML-DSA-87, phase-1 frames of about 6 KB in fragments). The stranger sends, at
// BENCH_FLOOD_RATE datagrams a second (default 800), the first fragment of a small frame under
// node 1's id toward node 2 for each session id 1 to 8 in turn: the ids a restarted node 1
// uses first. Relayed: inside relay-by-address frames (type 3, the built-in passcode) that it
// sends to node 1 and that name node 2's address, so that node 1 would send them on from its
// own socket. Direct: straight to node 2 from the stranger's own address. After two seconds of
// it, node 1 stops and starts again, and the benchmark times the first ping from node 1 through
// the tunnel to node 2 (`first_ping_s`, target at most 10 s; given up after BENCH_GIVE_UP
// seconds, default 90). Needs root (namespaces, tun devices).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "handshake_fragment.h"
#include "netns.h"
#include "vyn_binary.h"
#include "vyn_engine.h"
#include "vyn_fragment.h"
#include "vyn_keys.h"
#include "vyn_wire.h"

namespace {

using zelvor::test::NetnsTopology;

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

struct Keys {
    std::string priv, pub, noise_priv, noise_pub, pqc_priv, pqc_pub;
};

Keys node_keys() {
    char priv[129], pub[65], npriv[65] = {0}, npub[65] = {0};
    if (make_keys(priv, pub) != 0 || make_keys_noise(npriv, npub) != 0) return {};
    std::vector<char> ppriv(16384), ppub(16384);
    if (make_keys_pqc_ds("ml-dsa-87", ppriv.data(), ppub.data()) != 0) return {};
    return {priv, pub, npriv, npub, ppriv.data(), ppub.data()};
}

struct Bench {
    std::unique_ptr<NetnsTopology> topo;
    engine_e2e::Folder folder;
    Keys keys[2];
    int run = 0;
};

Bench &bench() {
    static Bench b;
    if (!b.topo) {
        b.topo = std::make_unique<NetnsTopology>(3);
        for (Keys &k : b.keys) k = node_keys();
    }
    return b;
}

std::string config(Bench &b, int self) {
    const Keys &k = b.keys[self - 1];
    const int peer = 3 - self;
    auto route = [&](int n) {
        const Keys &r = b.keys[n - 1];
        return "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
               std::to_string(n) +
               "\", \"tun-ipv4-netmask\": \"255.255.255.0\", "
               "\"enterprise-crypto-enabled\": \"true\", \"pqc-sign-public-key\": \"" +
               r.pqc_pub + "\", \"channel-public-key\": \"" + r.pub + "\", \"ckc-public-key\": \"" +
               r.noise_pub + "\"}";
    };
    return "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
           std::to_string(self) + "\", \"crypto\": \"noise\", \"ctl-block\": \"" + b.folder.path() +
           "/vyn" + std::to_string(self) + "-" + std::to_string(b.run) +
           ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" + std::to_string(self - 1) +
           "\", \"enterprise-crypto-enabled\": \"true\", \"pqc-kem-algo-type\": "
           "\"ml-kem-1024\", \"pqc-ds-algo-type\": \"ml-dsa-87\", \"pqc-sign-private-key\": \"" +
           k.pqc_priv + "\", \"pqc-sign-public-key\": \"" + k.pqc_pub +
           "\", \"channel-private-key\": \"" + k.priv + "\", \"channel-public-key\": \"" + k.pub +
           "\", \"ckc-private-key\": \"" + k.noise_priv + "\", \"ckc-public-key\": \"" +
           k.noise_pub +
           "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
           "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\"}, "
           "\"route-conf\": [" +
           route(1) + ", " + route(2) +
           "], \"address-conf\": [{\"attribute\": \"n\", \"node-id\": \"" + std::to_string(peer) +
           "\", \"address-v4\": \"" + b.topo->host(peer - 1).ipv4 + "\", \"port\": \"910" +
           std::to_string(peer) + "\"}]}";
}

// The fragment inside a relay-by-address frame naming node 2's address and port.
std::vector<uint8_t> relayed(const std::vector<uint8_t> &inner, in_addr to, uint16_t port) {
    std::vector<uint8_t> f(VYN_UR0_HEADER + inner.size());
    vyn_put_be16(&f[0], static_cast<uint16_t>(f.size()));
    f[2] = VYN_PAYLOAD_RELAY_BY_ADDRESS;
    f[3] = 0;
    memcpy(&f[4], &to, 4);
    vyn_put_be16(&f[8], port);
    vyn_default_passcode(&f[10]);
    memcpy(&f[14], inner.data(), inner.size());
    return f;
}

// The stranger's squat from host 2 until `stop`, paced to `rate` datagrams a second.
void squat(const NetnsTopology &topo, bool relay, int rate, const std::atomic<bool> &stop,
           std::atomic<uint64_t> &sent) {
    NetnsTopology::Enter enter(topo, 2);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    in_addr node1{}, node2{};
    inet_pton(AF_INET, topo.host(0).ipv4.c_str(), &node1);
    inet_pton(AF_INET, topo.host(1).ipv4.c_str(), &node2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = relay ? node1 : node2;
    to.sin_port = htons(relay ? 9101 : 9102);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t id = 1; id <= 8; id++) {
        const std::vector<uint8_t> f = handshake_fragment(id, 2, 0, 1500, 0x42);
        frames.push_back(relay ? relayed(f, node2, 9102) : f);
    }
    const int64_t step = 1000000000LL / (rate > 0 ? rate : 1);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
        const std::vector<uint8_t> &f = frames[i % frames.size()];
        if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) >
            0) {
            sent.fetch_add(1, std::memory_order_relaxed);
        }
        next.tv_nsec += step;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    close(fd);
}

void run_squat(benchmark::State &state, bool relay) {
    if (!zelvor::test::running_as_root()) {
        state.SkipWithError("needs root (namespaces, tun devices)");
        return;
    }
    Bench &b = bench();
    const NetnsTopology &topo = *b.topo;
    b.run++;
    const int rate = env_int("BENCH_FLOOD_RATE", 800);
    const int give_up = env_int("BENCH_GIVE_UP", 90);
    int64_t index[2] = {-1, -1};
    std::string text[2];
    for (int self = 1; self <= 2; self++) {
        text[self - 1] = config(b, self);
        NetnsTopology::Enter enter(topo, self - 1);
        if (start_vyn(text[self - 1].c_str(), &index[self - 1]) != 0) {
            state.SkipWithError("an instance did not start");
        }
    }
    if (!state.error_occurred() && !engine_e2e::ping_within(topo, 0, "10.77.0.2", 90)) {
        state.SkipWithError("no path between nodes 1 and 2 before the squat");
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread stranger;
    for (auto _ : state) {
        if (state.error_occurred()) break;
        stranger =
            std::thread(squat, std::cref(topo), relay, rate, std::cref(stop), std::ref(sent));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Node 1 stops and starts again: its handshake starts over, its session ids from 1.
        stop_vyn(static_cast<uint64_t>(index[0]));
        index[0] = -1;
        const auto began = std::chrono::steady_clock::now();
        {
            NetnsTopology::Enter enter(topo, 0);
            if (start_vyn(text[0].c_str(), &index[0]) != 0) {
                state.SkipWithError("node 1 did not start again");
                break;
            }
        }
        const bool through = engine_e2e::ping_within(topo, 0, "10.77.0.2", give_up);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(seconds);
        state.counters["first_ping_s"] = through ? seconds : -1;
        state.counters["squat_sent"] = static_cast<double>(sent.load());
        state.counters["rate"] = rate;
        if (!through) state.SkipWithError("no ping through the tunnel before giving up");
    }
    stop = true;
    if (stranger.joinable()) stranger.join();
    for (int64_t i : index) {
        if (i >= 0) stop_vyn(static_cast<uint64_t>(i));
    }
}

void BM_RelayedSquat(benchmark::State &state) {
    run_squat(state, true);
}
void BM_DirectSquat(benchmark::State &state) {
    run_squat(state, false);
}

BENCHMARK(BM_RelayedSquat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSquat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
