// Worker queues: throughput of 1400-byte frames between two threads against a plain memcpy of
// the same bytes in one thread, and the time from a producer's push to the worker's handling of
// the frame when the worker sleeps between passes with a 100 ms interval.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

constexpr uint32_t kFrame = 1400;
constexpr uint32_t kSlot = 1452;         // queue slot header (49) + frame, rounded to 4
constexpr uint32_t kMask = 255;          // the default worker queue length
constexpr uint64_t kInterval = 100'000;  // worker sleep, microseconds

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

struct Queue {
    Queue() : mem(vyn_ring_buffer_fixed_sum_size(kSlot, kMask) / 8 + 1) {
        worker.receive_queue = vyn_ring_buffer_fixed_init(mem.data(), kSlot, kMask);
    }
    std::vector<uint64_t> mem;
    vyn_worker worker{};
};

vyn_payload16 *make_frame() {
    std::vector<uint8_t> data(kFrame - 4);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    return vyn_payload16_create(VYN_PAYLOAD_IP_FRAME, data.data(), data.size());
}

// Both threads of a two-thread run get a core of their own when the machine has two: the
// scheduler moving them around would measure the scheduler, not the queue. The first two CPUs
// the process may use, or the two named by VYN_BENCH_CPUS ("2,5"): on a virtual machine the
// cost of moving cache lines between two virtual CPUs depends on where they sit.
struct Pinning {
    Pinning() {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
        m_all = allowed;
        if (const char *env = getenv("VYN_BENCH_CPUS")) {
            int a = -1, b = -1;
            if (sscanf(env, "%d,%d", &a, &b) == 2 && a >= 0 && b >= 0 && a < CPU_SETSIZE &&
                b < CPU_SETSIZE && CPU_ISSET(a, &allowed) && CPU_ISSET(b, &allowed)) {
                m_cpu[0] = a;
                m_cpu[1] = b;
                m_count = 2;
                return;
            }
        }
        for (int cpu = 0; cpu < CPU_SETSIZE && m_count < 2; cpu++) {
            if (CPU_ISSET(cpu, &allowed)) m_cpu[m_count++] = cpu;
        }
    }
    int cpu(int nth) const { return m_count < 2 ? -1 : m_cpu[nth]; }
    void pin(int nth) const {
        if (m_count < 2) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(m_cpu[nth], &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    }
    void restore() const { pthread_setaffinity_np(pthread_self(), sizeof(m_all), &m_all); }

  private:
    cpu_set_t m_all{};
    int m_cpu[2] = {0, 0};
    int m_count = 0;
};

// Producer: the benchmark thread copies each frame into a queue slot (the engine's slot maker)
// and submits it. Consumer: a second thread pops each slot, reads the frame's header and its
// sequence number and gives the slot back (argument 0), or also copies the whole frame out, as a
// worker that keeps it would (argument 1).
void RingTwoThreads(benchmark::State &state) {
    const bool copy_out = state.range(0) != 0;
    Queue q;
    vyn_payload16 *frame = make_frame();
    vyn_sockaddress src{};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> consumed{0}, wrong{0};

    const Pinning pinning;
    pinning.pin(0);
    std::thread consumer([&] {
        pinning.pin(1);
        std::vector<uint8_t> out(kFrame);
        uint64_t expect = 0;
        for (;;) {
            auto *slot =
                static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(q.worker.receive_queue));
            if (slot == nullptr) {
                if (done.load(std::memory_order_acquire) &&
                    vyn_ring_buffer_fixed_pop(q.worker.receive_queue) == nullptr) {
                    break;
                }
                vyn_cpu_relax();
                continue;
            }
            const auto *f = reinterpret_cast<const vyn_payload16 *>(slot->frame);
            uint64_t seq;
            if (copy_out) {
                memcpy(out.data(), f, vyn_payload16_size(f));
                memcpy(&seq, out.data() + 4, sizeof(seq));
            } else {
                memcpy(&seq, f->data, sizeof(seq));
            }
            if (seq != expect++ || vyn_payload16_size(f) != kFrame) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
            vyn_ring_buffer_fixed_pop_submit(q.worker.receive_queue);
        }
        consumed.store(expect, std::memory_order_release);
    });

