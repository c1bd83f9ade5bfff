// The network list's state machine as sequences of events and published states on a fake clock:
// loads, the user's cancel, the minute's time-out, the cached fallback with its 10-second wait
// for vyn ids, and overlapping loads.
#include <gtest/gtest.h>

#include "application/network/network_bloc.h"
#include "client_test_env.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/timeout_manager.h"
#include "scripted_fakes.h"

using namespace std::chrono_literals;

namespace {

// Names only n2, with its vyn id as text. Merged into the two cached networks this gives "-1,4,":
// n1 has no match and keeps -1.
const char *kConnected =
    R"({"message":"success","succeeded":true,"code":0,"data":[{"networkId":"n2","vynid":"4"}]})";

// Neither network carries a vyn id here, so both read as -1 until an answer from the daemon
// supplies one.
NetworkResponse twoNetworks(const std::string &message) {
    NetworkResponse r = NetworkResponse::fromJson(
        R"({"succeeded":true,"code":0,"message":"","userId":"u1","data":{"networkConf":[{"networkId":"n1"},{"networkId":"n2"}]}})");
    r.message = message;
    return r;
}

// A readable name per state, so that a sequence compares as a list of texts.
std::string name(const NetworkState &s) {
    // The branches are `if constexpr` because each state has fields of its own: v.failure, for
    // example, would not compile for a state without it. A state not listed here yields "?", which
    // no expected sequence contains.
    return std::visit(
        [](const auto &v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NetworkStateInitial>) return "Initial";
            if constexpr (std::is_same_v<T, NetworkShowLoading>) return "Show";
            if constexpr (std::is_same_v<T, NetworkHideLoading>) return "Hide";
            if constexpr (std::is_same_v<T, NetworkListState>)
                return "List(" + std::to_string(v.netowrkData.networkConf.size()) + ")";
            if constexpr (std::is_same_v<T, NetworkListWithCacheState>) {
                // Each id is followed by a comma, also the last one, so two networks without ids
                // give "-1,-1,".
                std::string ids;
                for (const Network &n : v.networkData.networkConf)
                    ids += std::to_string(n.vynid) + ",";
                return "Cached(" + v.errorMessage.value_or(QString()).toStdString() + "|" + ids +
                       ")";
            }
            if constexpr (std::is_same_v<T, NetworkFailure>)
                return "Failure(" + v.failure.toString().toStdString() + ")";
            if constexpr (std::is_same_v<T, NetworkConnectedState>) return "Connected";
            if constexpr (std::is_same_v<T, ReCollectNetworkList>) return "ReCollect";
            return "?";
        },
        s);
}

// Facade and daemon are scripted, so an answer comes when the test gives it, and time moves only
// through the fake clock. The published states collect in `seen` as names.
class NetworkBlocTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The cache is kept per user and account: these two ids give the key cached_networks_u1_a1
        // that a test below deletes. They are set before the bloc is built.
        StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
        StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a1"));
        // The TimeoutManager and the bloc share one clock, so a single advance() moves both the
        // load's minute and the wait for vyn ids.
        bloc = std::make_unique<NetworkBloc>(facade, zelvord, StorageManager::preferences(),
                                             std::make_unique<TimeoutManager>(clock), clock);
        bloc->listen(bloc.get(), [this](const NetworkState &s) { seen.push_back(name(s)); });
    }
    void cache() { StorageManager::cacheNetworks(twoNetworks("cached")); }
    void settle() { QCoreApplication::processEvents(); }
    // Lets queued events run first, then hands out the names and leaves the list empty. Each check
    // thus sees only what was published since the one before.
    std::vector<std::string> take() {
        settle();
        return std::exchange(seen, {});
    }
    // Cutting the list to one network makes answers distinguishable, as List(1) against List(2).
    static Result<CachedNetworkResponse> fresh(int networks = 2) {
        NetworkResponse r = twoNetworks("fresh");
        r.data.networkConf.resize(static_cast<size_t>(networks));
        return CachedNetworkResponse{r, std::nullopt, false};
    }

    ScopedStore store;
    FakeClock clock;
    ScriptedNetworkFacade facade;
    ScriptedZelvord zelvord;
    // Declared after the clock, the facade and the daemon it is built with, so it is destroyed
    // before them.
    std::unique_ptr<NetworkBloc> bloc;
    std::vector<std::string> seen;
};

