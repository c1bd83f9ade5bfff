// Single sign-on through the identity-provider buttons with a stand-in web view: the flow's
// start, the callback that completes it, and the callbacks that must not.
#include <QPushButton>

#include "account_screens_fixture.h"
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"
#include "presentation/sign_in_screen/sign_in_screen.h"

namespace {

// Clicks an identity-provider button on a form page, catches the web view the flow would open, and
// plays the provider's part by calling the captured handler with chosen addresses. The fixture
// swaps the shared opener for one that records the address and the handler, while the fake cloud
// answers the init, sign-in and register paths. `start` has to come before any call of `request`,
// which is empty until the opener has run. The tests then read the stored flow marks, the posted
// bodies, the page on top and the dialog text.
const char *kInit = "/v1/accounts/users/sso-init";
const char *kSsoLogin = "/v1/accounts/users/sso-login";
const char *kSsoRegister = "/v1/accounts/sso-register";

class SingleSignOn : public AccountScreens {
  protected:
    void SetUp() override {
        AccountScreens::SetUp();
        saved = ZelvorIdentityProviderSignIn::webViewOpener();
        // The opener is shared state reached by reference, so this assignment changes what the
        // buttons use. The lambda holds `this`, so TearDown must put the saved opener back before
        // the fixture is gone.
        ZelvorIdentityProviderSignIn::webViewOpener() =
            [this](const QWidget *, const QString &url,
                   std::function<bool(const QUrl &)> onRequest) {
                openedUrl = url;
                request = std::move(onRequest);
                return true;
            };
        // The scope arrives as `a%2Bb`, which lets the first test see that the address is decoded
        // to `a+b` before it is opened.
        cloud.on(kInit, json(R"({"succeeded":true,"data":{"authorizationUrl":)"
                             R"("https://idp.example/auth?scope=a%2Bb","state":"S1"}})"));
        const char *user = R"({"succeeded":true,"data":{"userId":"u3","accountId":"a3",)"
                           R"("tokens":{"accessToken":"t3"}}})";
        // Sign-in and registration answer with the same user, so only the recorded bodies tell
        // which path was taken.
        cloud.on(kSsoLogin, json(user));
        cloud.on(kSsoRegister, json(user));
    }
    void TearDown() override {
        ZelvorIdentityProviderSignIn::webViewOpener() = saved;
        AccountScreens::TearDown();
    }
    // Opens a form with the buttons in `isLogin` mode and starts a flow with GitHub.
    void start(bool isLogin) {
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("formPage"));
        auto *buttons = new ZelvorIdentityProviderSignIn(deps(), isLogin, page);
        buttons->resize(300, 200);
        NavigationHelper::push(top(), page);
        QTest::mouseClick(onTop<QPushButton>(QStringLiteral("btnSso_github")), Qt::LeftButton);
        // The init reply comes in through the event loop, so the click alone is not enough; the
        // flow is ready once the opener has stored a handler.
        ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(request); }));
    }
    // The dialog on screen, if any.
    static QWidget *dialog() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->objectName() == QStringLiteral("zelvorDialog")) return w;
        return nullptr;
    }
    static QString dialogText() {
        QWidget *shown = dialog();
        // An empty text while no dialog is up lets callers poll this until the expected message
        // appears.
        return shown ? shown->findChild<QLabel *>(QStringLiteral("authDialogMessage"))->text()
                     : QString();
    }

    ZelvorIdentityProviderSignIn::WebViewOpener saved;
    QString openedUrl;
    // Answers true when the flow takes the address itself and the view must not load it, false
    // when the page may load.
    std::function<bool(const QUrl &)> request;
};

