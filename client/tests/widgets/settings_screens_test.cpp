// The settings and information screens: the system settings switches against a scripted
// account facade, the about page's texts, and the privacy and terms links.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <deque>

#include "application/system_setting/system_setting_bloc.h"
#include "client_test_env.h"
#include "domain/auth/auth_facade.h"
#include "fake_clock.h"
#include "presentation/about_us/about_us_form/about_us_form.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_labelled_switch.h"
#include "presentation/privacy_terms/privacy_terms_form/privacy_terms_form.h"
#include "presentation/system_setting/system_setting_screen.h"

namespace {

// Only the two settings calls are scripted; the rest are never called by these screens.
class SettingsFacade final : public IAuthFacade {
  public:
    // One entry per call, in call order, each left unanswered until the test calls answer() on it.
    // That gap lets the test look at the screen before the cloud has replied.
    std::deque<Pending<Result<SystemSetting>>> reads, saves;
    // Filled together with saves, so posted[i] is the record that saves[i] will answer.
    std::vector<SystemSetting> posted;

    QFuture<Result<SystemSetting>> getSystemSetting() override {
        reads.emplace_back();
        return reads.back().future();
    }
    QFuture<Result<SystemSetting>> updateSystemSetting(const SystemSetting &s) override {
        // The record is kept before the reply is handed out, so a test that sees it in posted can
        // go on to answer the matching save.
        posted.push_back(s);
        saves.emplace_back();
        return saves.back().future();
    }
    // From here on the overrides go through unused(), so a stray call fails the test yet still
    // gets a finished future and leaves nothing waiting.
    QFuture<SignInResult> signInWithEmailAndPassword(const EmailAddress &,
                                                     const Password &) override {
        return unused<SignInResult>();
    }
    QFuture<Result<SsoInitResponse>> ssoInit(const QString &) override {
        return unused<Result<SsoInitResponse>>();
    }
    QFuture<SignInResult> ssoLogin(const QString &, const QString &) override {
        return unused<SignInResult>();
    }
    QFuture<SignInResult> ssoRegister(const QString &, const QString &) override {
        return unused<SignInResult>();
    }
    QFuture<Result<User>> registerWithEmailAndPassword(const EmailAddress &, const Password &,
                                                       const QString &) override {
        return unused<Result<User>>();
    }
    QFuture<Result<Unit>> sendVerificationCode(const VerificationRequest &) override {
        return unused<Result<Unit>>();
    }
    QFuture<Result<Unit>> checkVerificationCode(const CheckVerificationCodeRequest &) override {
        return unused<Result<Unit>>();
    }
    QFuture<Result<Unit>> resetPassword(const QString &, const Password &,
                                        const QString &) override {
        return unused<Result<Unit>>();
    }
    QFuture<Result<User>> switchAccount(const QString &) override { return unused<Result<User>>(); }
    QFuture<Result<ZelvorResponse>> logoutWithEmailAndPassword() override {
        return unused<Result<ZelvorResponse>>();
    }

