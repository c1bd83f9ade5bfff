// The MFA settings page on the real machine against the fake cloud: the tiles follow the
// cloud's settings, e-mail turns on at a tap, a factor turns off only through the confirmation
// dialog, and the authenticator set-up runs to the success screen and the network list.
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <mutex>

#include "account_screens_fixture.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/mfa_setup/authenticator_app_screen.h"

namespace {

// Drives the MFA settings screen and the set-up screens behind it through simulated clicks,
// against a fake cloud that keeps its factor flags in one JSON value. The handlers read and change
// that value under a mutex, so a change made by one request shows in the next settings reply. A
// test opens the page, waits until a tile shows the cloud's state, presses, and then checks tile
// texts, request bodies and navigation. Waiting first matters, because the tiles read "Disabled"
// until the settings are in.
class MfaSettings : public AccountScreens {
  protected:
    void SetUp() override {
        AccountScreens::SetUp();
        StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
        StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a1"));
        StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("t1"));
        cloud.on("/v1/users/u1/mfa-settings", [this](const FakeCloud::Request &) {
            std::lock_guard lock(mutex);
            return json(settings.dump());
        });
        cloud.on("/v1/users/u1/email-verification-codes/enable",
                 [this](const FakeCloud::Request &) {
                     std::lock_guard lock(mutex);
                     settings["data"]["emailAuthEnabled"] = true;
                     return json(R"({"succeeded":true})");
                 });
        cloud.on("/v1/users/u1/disable-mfa", [this](const FakeCloud::Request &r) {
            std::lock_guard lock(mutex);
            // The flags arrive as true or null. A null does not compare equal to true, so that
            // factor keeps its state: with disableSmsAuth true and the other two null,
            // smsAuthEnabled is cleared and nothing else changes. Since body is const, operator[]
            // cannot add a missing key, so the request must contain all three.
            const auto body = nlohmann::json::parse(r.body);
            if (body["disableSmsAuth"] == true) settings["data"]["smsAuthEnabled"] = false;
            if (body["disableAppAuth"] == true) settings["data"]["appAuthEnabled"] = false;
            if (body["disableEmailAuth"] == true) settings["data"]["emailAuthEnabled"] = false;
            return json(R"({"succeeded":true})");
        });
        cloud.on("/v1/app-verification-codes/generate",
                 json(R"({"succeeded":true,"data":{"secretKey":"KEY7","qrcodeURI":"",)"
                      R"("authenticatorId":"AID","backupCodes":"B1 B2 B3"}})"));
        cloud.on("/v1/users/u1/app-verification-codes/enable", json(R"({"succeeded":true})"));
    }
    AuthenticatorAppScreen *open() {
        auto *page = new AuthenticatorAppScreen(deps());
        NavigationHelper::push(top(), page);
        return page;
    }
    // Builds the label's object name from the tile's, so "tileSms" looks up "tileSmsStatus" on the
    // top screen. A missing label gives a null string, which equals neither "Enabled" nor
    // "Disabled", so a polling caller simply keeps waiting.
    QString status(const char *tile) const {
        auto *label =
            top()->findChild<QLabel *>(QString::fromLatin1(tile) + QStringLiteral("Status"));
        return label ? label->text() : QString();
    }
    // Presses `button` of the confirmation dialog once it is open.
    void answerDialog(AuthenticatorAppScreen *page, const char *button) {
        // Has to be set up before the click that opens the dialog, since that click returns after
        // the dialog has been answered. The zero timer fires from the event loop that runs during
        // the press. With page as context the timer is dropped if the page goes first; button is
        // kept as a bare pointer, so pass a literal.
        QTimer::singleShot(0, page, [page, button] {
            spinUntil([page] { return page->openDialog() && page->openDialog()->isVisible(); });
            QTest::mouseClick(page->openDialog()->findChild<QPushButton *>(QLatin1String(button)),
                              Qt::LeftButton);
        });
    }

    std::mutex mutex;
    // SMS is the one factor on at the start, so an "Enabled" SMS tile proves that the cloud's
    // settings have reached the page.
    nlohmann::json settings = nlohmann::json::parse(
        R"({"succeeded":true,"data":{"emailAuthEnabled":false,"appAuthEnabled":false,)"
        R"("smsAuthEnabled":true,"email":"ann@example.com"}})");
};

TEST_F(MfaSettings, BeforeTheSettingsArriveOnlyEmailActs) {
    // Replaces the handler from SetUp and must come before open(), which leads to the first read.
    // The empty data object names no factor.
    cloud.on("/v1/users/u1/mfa-settings",
             FakeCloud::Reply{200, "application/json", R"({"succeeded":true,"data":{}})", 800});
    open();
    EXPECT_EQ(status("tileAuthenticatorApp"), QStringLiteral("Disabled"));
    EXPECT_EQ(status("tileSms"), QStringLiteral("Disabled"));
    EXPECT_EQ(status("tileEmail"), QStringLiteral("Disabled"));
    // No answerDialog is armed here, so the SMS press relies on no dialog opening; the unchanged
    // top screen shows that the authenticator press led nowhere.
    click(QStringLiteral("tileAuthenticatorApp"));
    click(QStringLiteral("tileSms"));
    EXPECT_EQ(topName(), QStringLiteral("authenticatorAppScreen"));
    click(QStringLiteral("tileEmail"));
    EXPECT_TRUE(spinUntil(
        [&] { return bodies("/v1/users/u1/email-verification-codes/enable").size() == 1; }));
}

