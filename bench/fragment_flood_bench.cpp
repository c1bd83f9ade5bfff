// Real fragments under a flood of forged ones from one address and port. An engine core
// (node 2, every receiving thread running) takes, on loopback UDP, the fragments of real
// handshake-sized frames of node 1 (6227 bytes: five fragments, 50 frames a second) from one
// address, while another address sends forged first fragments of the largest frame under node
// 1's id from one fixed port, at BENCH_FLOOD_RATE datagrams a second (default 130000; 0: as
// fast as one thread can). Complete frames go to a stand-in for the handshake worker.
//
// Counters: the real frames sent and completed, the flood datagrams sent, and where datagrams
// were lost: in the system's socket buffer (the namespace's UDP receive-buffer errors), at the
// reassembly worker's queue (queue-full drops), or in the reassembly (frames sent minus frames
// completed minus what was lost before it). Runs in a network namespace of its own, so that
// the system's counters are this run's; needs root. BENCH_SECONDS sets the length (default 5).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "handshake_fragment.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_node.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

constexpr uint32_t kRealFrame = 6227;  // the largest handshake frame
constexpr uint32_t kFragmentData = 1400;

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// The namespace's UDP receive-buffer errors (/proc/net/snmp, "Udp:" RcvbufErrors).
uint64_t udp_rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string line, names;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stoull(value);
        }
    }
    return 0;
}

bool loopback_up() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq r{};
    snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    close(s);
    return ok;
}

int udp_from(const char *addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    return fd;
}

int no_notify(vyn_worker *) {
    return 0;
}

void BM_RealFragmentsUnderAFlood(benchmark::State &state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root (a network namespace of its own)");
        return;
    }
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
        state.SkipWithError("no network namespace");
        return;
    }
    const int seconds = env_int("BENCH_SECONDS", 5);
    const int rate = env_int("BENCH_FLOOD_RATE", 130000);
    for (auto _ : state) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.address_families = 1;
        snprintf(conf.listen4, sizeof conf.listen4, "127.0.0.1");
        conf.reassembly_worker = 1;
        fixture::Options opt;
        opt.local_id = 2;
        for (uint64_t id = 1; id <= 2; id++) {
            fixture::Peer p;
            p.id = id;
            p.tun4 = "10.1.0." + std::to_string(id);
            opt.nodes.push_back(p);
        }
        vyn_core *core = fixture::create(conf, opt);
        if (core == nullptr || vyn_core_start(core) != 0) {
            state.SkipWithError("core");
            fixture::destroy(core);
            return;
        }
        fixture::start_loop(core);
        // The handshake worker's stand-in: running, with its reassembly queue.
        vyn_worker stand_in{};
        stand_in.reassembly_queue = vyn_worker_queue_create(core->heap, 64, 255);
        stand_in.notify = no_notify;
        __atomic_store_n(&stand_in.state, 1, __ATOMIC_RELEASE);
        core->noise_handshake_worker = &stand_in;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(core->conf->listen4_ports[0]));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

        const uint64_t kernel_before = udp_rcvbuf_errors();
        const uint64_t queue_before = vyn_core_drops(core, VYN_DROP_QUEUE_FULL);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> completed{0}, flood_sent{0}, real_sent{0};
        std::thread taker([&] {
            for (;;) {
                auto *s = static_cast<vyn_reassembled_slot *>(
                    vyn_ring_buffer_fixed_pop(stand_in.reassembly_queue));
                if (s == nullptr) {
                    if (stop.load()) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                if (s->size == kRealFrame) completed++;
                vyn_heap_free(core->heap, s->frame);
                vyn_ring_buffer_fixed_pop_submit(stand_in.reassembly_queue);
            }
        });
        std::thread flooder([&] {
            const int fd = udp_from("127.0.0.9", 4444);
            if (fd < 0) return;
            constexpr int kBatch = 64;
            std::vector<std::vector<uint8_t>> frames(kBatch);
            mmsghdr msgs[kBatch];
            iovec iov[kBatch];
            uint32_t session = 1000000;
            const auto start = std::chrono::steady_clock::now();
            while (!stop.load()) {
                if (rate > 0) {
                    const double due =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count() *
                        rate;
                    if (static_cast<double>(flood_sent.load()) >= due) {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                        continue;
                    }
                }
                for (int i = 0; i < kBatch; i++) {
                    frames[i] = handshake_fragment(++session, 64, 0, 89600, 0x42);
                    iov[i] = {frames[i].data(), frames[i].size()};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    msgs[i].msg_hdr.msg_name = &to;
                    msgs[i].msg_hdr.msg_namelen = sizeof to;
                }
                const int n = sendmmsg(fd, msgs, kBatch, 0);
                if (n > 0) flood_sent += static_cast<uint64_t>(n);
            }
            close(fd);
        });
        std::thread real([&] {
            const int fd = udp_from("127.0.0.2", 9001);
            if (fd < 0) return;
            uint32_t session = 1;
            while (!stop.load()) {
                const uint16_t count = (kRealFrame + kFragmentData - 1) / kFragmentData;
                for (uint16_t k = 0; k < count; k++) {
                    const std::vector<uint8_t> f =
                        handshake_fragment(session, count, k, kRealFrame, 0x5c);
                    sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof to);
                }
                session++;
                real_sent++;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            close(fd);
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        flooder.join();
        real.join();
        // What is on its way is taken before the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        taker.join();
        const uint64_t kernel = udp_rcvbuf_errors() - kernel_before;
        const uint64_t queue = vyn_core_drops(core, VYN_DROP_QUEUE_FULL) - queue_before;
        state.counters["real_frames"] = static_cast<double>(real_sent.load());
        state.counters["real_completed"] = static_cast<double>(completed.load());
        state.counters["real_lost_pct"] =
            real_sent.load() == 0
                ? 0
                : 100.0 * static_cast<double>(real_sent.load() - completed.load()) /
                      static_cast<double>(real_sent.load());
        state.counters["flood_per_s"] = static_cast<double>(flood_sent.load()) / seconds;
        state.counters["lost_in_socket"] = static_cast<double>(kernel);
        state.counters["lost_at_queue"] = static_cast<double>(queue);
        core->noise_handshake_worker = nullptr;
        fixture::destroy(core);
    }
}
BENCHMARK(BM_RealFragmentsUnderAFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
