/*
 * Counts what each local user holds in the front and, from those counts and the users' unfinished
 * marks, picks which connection is dropped and whose hello goes next. Add and Release change the
 * list, the per-user counts and the live total together, so callers must not fill or empty slots
 * by other means. The choosing functions remove nothing: they return a slot or iterator for the
 * caller to act on once the View's lock is released, since destroying a Connection takes that same
 * lock.
 */
#include "api_front_room.h"

#include <algorithm>
#include <climits>

namespace zelvor::front {

size_t FrontSet::MostHeld() const {
    size_t most = 0;
    for (const auto &[user, count] : held_) most = std::max(most, count);
    return most;
}

void FrontSet::Add(ConnectionPtr connection) {
    ++held_[connection->owner];
    ++live_;
    list_.push_back(std::move(connection));
}

// The slot must not be empty, as its owner is read first. A user's last turn is forgotten with
// their last connection, so lastTurn_ never outgrows held_.
ConnectionPtr FrontSet::Release(ConnectionPtr &slot) {
    auto it = held_.find(slot->owner);
    if (it != held_.end() && --it->second == 0) {
        held_.erase(it);
        lastTurn_.erase(slot->owner);
    }
    --live_;
    return std::move(slot);
}

ConnectionPtr *FrontVictim(FrontSet &front, const Connection &newcomer,
                           const Holders::View &users) {
    const size_t most = front.MostHeld();
    // Counts the newcomer as if admitted. With A holding 3 and B 2, a newcomer of A makes 4 and
    // puts A at stake, one of B ties at 3 and the marks decide, and one of C costs A a connection.
    const size_t newcomerHolds = front.HeldBy(newcomer.owner) + 1;
    const bool newcomerAtStake = newcomerHolds > most;
    // Of the users who hold the most, those whose connections left unfinished last: as a rule
    // one (`loser`).
    Clock::time_point latest = Clock::time_point::min();
    size_t losers = 0;
    uint32_t loser = newcomer.owner;
    if (newcomerAtStake) {
        losers = 1;
    } else {
        front.ForEachHolder([&](uint32_t user, size_t held) {
            if (held != most) return;
            const Clock::time_point left = users.LastUnfinished(user);
            if (losers == 0 || left > latest) {
                latest = left;
                losers = 0;
            }
            if (left == latest) {
                loser = user;
                ++losers;
            }
        });
        // Strictly later: on equal marks, as when neither user has one, the newcomer gets in.
        if (newcomerHolds == most && users.LastUnfinished(newcomer.owner) > latest) return nullptr;
    }
    const auto mayGo = [&](uint32_t user) {
        if (losers == 1) return user == loser;
        return front.HeldBy(user) == most && users.LastUnfinished(user) == latest;
    };
    const auto rank = [&](const Connection &c) {
        return newcomerAtStake ? c.Progress() : c.Standing();
    };
    ConnectionPtr *least = nullptr;
    // At stake, the newcomer is itself the first candidate, so null comes back unless a connection
    // of its user ranks lower, or equal and older. Otherwise INT_MAX lets the first eligible slot
    // win.
    int leastProgress = newcomerAtStake ? rank(newcomer) : INT_MAX;
    uint64_t leastSerial = newcomer.serial;
    for (auto &slot : front.list()) {
        if (!slot || !mayGo(slot->owner)) continue;
        const int progress = rank(*slot);
        // The front is in order of arrival but for returned connections: serials decide.
        if (progress < leastProgress || (progress == leastProgress && slot->serial < leastSerial)) {
            least = &slot;
            leastProgress = progress;
            leastSerial = slot->serial;
        }
    }
    return least;
}

std::deque<ConnectionPtr>::iterator QueueVictim(std::deque<ConnectionPtr> &queue,
                                                const Connection &newcomer,
                                                const Holders::View &users) {
    // No +1 here: the newcomer's constructor already added it to Holders.
    const size_t holds = users.Held(newcomer.owner);
    const Clock::time_point left = users.LastUnfinished(newcomer.owner);
    size_t passed = 0;
    return std::find_if(queue.begin(), queue.end(), [&](const ConnectionPtr &c) {
        const size_t held = users.Held(c->owner);
        if (held < holds) return false;
        if (held == holds && users.LastUnfinished(c->owner) < left) return false;
        // Tested before NoteUnread, so at most four sockets are queried; a fifth candidate goes
        // unexamined.
        if (passed >= kQueueLooks) return true;
        c->NoteUnread();
        if (c->Progress() == 0) return true;
        ++passed;
        return false;
    });
}

std::vector<ConnectionPtr *> HelloTurns(const FrontSet &front,
                                        const std::unordered_map<uint32_t, ConnectionPtr *> &hellos,
                                        const Holders::View &users) {
    struct Turn {
        size_t held;
        Clock::time_point unfinished;
        Clock::time_point last;
        ConnectionPtr *slot;
    };
    std::vector<Turn> turns;
    turns.reserve(hellos.size());
    for (const auto &[owner, slot] : hellos)
        turns.push_back(
            {front.HeldBy(owner), users.LastUnfinished(owner), front.LastTurn(owner), slot});
    // Users without a mark or turn carry time_point::min and so sort first. Serials are unique,
    // which settles remaining ties.
    std::sort(turns.begin(), turns.end(), [](const Turn &a, const Turn &b) {
        if (a.held != b.held) return a.held < b.held;
        if (a.unfinished != b.unfinished) return a.unfinished < b.unfinished;
        if (a.last != b.last) return a.last < b.last;
        return (*a.slot)->serial < (*b.slot)->serial;
    });
    std::vector<ConnectionPtr *> order;
    order.reserve(turns.size());
    for (const Turn &turn : turns) order.push_back(turn.slot);
    return order;
}

}  // namespace zelvor::front
