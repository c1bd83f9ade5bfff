// The network list and its rows against a scripted daemon binding and the real list machine:
// what a row shows from the daemon, connect and disconnect with their reports, the refusal
// without a member, and the 30-second give-up on a fake clock.
#include "presentation/network_screen/network_screen.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <map>

#include "application/network/network_bloc.h"
#include "client_test_env.h"
#include "domain/service/session_values.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/timeout_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/network_screen/network_widget.h"
#include "presentation/network_screen/pull_to_refresh.h"
#include "scripted_fakes.h"

namespace {

class RowZelvord final : public NeutralZelvord {
  public:
    std::map<int, bool> live;  // vyn id -> connected
    std::vector<int> asked;    // vyn ids asked by isConnectedZelvord
    bool noMember = false;
    bool holdCanConnect = false;  // member checks wait in canConnects for their answer
    std::deque<Pending<bool>> canConnects;
    std::deque<Pending<int>> connects;
    std::vector<ZelvorNetworkConnect> connectRequests;
    std::deque<Pending<std::string>> disconnects;

    QFuture<bool> isConnectedZelvord(const ZelvordNetwork &n) override {
        asked.push_back(n.vynid);
        return readyFuture(live.count(n.vynid) ? live[n.vynid] : false);
    }
    QFuture<int> doConnectZelvord(const ZelvorNetworkConnect &c) override {
        connectRequests.push_back(c);
        connects.emplace_back();
        return connects.back().future();
    }
    QFuture<bool> canConnectNetwork(const std::string &, const std::string &,
                                    const std::string &) override {
        if (!holdCanConnect) return readyFuture(noMember);
        canConnects.emplace_back();
        return canConnects.back().future();
    }
    QFuture<std::string> disconnectZelvord(const ZelvordNetwork &) override {
        disconnects.emplace_back();
        return disconnects.back().future();
    }
    QFuture<std::string> getConnectedNetworkZelvord(const std::string &) override {
        return readyFuture(std::string("[]"));
    }
};

// The sign-in a row is given, apart from the program's store.
class GivenSession final : public SessionValues {
  public:
    std::map<QString, QString> values;
    std::optional<QString> value(const QString &key) const override {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
};

Network network(const char *id, const char *name, std::int64_t vynid) {
    Network n;
    n.networkId = id;
    n.networkName = name;
    n.vynid = vynid;
    return n;
}

QStringList flushTexts(QWidget *window, const QString &kind) {
    QStringList texts;
    for (QWidget *bar : window->findChildren<QWidget *>(kind))
        if (auto *label = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage")))
            texts << label->text();
    return texts;
}

class NetworkScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StorageManager::open(QString(), QString());
        StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
        // The rows take the sign-in they are given, not the program's store.
        StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a-store"));
        StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("t-store"));
        StorageManager::saveData(QStringLiteral("userEmail"), QStringLiteral("me@example.org"));
        session.values = {{QStringLiteral("userId"), QStringLiteral("u1")},
                          {QStringLiteral("accountId"), QStringLiteral("a1")},
                          {QStringLiteral("userToken"), QStringLiteral("t1")}};
        bloc = std::make_unique<NetworkBloc>(facade, zelvord, StorageManager::preferences(),
                                             std::make_unique<TimeoutManager>(clock), clock);
        screen = std::make_unique<NetworkScreen>(rowDeps());
        screen->resize(375, 667);
        screen->show();
        ASSERT_TRUE(spinUntil([&] { return !facade.withCache.empty(); }));
    }
    void TearDown() override {
        screen.reset();
        bloc.reset();
        StorageManager::open(QString(), QString());
    }

    void deliver(std::vector<Network> networks) {
        CachedNetworkResponse answer;
        NetworkResponse response;
        response.succeeded = true;
        response.data.networkConf = std::move(networks);
        response.userId = "u1";
        answer.response = response;
        facade.withCache.front().answer(Result<CachedNetworkResponse>(answer));
        facade.withCache.pop_front();
        QCoreApplication::processEvents();
    }