  private:
    // ADD_FAILURE marks the test failed without leaving the function, so a value can still be
    // returned. T has to be constructible from a Failure, as SignInResult and the Result types
    // used above are.
    template <class T>
    QFuture<T> unused() {
        ADD_FAILURE() << "unexpected account call";
        return readyFuture<T>(Failure::errorMessage(QStringLiteral("unexpected")));
    }
};

// Reads the value of the inner toggle, not whether it is enabled: a locked switch can still count
// as on. The screen must hold a labelled switch of that name.
bool switchOn(QWidget *screen, const char *name) {
    return screen->findChild<ZelvorLabelledSwitched *>(QLatin1String(name))->toggle()->value();
}

// One screen is taken through its whole life, and each stage builds on the record left by the one
// before: the locked defaults, the cloud's answer, one changed switch, the reset and a refused
// save. Moving a stage changes what the later ones expect.
TEST(SystemSettingScreen, ReadsOnceShowsTheCloudAndSavesEachSwitch) {
    StorageManager::open(QString(), QString());
    StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
    // Declared before the screen so that it is destroyed after it: the bloc handed to the screen
    // works on this facade.
    SettingsFacade facade;
    SystemSettingScreen screen(
        std::make_unique<SystemSettingBloc>(facade, StorageManager::preferences()));
    screen.resize(375, 667);
    screen.show();
    ASSERT_TRUE(spinUntil([&] { return !facade.reads.empty(); }));
    // One more turn of the event loop gives a second read, queued right behind the first, the
    // chance to show up before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(facade.reads.size(), 1u);
    ASSERT_NE(screen.findChild<QWidget *>(WidgetKeys::systemSettingView), nullptr);
    // Linux has no update-check switch.
    EXPECT_EQ(screen.findChild<QWidget *>(QStringLiteral("switchCheckAutoUpdate")), nullptr);

    // Defaults, all on, and the cloud's switches locked until the cloud's record is in.
    auto *startUi =
        screen.findChild<ZelvorLabelledSwitched *>(QStringLiteral("switchStartUiAtLogin"));
    EXPECT_TRUE(switchOn(&screen, "switchStartUiAtLogin"));
    EXPECT_FALSE(startUi->isEnabled());
    EXPECT_FALSE(screen.findChild<QPushButton *>(QStringLiteral("btnResetDefaults"))->isEnabled());

    // The false values differ from the defaults, which are on, so seeing them off shows that the
    // record really reached the switches.
    SystemSetting cloud;
    cloud.userId = "u1";
    cloud.startUIAtLogin = false;
    cloud.startDaemonAtLogin = std::nullopt;  // absent shows on
    cloud.allowIncomingConnections = false;
    facade.reads.front().answer(cloud);
    // The switch was seen disabled above, so this wait cannot end before the answer has been
    // handled.
    ASSERT_TRUE(spinUntil([&] { return startUi->isEnabled(); }));
    EXPECT_FALSE(switchOn(&screen, "switchStartUiAtLogin"));
    EXPECT_TRUE(switchOn(&screen, "switchStartDaemonAtLogin"));
    EXPECT_FALSE(switchOn(&screen, "switchAllowIncomingConnections"));

    // Turning "allow incoming" on posts the cloud's record with that one field changed.
    QTest::mouseClick(
        screen
            .findChild<ZelvorLabelledSwitched *>(QStringLiteral("switchAllowIncomingConnections"))
            ->toggle(),
        Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !facade.posted.empty(); }));
    EXPECT_EQ(facade.posted.back().allowIncomingConnections, std::optional<bool>(true));
    // Still false as in the cloud's record, though the default is on: the post was built from that
    // record and not from the defaults.
    EXPECT_EQ(facade.posted.back().startUIAtLogin, std::optional<bool>(false));
    SystemSetting saved = facade.posted.back();
    // The posted record is sent back as the cloud's reply, which completes the first save before
    // the next one starts.
    facade.saves.front().answer(saved);
    ASSERT_TRUE(spinUntil([&] { return switchOn(&screen, "switchAllowIncomingConnections"); }));

    // Reset posts everything on.
    QTest::mouseClick(screen.findChild<QPushButton *>(QStringLiteral("btnResetDefaults")),
                      Qt::LeftButton);
    // The first post is still in the list, so the reset is recognised by the count reaching two.
    ASSERT_TRUE(spinUntil([&] { return facade.posted.size() == 2; }));
    // Before the reset these were false, absent and true; the absent one must now be posted as an
    // explicit true.
    EXPECT_EQ(facade.posted.back().startUIAtLogin, std::optional<bool>(true));
    EXPECT_EQ(facade.posted.back().startDaemonAtLogin, std::optional<bool>(true));
    EXPECT_EQ(facade.posted.back().allowIncomingConnections, std::optional<bool>(true));

    // A failed save shows its text and keeps the last record read.
    facade.saves.back().answer(Failure::errorMessage(QStringLiteral("Settings locked")));
    // The bar is matched by its text, so a bar left by something else does not end the wait.
    ASSERT_TRUE(spinUntil([&] {
        for (QLabel *l : screen.window()->findChildren<QLabel *>(QStringLiteral("flushBarMessage")))
            if (l->text() == QStringLiteral("Settings locked")) return true;
        return false;
    }));
    StorageManager::open(QString(), QString());
}

// The form takes the version when it is built, hence a second form after the version changes. The
// plus sign before the build number becomes a hyphen: 1.4.2+37 is shown as 1.4.2-37.
TEST(InformationScreens, AboutShowsVersionAndDescription) {
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4.2+37"));
    AboutUsForm about;
    EXPECT_EQ(about.findChild<QLabel *>(QStringLiteral("aboutVersion"))->text(),
              QStringLiteral("Version 1.4.2-37"));
    // Two blank lines between paragraphs make three paragraphs.
    EXPECT_EQ(AboutUsForm::kDescription.count(QStringLiteral("\n\n")), 2);
    QCoreApplication::setApplicationVersion(QString());
    // With no version set the label stays empty and does not show a bare "Version".
    AboutUsForm unread;
    EXPECT_TRUE(unread.findChild<QLabel *>(QStringLiteral("aboutVersion"))->text().isEmpty());
}

TEST(InformationScreens, PrivacyAndTermsRowsOpenTheirPages) {
    QStringList opened;
    // The callback records the address in place of opening it, so no browser is started.
    PrivacyTermsForm form([&](const QString &url) { opened << url; });
    form.resize(375, 300);
    form.show();
    QTest::mouseClick(form.findChild<QWidget *>(WidgetKeys::listTilePrivacy), Qt::LeftButton);
    QTest::mouseClick(form.findChild<QWidget *>(WidgetKeys::listTileTerms), Qt::LeftButton);
    // Fatal on purpose: the two lines below index into the list. The order of the entries is the
    // order of the clicks.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_TRUE(opened[0].endsWith(QStringLiteral("/privacy-policy")));
    EXPECT_TRUE(opened[1].endsWith(QStringLiteral("/terms-of-services")));
}

}  // namespace