    uint64_t seq = 0;
    for (auto _ : state) {
        memcpy(frame->data, &seq, sizeof(seq));
        while (make_worker_receive_queue_data(&q.worker, &src, 0, frame) == nullptr)
            vyn_cpu_relax();
        vyn_ring_buffer_fixed_push_submit(q.worker.receive_queue);
        seq++;
    }
    done.store(true, std::memory_order_release);
    consumer.join();
    pinning.restore();
    vyn_payload16_free(frame);
    if (consumed.load() != seq || wrong.load() != 0)
        state.SkipWithError("frames lost or reordered");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(RingTwoThreads)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

// The same bytes copied into slots of the same footprint, one thread, no queue.
void MemcpySameBytes(benchmark::State &state) {
    std::vector<uint8_t> slots((kMask + 1) * static_cast<size_t>(kSlot));
    vyn_payload16 *frame = make_frame();
    uint64_t i = 0;
    for (auto _ : state) {
        uint8_t *slot = slots.data() + (i++ & kMask) * kSlot + VYN_QUEUE_SLOT_HEADER_LEN;
        memcpy(slot, frame, kFrame);
        benchmark::DoNotOptimize(slot);
        benchmark::ClobberMemory();
    }
    vyn_payload16_free(frame);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(MemcpySameBytes)->UseRealTime()->MinTime(1.0);

// One frame at a time: push, submit, notify; the worker drains its queue and sleeps up to 100 ms
// between passes. The producer waits until the frame is handled and then leaves the worker time
// to fall asleep again, so every frame meets a sleeping worker.
void PushToHandleLatency(benchmark::State &state) {
    Queue q;
    vyn_payload16 *frame = make_frame();
    std::vector<uint64_t> latency;
    latency.reserve(static_cast<size_t>(state.max_iterations));
    std::atomic<uint64_t> handled{0};

    std::thread worker([&] {
        vyn_worker_enter(&q.worker);
        while (vyn_worker_running(&q.worker)) {
            while (auto *slot = static_cast<vyn_queue_slot *>(
                       vyn_ring_buffer_fixed_pop(q.worker.receive_queue))) {
                uint64_t sent;
                memcpy(&sent, slot->frame + 4, sizeof(sent));
                latency.push_back(now_ns() - sent);
                vyn_ring_buffer_fixed_pop_submit(q.worker.receive_queue);
                handled.fetch_add(1, std::memory_order_release);
            }
            vyn_worker_sleep(&q.worker, kInterval);
        }
        vyn_worker_leave(&q.worker);
    });
    while (vyn_worker_check(&q.worker) != 1) std::this_thread::yield();

    uint64_t sent = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t t = now_ns();
        memcpy(frame->data, &t, sizeof(t));
        make_worker_receive_queue_data(&q.worker, nullptr, 0, frame);
        vyn_ring_buffer_fixed_push_submit(q.worker.receive_queue);
        q.worker.notify ? q.worker.notify(&q.worker) : vyn_worker_wakeup(&q.worker);
        sent++;
        while (handled.load(std::memory_order_acquire) != sent) vyn_cpu_relax();
    }
    vyn_worker_request_stop(&q.worker);
    worker.join();
    vyn_payload16_free(frame);

    std::sort(latency.begin(), latency.end());
    auto pct = [&](double p) {
        return latency.empty() ? 0.0
                               : static_cast<double>(latency[static_cast<size_t>(
                                     p * static_cast<double>(latency.size() - 1))]) /
                                     1000.0;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = pct(1.0);
}
BENCHMARK(PushToHandleLatency)->UseRealTime()->Iterations(3000);

// Prints the figures the queue is held to after the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const std::string name = r.benchmark_name();
            for (const auto &[key, counter] : r.counters)
                m_values[name + "/" + key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double value(const std::string &prefix, const std::string &key) const {
        for (const auto &[name, v] : m_values) {
            if (name.rfind(prefix, 0) == 0 && name.size() > key.size() &&
                name.compare(name.size() - key.size(), key.size(), key) == 0) {
                return v;
            }
        }
        return 0;
    }

  private:
    std::map<std::string, double> m_values;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double ring = reporter.value("RingTwoThreads/0/", "/bytes_per_second");
    const double ring_copy = reporter.value("RingTwoThreads/1/", "/bytes_per_second");
    const double copy = reporter.value("MemcpySameBytes", "/bytes_per_second");
    if (ring > 0 && copy > 0) {
        printf("\nmemcpy of 1400-byte frames in one thread: %.2f GB/s\n", copy / 1e9);
        printf("ring between two threads: %.2f GB/s; ring/memcpy ratio: %.2f (target >= 0.5)\n",
               ring / 1e9, ring / copy);
        printf("ring with the consumer copying each frame out: %.2f GB/s; ratio %.2f\n",
               ring_copy / 1e9, ring_copy / copy);
    }
    const double p50 = reporter.value("PushToHandleLatency", "/p50_us");
    const double p99 = reporter.value("PushToHandleLatency", "/p99_us");
    if (p99 > 0) {
        printf(
            "push to handling, 100 ms worker interval: p50 %.1f us, p99 %.1f us (target p99 < "
            "1000 us)\n",
            p50, p99);
    }
    return 0;
}