    // A press on `widget`, a drag `distance` pixels down and the release there.
    static void pull(QWidget *widget, int distance) {
        const QPoint from(widget->width() / 2, 20);
        QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(widget, from + QPoint(0, distance * step / 4));
        QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, from + QPoint(0, distance));
    }

    NetworkListItem::Deps rowDeps() { return {*bloc, zelvord, clock, session}; }

    NetworkListItem *row(const char *id) {
        return screen->findChild<NetworkListItem *>(QStringLiteral("networkItem_%1").arg(id));
    }

    FakeClock clock;
    GivenSession session;
    ScriptedNetworkFacade facade;
    RowZelvord zelvord;
    std::unique_ptr<NetworkBloc> bloc;
    std::unique_ptr<NetworkScreen> screen;
};

TEST_F(NetworkScreenTest, RowsAskTheDaemonOnlyForNonNegativeVynIds) {
    zelvord.live[2] = true;
    deliver({network("n1", "Office", -1), network("n2", "Lab", 2)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") && row("n2"); }));
    ASSERT_NE(screen->findChild<QWidget *>(WidgetKeys::networkList), nullptr);
    EXPECT_EQ(zelvord.asked, std::vector<int>{2});
    EXPECT_EQ(row("n1")->button()->text(), QStringLiteral("Connect"));
    EXPECT_EQ(row("n2")->button()->text(), QStringLiteral("Disconnect"));
}

TEST_F(NetworkScreenTest, ConnectThenDisconnect) {
    deliver({network("n1", "Office", -1)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
    NetworkListItem *item = row("n1");

    QTest::mouseClick(item->button(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !zelvord.connects.empty(); }));
    EXPECT_FALSE(item->button()->isEnabled());
    const ZelvorNetworkConnect &request = zelvord.connectRequests.front();
    EXPECT_EQ(request.accountIdString, "a1");
    EXPECT_EQ(request.tokenString, "t1");
    EXPECT_EQ(request.userIdString, "u1");
    EXPECT_EQ(request.proxyConf, "[]");
    EXPECT_EQ(request.dnsConf, "[]");
    EXPECT_EQ(Json::parse(request.networkJson).at("networkId"), "n1");

    zelvord.live[3] = true;
    zelvord.connects.front().answer(3);
    ASSERT_TRUE(spinUntil([&] { return item->button()->text() == QStringLiteral("Disconnect"); }));
    EXPECT_TRUE(item->button()->isEnabled());
    // The list wrote the vyn id into its record and the row asked the daemon about slot 3.
    EXPECT_EQ(screen->list()->networks().front().vynid, 3);
    ASSERT_TRUE(spinUntil([&] { return !zelvord.asked.empty() && zelvord.asked.back() == 3; }));

    QTest::mouseClick(item->button(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !zelvord.disconnects.empty(); }));
    zelvord.live[3] = false;
    zelvord.disconnects.front().answer("success");
    ASSERT_TRUE(spinUntil([&] { return item->button()->text() == QStringLiteral("Connect"); }));
    EXPECT_EQ(screen->list()->networks().front().vynid, -2);
    EXPECT_FALSE(item->isConnected());
}

// Connect answers a vyn id, or a negative number when it did not connect: whatever that number
// is, the press failed and the list keeps its record (-2 there would mean "disconnected here").
TEST_F(NetworkScreenTest, ANegativeConnectAnswerIsAFailureWhateverItsNumber) {
    deliver({network("n1", "Office", -1)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
    NetworkListItem *item = row("n1");
    for (const int answer : {-1, -2, -7788}) {
        SCOPED_TRACE(answer);
        zelvord.connects.clear();
        QTest::mouseClick(item->button(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return !zelvord.connects.empty(); }));
        zelvord.connects.front().answer(answer);
        ASSERT_TRUE(spinUntil([&] { return item->button()->isEnabled(); }));
        EXPECT_EQ(screen->list()->networks().front().vynid, -1);
        EXPECT_EQ(item->button()->text(), QStringLiteral("Connect"));
    }
}

TEST_F(NetworkScreenTest, NoMemberAsksForARefreshWithoutConnecting) {
    zelvord.noMember = true;
    deliver({network("n1", "Office", -1)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
    QTest::mouseClick(row("n1")->button(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] {
        return flushTexts(screen->window(), QStringLiteral("flushBarSuccess"))
            .contains(QStringLiteral("Please refresh the page to connect the network"));
    }));
    EXPECT_TRUE(zelvord.connectRequests.empty());
    EXPECT_TRUE(row("n1")->button()->isEnabled());
    EXPECT_EQ(row("n1")->button()->text(), QStringLiteral("Connect"));
}

TEST_F(NetworkScreenTest, SilentDaemonGivesUpAfterThirtySeconds) {
    deliver({network("n1", "Office", -1)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
    QTest::mouseClick(row("n1")->button(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !zelvord.connects.empty(); }));
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(row("n1")->button()->isEnabled());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(flushTexts(screen->window(), QStringLiteral("flushBarError"))
                    .contains(QStringLiteral("Connect operation failed. Please try again.")));
    EXPECT_TRUE(row("n1")->button()->isEnabled());
    EXPECT_EQ(row("n1")->button()->text(), QStringLiteral("Connect"));
    // A late answer changes nothing.
    zelvord.connects.front().answer(4);
    QCoreApplication::processEvents();
    EXPECT_EQ(row("n1")->button()->text(), QStringLiteral("Connect"));
}

// A refresh whose answer redraws the list while a press waits for the daemon: the pressed row
// stays (still busy), the press goes on and ends on it, as the person who pressed expects.
TEST_F(NetworkScreenTest, APressOutlivesARedrawOfTheList) {
    for (const bool duringTheCheck : {true, false}) {
        SCOPED_TRACE(duringTheCheck ? "redrawn during the member check"
                                    : "redrawn during the connect");
        zelvord.holdCanConnect = duringTheCheck;
        zelvord.canConnects.clear();
        zelvord.connects.clear();
        if (facade.withCache.empty()) bloc->add(GetNetworksWithCacheEvent{});
        deliver({network("n1", "Office", -1)});
        ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
        QPointer<NetworkListItem> pressed = row("n1");
        ASSERT_EQ(pressed->button()->text(), QStringLiteral("Connect"));
        QTest::mouseClick(pressed->button(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] {
            return duringTheCheck ? !zelvord.canConnects.empty() : !zelvord.connects.empty();
        }));

        bloc->add(GetNetworksWithCacheEvent{});
        deliver({network("n1", "Office West", -1), network("n2", "Lab", -1)});
        ASSERT_TRUE(spinUntil([&] { return row("n2") != nullptr; }));
        ASSERT_TRUE(pressed);
        EXPECT_EQ(row("n1"), pressed.data());
        EXPECT_FALSE(pressed->button()->isEnabled());
        EXPECT_EQ(pressed->findChild<QLabel *>(QStringLiteral("networkName"))->toolTip(),
                  QStringLiteral("Office West"));

        if (duringTheCheck) {
            zelvord.canConnects.front().answer(false);
            ASSERT_TRUE(spinUntil([&] { return !zelvord.connects.empty(); }));
        }
        zelvord.live[3] = true;
        zelvord.connects.front().answer(3);
        ASSERT_TRUE(spinUntil([&] {
            return row("n1") && row("n1")->button()->text() == QStringLiteral("Disconnect");
        }));
        EXPECT_TRUE(row("n1")->button()->isEnabled());
        EXPECT_EQ(screen->list()->networks().front().vynid, 3);
        zelvord.live[3] = false;
    }
}

// A row that goes away (the window closed, the list rebuilt) while the daemon is still answering
// takes no answer: neither the member check's nor the connect's reaches it afterwards.
TEST_F(NetworkScreenTest, ARowGoneBeforeTheDaemonAnswersTakesNoAnswer) {
    for (const bool duringTheCheck : {true, false}) {
        SCOPED_TRACE(duringTheCheck ? "gone during the member check" : "gone during the connect");
        if (!screen) {
            screen = std::make_unique<NetworkScreen>(rowDeps());
            screen->show();
            ASSERT_TRUE(spinUntil([&] { return !facade.withCache.empty(); }));
        }
        zelvord.holdCanConnect = duringTheCheck;
        zelvord.connectRequests.clear();
        deliver({network("n1", "Office", -1)});
        ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
        QTest::mouseClick(row("n1")->button(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] {
            return duringTheCheck ? !zelvord.canConnects.empty() : !zelvord.connects.empty();
        }));
        screen.reset();
        // Nor does its time limit outlive it.
        EXPECT_EQ(clock.pending(), 0);
        clock.advance(NetworkListItem::operationLimit);
        if (duringTheCheck)
            zelvord.canConnects.front().answer(false);
        else
            zelvord.connects.front().answer(5);
        QCoreApplication::processEvents();
        // No connect followed the late member check; the late connect reached no row.
        EXPECT_EQ(zelvord.connectRequests.size(), duringTheCheck ? 0u : 1u);
    }
}

TEST_F(NetworkScreenTest, EmptyListShowsTheEmptyViewThatCannotBePulled) {
    deliver({});
    QWidget *empty = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] { return (empty = screen->findChild<QWidget *>(WidgetKeys::networkNoData)); }));
    EXPECT_EQ(screen->findChild<QWidget *>(WidgetKeys::networkList), nullptr);
    EXPECT_NE(screen->findChild<QPushButton *>(QStringLiteral("networkRefresh")), nullptr);

    pull(empty, 200);
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(facade.withCache.empty());
}

