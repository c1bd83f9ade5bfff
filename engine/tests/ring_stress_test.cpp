// Two-thread tests of the queues and the wake-up; also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

constexpr uint64_t kSlot = 64;

// Frame content derived from its sequence number (length and a window into a fixed pattern), so
// the consumer can check every byte.
uint32_t frame_len(uint64_t seq) {
    return 8 + static_cast<uint32_t>(seq % (kSlot - 12));
}
const uint8_t *frame_body(uint64_t seq) {
    static const auto pattern = [] {
        std::array<uint8_t, 2 * kSlot> p{};
        for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 31 + 7);
        return p;
    }();
    return pattern.data() + seq % kSlot;
}

}  // namespace

TEST(RingStress, TenMillionFramesArriveWholeAndInOrder) {
    constexpr uint64_t kFrames = 10'000'000;
    std::vector<uint64_t> mem(vyn_ring_buffer_fixed_sum_size(kSlot, 255) / 8 + 1);
    vyn_ring_buffer_fixed *ring = vyn_ring_buffer_fixed_init(mem.data(), kSlot, 255);

    std::thread producer([ring] {
        for (uint64_t seq = 0; seq < kFrames;) {
            auto *slot = static_cast<uint8_t *>(vyn_ring_buffer_fixed_push(ring));
            if (slot == nullptr) {
                std::this_thread::yield();
                continue;
            }
            const uint32_t len = frame_len(seq);
            memcpy(slot, &len, 4);
            memcpy(slot + 4, &seq, 8);
            memcpy(slot + 12, frame_body(seq), len - 8);
            vyn_ring_buffer_fixed_push_submit(ring);
            seq++;
        }
    });

    uint64_t expected = 0, bad = 0;
    while (expected < kFrames) {
        auto *slot = static_cast<const uint8_t *>(vyn_ring_buffer_fixed_pop(ring));
        if (slot == nullptr) {
            std::this_thread::yield();
            continue;
        }
        uint32_t len;
        uint64_t seq;
        memcpy(&len, slot, 4);
        memcpy(&seq, slot + 4, 8);
        if (seq != expected || len != frame_len(seq) ||
            memcmp(slot + 12, frame_body(seq), len - 8) != 0) {
            bad++;
        }
        vyn_ring_buffer_fixed_pop_submit(ring);
        expected++;
        if (bad > 0) break;
    }
    producer.join();
    EXPECT_EQ(bad, 0u) << "first wrong frame at " << expected - 1;
    EXPECT_EQ(vyn_ring_buffer_fixed_pop(ring), nullptr);
}

// A producer hands over one frame at a time and waits for it to be handled; the worker sleeps
// with an interval far longer than the whole test, after a little periodic work during which
// the next frame and its notify usually arrive. A single lost wake-up stalls the exchange.
TEST(RingStress, NoWakeUpIsLost) {
    constexpr uint32_t kRounds = 20000;
    constexpr uint64_t kInterval = 60'000'000;  // one minute
    std::vector<uint64_t> mem(vyn_ring_buffer_fixed_sum_size(kSlot, 15) / 8 + 1);
    vyn_worker w{};
    w.receive_queue = vyn_ring_buffer_fixed_init(mem.data(), kSlot, 15);
    std::atomic<uint32_t> handled{0};

    std::thread worker([&] {
        vyn_worker_enter(&w);
        while (vyn_worker_running(&w)) {
            while (auto *slot =
                       static_cast<const uint8_t *>(vyn_ring_buffer_fixed_pop(w.receive_queue))) {
                uint32_t v;
                memcpy(&v, slot, 4);
                vyn_ring_buffer_fixed_pop_submit(w.receive_queue);
                handled.store(v + 1, std::memory_order_release);
            }
            const auto busy_until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < busy_until) {
            }
            vyn_worker_sleep(&w, kInterval);
        }
        vyn_worker_leave(&w);
    });

    uint32_t stalled_at = 0;
    for (uint32_t i = 0; i < kRounds && stalled_at == 0; i++) {
        void *slot = vyn_ring_buffer_fixed_push(w.receive_queue);
        ASSERT_NE(slot, nullptr);
        memcpy(slot, &i, 4);
        vyn_ring_buffer_fixed_push_submit(w.receive_queue);
        vyn_worker_wakeup(&w);
        // A lost wake-up waits out the minute's sleep; a loaded machine takes far less.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (handled.load(std::memory_order_acquire) != i + 1) {
            if (std::chrono::steady_clock::now() > deadline) {
                stalled_at = i + 1;
                break;
            }
            std::this_thread::yield();
        }
    }
    vyn_worker_request_stop(&w);
    worker.join();
    EXPECT_EQ(stalled_at, 0u) << "frame " << stalled_at - 1 << " waited for the interval";
    EXPECT_EQ(vyn_worker_check(&w), 0);
}
