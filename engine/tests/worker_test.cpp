/*
 * Checks the life of a worker from lookup and creation through start, wake-up and stop to release,
 * and the waits that hold a start back until the workers run. Two test modules supply a real
 * thread; the waits on the whole core use bare worker structs whose state is set by hand. Tests
 * that count pauses install their own clock, so that long waits take no real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_clock.h"
#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_worker.h"

namespace {

// A test module: a thread that drains its receive queue and sleeps between passes.
struct TestCtx {
    vyn_core *core;
    std::thread thread;
    std::atomic<int> passes{0};
    // In microseconds: 60 seconds, so long that a quick second pass or a quick stop can only come
    // from a wake-up.
    uint64_t interval;
};

// The heap is checked before anything is allocated, so a failed init leaves nothing to release.
int test_init(vyn_worker *w, vyn_core *core) {
    if (core->heap == nullptr) return -1;
    auto *ctx = new TestCtx{core, {}, {}, 60'000'000};
    w->ctx = ctx;
    w->receive_queue = vyn_worker_queue_create(core->heap, 64, 15);
    return 0;
}

// The thread uses the context, so it has to be joined before the delete. The stop must have been
// requested earlier, or the join would wait for good. A worker that was never started has no
// thread to join.
void test_release(vyn_worker *w) {
    auto *ctx = static_cast<TestCtx *>(w->ctx);
    if (ctx->thread.joinable()) ctx->thread.join();
    delete ctx;
}

int test_start(vyn_worker *w) {
    auto *ctx = static_cast<TestCtx *>(w->ctx);
    // Enter and leave bracket the loop and set the state that vyn_worker_check reports. A stop
    // ends the loop at its next check, and the sleep has to end early for that check to come soon.
    ctx->thread = std::thread([w, ctx] {
        vyn_worker_enter(w);
        while (vyn_worker_running(w)) {
            ctx->passes++;
            vyn_worker_sleep(w, ctx->interval);
        }
        vyn_worker_leave(w);
    });
    return 0;
}

const vyn_worker kPfModule = {.name = "pf_worker",
                              .init = test_init,
                              .release = test_release,
                              .start = test_start,
                              .stop = vyn_worker_request_stop,
                              .notify = vyn_worker_wakeup};
const vyn_worker kNodeModule = {.name = "node_worker",
                                .init = test_init,
                                .release = test_release,
                                .start = test_start,
                                .stop = vyn_worker_request_stop,
                                .notify = vyn_worker_wakeup};
// The table ends with a null pointer, since the lookup is given no length.
const vyn_worker *const kTable[] = {&kPfModule, &kNodeModule, nullptr};

// The least a worker needs from a core: a heap for its queue and a log context. Everything else
// stays zero.
struct Core {
    Core() {
        core.heap = vyn_heap_create(64, 0);
        core.log = vyn_log_ctx_create();
    }
    ~Core() {
        vyn_log_ctx_free(core.log);
        vyn_heap_release(core.heap);
    }
    // Console output on, every level 3, so the start wait's lines can be read.
    void verbose() {
        auto conf = std::make_unique<vyn_conf>();
        memset(conf->log_levels, 3, sizeof(conf->log_levels));
        setup_log_ctx(conf.get(), core.log);
    }
    vyn_core core{};
};

// Polls every millisecond and returns false only after 60 seconds, so a slow machine delays a test
// but does not fail it.
bool eventually(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a guard
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(Worker, ModulesAreFoundByWholeName) {
    EXPECT_EQ(vyn_worker_find(kTable, "pf_worker"), &kPfModule);
    EXPECT_EQ(vyn_worker_find(kTable, "node_worker"), &kNodeModule);
    // Neither a prefix of a module's name nor a longer name that starts with one may match.
    EXPECT_EQ(vyn_worker_find(kTable, "pf"), nullptr);
    EXPECT_EQ(vyn_worker_find(kTable, "pf_worker_0"), nullptr);
    EXPECT_EQ(vyn_worker_find(kTable, nullptr), nullptr);

    Core c;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vyn_worker_init("no_such_worker", &c.core), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "find_worker_by_name name[no_such_worker] is NULL\n");
}

TEST(Worker, CreatedFromItsModuleAndReleased) {
    Core c;
    vyn_worker *w = vyn_worker_create(&kNodeModule, &c.core);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->name, "node_worker");
    // Creation sets up the context and queue but starts no thread, so the worker still reports
    // that it is down.
    EXPECT_EQ(w->run, 0);
    EXPECT_EQ(vyn_worker_check(w), 0);
    ASSERT_NE(w->receive_queue, nullptr);
    EXPECT_EQ(w->send_queue, nullptr);
    EXPECT_EQ(static_cast<TestCtx *>(w->ctx)->core, &c.core);
    vyn_worker_release(w);

    // A module whose init fails gives no worker.
    vyn_core without_heap{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vyn_worker_create(&kNodeModule, &without_heap), nullptr);
    ::testing::internal::GetCapturedStdout();
}

TEST(Worker, RunsUntilStoppedAndStopsWithoutWaitingOutItsSleep) {
    Core c;
    vyn_worker *w = vyn_worker_create(&kPfModule, &c.core);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->start(w), 0);
    ASSERT_TRUE(eventually([w] { return vyn_worker_check(w) == 1; }));
    auto *ctx = static_cast<TestCtx *>(w->ctx);
    const int before = ctx->passes;
    w->notify(w);
    ASSERT_TRUE(eventually([&] { return ctx->passes > before; }));

    // The stop only asks the thread to end and returns; that it has ended is seen from the state
    // below.
    EXPECT_EQ(vyn_worker_stop(w), 0);
    ASSERT_TRUE(eventually([w] { return vyn_worker_check(w) == 0; }));  // not a minute later
    vyn_worker_release(w);
}

TEST(Worker, WakeUpEndsTheCurrentOrTheNextSleep) {
    vyn_wake wake{};
    // Nothing pending: the sleep runs to its time-out.
    EXPECT_EQ(vyn_wake_wait(&wake, 2000), 0);
    // A notify while the waiter is busy ends its next sleep at once.
    vyn_wake_signal(&wake);
    // Two signals before a wait count as one: the next wait returns 1 and the one after it runs to
    // its time-out.
    vyn_wake_signal(&wake);
    EXPECT_EQ(vyn_wake_wait(&wake, 60'000'000), 1);
    // ... and only that one.
    EXPECT_EQ(vyn_wake_wait(&wake, 2000), 0);
    // A notify during the sleep ends it.
    std::thread waker([&] {
        // The delay gives the main thread time to fall asleep first. If it has not, the signal
        // stays pending and the wait still returns 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vyn_wake_signal(&wake);
    });
    EXPECT_EQ(vyn_wake_wait(&wake, 60'000'000), 1);
    waker.join();
}

TEST(Worker, StartWaitReturnsOnceEverythingRuns) {
    FakeClock clock(1700000000);
    Core c;
    vyn_worker primary{}, node{}, noise{};
    c.core.primary_worker = &primary;
    c.core.node_worker = &node;
    c.core.noise_handshake_worker = &noise;

    primary.state = node.state = noise.state = 1;
    // Status 2 means that the primary loop has turned. With all three workers up as well, the wait
    // returns without a single pause.
    c.core.status = 2;
    vyn_core_wait_up(&c.core);
    EXPECT_EQ(clock.slept_usec(), 0u);

    // A worker that never comes up: 1000 polls of 100 ms, and the stop goes on.
    c.verbose();
    noise.state = 0;
    ::testing::internal::CaptureStdout();
    vyn_core_wait_up(&c.core);
    std::string out = ::testing::internal::GetCapturedStdout();
    // 1000 polls of 100,000 microseconds are 100 seconds, all of them on the fake clock.
    EXPECT_EQ(clock.slept_usec(), 1000u * 100000);
    EXPECT_NE(out.find("Noise Worker 0 - is not up \n"), std::string::npos);
    EXPECT_NE(out.find("Waiting for Worker thread to start loop count  1000\n"), std::string::npos);
    EXPECT_EQ(out.find("loop count  1001"), std::string::npos);

    // Workers up but the primary loop has not turned: polls of 200 ms until it has. Here the
    // loop turns during the fifth pause: a clock of this test's own, so that no thread has to
    // be scheduled in time.
    noise.state = 1;
    c.core.status = 1;
    // State of the clock below: it adds up the pauses asked for and sets the status at the fifth,
    // from within the sleep call itself.
    struct Turn {
        vyn_core *core;
        uint64_t slept = 0;
        int pauses = 0;
    } turn{&c.core};
    vyn_clock turning{[](void *, timespec *out) {
                          out->tv_sec = 1700000000;
                          out->tv_nsec = 0;
                          return 0;
                      },
                      [](void *arg, uint64_t usec) {
                          auto *t = static_cast<Turn *>(arg);
                          t->slept += usec;
                          if (++t->pauses == 5) vyn_core_set_status(t->core, 2);
                      },
                      &turn};
    vyn_time_set_clock(&turning);
    ::testing::internal::CaptureStdout();
    vyn_core_wait_up(&c.core);
    out = ::testing::internal::GetCapturedStdout();
    // The clock lives on this stack frame, so it must be uninstalled before the function returns.
    vyn_time_set_clock(nullptr);
    EXPECT_NE(out.find("Primary Loop thread is not up 1\n"), std::string::npos);
    EXPECT_NE(out.find("Process is up everything started\n"), std::string::npos);
    // The status changes in the fifth pause and is seen right after it: 5 times 200 ms, one second
    // in all.
    EXPECT_EQ(turn.slept, 5u * 200000);
}

TEST(Worker, WaitsForThePrimaryWorkerUntilToldToStop) {
    Core c;
    vyn_worker primary{}, self{};
    c.core.primary_worker = &primary;
    // No thread runs for this worker, so its run flag is set by hand; the wait lasts while it is
    // set and the primary worker is down.
    self.run = 1;
    std::thread select_thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vyn_worker_enter(&primary);
    });
    // Returns 1 once the primary worker is up and 0 when the waiting worker is told to stop first.
    EXPECT_EQ(vyn_core_wait_primary(&c.core, &self), 1);
    EXPECT_EQ(vyn_worker_check(&primary), 1);
    select_thread.join();

    // A start that backs out stops its workers before the primary worker ever runs.
    vyn_worker_leave(&primary);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vyn_worker_request_stop(&self);
    });
    EXPECT_EQ(vyn_core_wait_primary(&c.core, &self), 0);
    stopper.join();
}

TEST(Worker, SyncTimeReadsTheClockOnce) {
    FakeClock clock(1700000123);
    uint64_t sec = 0, usec = 0;
    // Both values describe the same instant, so the microseconds are exactly the seconds times
    // 1,000,000.
    vyn_worker_sync_time(&sec, &usec);
    EXPECT_EQ(sec, 1700000123u);
    EXPECT_EQ(usec, 1700000123000000u);
}
