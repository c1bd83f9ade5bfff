// What a stranger's flood of relay-by-address frames costs a node, against floods it drops, at
// the same rate:
//
//   [ns 0] node 1, UDP 9101   [ns 1] node 2, UDP 9102   [ns 2] a stranger   [ns 3] a relay user
//      +-------------------------+-------------------------+--------------------+--- bridge br0
//
// Nodes 1 and 2 are bench/vyn_start_node processes keyed by the Noise handshake (BENCH_CRYPTO
// names another mode); BENCH_NODE names another build's vyn_start_node, for figures before and
// after a change. From one socket the stranger sends node 1, paced in 1 ms steps, 78-byte
// datagrams of one kind:
//   relay     relay-by-address frames (type 3, the built-in passcode every node holds) naming
//             node 2's address, with an IP frame from node 1 to node 2 inside: node 1 sends
//             them on (up to its limit a second);
//   not_peer  the same, naming an address that is no node's: node 1 refuses them;
//   junk      random bytes: node 1 drops them at the size check.
// While each flood runs, node 1 pings node 2 through the tunnel 20 times, every 0.25 s.
// Counters: node1_cpu_pct (node 1's process, user and system time, in % of one core over the
// pings' window; on one host this includes what the kernel does in node 1's time to carry a
// sent datagram on to node 2's socket), pings (answered, of 20) and sent_per_s (what the
// stranger managed). At the end, per rate, the medians of node 1's CPU under each flood, relay
// against junk (target: at most 1.5x) and the pings (target: as many under relay as under
// junk). BENCH_FLOOD_RATES lists the rates in datagrams a second (default "20000 100000 0"; 0
// is as fast as one socket goes, which differs between the kinds). The load average is printed
// at the start and the end: figures to compare come from a quiet machine.
//
// BM_RelayUser: another sender (ns 3, no keys either) sends node 1 BENCH_USER_FRAMES (default
// 5000) relay-by-address frames to node 2, BENCH_USER_RATE a second (default 500), alone and
// beside the stranger's relay flood at each rate; a packet socket in ns 1 counts the user's
// frames that node 1 sent on (`user_through`, target: all of them beside any flood from one
// address) and all relayed frames that reached node 2 (`relayed_per_s`). Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "netns.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_keys.h"
#include "vyn_wire.h"

