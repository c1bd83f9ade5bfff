// The sign-in road and every second-factor road to the end, on the real machines and facades
// against the fake cloud: request bodies, the stored session and the screens in between.
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include "account_screens_fixture.h"
#include "fake_zelvord_calls.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/mfa_setup/email_code_screen.h"
#include "presentation/mfa_setup/phone_number_input.h"
#include "presentation/mfa_setup/resend_countdown.h"
#include "presentation/sign_in_screen/sign_in_form.h"
#include "presentation/sign_in_screen/sign_in_screen.h"

using namespace std::chrono_literals;

namespace {

// Walks a sign-in from the typed password to the account picker, with the second factors the cloud
// can ask for in between, on a fake cloud whose replies a test can replace. By default the fixture
// accepts the codes and answers the access-code sign-in with user u9 and token t9, unlike the u1
// and t1 of a password sign-in, so the stored session tells which reply was taken. Results are
// read from the recorded request bodies, the storage and the screen on top. The last two tests
// skip the sign-in form: one drives the e-mail code screen on a simulated clock, the other the
// phone number field alone.
const char *kLogin = "/v1/accounts/users/login";
const char *kAccessLogin = "/v1/accounts/users/login-by-access-code";

// SetUp leaves kLogin without a reply, so a test has to register one before it presses the sign-in
// button; signInAs does both in that order.
class SignInRoads : public AccountScreens {
  protected:
    void SetUp() override {
        AccountScreens::SetUp();
        cloud.on("/v1/email-verification-codes/send", json(R"({"succeeded":true,"data":"sent"})"));
        cloud.on("/v1/email-verification-codes/check", json(R"({"succeeded":true,"data":"ok"})"));
        cloud.on("/v1/sms-verification-codes/send", json(R"({"succeeded":true})"));
        cloud.on("/v1/sms-verification-codes/check", json(R"({"succeeded":true})"));
        cloud.on("/v1/sms-verification-codes/enable", json(R"({"succeeded":true})"));
        cloud.on("/v1/app-verification-codes/generate",
                 json(R"({"succeeded":true,"data":{"secretKey":"KEY7","qrcodeURI":"",)"
                      R"("authenticatorId":"AID","backupCodes":"B1 B2 B3"}})"));
        cloud.on("/v1/app-verification-codes/enable", json(R"({"succeeded":true})"));
        cloud.on(kAccessLogin,
                 json(R"({"succeeded":true,"data":{"userId":"u9","accountId":"a9",)"
                      R"("email":"ann@example.com","tokens":{"accessToken":"t9"}}})"));
    }
    void openSignIn() {
        NavigationHelper::push(navigator->top(), new SignInScreen(deps()));
        ASSERT_TRUE(waitForTop(QStringLiteral("signInScreen")));
    }
    QLineEdit *field(const QString &key) { return onTop<QLineEdit>(key); }
    void type(const QString &key, const QString &text) {
        field(key)->setFocus();
        QTest::keyClicks(field(key), text);
    }
    void signInAs(const std::string &reply) {
        cloud.on(kLogin, json(reply));
        openSignIn();
        type(WidgetKeys::inputSignInEmail, QStringLiteral("  ann@example.com "));
        type(WidgetKeys::inputSignInPassword, QStringLiteral("Secret#123 "));
        click(WidgetKeys::btnSignIn);
    }
};

TEST_F(SignInRoads, PasswordSignInReportsTheDeviceStoresTheUserAndOpensTheAccountPicker) {
    cloud.on(kLogin, json(R"({"succeeded":true,"data":{"userId":"u1","accountId":"a1",)"
                          R"("email":"ann@example.com","tokens":{"accessToken":"t1"}}})"));
    openSignIn();
    // Untouched fields: the button does nothing, and no error shows. A sign-in would start
    // with its loading state, at the press.
    QSignalSpy signInStates(signIn.get(), &BlocBase::stateChanged);
    click(WidgetKeys::btnSignIn);
    EXPECT_EQ(signInStates.count(), 0);
    EXPECT_TRUE(bodies(kLogin).empty());
    EXPECT_FALSE(top()->findChild<SignInForm *>()->validating());

    type(WidgetKeys::inputSignInEmail, QStringLiteral("  ann@example.com "));
    type(WidgetKeys::inputSignInPassword, QStringLiteral("Secret#123 "));
    click(WidgetKeys::btnSignIn);
    ASSERT_TRUE(waitForTop(QStringLiteral("SwitchAccountScreenStandIn")));
    EXPECT_EQ(navigator->depth(), 1);
    ASSERT_EQ(bodies(kLogin).size(), 1u);
    // Outer blanks are cut from both fields, the password's trailing one too: "Secret#123 " was
    // typed.
    EXPECT_EQ(bodies(kLogin)[0], R"({"email":"ann@example.com","password":"Secret#123"})");
    EXPECT_EQ(StorageManager::readData(QStringLiteral("userId")), QStringLiteral("u1"));
    EXPECT_EQ(StorageManager::readData(QStringLiteral("accountId")), QStringLiteral("a1"));
    EXPECT_EQ(StorageManager::readData(QStringLiteral("userToken")), QStringLiteral("t1"));
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("u1"));
    // The device report, status "2", went to the library with the user's ids and token.
    ASSERT_TRUE(spinUntil([] { return !fakeZelvordCallsOf("SaveDevices").empty(); }));
    // Copied by value, so it does not depend on how long the recorded call list lives. The
    // arguments are positional; 3, 4 and 5 hold account id, user id and token in that order.
    const Json report = fakeZelvordCallsOf("SaveDevices")[0]["args"];
    EXPECT_EQ(report[0], "2");
    EXPECT_EQ(report[3], "a1");
    EXPECT_EQ(report[4], "u1");
    EXPECT_EQ(report[5], "t1");
}

TEST_F(SignInRoads, RefusedAndInvalidSignInsStayOnTheForm) {
    struct Case {
        const char *name;
        std::string reply;  // empty: no request may go out
        QString email, password;
        QString bar;  // the message bar expected, if any
        bool storesNothing = true;
    };
    // Each row ends with the form still on top. The first is refused by the cloud, the second is
    // marked succeeded but has no tokens, which counts as a failed sign-in, and the third is
    // stopped by the form's own address check.
    const Case cases[] = {
        {"refused with the cloud's text", R"({"succeeded":false,"message":"Wrong password"})",
         QStringLiteral("ann@example.com"), QStringLiteral("Secret#123"),
         QStringLiteral("Wrong password")},
        {"a user without token is not a sign-in",
         R"({"succeeded":true,"data":{"userId":"u1","accountId":"a1"}})",
         QStringLiteral("ann@example.com"), QStringLiteral("Secret#123"),
         QStringLiteral("Sign-in reply incomplete")},
        {"an invalid address never leaves", "", QStringLiteral("ann.example.com"),
         QStringLiteral("Secret#123"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cloud.on(kLogin, json(c.reply.empty() ? "{}" : c.reply));
        // The cloud keeps its request log across rows. By the third row two sign-ins are on
        // record, so the check is that the count stays at 2, not that it is 0.
        const size_t before = bodies(kLogin).size();
        openSignIn();
        type(WidgetKeys::inputSignInEmail, c.email);
        type(WidgetKeys::inputSignInPassword, c.password);
        click(WidgetKeys::btnSignIn);
        if (c.reply.empty()) {
            // The press ends in the form's errors, never in a sign-in's loading state.
            EXPECT_TRUE(std::holds_alternative<ShowErrorState>(signIn->state()));
            EXPECT_EQ(bodies(kLogin).size(), before);
            EXPECT_TRUE(top()->findChild<SignInForm *>()->validating());
            EXPECT_TRUE(
                onTop<QLabel>(WidgetKeys::inputSignInEmail + QStringLiteral("Error"))->isVisible());
        } else {
            EXPECT_TRUE(waitForBar(c.bar)) << bars().join(QLatin1Char('|')).toStdString();
        }
        EXPECT_EQ(topName(), QStringLiteral("signInScreen"));
        EXPECT_FALSE(StorageManager::readData(QStringLiteral("userId")).has_value());
        navigator->pop();
    }
}

// Every second-factor road from the sign-in reply to the sign-in by access code. At each step
// the shown screen is answered as a person would; the road ends at the account picker with the
// user of the access-code reply stored.
TEST_F(SignInRoads, EverySecondFactorRoadEndsInASignInByAccessCodeWithTheCodes) {
    struct Case {
        const char *name;
        const char *challenge;
        std::vector<std::string> screens;  // the screens passed, in order
        std::vector<std::string> calls;    // the cloud paths called after the sign-in
        const char *loginBody;
    };
    const char *kEmail = "/v1/email-verification-codes/send";
    const char *kEmailCheck = "/v1/email-verification-codes/check";
    const char *kSms = "/v1/sms-verification-codes/send";
    const char *kSmsCheck = "/v1/sms-verification-codes/check";
    const char *kSmsEnable = "/v1/sms-verification-codes/enable";
    const char *kGenerate = "/v1/app-verification-codes/generate";
    const char *kAppEnable = "/v1/app-verification-codes/enable";
    // A factor marked pending has to be set up on the way; one marked enabled just asks for its
    // code. So smsAuthPending passes the phone number screen and calls the enable path, while
    // smsAuthEnabled takes smsPhoneNumber from the reply and goes straight to the code screen. An
    // enabled authenticator has no check request of its own: its code travels in the access-code
    // sign-in. The factors use different digits, 111111, 222222 and 333333, so a code in the wrong
    // field of loginBody shows.
    const Case cases[] = {
        {"e-mail",
         R"({"emailAuthEnabled":true,"accessCode":"AC","email":"ann@example.com"})",
         {"emailCodeScreen"},
         {kEmail, kEmailCheck, kAccessLogin},
         R"({"accessCode":"AC","appAuthCode":null,"smsAuthCode":null,"emailAuthCode":"111111"})"},
        {"e-mail, then SMS pending",
         R"({"emailAuthEnabled":true,"smsAuthPending":true,"accessCode":"AC","email":"ann@example.com"})",
         {"emailCodeScreen", "phoneNumberScreen", "phoneNumberCodeScreen"},
         {kEmail, kEmailCheck, kSms, kSmsCheck, kSmsEnable, kAccessLogin},
         R"({"accessCode":"AC","appAuthCode":null,"smsAuthCode":"222222","emailAuthCode":"111111"})"},
        {"SMS pending",
         R"({"smsAuthPending":true,"accessCode":"AC","email":"ann@example.com"})",
         {"phoneNumberScreen", "phoneNumberCodeScreen"},
         {kSms, kSmsCheck, kSmsEnable, kAccessLogin},
         R"({"accessCode":"AC","appAuthCode":null,"smsAuthCode":"222222","emailAuthCode":null})"},
        {"SMS enabled",
         R"({"smsAuthEnabled":true,"smsPhoneNumber":"+12015550123","accessCode":"AC","email":"ann@example.com"})",
         {"phoneNumberCodeScreen"},
         {kSms, kSmsCheck, kAccessLogin},
         R"({"accessCode":"AC","appAuthCode":null,"smsAuthCode":"222222","emailAuthCode":null})"},
        {"authenticator app pending",
         R"({"appAuthPending":true,"accessCode":"AC","email":"ann@example.com"})",
         {"authenticatorAppSetupScreen", "authenticationCodeScreen",
          "authenticatorAppSetupFinishScreen"},
         {kGenerate, kAppEnable, kAccessLogin},
         R"({"accessCode":"AC","appAuthCode":"333333","smsAuthCode":null,"emailAuthCode":null})"},
        {"authenticator app enabled",
         R"({"appAuthEnabled":true,"accessCode":"AC","email":"ann@example.com"})",
         {"authenticationCodeScreen"},
         {kAccessLogin},
         R"({"accessCode":"AC","appAuthCode":"333333","smsAuthCode":null,"emailAuthCode":null})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The road before left u9 and t9 stored, the very values checked at the end of this one,
        // so the storage is opened anew first.
        StorageManager::open(QString(), QString());
        // The request log runs on through the loop, and the sign-in itself takes the next slot.
        // With 0 requests logged it lands at index 0 and the road's calls start at 1; the first
        // road logs 4 in all, so the second has its sign-in at 4 and its calls from 5 on.
        const size_t first = cloud.requests().size() + 1;  // after this road's sign-in
        // Without this, the wait for "Email code sent successfully" on the second road could be
        // met by the first road's bar.
        clearBars();
        // A request for a second factor comes as a failed sign-in whose data object holds the
        // challenge, so succeeded is false here although the road goes on.
        signInAs(std::string(R"({"succeeded":false,"message":"MFA","data":)") + c.challenge + "}");
        std::vector<std::string> passed;
        // Each turn answers one screen. The longest road has three, so 12 turns are ample, and the
        // bound ends a run in which screens keep alternating without reaching the picker.
        for (int step = 0; step < 12 && topName() != QStringLiteral("SwitchAccountScreenStandIn");
             ++step) {
            // Waits until navigation has moved on from the screen answered last, so that no screen
            // is answered twice. It follows that a road may not show the same screen twice in a
            // row.
            ASSERT_TRUE(spinUntil([&] {
                const QString name = topName();
                return name != QStringLiteral("signInScreen") &&
                       (passed.empty() || name.toStdString() != passed.back());
            })) << "stuck on "
                << topName().toStdString();
            const QString name = topName();
            // The picker can come up during the wait, after the loop condition was tested, and it
            // must not enter the list of passed screens.
            if (name == QStringLiteral("SwitchAccountScreenStandIn")) break;
            passed.push_back(name.toStdString());
            // The e-mail code screen sends its code as it opens: the answer comes first. (The
            // other screens open on an answer already in.)
            if (name == QStringLiteral("emailCodeScreen")) {
                ASSERT_TRUE(waitForBar(QStringLiteral("Email code sent successfully")));
                enterCode(QStringLiteral("111111"));
            } else if (name == QStringLiteral("phoneNumberScreen")) {
                // The field starts on the United States, so these national digits stand for
                // +12015550123.
                auto *input = top()->findChild<PhoneNumberInput *>();
                input->field()->setFocus();
                QTest::keyClicks(input->field(), QStringLiteral("2015550123"));
                click(QStringLiteral("btnSendCode"));
            } else if (name == QStringLiteral("phoneNumberCodeScreen")) {
                enterCode(QStringLiteral("222222"));
            } else if (name == QStringLiteral("authenticatorAppSetupScreen")) {
                ASSERT_TRUE(spinUntil([&] {
                    auto *key = onTop<QLabel>(QStringLiteral("secretKey"));
                    return key && key->text() == QStringLiteral("KEY7");
                }));
                click(QStringLiteral("btnContinue"));
            } else if (name == QStringLiteral("authenticationCodeScreen")) {
                enterCode(QStringLiteral("333333"));
            } else if (name == QStringLiteral("authenticatorAppSetupFinishScreen")) {
                auto *finish = onTop<QPushButton>(QStringLiteral("btnFinish"));
                EXPECT_FALSE(finish->isEnabled());
                QTest::mouseClick(
                    onTop<ZelvorLabeledCheckbox>(QStringLiteral("checkSavedBackupCodes"))->box(),
                    Qt::LeftButton);
                EXPECT_TRUE(finish->isEnabled());
                QTest::mouseClick(finish, Qt::LeftButton);
            } else {
                FAIL() << "unexpected screen " << name.toStdString();
            }
        }
        ASSERT_TRUE(waitForTop(QStringLiteral("SwitchAccountScreenStandIn")));
        EXPECT_EQ(navigator->depth(), 1);
        EXPECT_EQ(passed, c.screens);
        const auto all = paths();
        // Compares everything logged since the sign-in, so an extra, missing or reordered call
        // fails. Stepping begin() forward by first needs at least that many entries, which the
        // logged sign-in provides.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(first), all.end()),
                  c.calls);
        ASSERT_FALSE(bodies(kAccessLogin).empty());
        EXPECT_EQ(bodies(kAccessLogin).back(), c.loginBody);
        EXPECT_EQ(StorageManager::readData(QStringLiteral("userId")), QStringLiteral("u9"));
        EXPECT_EQ(StorageManager::readData(QStringLiteral("userToken")), QStringLiteral("t9"));
        // Back to a single home page for the next road.
        auto *home = new QWidget;
        home->setObjectName(QStringLiteral("home"));
        navigator->pushAndRemoveUntil(home);
    }
}

// A code refused and then one accepted: the refused code's error bar does not stay on screen
// over what the accepted one leads to.
TEST_F(SignInRoads, AnAcceptedCodeTakesAwayTheErrorOfTheRefusedOne) {
    // In the authenticator row the refused path is the access-code sign-in itself, so the second
    // answer has to be a whole login reply with user and token; a bare success would not open the
    // picker.
    const std::string login = R"({"succeeded":true,"data":{"userId":"u9","accountId":"a9",)"
                              R"("email":"ann@example.com","tokens":{"accessToken":"t9"}}})";
    const struct {
        const char *name;
        std::string challenge;
        const char *screen;
        const char *refusedAt;  // the cloud path that refuses the first code
        std::string accepted;   // and its answer to the second
        const char *error;
    } cases[] = {
        {"e-mail", R"({"emailAuthEnabled":true,"accessCode":"AC","email":"ann@example.com"})",
         "emailCodeScreen", "/v1/email-verification-codes/check",
         R"({"succeeded":true,"data":"ok"})", "Email code error"},
        {"SMS",
         R"({"smsAuthEnabled":true,"smsPhoneNumber":"+12015550123","accessCode":"AC",)"
         R"("email":"ann@example.com"})",
         "phoneNumberCodeScreen", "/v1/sms-verification-codes/check", R"({"succeeded":true})",
         "SMS code error"},
        {"authenticator app",
         R"({"appAuthEnabled":true,"accessCode":"AC","email":"ann@example.com"})",
         "authenticationCodeScreen", kAccessLogin, login, "App code error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StorageManager::open(QString(), QString());
        clearBars();
        int tries = 0;
        const std::string refused =
            std::string(R"({"succeeded":false,"message":")") + c.error + "\"}";
        // The first call is refused and later ones are accepted. tries is captured by reference
        // and belongs to this turn of the loop, so the handler has to be replaced before the turn
        // ends, which the last statement does; the two replies are copied in.
        cloud.on(c.refusedAt, [&tries, refused, accepted = c.accepted](const FakeCloud::Request &) {
            return json(++tries == 1 ? refused : accepted);
        });
        signInAs(R"({"succeeded":false,"message":"MFA","data":)" + c.challenge + "}");
        ASSERT_TRUE(waitForTop(QString::fromLatin1(c.screen)));
        // The e-mail code screen sends its code as it opens: the answer comes first.
        if (c.screen == std::string("emailCodeScreen")) {
            ASSERT_TRUE(waitForBar(QStringLiteral("Email code sent successfully")));
        }
        enterCode(QStringLiteral("000000"));
        // The error has to be seen on screen first, otherwise the check that it is gone could pass
        // without it ever having shown.
        ASSERT_TRUE(waitForBar(QString::fromLatin1(c.error)));
        enterCode(QStringLiteral("111111"));
        ASSERT_TRUE(waitForTop(QStringLiteral("SwitchAccountScreenStandIn")));
        EXPECT_FALSE(bars().contains(QString::fromLatin1(c.error)));
        cloud.on(c.refusedAt, json(c.accepted));
    }
}

// A reply marked succeeded but without tokens is treated as a failure here as well. Waiting for
// the bar comes first, so the storage is looked at after the reply has been handled.
TEST_F(SignInRoads, AnAccessCodeReplyWithoutTokenStoresNothingAndStaysOnTheCodeScreen) {
    cloud.on(kAccessLogin, json(R"({"succeeded":true,"data":{"userId":"u9","accountId":"a9"}})"));
    signInAs(R"({"succeeded":false,"data":{"appAuthEnabled":true,"accessCode":"AC"}})");
    ASSERT_TRUE(waitForTop(QStringLiteral("authenticationCodeScreen")));
    enterCode(QStringLiteral("333333"));
    ASSERT_TRUE(waitForBar(QStringLiteral("Sign-in reply incomplete")));
    EXPECT_EQ(topName(), QStringLiteral("authenticationCodeScreen"));
    EXPECT_FALSE(StorageManager::readData(QStringLiteral("userId")).has_value());
}

TEST_F(SignInRoads, TheResendCountdownRunsOnTheClockAndStopsWithItsScreen) {
    MfaFacts facts;
    facts.email = QStringLiteral("ann@example.com");
    facts.accessCode = QStringLiteral("AC");
    auto *screen = new EmailCodeScreen(deps(), facts);
    NavigationHelper::push(top(), screen);
    ASSERT_TRUE(spinUntil([&] { return bodies("/v1/email-verification-codes/send").size() == 1; }));
    auto *text = screen->findChild<QLabel *>(QStringLiteral("resendCountdown"));
    auto *resend = screen->findChild<QPushButton *>(QStringLiteral("btnResendCode"));
    EXPECT_EQ(text->text(), QStringLiteral("Resend code in 60 seconds"));
    EXPECT_FALSE(resend->isVisible());
    // Zero is still a step of its own: 60 seconds bring the text from 60 to 0 with the button
    // hidden, and the 61st swaps the text for the button.
    clock.advance(60s);
    EXPECT_EQ(text->text(), QStringLiteral("Resend code in 0 seconds"));
    EXPECT_FALSE(resend->isVisible());
    clock.advance(1s);
    EXPECT_TRUE(resend->isVisible());
    EXPECT_FALSE(text->isVisible());
    // Resending puts the countdown back to 60. It has to be running at the end of the test, where
    // closing the screen must cancel it.
    QTest::mouseClick(resend, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return bodies("/v1/email-verification-codes/send").size() == 2; }));
    EXPECT_EQ(bodies("/v1/email-verification-codes/send")[1],
              R"({"email":"ann@example.com","type":"1001"})");
    EXPECT_EQ(text->text(), QStringLiteral("Resend code in 60 seconds"));
    EXPECT_TRUE(screen->countdown().running());
    // A QPointer turns null when its object is destroyed, which is how the poll below learns that
    // the popped screen is gone.
    QPointer<EmailCodeScreen> alive(screen);
    navigator->pop();
    ASSERT_TRUE(spinUntil([&] {
        // Qt holds deferred deletes back until control returns to an outer event loop, so a test
        // that stays in its own function has to flush them by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return alive.isNull();
    }));
    // Nothing of the closed screen is left waiting on the clock.
    EXPECT_EQ(clock.pending(), 0);
}

TEST_F(SignInRoads, ThePhoneInputStartsInTheUnitedStatesAndHandsOverTheInternationalForm) {
    PhoneNumberInput input;
    EXPECT_EQ(input.regionCode(), QStringLiteral("US"));
    EXPECT_FALSE(input.number().has_value());
    EXPECT_GT(PhoneNumberInput::countries().size(), 200u);
    // Sixteen digits are typed to hit the length limit; the field must then be cleared, since
    // further keys would be added to what is there.
    QTest::keyClicks(input.field(), QStringLiteral("2015550123999999"));
    EXPECT_LE(input.field()->text().size(), PhoneNumberInput::kMaxLength);
    input.field()->clear();
    QTest::keyClicks(input.field(), QStringLiteral("2015550123"));
    EXPECT_EQ(input.number(), QStringLiteral("+12015550123"));
    EXPECT_NE(input.field()->text(), QStringLiteral("2015550123"));  // formatted as typed
    EXPECT_TRUE(input.validate());
    // The digits are not typed again, so the new prefix shows that a change of country applies to
    // the text already in the field.
    input.setCountry(QStringLiteral("DE"));
    EXPECT_TRUE(input.number()->startsWith(QStringLiteral("+49")));
    // Two digits are too few for a German number; validate() returns false and the error label is
    // filled.
    input.field()->setText(QStringLiteral("12"));
    EXPECT_FALSE(input.validate());
    EXPECT_EQ(input.findChild<QLabel *>(QStringLiteral("phoneNumberError"))->text(),
              QStringLiteral("Invalid phone number"));
}

}  // namespace
