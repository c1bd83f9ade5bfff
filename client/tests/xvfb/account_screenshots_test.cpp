// The sign-in form and an MFA code screen as drawn on a real X server: every text fits its
// label, no control leaves the 375-wide window or covers another, and the pictures are saved
// for a person to look at when ZELVOR_SCREENSHOT_DIR names a folder.
#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>

#include "account_screens_fixture.h"
#include "presentation/common/fonts.h"
#include "presentation/common/theme_manager.h"
#include "presentation/mfa_setup/email_code_screen.h"
#include "presentation/sign_in_screen/sign_in_screen.h"

namespace {

class Screenshots : public AccountScreens {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "no X server: " << QGuiApplication::platformName().toStdString();
        AccountScreens::SetUp();
        // Drawn as the program draws them: its fonts and its dark theme.
        Fonts::load();
        ThemeManager::apply(navigator.get(), AppTheme::dark);
        cloud.on("/v1/email-verification-codes/send", json(R"({"succeeded":true,"data":"s"})"));
    }
    void TearDown() override {
        if (navigator) AccountScreens::TearDown();
    }
    // Checks what a person would see wrong, then saves the picture.
    void look(QWidget *page, const char *file) {
        QTest::qWait(300);
        const QRect window(QPoint(0, 0), navigator->size());
        std::vector<QWidget *> controls;
        for (QWidget *w : page->findChildren<QWidget *>()) {
            if (!w->isVisibleTo(page) || w->width() == 0) continue;
            const QRect at(w->mapTo(navigator.get(), QPoint(0, 0)), w->size());
            auto *label = qobject_cast<QLabel *>(w);
            if (label && !label->wordWrap() && label->pixmap().isNull() &&
                !label->text().isEmpty()) {
                EXPECT_LE(label->sizeHint().width(), label->width() + 1)
                    << "clipped: " << label->text().toStdString();
            }
            if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)) {
                EXPECT_GE(at.left(), window.left()) << w->objectName().toStdString();
                EXPECT_LE(at.right(), window.right()) << w->objectName().toStdString();
                for (QWidget *other : controls) {
                    const QRect o(other->mapTo(navigator.get(), QPoint(0, 0)), other->size());
                    if (!w->isAncestorOf(other) && !other->isAncestorOf(w)) {
                        EXPECT_FALSE(at.intersects(o)) << w->objectName().toStdString() << " over "
                                                       << other->objectName().toStdString();
                    }
                }
                controls.push_back(w);
            }
        }
        const QPixmap shot = navigator->grab();
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(375, 667));
        const QString dir = qEnvironmentVariable("ZELVOR_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            EXPECT_TRUE(shot.save(QDir(dir).filePath(QString::fromLatin1(file))));
        }
    }
};

TEST_F(Screenshots, SignInForm) {
    auto *screen = new SignInScreen(deps());
    NavigationHelper::push(top(), screen);
    ASSERT_TRUE(waitForTop(QStringLiteral("signInScreen")));
    look(screen, "sign_in.png");
}

TEST_F(Screenshots, EmailCodeScreen) {
    MfaFacts facts;
    facts.email = QStringLiteral("ann@example.com");
    facts.accessCode = QStringLiteral("AC");
    auto *screen = new EmailCodeScreen(deps(), facts);
    NavigationHelper::push(top(), screen);
    ASSERT_TRUE(spinUntil([&] { return !bodies("/v1/email-verification-codes/send").empty(); }));
    look(screen, "email_code.png");
}

}  // namespace
