// Sign-up from the user agreement to the registration, with the e-mail verification between,
// and the verification screen on the password-reset road.
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "account_screens_fixture.h"
#include "presentation/account_routes.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/verification_code_screen/verification_code_screen.h"

namespace {

const char *kSend = "/v1/email-verification-codes/send";
const char *kCheck = "/v1/email-verification-codes/check";
const char *kRegister = "/v1/accounts/register";

class SignUp : public AccountScreens {
  protected:
    void SetUp() override {
        AccountScreens::SetUp();
        defineAccountRoutes(deps());
        // Stands in for the page behind the reset road. The builder captures this, so the route
        // must not outlive the fixture; TearDown removes it before the base class cleans up.
        ScreenRoutes::define(Routes::newPassword, [this](const QVariantMap &a) {
            newPasswordArgs = a;
            auto *page = new QWidget;
            page->setObjectName(QStringLiteral("NewPasswordScreenStandIn"));
            return page;
        });
        cloud.on(kSend, json(R"({"succeeded":true,"data":"sent"})"));
    }
    void TearDown() override {
        for (const QString &r : {Routes::signIn, Routes::mfaSettings, Routes::signUp,
                                 Routes::verificationCode, Routes::newPassword})
            ScreenRoutes::remove(r);
        AccountScreens::TearDown();
    }
    QLineEdit *field(const QString &key) { return onTop<QLineEdit>(key); }
    // Selecting first makes the keys replace the old text. The code field is filled twice in one
    // test: without the selection, "12345" and then "123456" would run together.
    void type(const QString &key, const QString &text) {
        field(key)->setFocus();
        field(key)->selectAll();
        QTest::keyClicks(field(key), text);
    }
    // Gives a text just while the label is visible, so a leftover text in a hidden label counts as
    // no error, and so does a missing label.
    QString error(const QString &key) {
        auto *label = onTop<QLabel>(key + QStringLiteral("Error"));
        return label && label->isVisible() ? label->text() : QString();
    }
    QVariantMap newPasswordArgs;
};

TEST_F(SignUp, AgreementVerificationAndRegistrationLeadToTheNetworkList) {
    int checks = 0;
    // The first check is refused and later ones pass, so one run covers both outcomes. checks is
    // captured by reference and lives as long as the test body.
    cloud.on(kCheck, [&checks](const FakeCloud::Request &) {
        return ++checks == 1 ? json(R"({"succeeded":false,"message":"Code expired"})")
                             : json(R"({"succeeded":true,"data":"ok"})");
    });
    cloud.on(kRegister, json(R"({"succeeded":true,"data":{"userId":"u5","accountId":"a5",)"
                             R"("tokens":{"accessToken":"t5"}}})"));
    NavigationHelper::push(top(), ScreenRoutes::make(Routes::userAgreement));
    ASSERT_TRUE(waitForTop(QStringLiteral("userAgreementScreen")));
    click(QStringLiteral("btnVerifyCode"));
    EXPECT_TRUE(waitForBar(QStringLiteral("Please select privacy and terms!")));
    QTest::mouseClick(onTop<ZelvorLabeledCheckbox>(QStringLiteral("checkPrivacyPolicy"))->box(),
                      Qt::LeftButton);
    // One of two boxes: the press ends in the bar again, not on the next screen.
    const int barsBefore = barCount();
    // Counting is needed because the message is the same as before: waiting for its text could be
    // met by the first bar. The count is read right after the press, so the bar has to appear
    // during it.
    click(QStringLiteral("btnVerifyCode"));
    EXPECT_EQ(barCount(), barsBefore + 1);
    EXPECT_EQ(topName(), QStringLiteral("userAgreementScreen"));
    QTest::mouseClick(onTop<ZelvorLabeledCheckbox>(QStringLiteral("checkTermsServices"))->box(),
                      Qt::LeftButton);
    click(QStringLiteral("btnVerifyCode"));
    ASSERT_TRUE(waitForTop(QStringLiteral("signUpScreen")));

    // An empty form shows all three errors at once.
    click(WidgetKeys::btnSignUp);
    EXPECT_FALSE(error(WidgetKeys::inputSignUpEmail).isEmpty());
    EXPECT_FALSE(error(WidgetKeys::inputSignUpPassword).isEmpty());
    EXPECT_FALSE(error(WidgetKeys::inputSignUpConfirmPassword).isEmpty());

    // Eight characters the rules refuse: the rules' error, and no verification.
    type(WidgetKeys::inputSignUpEmail, QStringLiteral(" ann@example.com "));
    type(WidgetKeys::inputSignUpPassword, QStringLiteral("password"));
    type(WidgetKeys::inputSignUpConfirmPassword, QStringLiteral("password"));
    click(WidgetKeys::btnSignUp);
    // The press ends in the rules' error; the verification would have opened instead.
    ASSERT_TRUE(spinUntil([&] {
        // Compares the exact text, because the empty form pressed before already left an error on
        // this field, and a check for any text could pass on that one.
        return error(WidgetKeys::inputSignUpPassword) ==
               localizedText(QStringLiteral("error_invalid_password"));
    }));
    EXPECT_EQ(topName(), QStringLiteral("signUpScreen"));
    EXPECT_FALSE(error(WidgetKeys::inputSignUpPassword).isEmpty());
    EXPECT_TRUE(error(WidgetKeys::inputSignUpEmail).isEmpty());

    type(WidgetKeys::inputSignUpPassword, QStringLiteral("Secret#123"));
    type(WidgetKeys::inputSignUpConfirmPassword, QStringLiteral("Secret#123"));
    click(WidgetKeys::btnSignUp);
    ASSERT_TRUE(waitForTop(QStringLiteral("verificationCodeScreen")));
    ASSERT_TRUE(spinUntil([&] { return bodies(kSend).size() == 1; }));
    // The send request carries the address with its blanks, while the check and the registration
    // further down carry it trimmed.
    EXPECT_EQ(bodies(kSend)[0], R"({"email":" ann@example.com ","type":"1001"})");
    ASSERT_TRUE(spinUntil([&] { return field(WidgetKeys::inputCode)->isVisible(); }));

    // Five digits: the code error, nothing sent.
    type(WidgetKeys::inputCode, QStringLiteral("12345"));
    click(WidgetKeys::btnVerifyCode);
    // The press ends in the code's error, the branch that sends no check.
    ASSERT_TRUE(spinUntil([&] { return !error(WidgetKeys::inputCode).isEmpty(); }));
    EXPECT_TRUE(bodies(kCheck).empty());

    // A refused check keeps the screen; the next one closes it with the code.
    type(WidgetKeys::inputCode, QStringLiteral("123456"));
    click(WidgetKeys::btnVerifyCode);
    ASSERT_TRUE(waitForBar(QStringLiteral("Code expired")));
    EXPECT_EQ(topName(), QStringLiteral("verificationCodeScreen"));
    ASSERT_TRUE(spinUntil([&] { return field(WidgetKeys::inputCode)->isVisible(); }));
    // Pressed again without typing: the refused code is still in the field, so the second check
    // sends 123456 too.
    click(WidgetKeys::btnVerifyCode);
    ASSERT_TRUE(spinUntil([&] { return bodies(kRegister).size() == 1; }));
    EXPECT_EQ(bodies(kCheck).back(), R"({"email":"ann@example.com","verificationCode":"123456"})");
    EXPECT_EQ(bodies(kRegister)[0],
              R"({"email":"ann@example.com","password":"Secret#123","verificationCode":"123456"})");
    // The code screen has closed, and the registration holds the password typed into the form that
    // is on top again.
    EXPECT_EQ(topName(), QStringLiteral("signUpScreen"));

    // The confirmation leads to the network list; the new user is not stored.
    QPushButton *ok = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        // The dialog is looked for among the top-level widgets and not under top(), because it is
        // a window of its own. Hidden buttons are passed over, and ok stays null until a visible
        // one turns up.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *b = w->findChild<QPushButton *>(QStringLiteral("btnAuthDialogOk")))
                if (b->isVisible()) ok = b;
        return ok != nullptr;
    }));
    // The refused code's error went when the right code was accepted: it does not linger under
    // the confirmation.
    EXPECT_FALSE(bars().contains(QStringLiteral("Code expired")));
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_TRUE(waitForTop(QStringLiteral("NetworkScreenStandIn")));
    EXPECT_EQ(navigator->depth(), 1);
    // Checked although the reply carries u5 and t5: registering does not sign the user in.
    EXPECT_FALSE(StorageManager::readData(QStringLiteral("userId")).has_value());
}

