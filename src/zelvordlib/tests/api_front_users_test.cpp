// The front's marks of users whose connections left in vain: how long a mark counts, which
// user a full set forgets, and the users' held connections beside them.
#include "api_front_users.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zelvor::front {
namespace {

using std::chrono::seconds;

const Clock::time_point kStart = Clock::now();
constexpr Clock::time_point kNever = Clock::time_point::min();

// A mark counts for its time from when it was made, a new mark of the user from then; a full
// set forgets the user marked the longest ago, whatever order they were first marked in.
TEST(UnfinishedMarks, CountForTheirTimeAndAFullSetForgetsTheOldest) {
    UnfinishedMarks marks(seconds(10), 3);
    EXPECT_EQ(marks.Last(1, kStart), kNever);
    marks.Mark(1, kStart);
    EXPECT_EQ(marks.Last(1, kStart + seconds(9)), kStart);
    EXPECT_EQ(marks.Last(1, kStart + seconds(10)), kNever);

    marks.Mark(2, kStart + seconds(1));
    marks.Mark(3, kStart + seconds(2));
    marks.Mark(1, kStart + seconds(3));  // 1 again: now the latest
    EXPECT_EQ(marks.Last(1, kStart + seconds(12)), kStart + seconds(3));
    marks.Mark(4, kStart + seconds(4));  // full: 2, marked the longest ago, goes
    EXPECT_EQ(marks.size(), 3u);
    const Clock::time_point now = kStart + seconds(5);
    EXPECT_EQ(marks.Last(2, now), kNever);
    EXPECT_EQ(marks.Last(3, now), kStart + seconds(2));
    EXPECT_EQ(marks.Last(1, now), kStart + seconds(3));
    EXPECT_EQ(marks.Last(4, now), kStart + seconds(4));

    // Marks that no longer count leave the set as new ones come, before any that still count.
    marks.Mark(5, kStart + seconds(13));
    EXPECT_EQ(marks.size(), 2u);  // 4 and 5: 3 and 1 ran out
    EXPECT_EQ(marks.Last(4, kStart + seconds(13)), kStart + seconds(4));
    // A mark given an earlier time than the last one is taken as made with it.
    marks.Mark(6, kStart + seconds(12));
    EXPECT_EQ(marks.Last(6, kStart + seconds(13)), kStart + seconds(13));
}

// The slow model of the same rules: every user's last mark, and on a mark of a user not
// remembered in a full set, those that no longer count are forgotten, else the oldest.
class ModelMarks {
  public:
    ModelMarks(Clock::duration lasts, size_t capacity) : lasts_(lasts), capacity_(capacity) {}
    void Mark(uint32_t user, Clock::time_point at) {
        if (marks_.size() >= capacity_ && marks_.count(user) == 0) {
            std::erase_if(marks_, [&](const auto &entry) { return at - entry.second >= lasts_; });
            if (marks_.size() >= capacity_) {
                auto oldest = marks_.begin();
                for (auto it = marks_.begin(); it != marks_.end(); ++it)
                    if (it->second < oldest->second) oldest = it;
                marks_.erase(oldest);
            }
        }
        marks_[user] = at;
    }
    Clock::time_point Last(uint32_t user, Clock::time_point now) const {
        auto it = marks_.find(user);
        return it == marks_.end() || now - it->second >= lasts_ ? kNever : it->second;
    }

  private:
    const Clock::duration lasts_;
    const size_t capacity_;
    std::map<uint32_t, Clock::time_point> marks_;
};

// On random marks (a few users marked again and again, many once; time that passes by bits and
// by jumps past a mark's time) every user's answer is the model's.
TEST(UnfinishedMarks, AnswerAsTheSlowModel) {
    constexpr size_t kCapacity = 64;
    const auto lasts = std::chrono::milliseconds(1000);
    UnfinishedMarks marks(lasts, kCapacity);
    ModelMarks model(lasts, kCapacity);
    std::mt19937 random(20261225);
    Clock::time_point now = kStart;
    for (int step = 0; step < 20000; ++step) {
        const unsigned draw = random() % 100;
        // (Each mark later than the last: which is the oldest is never a tie.)
        now += std::chrono::milliseconds(draw < 2 ? 1500 : 1 + random() % 20);
        const uint32_t user = draw < 60 ? random() % 16 : 16 + random() % 400;
        marks.Mark(user, now);
        model.Mark(user, now);
        ASSERT_LE(marks.size(), kCapacity);
        if (step % 97 == 0) {
            for (uint32_t u = 0; u < 416; ++u)
                ASSERT_EQ(marks.Last(u, now), model.Last(u, now)) << "user " << u << ", " << step;
        }
    }
}

// A connection that ended in vain marks its user; one that ended otherwise does not; what each
// user holds follows the connections that came and went.
TEST(Holders, MarkOnlyConnectionsThatLeftInVain) {
    Holders holders;
    holders.Add(7);
    holders.Add(7);
    holders.Add(8);
    holders.Remove(7, false);
    holders.Remove(8, true);
    holders.Read([](const Holders::View &users) {
        EXPECT_EQ(users.Held(7), 1u);
        EXPECT_EQ(users.Held(8), 0u);
        EXPECT_EQ(users.LastUnfinished(7), kNever);
        EXPECT_NE(users.LastUnfinished(8), kNever);
        EXPECT_EQ(users.Held(9), 0u);
    });
}

}  // namespace
}  // namespace zelvor::front
