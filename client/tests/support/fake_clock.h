#pragma once
// A clock that moves only when the test says so: advance() fires, in due order, every call
// whose time has come.
#include <QCoreApplication>
#include <QPromise>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "domain/core/clock.h"

class FakeClock final : public Clock {
  public:
    std::unique_ptr<ClockTimer> start(std::chrono::milliseconds delay,
                                      std::function<void()> fn) override {
        auto alive = std::make_shared<bool>(true);
        m_pending.push_back({m_now + delay, m_sequence++, alive, std::move(fn)});
        return std::make_unique<Timer>(alive);
    }

    // Moves time on, firing each due call and letting the event loop deliver what it causes.
    void advance(std::chrono::milliseconds by) {
        const auto until = m_now + by;
        for (;;) {
            QCoreApplication::processEvents();
            auto next = std::min_element(m_pending.begin(), m_pending.end(), [](auto &a, auto &b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
            if (next == m_pending.end() || next->due > until) break;
            Entry entry = std::move(*next);
            m_pending.erase(next);
            m_now = entry.due;
            if (*entry.alive) {
                *entry.alive = false;
                entry.fn();
            }
        }
        m_now = until;
        QCoreApplication::processEvents();
    }
    // Calls still waiting (cancelled ones excluded).
    int pending() const {
        return static_cast<int>(std::count_if(m_pending.begin(), m_pending.end(),
                                              [](const Entry &e) { return *e.alive; }));
    }

  private:
    struct Entry {
        std::chrono::milliseconds due;
        long sequence;
        std::shared_ptr<bool> alive;
        std::function<void()> fn;
    };
    class Timer final : public ClockTimer {
      public:
        explicit Timer(std::shared_ptr<bool> alive) : m_alive(std::move(alive)) {}
        ~Timer() override { *m_alive = false; }

      private:
        std::shared_ptr<bool> m_alive;
    };

    std::chrono::milliseconds m_now{0};
    long m_sequence = 0;
    std::vector<Entry> m_pending;
};

// A future the test completes when it likes.
template <class T>
struct Pending {
    std::shared_ptr<QPromise<T>> promise = [] {
        auto p = std::make_shared<QPromise<T>>();
        p->start();
        return p;
    }();
    QFuture<T> future() const { return promise->future(); }
    void answer(T value) {
        promise->addResult(std::move(value));
        promise->finish();
    }
};