namespace {

using zelvor::test::NetnsTopology;

enum Kind { kJunk, kNotPeer, kRelay };
const char *const kKindNames[] = {"junk", "not_peer", "relay"};

constexpr size_t kDatagram = 78;  // 14 bytes of relay head and a 64-byte IP frame
constexpr int kPings = 20;
constexpr int kPort[2] = {9101, 9102};  // nodes 1 and 2
// Where the relay user's inner frames differ from the stranger's: these bytes after the head.
constexpr char kUserMark[] = "relay-user";
constexpr size_t kUserMarkAt = 24;

std::string env_text(const char *name, const std::string &fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// User and system time of a process, in clock ticks.
uint64_t cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    // Fields 3 to 13 precede utime (14) and stime (15).
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return utime + stime;
}

struct Bench {
    std::unique_ptr<NetnsTopology> topo;
    std::shared_ptr<TinyProcessLib::Process> node[2];
    bool up = false;
};

Bench &bench() {
    static Bench b;
    if (b.topo) return b;
    b.topo = std::make_unique<NetnsTopology>(4);
    const std::string bin = env_text("BENCH_NODE", VYN_START_NODE_BIN);
    for (int self = 1; self <= 2; self++) {
        const int peer = 3 - self;
        b.node[self - 1] = b.topo->spawn(
            self - 1,
            {bin, std::to_string(self), std::to_string(peer), "10.77.0." + std::to_string(self),
             "10.77.0." + std::to_string(peer),
             b.topo->host(peer - 1).ipv4 + ":" + std::to_string(kPort[peer - 1]),
             std::to_string(kPort[self - 1])},
            [](const char *, size_t) {}, [](const char *, size_t) {});
    }
    b.up = engine_e2e::ping_within(*b.topo, 0, "10.77.0.2", 60);
    return b;
}

// The nodes, pinging each other through the tunnel; null (the run skipped with the reason)
// without root or without that ping.
Bench *ready_bench(benchmark::State &state) {
    if (!zelvor::test::running_as_root()) {
        state.SkipWithError("needs root (namespaces, tun devices)");
        return nullptr;
    }
    Bench &b = bench();
    if (!b.up) {
        state.SkipWithError("no ping through the tunnel before the flood");
        return nullptr;
    }
    return &b;
}

// The stranger's datagrams of one kind: a few, sent in turn.
std::vector<std::vector<uint8_t>> datagrams(const NetnsTopology &topo, Kind kind,
                                            bool user = false) {
    std::mt19937_64 rng(7);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 64; i++) {
        std::vector<uint8_t> d(kDatagram);
        for (uint8_t &b : d) b = static_cast<uint8_t>(rng());
        if (kind != kJunk) {
            // Node 2's address, or one on the bridge's subnet that no host holds.
            in_addr to{};
            inet_pton(AF_INET, kind == kRelay ? topo.host(1).ipv4.c_str() : "10.99.0.200", &to);
            vyn_put_be16(&d[0], kDatagram);
            d[2] = VYN_PAYLOAD_RELAY_BY_ADDRESS;
            d[3] = 0;
            memcpy(&d[4], &to, 4);
            vyn_put_be16(&d[8], kPort[1]);
            vyn_default_passcode(&d[10]);
            uint8_t *ip = &d[VYN_UR0_HEADER];
            vyn_put_be16(&ip[0], kDatagram - VYN_UR0_HEADER);
            ip[2] = VYN_PAYLOAD_IP_FRAME;
            ip[3] = 0;
            ip[4] = 'S';
            ip[5] = 'U';
            ip[6] = VYN_CRYPTO_NOISE;
            ip[7] = 5;
            vyn_put_be64(&ip[8], 1);
            vyn_put_be64(&ip[16], 2);
            if (user) memcpy(&ip[kUserMarkAt], kUserMark, sizeof(kUserMark) - 1);
        } else if (vyn_get_be16(&d[0]) == kDatagram) {
            d[0] ^= 0x80;  // junk, not a frame of its size by chance
        }
        out.push_back(d);
    }
    return out;
}

