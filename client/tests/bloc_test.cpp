// The state-machine rules every machine of the program relies on.
#include <gtest/gtest.h>

#include <QPromise>
#include <memory>
#include <variant>
#include <vector>

#include "application/core/bloc.h"
#include "client_test_env.h"

namespace {

struct CounterState {
    int count = 0;
    QString label;
    bool operator==(const CounterState &) const = default;
};

struct Increment {};
struct SetLabel {
    QString label;
};
// Asks something slow; the answer is added to whatever count is current when it arrives.
struct AddLater {
    QFuture<int> answer;
};
using CounterEvent = std::variant<Increment, SetLabel, AddLater>;

class CounterBloc final : public Bloc<CounterEvent, CounterState> {
  public:
    CounterBloc() : Bloc(CounterState{}) {}

  protected:
    void onEvent(const CounterEvent &event) override {
        if (std::holds_alternative<Increment>(event)) {
            CounterState next = state();
            ++next.count;
            emitState(next);
        } else if (const auto *set = std::get_if<SetLabel>(&event)) {
            CounterState next = state();
            next.label = set->label;
            emitState(next);
        } else if (const auto *later = std::get_if<AddLater>(&event)) {
            awaitThen(later->answer, [](const CounterState &current, int value) {
                CounterState next = current;
                next.count += value;
                return next;
            });
        }
    }
};

QFuture<int> pending(std::shared_ptr<QPromise<int>> &promise) {
    promise = std::make_shared<QPromise<int>>();
    promise->start();
    return promise->future();
}

void answer(QPromise<int> &promise, int value) {
    promise.addResult(value);
    promise.finish();
}

}  // namespace

TEST(Bloc, PublishesOnlyStatesThatDifferByValue) {
    CounterBloc bloc;
    std::vector<CounterState> seen;
    bloc.listen(&bloc, [&](const CounterState &s) { seen.push_back(s); });

    bloc.add(Increment{});
    bloc.add(SetLabel{QStringLiteral("a")});
    bloc.add(SetLabel{QStringLiteral("a")});  // same value: nothing published
    bloc.add(Increment{});

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (CounterState{1, QString()}));
    EXPECT_EQ(seen[1], (CounterState{1, QStringLiteral("a")}));
    EXPECT_EQ(seen[2], (CounterState{2, QStringLiteral("a")}));
    EXPECT_EQ(bloc.state(), seen.back());
}

TEST(Bloc, OverlappingHandlersRebuildFromTheStateCurrentWhenTheirAnswerArrives) {
    CounterBloc bloc;
    std::vector<CounterState> seen;
    bloc.listen(&bloc, [&](const CounterState &s) { seen.push_back(s); });
    std::shared_ptr<QPromise<int>> first, second;

    // Two slow events in flight at once, with quick ones handled while they wait.
    bloc.add(AddLater{pending(first)});
    bloc.add(AddLater{pending(second)});
    bloc.add(Increment{});
    bloc.add(SetLabel{QStringLiteral("busy")});
    EXPECT_EQ(bloc.state(), (CounterState{1, QStringLiteral("busy")}));

    // Answers arrive out of order, the second from another thread; neither undoes the other
    // nor the quick changes.
    std::thread([&] { answer(*second, 10); }).join();
    ASSERT_TRUE(spinUntil([&] { return bloc.state().count == 11; }));
    answer(*first, 100);
    ASSERT_TRUE(spinUntil([&] { return bloc.state().count == 111; }));
    EXPECT_EQ(bloc.state().label, QStringLiteral("busy"));
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Bloc, AnswersAfterTheMachineIsGoneAreDropped) {
    auto bloc = std::make_unique<CounterBloc>();
    std::shared_ptr<QPromise<int>> promise;
    bloc->add(AddLater{pending(promise)});
    bloc.reset();
    answer(*promise, 5);  // must not touch the destroyed machine
    QCoreApplication::processEvents();

    // A cancelled answer publishes nothing either.
    CounterBloc alive;
    {
        std::shared_ptr<QPromise<int>> cancelled;
        alive.add(AddLater{pending(cancelled)});
        cancelled.reset();  // dropped unfinished: the future is cancelled
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(alive.state(), CounterState{});
}