TEST_F(SingleSignOn, TheCallbackOfThePendingFlowCompletesTheSignIn) {
    start(true);
    EXPECT_EQ(bodies(kInit)[0],
              R"({"provider":"github","callbackUrl":"https://dash.example/client-callback"})");
    EXPECT_EQ(openedUrl, QStringLiteral("https://idp.example/auth?scope=a+b"));
    EXPECT_EQ(StorageManager::readData(QStringLiteral("sso_action")), QStringLiteral("login"));
    EXPECT_EQ(StorageManager::readData(QStringLiteral("sso_state")), QStringLiteral("S1"));
    // The provider's own pages load; the callback does not.
    EXPECT_FALSE(request(QUrl(QStringLiteral("https://idp.example/consent"))));
    EXPECT_TRUE(
        request(QUrl(QStringLiteral("https://dash.example/client-callback?code=C9&state=S1"))));
    // Both marks are gone as soon as the handler returns, before the sign-in reply is waited for.
    EXPECT_FALSE(StorageManager::readData(QStringLiteral("sso_action")).has_value());
    EXPECT_FALSE(StorageManager::readData(QStringLiteral("sso_state")).has_value());
    ASSERT_TRUE(waitForTop(QStringLiteral("SwitchAccountScreenStandIn")));
    // A depth of one means the form page is no longer underneath to go back to.
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_EQ(bodies(kSsoLogin)[0], R"({"code":"C9","state":"S1"})");
    EXPECT_EQ(StorageManager::readData(QStringLiteral("userId")), QStringLiteral("u3"));
}

TEST_F(SingleSignOn, SignUpModeRegistersWithSourceTypeOne) {
    start(false);
    EXPECT_EQ(StorageManager::readData(QStringLiteral("sso_action")), QStringLiteral("register"));
    EXPECT_TRUE(
        request(QUrl(QStringLiteral("https://dash.example/client-callback?code=C9&state=S1"))));
    ASSERT_TRUE(waitForTop(QStringLiteral("SwitchAccountScreenStandIn")));
    EXPECT_TRUE(bodies(kSsoLogin).empty());
    EXPECT_EQ(bodies(kSsoRegister)[0], R"({"code":"C9","state":"S1","sourceType":1})");
}

// A callback that does not belong to the pending flow could sign a person into someone else's
// account: it is not loaded, ends the flow, and says so.
TEST_F(SingleSignOn, ACallbackOfAnotherFlowIsRefused) {
    struct Case {
        const char *name;
        bool flowPending;
        const char *url;
    };
    const Case cases[] = {
        {"another state", true, "https://dash.example/client-callback?code=C9&state=FORGED"},
        {"an empty state", true, "https://dash.example/client-callback?code=C9&state="},
        {"no flow pending", false, "https://dash.example/client-callback?code=C9&state=S1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the wait in `start` would pass at once on the handler of the round before.
        request = nullptr;
        start(true);
        // The address of this case carries the right state, `S1`, so only the missing marks can
        // cause the refusal.
        if (!c.flowPending) {
            StorageManager::deleteData(QStringLiteral("sso_action"));
            StorageManager::deleteData(QStringLiteral("sso_state"));
        }
        EXPECT_TRUE(request(QUrl(QString::fromLatin1(c.url))));
        EXPECT_TRUE(spinUntil([&] {
            return dialogText() ==
                   QStringLiteral("Sign-in could not be verified. Please try again.");
        }));
        EXPECT_FALSE(StorageManager::readData(QStringLiteral("sso_action")).has_value());
        EXPECT_FALSE(StorageManager::readData(QStringLiteral("sso_state")).has_value());
        // Settled: the refusal's dialog is up and the flow's marks are gone; a sign-in would
        // have left the form page.
        EXPECT_EQ(topName(), QStringLiteral("formPage"));
        EXPECT_TRUE(bodies(kSsoLogin).empty());
        // A dialog left open would satisfy the next round's text check before that round had
        // refused anything.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("zelvorDialog")) w->close();
        navigator->pop();
    }
}

TEST_F(SingleSignOn, AFailedStartShowsItsTextAndStoresNothing) {
    // This takes the place of the reply set in SetUp. `start` cannot be used here, because it
    // waits for a handler that must not come.
    cloud.on(kInit, json(R"({"succeeded":false})"));
    auto *page = new QWidget;
    auto *buttons = new ZelvorIdentityProviderSignIn(deps(), true, page);
    buttons->resize(300, 200);
    NavigationHelper::push(top(), page);
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("btnSso_google")),
                      Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return dialogText() == QStringLiteral("SSO init failed"); }));
    EXPECT_EQ(dialog()->height(), 310);
    EXPECT_FALSE(static_cast<bool>(request));
    EXPECT_FALSE(StorageManager::readData(QStringLiteral("sso_state")).has_value());
}

}  // namespace