// A list of one row, far shorter than the window, comes down under the pointer; letting it go
// asks for the list once, after the spinner's second. The drag is no tap on the row, and a
// drag too short asks for nothing.
TEST_F(NetworkScreenTest, PullingTheListDownRefreshesOnceAfterASecond) {
    deliver({network("n1", "Office", -1)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
    QSignalSpy taps(row("n1"), &NetworkListItem::openDetails);
    auto *list = screen->findChild<QScrollArea *>(WidgetKeys::networkList);
    ASSERT_TRUE(list);
    auto *spinner = screen->findChild<QWidget *>(QStringLiteral("networkRefreshSpinner"));
    ASSERT_TRUE(spinner);

    pull(list->viewport(), 40);
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(facade.withCache.empty());
    EXPECT_FALSE(spinner->isVisible());

    pull(list->viewport(), 200);
    EXPECT_TRUE(spinner->isVisible());
    clock.advance(PullToRefresh::spinnerTime - std::chrono::milliseconds(1));
    EXPECT_TRUE(facade.withCache.empty());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(facade.withCache.size(), 1u);
    // The spinner ends with its second, while the list is still on its way.
    EXPECT_FALSE(spinner->isVisible());
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(facade.withCache.size(), 1u);
    EXPECT_EQ(taps.count(), 0);
}

// The wheel refreshes only when turned on upwards well past the top.
TEST_F(NetworkScreenTest, AWheelRefreshesOnlyAsADeliberateOverscroll) {
    deliver({network("n1", "Office", -1)});
    ASSERT_TRUE(spinUntil([&] { return row("n1") != nullptr; }));
    QWidget *viewport = screen->findChild<QScrollArea *>(WidgetKeys::networkList)->viewport();
    auto wheel = [&](int notches) {
        for (int i = 0; i < std::abs(notches); ++i) {
            const QPointF at(100, 100);
            QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(),
                              QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &event);
        }
    };
    wheel(2);
    wheel(-1);
    wheel(2);
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(facade.withCache.empty());
    wheel(1);
    clock.advance(PullToRefresh::spinnerTime);
    EXPECT_EQ(facade.withCache.size(), 1u);
}

}  // namespace
