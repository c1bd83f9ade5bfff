// The network details and local peer screens: the member of this machine picked by device id,
// "null" values without one, the way back while the daemon is silent, and the road from a
// list row through the details to the local peer screen.
#include <QLabel>
#include <QTest>

#include "fake_zelvord.h"
#include "presentation/common/storage_manager.h"
#include "presentation/core/zc_title_value_widget.h"
#include "presentation/local_peer_info/local_peer_info_screen.h"
#include "presentation/network_detail/network_detail_screen.h"
#include "presentation/network_screen/network_screen.h"
#include "road_fixture.h"

namespace {

// Checks which member the local peer form shows, first on the form alone, then through screens
// that ask the daemon for this machine's device id. The screen has no form until that wait ends,
// by an answer or by the binding's limit, so tests spin on form() before reading values. The
// members built here derive their node id and IPv6 text from the member id, "m1" giving "node-m1"
// and "fd00::m1", so a value from the wrong member is easy to spot. A null device id leaves the
// field unset, which is a different case from an empty one.
MemberConf member(const char *deviceId, const char *memberId, const char *ipv4) {
    MemberConf m;
    if (deviceId) m.deviceId = deviceId;
    m.memberId = memberId;
    m.nodeId = std::string("node-") + memberId;
    m.ipv4 = ipv4;
    m.ipv4Netmask = "255.255.255.0";
    m.ipv6 = std::string("fd00::") + memberId;
    m.ipv6PrefixLen = 64;
    return m;
}

// Returns "<missing>" when there is no such field, so an absent field cannot pass for one that
// displays "null".
QString value(QWidget *screen, const char *key) {
    auto *field = screen->findChild<ZelvorTitleValueWidget *>(QLatin1String(key));
    return field ? field->value()->text() : QStringLiteral("<missing>");
}

TEST(LocalPeerInfo, PicksTheLastMemberWithThisDevicesId) {
    struct Case {
        const char *name;
        // Unset means the network has no member list at all, as opposed to a list without a match;
        // both must end with nobody picked.
        std::optional<std::vector<MemberConf>> members;
        const char *deviceId;
        const char *peerId;  // nullptr: none picked
    };
    // In the case with two matches, m0 and m1 both carry "me" and m1 is expected, so a search that
    // stopped at the first match would fail.
    const Case cases[] = {
        {"second of three",
         std::vector{member("d0", "m0", "10.0.0.1"), member("me", "m1", "10.0.0.2"),
                     member("d2", "m2", "10.0.0.3")},
         "me", "m1"},
        {"two matches, the later wins",
         std::vector{member("me", "m0", "10.0.0.1"), member("me", "m1", "10.0.0.2")}, "me", "m1"},
        {"no match", std::vector{member("d0", "m0", "10.0.0.1")}, "me", nullptr},
        // The daemon gave no id: a member without one is not this machine.
        {"empty id matches no member",
         std::vector{member(nullptr, "m0", "10.0.0.1"), member("", "m1", "10.0.0.2")}, "", nullptr},
        {"no member list", std::nullopt, "me", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network network;
        network.memberConf = c.members;
        const auto picked = LocalPeerInfoForm::pickMember(network, QLatin1String(c.deviceId));
        // An ASSERT, because the next check dereferences the picked member.
        ASSERT_EQ(picked.has_value(), c.peerId != nullptr);
        if (c.peerId) {
            EXPECT_EQ(picked->memberId, JText(c.peerId));
        }
        // The form is given the same input and must agree with pickMember, showing the text "null"
        // when nothing is picked.
        LocalPeerInfoForm form(network, QLatin1String(c.deviceId));
        EXPECT_EQ(value(&form, "label_peer_id"),
                  c.peerId ? QLatin1String(c.peerId) : QLatin1String("null"));
    }
}

class NetworkDetailRoad : public RoadTest {
  protected:
    // A binding with a limit of its own goes once its screen has gone and its call has ended.
    void TearDown() override {
        // Runs first so that the pages are gone before the binding they were given by reference.
        RoadTest::TearDown();
        if (quick) {
            // A call can outlast the binding's limit: with a 2-second limit and an answer after 10
            // seconds, the worker goes on for about 8 seconds more. Releasing the binding has to
            // wait for it.
            EXPECT_TRUE(spinUntil([] { return ZelvorFFIImpl::workersRunning() == 0; }));
            quick.reset();
        }
    }
    // Set only by a test that needs a short limit; otherwise it stays empty and TearDown has
    // nothing to wait for.
    std::unique_ptr<ZelvordImpl> quick;
};

TEST_F(NetworkDetailRoad, LocalPeerScreenShowsTheWayBackWhileTheDaemonIsSilent) {
    Network network;
    network.memberConf =
        std::vector{member("d0", "m0", "10.0.0.1"), member("me", "m1", "10.0.0.2")};
    // The daemon answers long after the screen is up (whatever the machine's load), and well
    // within the binding's limit.
    FakeZelvordScript("GetSysInfo", R"({"deviceInfo":{"deviceId":"me"}})", 3000, 0);
    auto *screen = new LocalPeerInfoScreen(network, *zelvord);
    // A plain page underneath gives the back button somewhere to return to, so the depth goes from
    // 2 to 1 at the end.
    navigator->push(new QWidget);
    navigator->push(screen);
    // A single round of events rather than a wait, so the checks below run while the 3-second
    // answer is still outstanding.
    QCoreApplication::processEvents();
    QWidget *back = screen->findChild<QWidget *>(QStringLiteral("appBarBack"));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isVisible());
    // Confirms that the daemon has not answered yet, so the back button seen above does not depend
    // on the form.
    EXPECT_EQ(screen->form(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return screen->form() != nullptr; }));
    EXPECT_EQ(value(screen, "label_peer_id"), QStringLiteral("m1"));
    EXPECT_EQ(value(screen, "label_node_id"), QStringLiteral("node-m1"));
    EXPECT_EQ(value(screen, "label_ipv4_address"), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(value(screen, "label_ipv4_netmask"), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(value(screen, "label_ipv6_address"), QStringLiteral("fd00::m1"));
    EXPECT_EQ(value(screen, "label_ipv6_prefix_length"), QStringLiteral("64"));
    // The button was looked up before the form arrived, so the app bar must survive the form being
    // put in.
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(depth(), 1);
}

TEST_F(NetworkDetailRoad, ADaemonThatNeverAnswersShowsNullValuesAfterTheBindingGivesUp) {
    Network network;
    // The member's device id is empty on purpose: if giving up were treated as an empty id that
    // matches, m0 would be shown instead of "null".
    network.memberConf = std::vector{member("", "m0", "10.0.0.1")};
    // The answer comes five times the binding's limit later: the limit ends the wait first,
    // however loaded the machine.
    FakeZelvordScript("GetSysInfo", R"({"deviceInfo":{"deviceId":"late"}})", 10000, 0);
    quick = std::make_unique<ZelvordImpl>(nullptr, std::chrono::seconds(2));
    auto *screen = new LocalPeerInfoScreen(network, *quick);
    navigator->push(screen);
    ASSERT_TRUE(spinUntil([&] { return screen->form() != nullptr; }));
    EXPECT_EQ(value(screen, "label_peer_id"), QStringLiteral("null"));
    // The member has a prefix length of 64, so "null" here shows that numeric fields are blanked
    // along with the text ones.
    EXPECT_EQ(value(screen, "label_ipv6_prefix_length"), QStringLiteral("null"));
}

TEST_F(NetworkDetailRoad, FromARowToTheDetailsAndTheLocalPeer) {
    signIn("u1", "me@example.org", "t1", "a1");
    FakeZelvordScript(
        "GetNetworkQueryParams",
        R"({"message":"success","succeeded":true,"code":200000000,"data":{"userId":"u1","networks":[{"networkId":"net-0123456789abcdef0123456789","nodeId":"n9"}]}})",
        0, INT32_MIN);
    FakeZelvordScript("ListConnected",
                      R"({"message":"success","succeeded":true,"code":200000000,"data":[]})", 0,
                      INT32_MIN);
    FakeZelvordScript("RegisterMember",
                      R"({"message":"success","succeeded":true,"code":0,"haveKeysCreated":true})",
                      0, INT32_MIN);
    FakeZelvordScript("GetSysInfo", R"({"deviceInfo":{"deviceId":"me"}})", 0, 0);
    // Eighty wide letters do not fit the window, which forces the details screen to shorten the
    // name.
    const std::string longName(80, 'W');
    cloud.on(
        "/v1/accounts/a1/users/u1/network-conf",
        FakeCloud::Reply{
            200, "application/json",
            R"({"succeeded":true,"code":200,"message":"ok","data":{"networkConf":[{"networkId":"net-0123456789abcdef0123456789","networkName":")" +
                longName +
                R"(","networkType":7,"memberConf":[{"deviceId":"me","memberId":"m9","nodeId":"n9","ipv4":"10.9.0.9"}]}],"proxyConf":[],"dnsConf":[]}})"});
    openHome();
    QWidget *row = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        // The row is created only once the scripted answers have come in, so the search is
        // repeated until it finds one.
        row = top()->findChild<QWidget *>(
            QStringLiteral("networkItem_net-0123456789abcdef0123456789"));
        return row != nullptr;
    })) <<
        [&] {
            // Runs only when the wait fails, and adds the cloud requests and daemon calls made so
            // far to the message.
            std::string paths;
            for (const auto &r : cloud.requests()) paths += r.method + " " + r.path + "; ";
            return paths + fakeZelvordCalls().dump();
        }();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    ASSERT_EQ(top()->objectName(), QStringLiteral("networkDetailScreen"));
    EXPECT_NE(top()->findChild<QWidget *>(QStringLiteral("networkDetailView")), nullptr);
    QCoreApplication::processEvents();
    const QString shownName = value(top(), "label_net_name");
    // 0x2026 is the ellipsis character. The label's own text is shortened, to fewer than the 80
    // letters sent, rather than clipped while painting.
    EXPECT_TRUE(shownName.endsWith(QChar(0x2026))) << shownName.toStdString();
    EXPECT_LT(shownName.size(), 80);
    EXPECT_EQ(value(top(), "label_net_id"), QStringLiteral("net-0123456789abcdef0123456789"));
    // The cloud sends the type as the number 7, and the screen shows it as a word.
    EXPECT_EQ(value(top(), "label_type"), QStringLiteral("PRIVATE"));
    EXPECT_EQ(value(top(), "label_status"), QStringLiteral("OK"));

    QTest::mouseClick(top()->findChild<QWidget *>(QStringLiteral("peerInfoRow")), Qt::LeftButton);
    // Guards the unchecked static_cast on the next line, so it must remain an ASSERT.
    ASSERT_EQ(top()->objectName(), QStringLiteral("localPeerInfoScreen"));
    auto *peer = static_cast<LocalPeerInfoScreen *>(top());
    ASSERT_TRUE(spinUntil([&] { return peer->form() != nullptr; }));
    EXPECT_EQ(value(peer, "label_peer_id"), QStringLiteral("m9"));
    EXPECT_EQ(value(peer, "label_ipv4_address"), QStringLiteral("10.9.0.9"));
    // The cloud's member has no IPv6 address, and a picked member's absent value reads "null" just
    // as it does with no member.
    EXPECT_EQ(value(peer, "label_ipv6_address"), QStringLiteral("null"));
    // The list, the details and the local peer screen are stacked, so nothing was replaced on the
    // way.
    EXPECT_EQ(depth(), 3);
}

}  // namespace