TEST_F(SignUp, GoingBackFromTheVerificationRegistersNothing) {
    NavigationHelper::push(top(), ScreenRoutes::make(Routes::signUp));
    ASSERT_TRUE(waitForTop(QStringLiteral("signUpScreen")));
    type(WidgetKeys::inputSignUpEmail, QStringLiteral("ann@example.com"));
    type(WidgetKeys::inputSignUpPassword, QStringLiteral("Secret#123"));
    type(WidgetKeys::inputSignUpConfirmPassword, QStringLiteral("Secret#123"));
    click(WidgetKeys::btnSignUp);
    ASSERT_TRUE(waitForTop(QStringLiteral("verificationCodeScreen")));
    // Held as a QPointer so that it reads null once the popped page has been deleted; a plain
    // pointer could not tell.
    QPointer<QWidget> verification = top();
    navigator->pop();
    ASSERT_TRUE(waitForTop(QStringLiteral("signUpScreen")));
    // Settled: the sign-up heard the empty result at the pop, and the verification is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(verification.isNull());
    EXPECT_TRUE(bodies(kRegister).empty());
}

TEST_F(SignUp, TheResetRoadAsksForAResetCodeAndMakesWayForTheNewPassword) {
    cloud.on(kCheck, json(R"({"succeeded":true,"data":"ok"})"));
    // The screenName argument picks the road: with "ChangePassword" the send request has type 1002
    // instead of the 1001 seen in sign-up, and an accepted code leads to the new-password page.
    NavigationHelper::push(
        top(),
        ScreenRoutes::make(Routes::verificationCode,
                           {{QStringLiteral("email"), QStringLiteral(" ann@example.com")},
                            {QStringLiteral("screenName"), QStringLiteral("ChangePassword")}}));
    ASSERT_TRUE(spinUntil([&] { return bodies(kSend).size() == 1; }));
    EXPECT_EQ(bodies(kSend)[0], R"({"email":" ann@example.com","type":"1002"})");
    ASSERT_TRUE(spinUntil([&] { return field(WidgetKeys::inputCode)->isVisible(); }));
    type(WidgetKeys::inputCode, QStringLiteral("654321"));
    click(WidgetKeys::btnVerifyCode);
    ASSERT_TRUE(waitForTop(QStringLiteral("NewPasswordScreenStandIn")));
    EXPECT_EQ(navigator->depth(), 2);  // it took the verification screen's place
    // The leading blank went out in the send request but is gone from the address handed on.
    EXPECT_EQ(newPasswordArgs.value(QStringLiteral("email")).toString(),
              QStringLiteral("ann@example.com"));
    EXPECT_EQ(newPasswordArgs.value(QStringLiteral("code")).toString(), QStringLiteral("654321"));
}

}  // namespace