using Seq = std::vector<std::string>;

}  // namespace

TEST_F(NetworkBlocTest, ALoadShowsTheListAndStoresTheAccounts) {
    ListAccountResponse accounts;
    accounts.succeeded = true;
    accounts.data = std::vector<Account>{Account{std::string("a7"), {}, {}, {}, {}, {}}};
    facade.accounts = accounts;
    bloc->add(GetNetworksWithCacheEvent{});
    // Each load leaves an open request in withCache, in the order of the loads, and answer()
    // completes it.
    facade.withCache[0].answer(fresh());
    EXPECT_EQ(take(), (Seq{"Show", "Hide", "List(2)"}));
    // The accounts are fetched along with the networks and reach the store without a published
    // state of their own.
    ASSERT_EQ(StorageManager::getUserAccounts().size(), 1u);
    EXPECT_EQ(StorageManager::getUserAccounts()[0].accountId, "a7");
}

TEST_F(NetworkBlocTest, FallbacksOfALoad) {
    struct Case {
        const char *name;
        bool cached;
        std::function<void(NetworkBlocTest &)> act;
        Seq expected;
    };
    // Each row starts one load and then disturbs it. The cached rows end with the reason followed
    // by "showing cached data". After a cancel without a cache nothing follows Hide, and the
    // answer that comes later is ignored.
    const Case cases[] = {
        {"cancel, no cache",
         false,
         [](NetworkBlocTest &t) {
             t.bloc->add(NetworkCancelOperationEvent{});
             t.facade.withCache[0].answer(fresh());  // dropped
         },
         {"Show", "Hide"}},
        {"cancel with cache",
         true,
         [](NetworkBlocTest &t) { t.bloc->add(NetworkCancelOperationEvent{}); },
         {"Show", "Hide", "Cached(Operation cancelled by user - showing cached data|-1,4,)"}},
        {"time-out, no cache, late answer",
         false,
         [](NetworkBlocTest &t) {
             // The first step reaches the load's minute. Unlike a cancel, a time-out does not shut
             // out the late answer: it still appears as List(1) after the failure.
             t.clock.advance(60s);
             t.clock.advance(10s);
             t.facade.withCache[0].answer(fresh(1));
         },
         {"Show", "Hide", "Failure(Failure.errorMessage(errorMessage: Operation timed out))",
          "Hide", "List(1)"}},
        {"facade failure with cache",
         true,
         [](NetworkBlocTest &t) {
             t.facade.withCache[0].answer(
                 Failure::errorMessage(QStringLiteral("Network query failed")));
         },
         {"Show", "Hide", "Cached(Network query failed - showing cached data|-1,4,)"}},
        {"facade answers the cache itself",
         false,
         [](NetworkBlocTest &t) {
             // The facade itself says that this list came from the cache. It is shown as it is,
             // with -1 for n2 although the daemon would answer 4.
             t.facade.withCache[0].answer(
                 CachedNetworkResponse{twoNetworks("c"), Failure::serverError(), true});
         },
         {"Show", "Hide", "Cached(Server error occurred - showing cached data|-1,-1,)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that index 0 means the load of this row and not that of the first one.
        facade.withCache.clear();
        StorageManager::deleteData(QStringLiteral("cached_networks_u1_a1"));
        if (c.cached) cache();
        // Answers the question for vyn ids at once, so the cached rows need no movement of the
        // clock.
        zelvord.connectedAnswer = kConnected;
        // A new bloc for each row, so that no state or running time-out carries over from the one
        // before; the listener has to be attached again.
        bloc = std::make_unique<NetworkBloc>(facade, zelvord, StorageManager::preferences(),
                                             std::make_unique<TimeoutManager>(clock), clock);
        bloc->listen(bloc.get(), [this](const NetworkState &s) { seen.push_back(name(s)); });
        seen.clear();
        bloc->add(GetNetworksWithCacheEvent{});
        c.act(*this);
        EXPECT_EQ(take(), c.expected);
    }
}

// No answer is scripted for the daemon, so the question for vyn ids stays open and the cached list
// is held back until the wait ends.
TEST_F(NetworkBlocTest, ACachedListWaitsTenSecondsForVynIds) {
    cache();
    bloc->add(GetNetworksWithCacheEvent{});
    bloc->add(NetworkCancelOperationEvent{});
    EXPECT_EQ(take(), (Seq{"Show", "Hide"}));
    ASSERT_EQ(zelvord.connected.size(), 1u);
    // 9 seconds must publish nothing and 1 more completes the 10, which pins the limit from both
    // sides. The list then appears with -1 for both networks.
    clock.advance(9s);
    EXPECT_EQ(take(), Seq{});
    clock.advance(1s);
    EXPECT_EQ(take(), (Seq{"Cached(Operation cancelled by user - showing cached data|-1,-1,)"}));
    zelvord.connected[0].answer(kConnected);  // too late: dropped
    EXPECT_EQ(take(), Seq{});
}

TEST_F(NetworkBlocTest, OverlappingLoadsEachPublishTheirAnswer) {
    bloc->add(GetNetworksWithCacheEvent{});
    clock.advance(30s);
    bloc->add(GetNetworksWithCacheEvent{});  // stops the first load's time-out
    // A single Show for two loads: a state equal to the current one is not published again.
    EXPECT_EQ(take(), (Seq{"Show"}));
    facade.withCache[0].answer(fresh(1));
    EXPECT_EQ(take(), (Seq{"Hide", "List(1)"}));
    // Now 61 seconds after the first load but only 31 after the second, so neither time-out may
    // fire.
    clock.advance(31s);  // the first load's minute has passed: nothing
    EXPECT_EQ(take(), Seq{});
    facade.withCache[1].answer(fresh(2));
    EXPECT_EQ(take(), (Seq{"Hide", "List(2)"}));
    // The second load's minute would have ended at 90 seconds and the clock now stands at 121.
    // Silence shows that the answer stopped its time-out.
    clock.advance(60s);
    EXPECT_EQ(take(), Seq{});
}

TEST_F(NetworkBlocTest, ACancelWhileNoLoadRunsRepeatsTheLastLoadsCancel) {
    cache();
    zelvord.connectedAnswer = kConnected;
    bloc->add(GetNetworksWithCacheEvent{});
    facade.withCache[0].answer(fresh());
    EXPECT_EQ(take(), (Seq{"Show", "Hide", "List(2)"}));
    // The load is already finished, yet the cancel still publishes Hide and then the cached list,
    // with the vyn id for n2 taken from the daemon's immediate answer.
    bloc->add(NetworkCancelOperationEvent{});
    EXPECT_EQ(take(),
              (Seq{"Hide", "Cached(Operation cancelled by user - showing cached data|-1,4,)"}));
}

TEST_F(NetworkBlocTest, ItemReportsAndOverlayRequestsPassThroughOnce) {
    bloc->add(NetworkConnectedEvent{QStringLiteral("n1"), true, 2});
    // Equal to the event before, so the resulting state is equal too and is published only once.
    // The repeated overlay request below behaves the same way.
    bloc->add(NetworkConnectedEvent{QStringLiteral("n1"), true, 2});
    bloc->add(NetworkShowLoadingEvent{});
    bloc->add(NetworkShowLoadingEvent{});
    bloc->add(NetworkHideLoadingEvent{});
    EXPECT_EQ(take(), (Seq{"Connected", "Show", "Hide"}));
}

// These events use the facade's plain requests. The initial load ends in ReCollect instead of a
// list. Nothing is cached in this test, so both the cancel and the time-out end in a failure that
// says so.
TEST_F(NetworkBlocTest, ThePlainLoads) {
    bloc->add(GetInitialNetworksEvent{});
    facade.plain[0].answer(twoNetworks("x"));
    EXPECT_EQ(take(), (Seq{"Show", "Hide", "ReCollect"}));
    bloc->add(GetNetworksEvent{});
    bloc->add(NetworkCancelOperationEvent{});
    EXPECT_EQ(take(), (Seq{"Show", "Hide",
                           "Failure(Failure.errorMessage(errorMessage: Operation cancelled and no "
                           "cached data available))"}));
    bloc->add(GetNetworksEvent{});
    // The minute alone is enough for the failure here; its text differs from the "Operation timed
    // out" of a load with cache.
    clock.advance(60s);
    EXPECT_EQ(take(), (Seq{"Show", "Hide",
                           "Failure(Failure.errorMessage(errorMessage: Operation timed out and no "
                           "cached data available))"}));
}
