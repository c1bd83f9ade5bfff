// Account and user switching and the password-reset screens on their roads against the fake
// cloud: the account list with its check mark, Skip, a switch from the side menu, switching
// users (the network list then the only page), the reset address and the new password.
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "presentation/change_password/change_password_screen.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_loader.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/new_password/new_password_screen.h"
#include "presentation/switch_account/switch_account_screen.h"
#include "presentation/switch_user/switch_user_screen.h"
#include "presentation/switch_user/switch_user_tile.h"
#include "road_fixture.h"

namespace {

// Accounts a1 and a2 appear in this order, so in the tests below row 0 is "Home" and row 1 is
// "Work".
const char *kTwoAccounts =
    R"({"succeeded":true,"code":200,"data":[{"accountId":"a1","accountName":"Home"},{"accountId":"a2","accountName":"Work"}]})";

// The helpers look things up in the page on top at the moment of the call, so the same helper
// serves whichever screen a test has just opened.
class AccountRoad : public RoadTest {
  protected:
    // Paths are matched by their end, so "/accounts" finds the list requests of any user but not
    // those ending in "/switch-account". The fake cloud keeps its requests for the whole test, so
    // loops over cases compare with a count taken beforehand.
    std::vector<FakeCloud::Request> requestsTo(const std::string &suffix) const {
        std::vector<FakeCloud::Request> out;
        for (const auto &r : cloud.requests())
            if (r.path.ends_with(suffix)) out.push_back(r);
        return out;
    }
    // Without a callback the screen opens as it does after a sign-in; with one, as from the side
    // menu. The result is null if another kind of page ended up on top.
    SwitchAccountScreen *openAccounts(std::function<void()> onClose = {}) {
        navigator->push(ScreenRoutes::make(Routes::switchAccount, routeWithOnClose(onClose)));
        return qobject_cast<SwitchAccountScreen *>(top());
    }
    std::vector<SwitchUserTile *> accountRows() const {
        auto *screen = qobject_cast<SwitchAccountScreen *>(top());
        // Any other page on top gives an empty list instead of a crash, so this can be polled
        // while pages change.
        return screen ? screen->form()->rows() : std::vector<SwitchUserTile *>{};
    }
    // Types into a field found by its element key.
    void type(const QString &key, const QString &text) {
        auto *field = top()->findChild<QLineEdit *>(key);
        // A failed assertion leaves only this helper, not the test that called it, so the key is
        // printed to show which field was missing.
        ASSERT_NE(field, nullptr) << key.toStdString();
        // The text is replaced as a whole, so a second call for the same field does not add to the
        // first.
        field->setText(text);
    }
    QString errorOf(const QString &key) const {
        auto *label = top()->findChild<QLabel *>(key + QStringLiteral("Error"));
        // A missing label reads the same as a hidden one, so an empty result means only that no
        // error can be seen under this key.
        return label && label->isVisible() ? label->text() : QString();
    }
    void press(const QString &key) {
        auto *button = top()->findChild<QWidget *>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

TEST_F(AccountRoad, AfterASignInTheListMarksTheStoredAccountAndSkipKeepsIt) {
    // The stored account is a2, the second in the reply, so the check mark has to follow the
    // stored id and cannot pass by sitting on the first row.
    signIn("u1", "me@example.org", "t1", "a2");
    cloud.on("/v1/users/u1/accounts", FakeCloud::Reply{200, "application/json", kTwoAccounts});
    navigator->push(new QWidget);  // the sign-in screens that the account screen replaces
    SwitchAccountScreen *screen = openAccounts();
    ASSERT_TRUE(screen);
    // Opened without a close callback, the screen has no back arrow; Skip is the way on without
    // choosing.
    EXPECT_EQ(screen->findChild<QWidget *>(QStringLiteral("appBarBack")), nullptr);
    ASSERT_TRUE(spinUntil([&] { return accountRows().size() == 2; }));
    const auto rows = accountRows();
    EXPECT_EQ(rows[0]->objectName(), QStringLiteral("keySwitchAccountItem_0"));
    EXPECT_EQ(rows[0]->firstLine(), QStringLiteral("Home"));
    EXPECT_EQ(rows[0]->secondLine(), QStringLiteral("a1"));
    EXPECT_FALSE(rows[0]->selected());
    EXPECT_TRUE(rows[1]->selected());
    // The list that arrived is also saved, not just shown.
    ASSERT_EQ(StorageManager::getUserAccounts().size(), 2u);

    // Skip clears the stack down to the network list and keeps a2 without asking the cloud for a
    // switch.
    press(QStringLiteral("switchAccountSkip"));
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(top()->objectName(), QStringLiteral("networkScreen"));
    EXPECT_EQ(stored("accountId"), QStringLiteral("a2"));
    EXPECT_TRUE(requestsTo("/switch-account").empty());
}

// The title bar stays usable under the overlay: a person may leave the list before it arrives,
// and the page that showed the overlay then never hears the state that hides it.
TEST_F(AccountRoad, LeavingTheListWhileItLoadsTakesItsOverlayAlong) {
    struct Case {
        const char *name;
        bool fromMenu;  // pushed with a close callback over the home page, else after a sign-in
        const char *leave;
    };
    const Case cases[] = {
        {"Skip after a sign-in", false, "switchAccountSkip"},
        {"back from the side menu", true, "appBarBack"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The store is opened and the user signed in again for each case, so a case does not build
        // on what the one before it left behind.
        StorageManager::open(QString(), QString());
        signIn("u1", "me@example.org", "t1", "a1");
        cloud.on("/v1/users/u1/accounts",
                 FakeCloud::Reply{200, "application/json", kTwoAccounts, 300});
        // Requests from the earlier case are still recorded, so the wait below asks for more than
        // this number instead of a fixed one.
        const std::size_t before = requestsTo("/accounts").size();
        navigator->pushAndRemoveUntil(c.fromMenu ? ScreenRoutes::make(Routes::network)
                                                 : new QWidget);
        openAccounts(c.fromMenu ? std::function<void()>([] {}) : std::function<void()>());
        // The overlay must be up before the page is left; otherwise the checks after it would pass
        // without testing anything.
        ASSERT_TRUE(spinUntil([] { return ZelvorLoader::shown() != nullptr; }));

        press(QLatin1String(c.leave));
        settle();
        EXPECT_EQ(top()->objectName(), QStringLiteral("networkScreen"));
        EXPECT_FALSE(ZelvorLoader::shown());
        // Nor does the answer that nobody hears bring it back (the home page asks for the list
        // too, after its own load).
        ASSERT_TRUE(spinUntil([&] {
            // Both conditions are needed: the request shows that the list was asked for, the state
            // that its answer has come in. Only then could a late state bring the overlay back.
            return requestsTo("/accounts").size() > before &&
                   std::holds_alternative<GetAccountListState>(switchAccountBloc->state());
        }));
        QCoreApplication::processEvents();
        settle();
        EXPECT_FALSE(ZelvorLoader::shown());
        // Not even a hidden loader may remain, which is stricter than asking whether one is shown.
        EXPECT_TRUE(window->findChildren<QWidget *>(QStringLiteral("zelvorLoader")).isEmpty());
    }
}

TEST_F(AccountRoad, AccountListRepliesAndTheCheckMark) {
    struct Case {
        const char *name;
        const char *storedAccount;
        FakeCloud::Reply reply;
        // The length counts as well as the values: an empty list expects no rows, and {true}
        // expects exactly one row with the mark.
        std::vector<bool> checks;  // one per row
        const char *bar;
    };
    const Case cases[] = {
        {"no data", "a1", {200, "application/json", R"({"succeeded":true})"}, {}, nullptr},
        {"stored account among none",
         "zz",
         {200, "application/json", kTwoAccounts},
         {false, false},
         nullptr},
        {"refused",
         "a1",
         {200, "application/json", R"({"succeeded":false,"message":"No way"})"},
         {true},
         "No way"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StorageManager::open(QString(), QString());
        signIn("u1", "me@example.org", "t1", c.storedAccount);
        // Each case starts with one account already saved. A reply without data empties the list,
        // while a refusal leaves this saved account on screen, marked because its id a1 is the
        // stored one.
        Account earlier;
        earlier.accountId = "a1";
        earlier.accountName = "Earlier";
        StorageManager::saveUserAccounts({earlier});
        cloud.on("/v1/users/u1/accounts", c.reply);
        const std::size_t before = requestsTo("/accounts").size();
        openAccounts();
        ASSERT_TRUE(spinUntil([&] {
            // Exactly one new request may have been made, so a screen that asked twice would fail
            // here.
            return requestsTo("/accounts").size() == before + 1 && !ZelvorLoader::shown() &&
                   std::holds_alternative<GetAccountListState>(switchAccountBloc->state());
        }));
        QCoreApplication::processEvents();
        std::vector<bool> checks;
        for (SwitchUserTile *row : accountRows()) checks.push_back(row->selected());
        EXPECT_EQ(checks, c.checks);
        // A null text means the bars are not looked at, not that there must be none.
        if (c.bar) {
            EXPECT_TRUE(bars("flushBarError").contains(QLatin1String(c.bar)));
        }
        // The page is removed so that the next case opens its list on the same stack as this one
        // did.
        navigator->pop();
    }
}

TEST_F(AccountRoad, SwitchFromTheMenuStoresTheNewSessionAndSwitchingUsersRestoresTheOld) {
    // The order matters: u1 signs in last and becomes the current user, while uB stays behind as a
    // stored user to switch to later.
    signIn("uB", "b@example.org", "tB", "b1");
    signIn("u1", "me@example.org", "t1", "a1");
    cloud.on("/v1/users/u1/accounts", FakeCloud::Reply{200, "application/json", kTwoAccounts});
    cloud.on(
        "/v1/accounts/a1/users/u1/switch-account",
        FakeCloud::Reply{
            200, "application/json",
            R"({"succeeded":true,"data":{"userId":"u1","accountId":"a2","tokens":{"accessToken":"t2"}}})"});
    // The home page lies beneath the account list, so a finished switch has a page to return to,
    // and the depth falls from 2 to 1.
    openHome();
    int closed = 0;
    openAccounts([&] { ++closed; });
    ASSERT_NE(top()->findChild<QWidget *>(QStringLiteral("appBarBack")), nullptr);
    ASSERT_TRUE(spinUntil([&] { return accountRows().size() == 2; }));
    QTest::mouseClick(accountRows()[1], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return top()->objectName() == QStringLiteral("networkScreen"); }));
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(closed, 1);
    ASSERT_EQ(requestsTo("/switch-account").size(), 1u);
    // The body names only the account to switch to; the one being left, a1, stands in the path.
    EXPECT_EQ(requestsTo("/switch-account")[0].body, R"({"switchToAccountId":"a2"})");
    EXPECT_EQ(stored("accountId"), QStringLiteral("a2"));
    EXPECT_EQ(stored("userToken"), QStringLiteral("t2"));
    // The stored user entry keeps the sign-in's values.
    for (const Json &entry : StorageManager::getMultiUsers())
        if (entry["userId"] == "u1") {
            // The switch changed the current session to t2 but not this entry. That difference is
            // what the second half of the test relies on.
            EXPECT_EQ(entry["userToken"], "t1");
        }

    // To the other user and back: the sign-in's account and token return.
    for (const char *userId : {"uB", "u1"}) {
        navigator->push(ScreenRoutes::make(Routes::userSwitching));
        auto *users = qobject_cast<UserSwitchingScreen *>(top());
        ASSERT_TRUE(users);
        // The row is picked by its second line, which holds the user id, so the order of the rows
        // does not matter.
        for (SwitchUserTile *row : users->rows())
            if (row->secondLine() == QLatin1String(userId)) QTest::mouseClick(row, Qt::LeftButton);
        EXPECT_EQ(StorageManager::getCurrentUser(), QLatin1String(userId));
        // The network list is the only page after every user switch.
        EXPECT_EQ(depth(), 1);
        EXPECT_EQ(top()->objectName(), QStringLiteral("networkScreen"));
    }
    // Traced through: sign-in gives a1 and t1, the account switch a2 and t2, then uB and back to
    // u1 load the stored entry, which still says a1 and t1.
    EXPECT_EQ(stored("accountId"), QStringLiteral("a1"));
    EXPECT_EQ(stored("userToken"), QStringLiteral("t1"));
}

TEST_F(AccountRoad, ARefusedSwitchStoresNothingAndTheBackArrowChangesNothing) {
    signIn("u1", "me@example.org", "t1", "a1");
    cloud.on("/v1/users/u1/accounts", FakeCloud::Reply{200, "application/json", kTwoAccounts});
    cloud.on("/v1/accounts/a1/users/u1/switch-account",
             FakeCloud::Reply{200, "application/json", R"({"succeeded":false})"});
    openHome();
    int closed = 0;
    openAccounts([&] { ++closed; });
    ASSERT_TRUE(spinUntil([&] { return accountRows().size() == 2; }));
    QTest::mouseClick(accountRows()[1], Qt::LeftButton);
    // A refusal does not change the page, so the test waits for the bloc's state; the events
    // processed after it let the error bar appear.
    ASSERT_TRUE(spinUntil(
        [&] { return std::holds_alternative<OnSwitchAccountState>(switchAccountBloc->state()); }));
    QCoreApplication::processEvents();
    // A refusal without a message shows the general server text.
    EXPECT_TRUE(
        bars("flushBarError").contains(localizedText(QStringLiteral("server_error_message"))));
    EXPECT_EQ(stored("accountId"), QStringLiteral("a1"));
    EXPECT_EQ(stored("userToken"), QStringLiteral("t1"));
    // Home page and account list are both still there: after a refusal the user can try another
    // account.
    EXPECT_EQ(depth(), 2);
    press(QStringLiteral("appBarBack"));
    EXPECT_EQ(depth(), 1);
    // The back arrow does not run the close callback. In the accepted switch above the same
    // callback ran once.
    EXPECT_EQ(closed, 0);
}

TEST_F(AccountRoad, ASingleStoredUserIsMarkedAndRewrittenByATap) {
    signIn("u1", "me@example.org", "t1", "a1");
    openHome();
    navigator->push(ScreenRoutes::make(Routes::userSwitching));
    auto *users = qobject_cast<UserSwitchingScreen *>(top());
    ASSERT_EQ(users->rows().size(), 1u);
    EXPECT_TRUE(users->rows()[0]->selected());
    EXPECT_EQ(users->rows()[0]->firstLine(), QStringLiteral("me@example.org"));
    // Tapping the user who is already current goes through the same steps as a real switch: back
    // to a single page, with the session written again from the stored entry.
    QTest::mouseClick(users->rows()[0], Qt::LeftButton);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(stored("userToken"), QStringLiteral("t1"));
    // "+" opens the sign-in screen for one more user.
    navigator->push(ScreenRoutes::make(Routes::userSwitching));
    press(QStringLiteral("switchUserAdd"));
    // The fixture records the screens opened under each route, so the sign-in page is checked by
    // that record and not by its content.
    EXPECT_EQ(opened[Routes::signIn].size(), 1u);
}

TEST_F(AccountRoad, ResetAddressOpensTheVerificationScreenOnlyWhenValid) {
    navigator->push(ScreenRoutes::make(Routes::changePassword));
    // Pressing with an empty field turns on the error display. From then on the field is checked
    // at each change, which is why "me@" shows an error without another press.
    press(WidgetKeys::btnChangePassword);
    EXPECT_EQ(errorOf(WidgetKeys::inputChangePasswordEmail),
              QStringLiteral("Please enter a valid e-mail address"));
    EXPECT_TRUE(opened[Routes::verificationCode].empty());

    type(WidgetKeys::inputChangePasswordEmail, QStringLiteral("me@"));
    EXPECT_FALSE(errorOf(WidgetKeys::inputChangePasswordEmail).isEmpty());
    // Still in error mode, but a valid address shows no error.
    type(WidgetKeys::inputChangePasswordEmail, QStringLiteral(" me@example.org "));
    EXPECT_TRUE(errorOf(WidgetKeys::inputChangePasswordEmail).isEmpty());
    press(WidgetKeys::btnChangePassword);
    ASSERT_EQ(opened[Routes::verificationCode].size(), 1u);
    // The address is passed on as typed, with its spaces, although they did not stop it from
    // counting as valid.
    EXPECT_EQ(opened[Routes::verificationCode][0],
              (QStringList{" me@example.org ", "ChangePassword"}));
    // Back and again: a new verification screen, which sends a new code.
    navigator->pop();
    press(WidgetKeys::btnChangePassword);
    EXPECT_EQ(opened[Routes::verificationCode].size(), 2u);
    // Two verification screens were opened, yet the cloud heard nothing: the reset screen makes no
    // request of its own.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AccountRoad, NewPasswordSendsNothingUntilEveryRuleHolds) {
    struct Case {
        const char *name;
        const char *password;
        const char *confirm;
        bool passwordError;
        bool confirmError;
    };
    // Each case isolates a rule. "abcdefgh" matches its confirmation, so only the first field
    // complains; "Abcdef1!" and "Abcdef1?" differ in the last character, so only the second does.
    const Case cases[] = {
        {"empty form", "", "", true, true},
        {"eight characters the rules reject", "abcdefgh", "abcdefgh", true, false},
        {"confirmation differs", "Abcdef1!", "Abcdef1?", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen is opened for each case, so an error shown in one cannot carry over to the
        // next.
        navigator->push(ScreenRoutes::make(
            Routes::newPassword, QVariantMap{{"email", "me@example.org"}, {"code", "123456"}}));
        type(WidgetKeys::inputNewPassword, QLatin1String(c.password));
        type(WidgetKeys::inputNewConfirmPassword, QLatin1String(c.confirm));
        press(WidgetKeys::btnNewPassword);
        EXPECT_EQ(!errorOf(WidgetKeys::inputNewPassword).isEmpty(), c.passwordError)
            << errorOf(WidgetKeys::inputNewPassword).toStdString();
        EXPECT_EQ(!errorOf(WidgetKeys::inputNewConfirmPassword).isEmpty(), c.confirmError);
        navigator->pop();
    }
    // Checked once after the loop, this covers the presses of all three cases.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AccountRoad, TheResetRoadEndsOnTheFirstPage) {
    int replies = 0;
    // The counter makes the first request fail and later ones succeed, so one handler serves both
    // attempts.
    cloud.on("/v1/accounts/users/reset-password", [&](const FakeCloud::Request &) {
        return ++replies == 1 ? FakeCloud::Reply{200, "application/json",
                                                 R"({"succeeded":false,"message":"Code expired"})"}
                              : FakeCloud::Reply{200, "application/json", R"({"succeeded":true})"};
    });
    openHome();
    navigator->push(new QWidget);  // the sign-in screen
    navigator->push(ScreenRoutes::make(Routes::changePassword));
    // With this page the stack is four deep: home, sign-in, reset address and new password. The
    // depth checks below count from there.
    navigator->push(ScreenRoutes::make(
        Routes::newPassword, QVariantMap{{"email", "me@example.org"}, {"code", "123456"}}));
    // Only the password has spaces around it, so the two fields match just when they are compared
    // without them.
    type(WidgetKeys::inputNewPassword, QStringLiteral(" Abcdef1! "));
    type(WidgetKeys::inputNewConfirmPassword, QStringLiteral("Abcdef1!"));
    press(WidgetKeys::btnNewPassword);
    ASSERT_TRUE(spinUntil([&] { return bars("flushBarError").contains("Code expired"); }));
    // A refusal leaves the page and the typed text as they were, so the second attempt needs no
    // new input.
    EXPECT_EQ(depth(), 4);
    EXPECT_EQ(top()->findChild<QLineEdit *>(WidgetKeys::inputNewPassword)->text(),
              QStringLiteral(" Abcdef1! "));

    press(WidgetKeys::btnNewPassword);
    // Success goes past the reset and sign-in pages straight to the first one, not back by a
    // single step.
    ASSERT_TRUE(spinUntil([&] { return depth() == 1; }));
    EXPECT_EQ(top()->objectName(), QStringLiteral("networkScreen"));
    EXPECT_EQ(bars("flushBarSuccess").size(), 0);
    // The one bar still present is that of the refused attempt; the success adds none of its own.
    EXPECT_EQ(bars("flushBarError").size(), 1);
    // Both attempts must send the same body, with the password trimmed although the field still
    // shows its spaces, and with the code handed over when the screen was opened.
    const auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &r : sent)
        EXPECT_EQ(
            r.body,
            R"({"email":"me@example.org","password":"Abcdef1!","verificationCode":"123456"})");
}

}  // namespace
