// Who makes room in the local API server's full front or full queue, and in which order the
// users' hellos take their costly turns: the front thread's set of connections, with what each
// local user holds among them, and the choices that the users' holdings and marks decide. For
// the front (api_https_server.cpp) alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "api_front_connection.h"
#include "api_front_users.h"

namespace zelvor::front {

// The front thread's connections, and how many each local user holds among them. A connection
// that leaves (dropped, or given to a worker) leaves an empty slot, so that the front may go on
// through its list; the slots are cleared between passes.
class FrontSet {
  public:
    std::list<ConnectionPtr> &list() { return list_; }
    size_t size() const { return live_; }
    size_t HeldBy(uint32_t user) const {
        auto it = held_.find(user);
        return it == held_.end() ? 0 : it->second;
    }
    size_t MostHeld() const;
    template <typename Fn>
    void ForEachHolder(Fn fn) const {
        for (const auto &[user, count] : held_) fn(user, count);
    }

    // When the user's connections last took a costly turn (the distant past for none yet).
    Clock::time_point LastTurn(uint32_t user) const {
        auto it = lastTurn_.find(user);
        return it == lastTurn_.end() ? Clock::time_point::min() : it->second;
    }
    void TookTurn(uint32_t user, Clock::time_point at) {
        if (held_.count(user) != 0) lastTurn_[user] = at;
    }

    void Add(ConnectionPtr connection);
    // Takes the connection out of its slot, which stays empty.
    ConnectionPtr Release(ConnectionPtr &slot);
    void Sweep() {
        list_.remove_if([](const ConnectionPtr &slot) { return !slot; });
    }

  private:
    std::list<ConnectionPtr> list_;
    std::unordered_map<uint32_t, size_t> held_;
    std::unordered_map<uint32_t, Clock::time_point> lastTurn_;  // users in held_ only
    size_t live_ = 0;
};

// The connection that makes room for `newcomer` in a full front (its slot), or null when the
// newcomer goes itself. It is one connection of a local user who holds the most, so that one
// user's connections push out only that user's. The newcomer is among them when its user would
// then hold more than any other; a newcomer whose user would hold as many as the most (each of
// many users holding one, say) pushes out an older connection, or a front full of other users'
// held connections would let no one new in, unless its user's connections left unfinished
// later than theirs: clients without the key that are pushed out and come again at once go
// themselves, not a client that has yet to take its turn or to finish its handshake. Of those
// that may go, a connection of the user whose connection left unfinished last goes first, then
// the one that has made the least progress (for another user's newcomer, a connection answered
// and waiting for its client counts below one whose bytes wait for the front), the older of two
// alike: a client that starts its handshake at once is never the one dropped while connections
// of its user that have made no more progress are older.
ConnectionPtr *FrontVictim(FrontSet &front, const Connection &newcomer, const Holders::View &users);

// Queued connections that have sent bytes which a full queue passes over before it drops one
// all the same.
constexpr size_t kQueueLooks = 4;

// The queued connection that makes room for `newcomer` in a full queue, or the queue's end when
// the newcomer goes itself: the oldest of a user who holds more connections in the stage than
// the newcomer's, or as many and whose connections left unfinished no earlier, of those one
// that has sent nothing yet (a client that starts its handshake at once is passed over) but
// after kQueueLooks that have, any. So a queue full of one user's costs another user nothing,
// nor does one full of many users' who come again at once, and a look at its first few entries
// as a rule.
std::deque<ConnectionPtr>::iterator QueueVictim(std::deque<ConnectionPtr> &queue,
                                                const Connection &newcomer,
                                                const Holders::View &users);

// The order in which the hellos due (one connection of each user: `hellos`) take their costly
// turns: the users who hold the fewest first, of those the one whose connection last left
// unfinished the longest ago (or never), then the one whose last turn is the oldest, then the
// older connection.
std::vector<ConnectionPtr *> HelloTurns(const FrontSet &front,
                                        const std::unordered_map<uint32_t, ConnectionPtr *> &hellos,
                                        const Holders::View &users);

}  // namespace zelvor::front
