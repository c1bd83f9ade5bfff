// Who makes room in a full front or a full queue, and whose hello takes its turn first, from
// what the users hold, how far their connections got and which users are marked.
#include "api_front_room.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelvor::front {
namespace {

// How far a connection got, as the front's ranks read it.
enum class Got { kNothing, kBytesWait, kHelloAnswered, kHandshaken };

// Connections without sockets, of the users given, in order of arrival.
class Stage {
  public:
    ConnectionPtr Make(uint32_t user, Got got) {
        auto c = std::make_unique<Connection>(-1, serial_++, user, holders_);
        c->unread = got == Got::kBytesWait;
        c->helloRead = got == Got::kHelloAnswered;
        c->handshaken = got == Got::kHandshaken;
        return c;
    }
    // Marks the users in this order, each later than the one before.
    void Mark(const std::vector<uint32_t> &users) {
        for (uint32_t user : users) {
            const Clock::time_point before = Clock::now();
            while (Clock::now() == before) std::this_thread::yield();
            holders_.Add(user);
            holders_.Remove(user, true);
        }
    }
    template <typename Fn>
    auto Read(Fn fn) {
        return holders_.Read(fn);
    }

  private:
    Holders holders_;
    uint64_t serial_ = 0;
};

struct Held {
    uint32_t user;
    Got got;
};

// A full front: which connection makes room for a newcomer of another user or of the user
// who holds the most, with and without marks (-1: the newcomer goes itself).
TEST(FrontVictim, TheUserWhoHoldsTheMostOrWasMarkedLastMakesRoom) {
    const struct {
        const char *name;
        std::vector<Held> front;
        std::vector<uint32_t> marked;  // oldest first
        Held newcomer;
        int victim;
    } cases[] = {
        {"another user's newcomer: the least progress of the user who holds the most",
         {{1, Got::kBytesWait}, {2, Got::kNothing}, {1, Got::kHelloAnswered}},
         {},
         {3, Got::kNothing},
         2},
        {"the newcomer's user would hold the most: an older one of its own as far along",
         {{1, Got::kBytesWait}, {1, Got::kNothing}, {2, Got::kNothing}},
         {},
         {1, Got::kNothing},
         1},
        {"the newcomer's user would hold the most, all of its own further along",
         {{1, Got::kHelloAnswered}, {1, Got::kHandshaken}, {2, Got::kNothing}},
         {},
         {1, Got::kNothing},
         -1},
        {"one each, no marks: the least standing of all, the older first",
         {{1, Got::kBytesWait}, {2, Got::kHelloAnswered}, {3, Got::kNothing}, {4, Got::kNothing}},
         {},
         {5, Got::kNothing},
         2},
        {"one each: the user marked last goes, however far it got",
         {{1, Got::kNothing}, {2, Got::kNothing}, {3, Got::kHandshaken}},
         {2, 3},
         {4, Got::kNothing},
         2},
        {"one each: a newcomer marked later than every holder goes itself",
         {{1, Got::kNothing}, {2, Got::kNothing}},
         {1, 4},
         {4, Got::kNothing},
         -1},
        {"one each: a newcomer marked before a holder comes in",
         {{1, Got::kNothing}, {2, Got::kNothing}},
         {4, 1},
         {4, Got::kNothing},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        FrontSet front;
        std::vector<const Connection *> order;
        for (const Held &h : c.front) {
            front.Add(stage.Make(h.user, h.got));
            order.push_back(front.list().back().get());
        }
        stage.Mark(c.marked);
        const ConnectionPtr newcomer = stage.Make(c.newcomer.user, c.newcomer.got);
        ConnectionPtr *victim = stage.Read(
            [&](const Holders::View &users) { return FrontVictim(front, *newcomer, users); });
        const Connection *expected = c.victim < 0 ? nullptr : order[c.victim];
        EXPECT_EQ(victim ? victim->get() : nullptr, expected);
    }
}

// A full queue: the oldest of a user who holds as many as the newcomer's or more (as many: one
// marked no earlier), one that has sent nothing before one that has (but not past kQueueLooks
// of them), else the newcomer.
TEST(QueueVictim, AUserWhoHoldsNoLessMakesRoomOnlyAfterAFewLooks) {
    const struct {
        const char *name;
        std::vector<Held> queue;
        std::vector<uint32_t> marked;  // oldest first
        Held newcomer;
        int victim;  // -1: the newcomer
    } cases[] = {
        {"a user who holds less than the newcomer's is passed over",
         {{1, Got::kNothing}, {2, Got::kNothing}, {2, Got::kNothing}},
         {},
         {2, Got::kNothing},
         1},
        {"one that started its handshake is passed over",
         {{1, Got::kHandshaken}, {1, Got::kNothing}},
         {},
         {2, Got::kNothing},
         1},
        {"after a few that started, any",
         {{1, Got::kHandshaken},
          {1, Got::kHandshaken},
          {1, Got::kHandshaken},
          {1, Got::kHandshaken},
          {1, Got::kHandshaken},
          {1, Got::kHandshaken}},
         {},
         {2, Got::kNothing},
         static_cast<int>(kQueueLooks)},
        {"users who hold as many, marked before the newcomer's, are passed over",
         {{1, Got::kNothing}, {2, Got::kNothing}},
         {1, 3},
         {3, Got::kNothing},
         -1},
        {"one who holds as many, marked after the newcomer's, makes room",
         {{1, Got::kNothing}, {2, Got::kNothing}},
         {3, 1},
         {3, Got::kNothing},
         0},
        {"only the newcomer's user holds as many, and its queued one started",
         {{1, Got::kNothing}, {2, Got::kNothing}, {3, Got::kHandshaken}},
         {},
         {3, Got::kNothing},
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        std::deque<ConnectionPtr> queue;
        for (const Held &h : c.queue) queue.push_back(stage.Make(h.user, h.got));
        stage.Mark(c.marked);
        const ConnectionPtr newcomer = stage.Make(c.newcomer.user, c.newcomer.got);
        const auto victim = stage.Read(
            [&](const Holders::View &users) { return QueueVictim(queue, *newcomer, users); });
        EXPECT_EQ(victim == queue.end() ? -1 : static_cast<int>(victim - queue.begin()), c.victim);
    }
}

// The hellos' turns: the fewest-holding users first, of those the unmarked ones, then the one
// whose last turn is the oldest.
TEST(HelloTurns, FewestHeldThenUnmarkedThenOldestTurn) {
    Stage stage;
    FrontSet front;
    std::unordered_map<uint32_t, ConnectionPtr *> hellos;
    for (const uint32_t user : {1u, 1u, 2u, 3u, 4u}) {
        front.Add(stage.Make(user, Got::kBytesWait));
        hellos.emplace(user, &front.list().back());
    }
    stage.Mark({2});
    front.TookTurn(3, Clock::now());
    const std::vector<ConnectionPtr *> turns =
        stage.Read([&](const Holders::View &users) { return HelloTurns(front, hellos, users); });
    std::vector<uint32_t> users;
    for (ConnectionPtr *slot : turns) users.push_back((*slot)->owner);
    EXPECT_EQ(users, (std::vector<uint32_t>{4, 3, 2, 1}));
}

}  // namespace
}  // namespace zelvor::front
