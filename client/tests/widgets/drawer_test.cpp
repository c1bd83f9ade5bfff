// The side menu on the network list and the sign-out road through it: which rows show, what a
// tap does, disconnecting the user's networks before the device report, the cloud sign-out
// with its failures, one and two stored users, and quitting without disconnecting.
#include <QLabel>
#include <QTest>

#include "fake_zelvord.h"
#include "presentation/common/storage_manager.h"
#include "presentation/core/zc_drawer/zc_drawer.h"
#include "presentation/core/zc_loader.h"
#include "presentation/network_screen/network_screen.h"
#include "presentation/network_screen/network_widget.h"
#include "road_fixture.h"

namespace {

// Drives the side menu with simulated mouse clicks and checks the outcome in the page widgets, the
// calls recorded by the scripted daemon, the requests received by the fake cloud and the stored
// session. Sign-out tests script the daemon and the cloud before showing the page, then open the
// menu and tap a row. Sign-out runs asynchronously, so they spin until the request, the loader and
// the page depth show it has ended, and check afterwards. The store is static state shared between
// passes, so loops that sign in reopen it at the start of each pass.
const char *kConnectedTwo =
    R"({"message":"success","succeeded":true,"code":200000000,"data":[{"networkId":"n1","vynid":"3"},{"networkId":"n2","vynid":"4"}]})";
// An empty list is a valid answer with nothing to disconnect, unlike the unreadable answer that
// one sign-out case scripts.
const char *kConnectedNone = R"({"message":"success","succeeded":true,"code":200000000,"data":[]})";
const char *kDisconnected = R"({"message":"success","succeeded":true,"code":200000000})";
const char *kSaved = R"({"message":"success","succeeded":true,"code":200000000})";

class DrawerTest : public RoadTest {
  protected:
    // Looks the drawer up afresh on each call, because tests replace the page under it. The result
    // is null while another kind of page is on top, which lets wait conditions call it at any
    // moment.
    ZelvorDrawer *drawer() const {
        auto *screen = qobject_cast<NetworkScreen *>(top());
        return screen ? screen->drawer() : nullptr;
    }
    // Needs the network screen on top: the cast is dereferenced unchecked. Fetch the list before a
    // tap that opens another page, or pop that page first.
    NetworkWidget *page() const { return qobject_cast<NetworkScreen *>(top())->list(); }
    QWidget *row(const char *name) const {
        return drawer() ? drawer()->findChild<QWidget *>(QLatin1String(name)) : nullptr;
    }
    // Collects rows by the "drawer" name prefix. The panel, list, scroll area and scrim share that
    // prefix without being rows, so they are left out by name; another such container would have
    // to be added here. isVisibleTo asks whether a row is hidden within the drawer, whatever the
    // state of the window.
    QStringList rowNames() const {
        QStringList names;
        for (QWidget *w : drawer()->findChildren<QWidget *>())
            if (w->objectName().startsWith(QStringLiteral("drawer")) && w->isVisibleTo(drawer()) &&
                w->objectName() != QStringLiteral("drawerPanel") &&
                w->objectName() != QStringLiteral("drawerList") &&
                w->objectName() != QStringLiteral("drawerScroll") &&
                w->objectName() != QStringLiteral("drawerScrim"))
                names << w->objectName();
        return names;
    }
    void openDrawer() {
        QTest::mouseClick(top()->findChild<QWidget *>(QStringLiteral("networkMenu")),
                          Qt::LeftButton);
        // A failed ASSERT here leaves just this helper, and the calling test runs on.
        ASSERT_TRUE(page()->isDrawerOpen());
        QCoreApplication::processEvents();
    }
    void tap(const char *name) {
        QWidget *w = row(name);
        ASSERT_NE(w, nullptr) << name;
        QTest::mouseClick(w, Qt::LeftButton);
    }
    void daemonAnswers(const char *connected) {
        FakeZelvordScript("ListConnected", connected, 0, INT32_MIN);
        FakeZelvordScript("Disconnect", kDisconnected, 0, INT32_MIN);
        FakeZelvordScript("SaveDevices", kSaved, 0, INT32_MIN);
    }
    // The path puts the account before the user, the reverse of the parameters: "u1", "a1" gives
    // /v1/accounts/a1/users/u1/logout.
    void cloudSignOut(const char *userId, const char *accountId, FakeCloud::Reply reply) {
        cloud.on(std::string("/v1/accounts/") + accountId + "/users/" + userId + "/logout", reply);
    }
    // Returns a filtered copy of everything the cloud has received in this test, so a looping test
    // must compare with a count taken earlier.
    std::vector<FakeCloud::Request> signOutRequests() const {
        std::vector<FakeCloud::Request> out;
        for (const auto &r : cloud.requests())
            if (r.path.ends_with("/logout")) out.push_back(r);
        return out;
    }
    // Signs out through the menu and waits until the network list is the only page again.
    void signOutThroughTheMenu() {
        openDrawer();
        tap("drawerLogout");
        // Depth and page name already hold before the tap, so the request and the hidden loader
        // are what mark the end. isSubmitting is awaited as true here, so do not read it as work
        // still in progress.
        ASSERT_TRUE(spinUntil([&] {
            return depth() == 1 && top()->objectName() == QStringLiteral("networkScreen") &&
                   drawer() && !signOutRequests().empty() && !ZelvorLoader::shown() &&
                   logoutBloc->state().isSubmitting;
        }));
        QCoreApplication::processEvents();
    }
};

TEST_F(DrawerTest, RowsFollowTheStoredSignIn) {
    struct Case {
        bool signedIn;
        QStringList rows;
    };
    // These nine rows appear in both states; signing in adds four more, which makes thirteen.
    const QStringList always{"drawerHeader",        "drawerProfile",  "drawerNetworks",
                             "drawerSystemSetting", "drawerLanguage", "drawerHelp",
                             "drawerAbout",         "drawerPrivacy",  "drawerQuit"};
    const Case cases[] = {
        {false, always},
        {true, always + QStringList{"drawerSwitchUser", "drawerSwitchAccount", "drawerSetupMfa",
                                    "drawerLogout"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signedIn ? "signed in" : "signed out");
        StorageManager::open(QString(), QString());
        if (c.signedIn) signIn("u1", "me@example.org", "t1", "a1");
        navigator->pushAndRemoveUntil(ScreenRoutes::make(Routes::network));
        settle();
        openDrawer();
        // Both lists are sorted, so the test fixes which rows show but not their order. Joining
        // them makes a failure print the whole list.
        QStringList shown = rowNames();
        shown.sort();
        QStringList expected = c.rows;
        expected.sort();
        EXPECT_EQ(shown.join(' ').toStdString(),
                  expected.join(' ').toStdString());  // no update check on Linux
        auto *profile = row("drawerProfile");
        ASSERT_TRUE(profile);
        QStringList labels;
        for (QLabel *l : profile->findChildren<QLabel *>()) labels << l->text();
        EXPECT_TRUE(labels.contains(c.signedIn ? QStringLiteral("me@example.org")
                                               : QStringLiteral("Sign in")))
            << labels.join('|').toStdString();
    }
}

TEST_F(DrawerTest, TapsCloseTheMenuOrLeaveItOpen) {
    signIn("u1", "me@example.org", "t1", "a1");
    openHome();
    // The profile row of a signed-in user only closes the menu.
    openDrawer();
    tap("drawerProfile");
    EXPECT_FALSE(page()->isDrawerOpen());
    EXPECT_EQ(depth(), 1);
    // A tap on the shade beside the panel closes it.
    openDrawer();
    QWidget *scrim = drawer()->findChild<QWidget *>(QStringLiteral("drawerScrim"));
    // A click without a point lands in the middle of the widget. The panel takes 255 of the 375
    // pixels, so the point is set 10 pixels from the right edge to hit the shade.
    QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(scrim->width() - 10, 300));
    EXPECT_FALSE(page()->isDrawerOpen());
    // "Setup MFA" opens its screen over the list and leaves the menu open.
    openDrawer();
    tap("drawerSetupMfa");
    EXPECT_EQ(opened[Routes::mfaSettings].size(), 1u);
    EXPECT_EQ(depth(), 2);
    navigator->pop();
    EXPECT_TRUE(page()->isDrawerOpen());
    // The menu's panel is 68 % of the window wide on this mobile-sized window.
    EXPECT_EQ(drawer()->panel()->width(), 375 * 68 / 100);
}

// The menu's own screens open by name; the menu closes on the way.
TEST_F(DrawerTest, RowsOpenTheirScreensByRoute) {
    const std::pair<const char *, QString> cases[] = {
        {"drawerSystemSetting", Routes::systemSetting},
        {"drawerLanguage", Routes::changeLanguage},
        {"drawerAbout", Routes::aboutUs},
        {"drawerPrivacy", Routes::privacyTerms},
    };
    openHome();
    for (const auto &[rowName, route] : cases) {
        SCOPED_TRACE(rowName);
        openDrawer();
        tap(rowName);
        // Each route occurs once in the table, so its count is 1 even though the loop does not
        // clear the record.
        EXPECT_EQ(opened[route].size(), 1u);
        EXPECT_EQ(top()->objectName(), QStringLiteral("standIn") + route);
        // The pop must come before the drawer check, because page() works only with the network
        // screen on top.
        navigator->pop();
        EXPECT_FALSE(page()->isDrawerOpen());
    }
}

TEST_F(DrawerTest, SignedOutProfileRowOpensTheSignInScreen) {
    openHome();
    openDrawer();
    // Kept from before the tap, since page() cannot reach the list once the sign-in screen covers
    // it.
    NetworkWidget *list = page();
    tap("drawerProfile");
    EXPECT_FALSE(list->isDrawerOpen());
    EXPECT_EQ(opened[Routes::signIn].size(), 1u);
    EXPECT_EQ(top()->objectName(), QStringLiteral("standInSignInScreen"));
}

TEST_F(DrawerTest, SignOutDisconnectsEachNetworkBeforeTheReportAndTheCloudCall) {
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.0+44"));
    signIn("u1", "me@example.org", "t1", "a1");
    daemonAnswers(kConnectedTwo);
    cloudSignOut("u1", "a1", {200, "application/json", R"({"succeeded":true,"code":200})"});
    openHome();
    signOutThroughTheMenu();
    // The version is global to the process, so it is put back for later tests. The report checked
    // below must still carry the old one, which means it has to be read before sign-out ends.
    QCoreApplication::setApplicationVersion(QString());

    // The report is started without waiting for it.
    ASSERT_TRUE(spinUntil([] { return fakeZelvordCallsOf("SaveDevices").size() == 1; }));
    // Other daemon calls are filtered out, so that only the relative order of these three exports
    // is compared.
    std::vector<std::string> order;
    for (const Json &c : fakeZelvordCalls())
        if (c["export"] == "ListConnected" || c["export"] == "Disconnect" ||
            c["export"] == "SaveDevices")
            order.push_back(c["export"]);
    EXPECT_EQ(order, (std::vector<std::string>{"ListConnected", "Disconnect", "Disconnect",
                                               "SaveDevices"}));
    const auto disconnects = fakeZelvordCallsOf("Disconnect");
    ASSERT_EQ(disconnects.size(), 2u);
    // The list gives the vyn ids as text, "3" and "4", while the disconnect call takes numbers.
    // The calls follow the order of the list.
    EXPECT_EQ(disconnects[0]["args"], Json::parse(R"(["u1",3])"));
    EXPECT_EQ(disconnects[1]["args"], Json::parse(R"(["u1",4])"));
    // The version is split at the plus sign: "2.1.0+44" becomes "2.1.0" and "44". Account, user
    // and token are still filled in although sign-out empties the store, so they must be taken
    // before the clearing.
    EXPECT_EQ(fakeZelvordCallsOf("SaveDevices")[0]["args"],
              Json::parse(R"(["4","2.1.0","44","a1","u1","t1",null,null,null,null,null])"));
    ASSERT_EQ(signOutRequests().size(), 1u);
    // The body is an empty object; the path names the user and the header carries the token, so
    // the request needs the session as it was before the clearing.
    EXPECT_EQ(signOutRequests()[0].body, "{}");
    EXPECT_EQ(signOutRequests()[0].header("authorization"), "Bearer t1");
    // The last user is gone: the store is empty and the menu offers the sign-in.
    EXPECT_EQ(StorageManager::getCurrentUser(), std::nullopt);
    EXPECT_EQ(stored("userToken"), QStringLiteral("<none>"));
    EXPECT_FALSE(bars("flushBarError").contains(QStringLiteral("Something went wrong")));
    EXPECT_FALSE(drawer()->signedIn());
}

TEST_F(DrawerTest, SignOutEndsLocallyWhateverTheDaemonOrTheCloudAnswers) {
    struct Case {
        const char *name;
        const char *connected;  // the daemon's connected list
        FakeCloud::Reply reply;
        const char *bar;  // the error bar, or nullptr for none
        std::size_t disconnects;
    };
    // Every reply has status 200, so a refusal is known by the succeeded field alone. Its message
    // goes into the bar, or a general text if there is none. An unreadable connected list counts
    // as empty, while a bad vyn id skips just its own record: "x" is passed over and "5" still
    // gives one disconnect.
    const Case cases[] = {
        {"nothing connected",
         kConnectedNone,
         {200, "application/json", R"({"succeeded":true})"},
         nullptr,
         0},
        {"refused without a message",
         kConnectedNone,
         {200, "application/json", R"({"succeeded":false})"},
         "Something went wrong",
         0},
        {"refused with a message",
         kConnectedNone,
         {200, "application/json", R"({"succeeded":false,"message":"Session unknown"})"},
         "Session unknown",
         0},
        {"connected list not JSON",
         "not json",
         {200, "application/json", R"({"succeeded":true})"},
         nullptr,
         0},
        {"vyn id not a number",
         R"({"message":"success","succeeded":true,"code":200000000,"data":[{"vynid":"x"},{"vynid":"5"}]})",
         {200, "application/json", R"({"succeeded":true})"},
         nullptr,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StorageManager::open(QString(), QString());
        // Clears the recorded calls so that the counts below belong to this pass. It has to come
        // before daemonAnswers, which scripts the replies anew.
        FakeZelvordReset();
        signIn("u1", "me@example.org", "t1", "a1");
        daemonAnswers(c.connected);
        cloudSignOut("u1", "a1", c.reply);
        // The cloud's record is not reset between passes, so the wait looks for one request more
        // than this.
        const std::size_t before = signOutRequests().size();
        navigator->pushAndRemoveUntil(ScreenRoutes::make(Routes::network));
        settle();
        openDrawer();
        tap("drawerLogout");
        ASSERT_TRUE(spinUntil([&] {
            return signOutRequests().size() == before + 1 && logoutBloc->state().isSubmitting &&
                   depth() == 1 && !ZelvorLoader::shown() &&
                   StorageManager::getCurrentUser() == std::nullopt;
        }));
        EXPECT_EQ(fakeZelvordCallsOf("Disconnect").size(), c.disconnects);
        // The device report goes out once in every case, even when the connected list could not be
        // read.
        EXPECT_TRUE(spinUntil([] { return fakeZelvordCallsOf("SaveDevices").size() == 1; }));
        if (c.bar) {
            EXPECT_TRUE(bars("flushBarError").contains(QLatin1String(c.bar)))
                << bars("flushBarError").join('|').toStdString();
        }
        EXPECT_EQ(top()->objectName(), QStringLiteral("networkScreen"));
    }
}

TEST_F(DrawerTest, SignOutOfOneOfTwoUsersMakesTheOtherCurrent) {
    // The cloud answers 401: its own clear already signs the user out, and the menu's clear
    // afterwards must leave the next user signed in.
    for (int status : {200, 401}) {
        SCOPED_TRACE(status);
        StorageManager::open(QString(), QString());
        FakeZelvordReset();
        User a;
        a.userId = "uA";
        a.email = "a@example.org";
        a.token = "tA";
        a.accountId = "aA";
        Account team;
        team.accountId = "aA";
        team.accountName = "Team A";
        a.accounts = {team};
        // Saved before uB signs in, so that uB is the current user and uA the one left over.
        StorageManager::saveUserSession(a);
        signIn("uB", "b@example.org", "tB", "aB");
        // The cache belongs to the user who stays, which shows that the clearing is not limited to
        // the user signing out.
        StorageManager::saveData(QStringLiteral("cached_networks_uA_aA"), QStringLiteral("{}"));
        daemonAnswers(kConnectedNone);
        cloudSignOut("uB", "aB",
                     {status, "application/json",
                      status == 200 ? R"({"succeeded":true})"
                                    : R"({"succeeded":false,"message":"expired"})"});
        navigator->pushAndRemoveUntil(ScreenRoutes::make(Routes::network));
        settle();
        openDrawer();
        tap("drawerLogout");
        // With 401 the user count can drop from two to one at the first clear. Waiting for the
        // bloc and the loader as well keeps the checks from running before the second clear.
        ASSERT_TRUE(spinUntil([&] {
            return logoutBloc->state().isSubmitting && !ZelvorLoader::shown() && depth() == 1 &&
                   StorageManager::getMultiUsers().size() == 1;
        }));
        QCoreApplication::processEvents();
        EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("uA"));
        EXPECT_EQ(StorageManager::getMultiUsers()[0]["userId"], "uA");
        // The separate session keys must all switch to uA together; a token or account left from
        // uB would mix two users.
        EXPECT_EQ(stored("userId"), QStringLiteral("uA"));
        EXPECT_EQ(stored("userToken"), QStringLiteral("tA"));
        EXPECT_EQ(stored("userEmail"), QStringLiteral("a@example.org"));
        EXPECT_EQ(stored("accountId"), QStringLiteral("aA"));
        ASSERT_EQ(StorageManager::getUserAccounts().size(), 1u);
        EXPECT_EQ(StorageManager::getUserAccounts()[0].accountName, "Team A");
        // Every cached list is gone, so the next user's list is loaded afresh.
        EXPECT_EQ(stored("cached_networks_uA_aA"), QStringLiteral("<none>"));
        EXPECT_TRUE(drawer()->signedIn());
    }
}

TEST_F(DrawerTest, QuitDisconnectsNothing) {
    signIn("u1", "me@example.org", "t1", "a1");
    // Two networks are reported as connected, so a disconnect on quitting would have something to
    // act on and would show up below.
    daemonAnswers(kConnectedTwo);
    openHome();
    openDrawer();
    tap("drawerQuit");
    EXPECT_EQ(quits, 1);
    // Lets queued work run first, so a disconnect that was merely posted is caught too.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fakeZelvordCallsOf("Disconnect").empty());
    EXPECT_EQ(stored("userId"), QStringLiteral("u1"));
}

}  // namespace