// Sends from host `from` until stop (or `limit` datagrams, when not 0), `rate` datagrams a
// second in 1 ms steps (0: as fast as it goes). The relay user's frames carry its mark.
void flood(const NetnsTopology &topo, Kind kind, int rate, const std::atomic<bool> &stop,
           std::atomic<uint64_t> &sent, int from, uint64_t limit) {
    const std::vector<std::vector<uint8_t>> frames = datagrams(topo, kind, from != 2);
    NetnsTopology::Enter enter(topo, from);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, topo.host(0).ipv4.c_str(), &to.sin_addr);
    to.sin_port = htons(kPort[0]);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return;
    }
    constexpr unsigned kBatch = 64;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    const auto began = std::chrono::steady_clock::now();
    uint64_t done = 0, next = 0;
    while (!stop.load(std::memory_order_relaxed) && (limit == 0 || done < limit)) {
        uint64_t due = limit == 0 ? kBatch : std::min<uint64_t>(kBatch, limit - done);
        if (rate > 0) {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const uint64_t owed = static_cast<uint64_t>(s * rate);
            due = owed > done ? std::min<uint64_t>(owed - done, due) : 0;
            if (due == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
                continue;
            }
        }
        for (unsigned i = 0; i < due; i++) {
            const std::vector<uint8_t> &f = frames[next++ % frames.size()];
            iov[i] = {const_cast<uint8_t *>(f.data()), f.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(fd, msgs, static_cast<unsigned>(due), 0);
        if (n > 0) done += static_cast<uint64_t>(n);
        sent.store(done, std::memory_order_relaxed);
    }
    close(fd);
}

struct Sample {
    double cpu_pct;
    int pings;
    double sent_per_s;
};
std::map<std::pair<int, int>, std::vector<Sample>> g_samples;  // by (rate, kind)

void BM_Flood(benchmark::State &state, Kind kind, int rate) {
    Bench *ready = ready_bench(state);
    if (ready == nullptr) return;
    Bench &b = *ready;
    const NetnsTopology &topo = *b.topo;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        std::thread stranger(flood, std::cref(topo), kind, rate, std::cref(stop), std::ref(sent), 2,
                             0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
        const int pid = b.node[0]->get_id();
        const uint64_t ticks_before = cpu_ticks(pid), sent_before = sent.load();
        const auto began = std::chrono::steady_clock::now();
        std::string out;
        topo.run(0,
                 {"ping", "-q", "-c", std::to_string(kPings), "-i", "0.25", "-W", "1", "10.77.0.2"},
                 &out);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const uint64_t ticks = cpu_ticks(pid) - ticks_before;
        const uint64_t sent_in = sent.load() - sent_before;
        stop = true;
        stranger.join();
        int pings = 0;
        const size_t at = out.find(" received");
        if (at != std::string::npos) {
            const size_t start = out.rfind(' ', at - 1);
            pings = atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
        }
        const Sample s{100.0 * static_cast<double>(ticks) /
                           static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds,
                       pings, static_cast<double>(sent_in) / seconds};
        g_samples[{rate, kind}].push_back(s);
        state.SetIterationTime(seconds);
        state.counters["node1_cpu_pct"] = s.cpu_pct;
        state.counters["pings"] = pings;
        state.counters["sent_per_s"] = s.sent_per_s;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the node catches up
    }
}

// Counts, in node 2's namespace until stop, the relayed frames that reach node 2 from node 1,
// and of them the relay user's. Set `ready` once the socket listens.
void count_relayed(const NetnsTopology &topo, const std::atomic<bool> &stop,
                   std::atomic<bool> &ready, std::atomic<uint64_t> &all,
                   std::atomic<uint64_t> &user) {
    NetnsTopology::Enter enter(topo, 1);
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    const int room = 1 << 24;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    in_addr node1{};
    inet_pton(AF_INET, topo.host(0).ipv4.c_str(), &node1);
    ready = true;
    constexpr size_t kInner = kDatagram - VYN_UR0_HEADER;
    uint8_t buf[65536];
    while (fd >= 0 && !stop.load(std::memory_order_relaxed)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_ll from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        iphdr ip{};
        memcpy(&ip, buf, sizeof(ip));
        const size_t head = ip.ihl * 4u + 8;
        if (ip.protocol != IPPROTO_UDP || ip.saddr != node1.s_addr ||
            static_cast<size_t>(n) <= head || vyn_get_be16(&buf[ip.ihl * 4u + 2]) != kPort[1]) {
            continue;
        }
        // Node 1 sends datagrams of a batch to one address as one segmented send, which the
        // veth pair carries whole: a relayed frame is then one of its equal segments.
        const size_t data = static_cast<size_t>(n) - head;
        if (data % kInner != 0) continue;
        for (const uint8_t *inner = buf + head; inner != buf + n; inner += kInner) {
            if (inner[2] != VYN_PAYLOAD_IP_FRAME || inner[4] != 'S' || inner[5] != 'U') continue;
            all++;
            if (memcmp(&inner[kUserMarkAt], kUserMark, sizeof(kUserMark) - 1) == 0) user++;
        }
    }
    if (fd >= 0) close(fd);
}

std::vector<std::string> g_user_lines;

// The relay user's frames that node 1 sends on, alone (rate < 0) or beside the stranger's
// relay flood at `rate`.
void BM_RelayUser(benchmark::State &state, int rate) {
    Bench *ready = ready_bench(state);
    if (ready == nullptr) return;
    Bench &b = *ready;
    const NetnsTopology &topo = *b.topo;
    const uint64_t frames = static_cast<uint64_t>(std::stoi(env_text("BENCH_USER_FRAMES", "5000")));
    const int user_rate = std::stoi(env_text("BENCH_USER_RATE", "500"));
    for (auto _ : state) {
        std::atomic<bool> stop{false}, counting{false}, ready{false};
        std::atomic<uint64_t> flood_sent{0}, user_sent{0}, all{0}, user{0};
        std::thread counter(count_relayed, std::cref(topo), std::cref(counting), std::ref(ready),
                            std::ref(all), std::ref(user));
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread stranger;
        if (rate >= 0) {
            stranger = std::thread(flood, std::cref(topo), kRelay, rate, std::cref(stop),
                                   std::ref(flood_sent), 2, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
        }
        const uint64_t all_before = all.load(), flood_before = flood_sent.load();
        const auto began = std::chrono::steady_clock::now();
        std::thread sender(flood, std::cref(topo), kRelay, user_rate, std::cref(stop),
                           std::ref(user_sent), 3, frames);
        sender.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const double relayed = static_cast<double>(all.load() - all_before) / seconds;
        const double flooded = static_cast<double>(flood_sent.load() - flood_before) / seconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ones arrive
        stop = true;
        if (stranger.joinable()) stranger.join();
        counting = true;
        counter.join();
        state.SetIterationTime(seconds);
        state.counters["user_through"] = static_cast<double>(user.load());
        state.counters["user_sent"] = static_cast<double>(user_sent.load());
        state.counters["flood_per_s"] = flooded;
        state.counters["relayed_per_s"] = relayed;
        char line[200];
        snprintf(
            line, sizeof line,
            "relay user: %llu of %llu through, %s (node 2 got %.0f relayed frames/s)",
            static_cast<unsigned long long>(user.load()),
            static_cast<unsigned long long>(user_sent.load()),
            rate < 0
                ? "alone"
                : ("beside a flood of " + std::to_string(static_cast<int>(flooded)) + "/s").c_str(),
            relayed);
        g_user_lines.push_back(line);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the node catches up
    }
}

// The nodes stop as the daemon stops them (SIGTERM: stop_vyn), then the namespaces go.
void finish() {
    Bench &b = bench();
    for (auto &n : b.node) {
        if (n == nullptr) continue;
        n->kill(false);
        n->get_exit_status();
    }
    b.topo.reset();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    printf("load average at start: %s\n", load_average().c_str());
    std::vector<int> rates;
    std::istringstream list(env_text("BENCH_FLOOD_RATES", "20000 100000 0"));
    for (int r; list >> r;) rates.push_back(r);
    for (int rate : rates) {
        for (Kind kind : {kJunk, kNotPeer, kRelay}) {
            const std::string name =
                std::string("BM_Flood/") + kKindNames[kind] + "/" + std::to_string(rate);
            benchmark::RegisterBenchmark(name.c_str(), BM_Flood, kind, rate)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    std::vector<int> user_cases{-1};  // alone, then beside each flood
    user_cases.insert(user_cases.end(), rates.begin(), rates.end());
    for (int rate : user_cases) {
        const std::string name =
            rate < 0 ? "BM_RelayUser/alone" : "BM_RelayUser/flood/" + std::to_string(rate);
        benchmark::RegisterBenchmark(name.c_str(), BM_RelayUser, rate)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (zelvor::test::running_as_root()) finish();
    // Medians of the repetitions, node 1's CPU under relay against junk.
    for (int rate : rates) {
        auto of = [&](Kind k, auto field) {
            std::vector<double> v;
            for (const Sample &s : g_samples[{rate, k}]) v.push_back(field(s));
            return median(v);
        };
        const auto cpu = [](const Sample &s) { return s.cpu_pct; };
        const auto pings = [](const Sample &s) { return static_cast<double>(s.pings); };
        const auto sent = [](const Sample &s) { return s.sent_per_s; };
        if (g_samples[{rate, kRelay}].empty() || g_samples[{rate, kJunk}].empty()) continue;
        const double junk = of(kJunk, cpu), relay = of(kRelay, cpu);
        printf(
            "rate %d/s: node 1 cpu relay %.1f%% (%.0f/s), not_peer %.1f%% (%.0f/s), junk %.1f%% "
            "(%.0f/s): relay/junk %.2fx (target at most 1.5x); pings relay %.0f, not_peer "
            "%.0f, junk %.0f of %d\n",
            rate, relay, of(kRelay, sent), of(kNotPeer, cpu), of(kNotPeer, sent), junk,
            of(kJunk, sent), junk > 0 ? relay / junk : 0.0, of(kRelay, pings), of(kNotPeer, pings),
            of(kJunk, pings), kPings);
    }
    for (const std::string &line : g_user_lines) printf("%s\n", line.c_str());
    printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