TEST_F(MfaSettings, EmailTurnsOnAtATapAndSmsTurnsOffThroughTheDialog) {
    AuthenticatorAppScreen *page = open();
    ASSERT_TRUE(spinUntil([&] { return status("tileSms") == QStringLiteral("Enabled"); }));
    EXPECT_EQ(status("tileEmail"), QStringLiteral("Disabled"));

    click(QStringLiteral("tileEmail"));
    ASSERT_TRUE(spinUntil([&] { return status("tileEmail") == QStringLiteral("Enabled"); }));
    EXPECT_EQ(bodies("/v1/users/u1/email-verification-codes/enable").size(), 1u);
    EXPECT_EQ(bodies("/v1/users/u1/mfa-settings").size(), 2u);  // read again after the change

    // "Cancel" sends nothing; "Disable" sends the one factor.
    // The dialog is answered inside the press; a disable would start with its loading state.
    answerDialog(page, "btnMfaCancel");
    // Created once the e-mail change has settled, so it counts just the state changes caused by
    // the cancelled press.
    QSignalSpy mfaStates(mfa.get(), &BlocBase::stateChanged);
    click(QStringLiteral("tileSms"));
    EXPECT_EQ(page->openDialog(), nullptr);
    EXPECT_EQ(mfaStates.count(), 0);
    EXPECT_TRUE(bodies("/v1/users/u1/disable-mfa").empty());
    answerDialog(page, "btnMfaDisable");
    click(QStringLiteral("tileSms"));
    ASSERT_TRUE(spinUntil([&] { return status("tileSms") == QStringLiteral("Disabled"); }));
    ASSERT_EQ(bodies("/v1/users/u1/disable-mfa").size(), 1u);
    EXPECT_EQ(bodies("/v1/users/u1/disable-mfa")[0],
              R"({"disableAppAuth":null,"disableSmsAuth":true,"disableEmailAuth":null})");
}

TEST_F(MfaSettings, AuthenticatorSetUpEndsAtTheSuccessScreenAndTheNetworkList) {
    open();
    // The authenticator tile does nothing until the settings are in, so the press has to wait for
    // them.
    ASSERT_TRUE(spinUntil([&] { return status("tileSms") == QStringLiteral("Enabled"); }));
    click(QStringLiteral("tileAuthenticatorApp"));
    ASSERT_TRUE(waitForTop(QStringLiteral("authenticatorAppSetupScreen")));
    ASSERT_TRUE(
        spinUntil([&] { return bodies("/v1/app-verification-codes/generate").size() == 1; }));
    EXPECT_EQ(bodies("/v1/app-verification-codes/generate")[0],
              R"({"email":"ann@example.com","qrcodeWidth":"158","qrcodeHeight":"158"})");
    ASSERT_TRUE(spinUntil([&] {
        auto *key = onTop<QLabel>(QStringLiteral("secretKey"));
        return key && key->text() == QStringLiteral("KEY7");
    }));
    click(QStringLiteral("btnCopySecret"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("KEY7"));
    EXPECT_TRUE(waitForBar(QStringLiteral("Code copied!")));
    click(QStringLiteral("btnContinue"));
    ASSERT_TRUE(waitForTop(QStringLiteral("authenticationCodeScreen")));
    enterCode(QStringLiteral("444444"));
    ASSERT_TRUE(waitForTop(QStringLiteral("authenticatorAppSetupFinishScreen")));
    EXPECT_EQ(bodies("/v1/users/u1/app-verification-codes/enable").back(),
              R"({"authenticatorId":"AID","verificationCode":"444444"})");
    EXPECT_EQ(onTop<QLabel>(QStringLiteral("backupCodes"))->text(), QStringLiteral("B1 B2 B3"));
    auto *finish = onTop<QPushButton>(QStringLiteral("btnFinish"));
    auto *saved = onTop<ZelvorLabeledCheckbox>(QStringLiteral("checkSavedBackupCodes"));
    // Ticking enables the finish button, unticking disables it again; the third click leaves the
    // box ticked so that the press on finish takes effect.
    QTest::mouseClick(saved->box(), Qt::LeftButton);
    EXPECT_TRUE(finish->isEnabled());
    QTest::mouseClick(saved->box(), Qt::LeftButton);
    EXPECT_FALSE(finish->isEnabled());
    QTest::mouseClick(saved->box(), Qt::LeftButton);
    QTest::mouseClick(finish, Qt::LeftButton);
    ASSERT_TRUE(waitForTop(QStringLiteral("successMfaScreen")));
    // Depth 1 means the set-up screens are gone from the stack, so there is no going back into
    // them.
    EXPECT_EQ(navigator->depth(), 1);
    click(QStringLiteral("btnContinue"));
    ASSERT_TRUE(waitForTop(QStringLiteral("NetworkScreenStandIn")));
    EXPECT_EQ(navigator->depth(), 1);
    // No sign-in happened on this road.
    EXPECT_TRUE(bodies("/v1/accounts/users/login-by-access-code").empty());
}

}  // namespace
