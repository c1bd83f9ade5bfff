// The local users of the local API server's front: how many connections each holds in the
// stage, and which of them had connections leave in vain. For the front (api_https_server.cpp
// and api_front_connection.h) alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "api_https_server.h"

namespace zelvor::front {

using Clock = std::chrono::steady_clock;

// The users whose connections left after the server had done its costly step for them (the
// signature over a hello) and before their handshakes were done: the work and room those took
// were spent in vain, as a client without the key spends them and a real client does not. A
// mark counts for `lasts` from when it was made; at most `capacity` users are remembered, and
// when one more is marked the user marked the longest ago is forgotten. Marks are made in time
// order (a mark given an earlier time is taken as made with the latest one), so a mark, its
// expiry and its eviction cost the same however many users are remembered.
class UnfinishedMarks {
  public:
    UnfinishedMarks(Clock::duration lasts, size_t capacity);

    void Mark(uint32_t user, Clock::time_point at);
    // When the user was last marked, if that still counts at `now`; else the distant past.
    Clock::time_point Last(uint32_t user, Clock::time_point now) const;
    // How many users are remembered (some of them perhaps no longer counting).
    size_t size() const { return where_.size(); }

  private:
    struct Entry {
        uint32_t user;
        Clock::time_point at;
    };
    using Order = std::list<Entry>;

    const Clock::duration lasts_;
    const size_t capacity_;
    Order order_;  // the marks, the oldest first
    std::unordered_map<uint32_t, Order::iterator> where_;
};

// How many connections each local user holds in the stage, from their acceptance to their
// end, and the users whose connections left in vain (UnfinishedMarks). Read by the listening
// thread when its queue is full and by the front when it is full or gives turns.
class Holders {
  public:
    // How long a connection that left in vain counts against its user: far longer than a
    // client without the key takes to come again, short enough that a real client of a user
    // whose connection a flood pushed out is not kept out for long.
    static constexpr std::chrono::seconds kUnfinishedCounts{10};
    // Users remembered for connections that left in vain, beyond their connections: more than
    // the users who may hold a connection each at once.
    static constexpr size_t kRememberedUsers = 8 * ApiHttpsServer::kMaxFrontConnections;

    Holders() : marks_(kUnfinishedCounts, kRememberedUsers) {}

    void Add(uint32_t user) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++held_[user];
    }
    // A connection of the user ended; `spent` when it left in vain.
    void Remove(uint32_t user, bool spent) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = held_.find(user);
        if (it != held_.end() && --it->second == 0) held_.erase(it);
        if (spent) marks_.Mark(user, Clock::now());
    }

    // What the users hold, under the lock that Read takes.
    class View {
      public:
        size_t Held(uint32_t user) const {
            auto it = holders_.held_.find(user);
            return it == holders_.held_.end() ? size_t{0} : it->second;
        }
        // When a connection of the user last left in vain, within kUnfinishedCounts of now
        // (else the distant past).
        Clock::time_point LastUnfinished(uint32_t user) const {
            return holders_.marks_.Last(user, now_);
        }

      private:
        friend class Holders;
        View(const Holders &holders, Clock::time_point now) : holders_(holders), now_(now) {}
        const Holders &holders_;
        const Clock::time_point now_;
    };
    // Calls `fn` with a View, all under one lock (nothing in `fn` may end a connection).
    template <typename Fn>
    auto Read(Fn fn) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return fn(View(*this, Clock::now()));
    }

  private:
    mutable std::mutex mutex_;  // guards the fields below
    std::unordered_map<uint32_t, size_t> held_;
    UnfinishedMarks marks_;
};

}  // namespace zelvor::front
