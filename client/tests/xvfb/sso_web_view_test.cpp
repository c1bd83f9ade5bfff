// Single sign-on in the real web view window on an X server of the test's own: the provider
// button opens the window on the loopback identity provider, whose page sends the browser to
// the callback with the state given at sso-init; the callback is not loaded, the window closes
// and the sign-in completes. The window opens over the program's window and whole on the screen.
#include <QPushButton>
#include <QScreen>
#include <mutex>

#include "account_screens_fixture.h"
#include "layout_checks.h"
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"
#include "presentation/desktop_web_view/desktop_web_view.h"

namespace {

// The browser engine reads these before the application object exists; its sandbox needs
// privileges a test run lacks, and Xvfb has no graphics acceleration.
[[maybe_unused]] const bool g_engineSettings = [] {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

class SsoWebView : public AccountScreens {
  protected:
    void SetUp() override {
#ifdef ZELVOR_SANITIZED_BUILD
        GTEST_SKIP() << "the browser engine is not built with the sanitizers: its own leaks and "
                        "uninstrumented threads would be reported; tested in the plain build";
#endif
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "no X server: " << QGuiApplication::platformName().toStdString();
        AccountScreens::SetUp();
        const QString base = QString::fromStdString(cloud.baseUrl());
        AppSettings::set(QStringLiteral("cloud/callbackUrl"),
                         base + QStringLiteral("/client-callback"));
        ZelvorIdentityProviderSignIn::webViewOpener() = &DesktopWebView::open;
        cloud.on("/v1/accounts/users/sso-init", [this](const FakeCloud::Request &) {
            std::lock_guard lock(mutex);
            return json(R"({"succeeded":true,"data":{"authorizationUrl":")" + cloud.baseUrl() +
                        R"(/idp/authorize","state":")" + givenState + R"("}})");
        });
        // The identity provider's page sends the browser on to the callback with the state.
        cloud.on("/idp/authorize", [this](const FakeCloud::Request &) {
            std::lock_guard lock(mutex);
            const std::string target =
                cloud.baseUrl() + "/client-callback?code=IDP-CODE&state=" + givenState;
            return FakeCloud::Reply{200, "text/html",
                                    "<html><body>Signing in<script>setTimeout(function(){"
                                    "window.location.href='" +
                                        target + "';},50);</script></body></html>"};
        });
        cloud.on("/client-callback", FakeCloud::Reply{200, "text/html", "<html>loaded</html>"});
        cloud.on("/v1/accounts/users/sso-login",
                 json(R"({"succeeded":true,"data":{"userId":"u7","accountId":"a7",)"
                      R"("tokens":{"accessToken":"t7"}}})"));
    }
    void TearDown() override {
        if (DesktopWebView::current()) delete DesktopWebView::current();
        if (navigator) AccountScreens::TearDown();
    }
    std::mutex mutex;
    std::string givenState = "ST-4711";
};

TEST_F(SsoWebView, TheProviderPageLeadsThroughTheCallbackToTheAccountPicker) {
    // The program's window dragged partly past the bottom right corner of the screen.
    const QRect area = navigator->screen()->availableGeometry();
    const QPoint at = area.bottomRight() - QPoint(375 - 20, 667 - 60);
    navigator->move(at);
    ASSERT_TRUE(spinUntil([&] { return navigator->geometry().topLeft() == at; }));
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("formPage"));
    auto *buttons = new ZelvorIdentityProviderSignIn(deps(), true, page);
    buttons->resize(300, 200);
    NavigationHelper::push(top(), page);
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("btnSso_microsoft")),
                      Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return DesktopWebView::current() != nullptr; }));
    EXPECT_EQ(DesktopWebView::current()->size(), QSize(375, 667));
    EXPECT_EQ(DesktopWebView::current()->windowTitle(), QStringLiteral("ZelvorDodozeda"));
    // Over the program's window, pushed in from the screen's edges.
    checkInTheMiddle(DesktopWebView::current(), navigator.get());
    ASSERT_TRUE(waitForTop(QStringLiteral("SwitchAccountScreenStandIn"), std::chrono::seconds(60)))
        << "paths: " << [&] {
               std::string all;
               for (const auto &p : paths()) all += p + " ";
               return all;
           }();
    EXPECT_TRUE(spinUntil([] { return DesktopWebView::current() == nullptr; }));
    EXPECT_EQ(bodies("/v1/accounts/users/sso-login")[0],
              R"({"code":"IDP-CODE","state":"ST-4711"})");
    // The callback itself was never loaded.
    EXPECT_TRUE(bodies("/client-callback").empty());
    EXPECT_EQ(StorageManager::readData(QStringLiteral("userId")), QStringLiteral("u7"));
}

}  // namespace
