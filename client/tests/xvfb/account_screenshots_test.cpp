// The account and multi-factor screens as drawn on a real X server without a window manager,
// judged by the layout checks (tests/support/layout_checks.h): every text fits its label and
// shows exactly, no control leaves the 375-wide window or covers another, main buttons are
// drawn filled, a text and its link read as one line, scroll bars follow the dark theme,
// dialogs open in the middle of the window and the country picker reads in the theme's
// colours; a ticked box shows its tick, and an arrow under the pointer stays drawn. The pictures
// are saved for a person to look at when ZELVOR_SCREENSHOT_DIR names a folder.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "account_screens_fixture.h"
#include "application/auth/change_password_bloc/change_password_bloc.h"
#include "application/auth/new_password_bloc/new_password_bloc.h"
#include "layout_checks.h"
#include "presentation/change_password/change_password_screen.h"
#include "presentation/common/fonts.h"
#include "presentation/common/theme_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/auth_dialog.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/core/zc_scale.h"
#include "presentation/core/zelvor_dialog.h"
#include "presentation/mfa_setup/authenticator_app_screen.h"
#include "presentation/mfa_setup/email_code_screen.h"
#include "presentation/mfa_setup/phone_number_input.h"
#include "presentation/new_password/new_password_screen.h"
#include "presentation/sign_in_screen/sign_in_screen.h"
#include "presentation/sign_up_screen/sign_up_screen.h"
#include "presentation/user_agreement/user_agreement_screen.h"

namespace {

// The contrast ratio of two colours (1 to 21) as readability guidelines measure it.
double contrast(const QColor &a, const QColor &b) {
    const auto luminance = [](const QColor &c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Pixels of the first rows of a list, right of where an item's icon or flag may be drawn,
// that stand out from the background (taken at the right end of the first row, past its text)
// as text must: how much of the rows' text a person can read.
int legiblePixels(QWidget *viewport) {
    const QImage image = viewport->grab().toImage();
    const int right = image.width() - 12;
    const QColor background = image.pixelColor(right, 4);
    int count = 0;
    for (int y = 0; y < std::min(image.height(), 100); ++y)
        for (int x = 45; x < right; ++x)
            if (contrast(image.pixelColor(x, y), background) >= 3) ++count;
    return count;
}

int gray(const QColor &c) {
    return qGray(c.rgb());
}

// Whether the ticked check box `box` shows a tick as drawn in `window`: light pixels of the tick
// inside the accent-coloured square of the box.
bool showsATick(QWidget *box, QWidget *window) {
    const QImage shot =
        window->grab(QRect(box->mapTo(window, QPoint(0, 0)), box->size())).toImage();
    const QColor accent = ThemeManager::accent();
    QRect square;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                    std::abs(c.blue() - accent.blue()) <
                60)
                square |= QRect(x, y, 1, 1);
        }
    if (square.width() < 6 || square.height() < 6) return false;  // no accent square at all
    int tick = 0;
    for (int y = square.top(); y <= square.bottom(); ++y)
        for (int x = square.left(); x <= square.right(); ++x)
            if (gray(shot.pixelColor(x, y)) > 225) ++tick;
    return tick >= 6;
}

// With the pointer on the icon button `button`, it is still drawn as an icon on the dark page:
// the light strokes of its icon on a dark ground, not a light square.
void checkHoveredIcon(QAbstractButton *button, QWidget *window) {
    QTest::mouseMove(button, button->rect().center());
    ASSERT_TRUE(spinUntil([&] { return button->underMouse(); }))
        << button->objectName().toStdString();
    QCoreApplication::processEvents();
    const QImage shot =
        window->grab(QRect(button->mapTo(window, QPoint(0, 0)), button->size())).toImage();
    int light = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (gray(shot.pixelColor(x, y)) > 200) ++light;
    const int all = shot.width() * shot.height();
    EXPECT_GE(light, 6) << button->objectName().toStdString() << " hovered: its icon not drawn";
    EXPECT_LT(light, all / 4) << button->objectName().toStdString()
                              << " hovered: a light square in place of its icon";
    // The pointer leaves it again.
    QTest::mouseMove(window, QPoint(1, window->height() - 2));
}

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
    // Opens the simple dialog (as a sign-up's success opens it), checks where it lies beside
    // the window, and closes it.
    void checkSimpleDialog() {
        auto closed = ZelvorDialog::showSimpleDialog(
            top(), QStringLiteral("Message"),
            new AuthDialog(QStringLiteral("Registration successfully completed."), nullptr), 260);
        QDialog *dialog = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            dialog = navigator->findChild<QDialog *>(QStringLiteral("zelvorDialog"));
            return dialog && dialog->isVisible();
        }));
        checkInTheMiddle(dialog, navigator.get());
        dialog->reject();
        ASSERT_TRUE(spinUntil([&] { return closed.isFinished(); }));
    }
    // Opens `page` on top and, once it is shown and `ready` holds, checks what a person would
    // see wrong, then saves the picture.
    void look(QWidget *page, const char *file, const std::function<bool()> &ready = {}) {
        NavigationHelper::push(top(), page);
        ASSERT_TRUE(spinUntil([&] { return top() == page && page->isVisible(); }));
        if (ready) {
            ASSERT_TRUE(spinUntil(ready));
        }
        // Drawn: the page's layout has run and the window has been painted since.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        checkLayout(page, navigator.get());
        const QPixmap shot = navigator->grab();
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(375, 667));
        save(shot, file);
    }
    // Saves the picture when ZELVOR_SCREENSHOT_DIR names a folder.
    static void save(const QPixmap &shot, const char *file) {
        const QString dir = qEnvironmentVariable("ZELVOR_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            EXPECT_TRUE(shot.save(QDir(dir).filePath(QString::fromLatin1(file))));
        }
    }
};

TEST_F(Screenshots, SignInForm) {
    auto *screen = new SignInScreen(deps());
    look(screen, "sign_in.png");
    EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("btnSignUpLink")));

    // "Remember me" ticked shows its tick.
    auto *remember = screen->findChild<ZelvorLabeledCheckbox *>(QStringLiteral("checkRememberMe"));
    ASSERT_TRUE(remember);
    QTest::mouseClick(remember->box(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return remember->box()->isChecked(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(showsATick(remember->box(), navigator.get()));
    save(navigator->grab(), "sign_in_remember_me.png");
}

TEST_F(Screenshots, SignUpForm) {
    auto *screen = new SignUpScreen(deps());
    look(screen, "sign_up.png");
    EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("btnSignInLink")));
}

TEST_F(Screenshots, UserAgreement) {
    auto *screen = new UserAgreementScreen;
    look(screen, "user_agreement.png");
    auto *agree = screen->findChild<QAbstractButton *>(QStringLiteral("btnVerifyCode"));
    ASSERT_TRUE(agree);

    // The arrows of the two rows and the title bar's back arrow, each under the pointer.
    const auto arrows = screen->findChildren<QAbstractButton *>(QStringLiteral("checkBoxArrow"));
    EXPECT_EQ(arrows.size(), 2);
    for (QAbstractButton *arrow : arrows) {
        checkHoveredIcon(arrow, navigator.get());
    }
    checkHoveredIcon(screen->findChild<QAbstractButton *>(QStringLiteral("appBarBack")),
                     navigator.get());
    QTest::mouseMove(arrows.value(0), arrows.value(0)->rect().center());
    QCoreApplication::processEvents();
    save(navigator->grab(), "user_agreement_hovered_arrow.png");
}

// The two forms of the password reset, with their Submit buttons as the other forms' main
// buttons.
TEST_F(Screenshots, PasswordResetForms) {
    auto *address = new ChangePasswordScreen(std::make_unique<ChangePasswordBloc>());
    look(address, "reset_address.png");
    auto *reset =
        new NewPasswordScreen({QStringLiteral("ann@example.com"), QStringLiteral("123456")},
                              std::make_unique<NewPasswordBloc>(*auth));
    look(reset, "reset_new_password.png");
    for (const auto &[page, key] :
         {std::pair<QWidget *, QString>{address, WidgetKeys::btnChangePassword},
          {reset, WidgetKeys::btnNewPassword}}) {
        auto *submit = page->findChild<QAbstractButton *>(key);
        ASSERT_TRUE(submit) << key.toStdString();
        EXPECT_EQ(submit->height(), zcScaled(44)) << key.toStdString();
    }
}

TEST_F(Screenshots, EmailCodeScreen) {
    MfaFacts facts;
    facts.email = QStringLiteral("ann@example.com");
    facts.accessCode = QStringLiteral("AC");
    look(new EmailCodeScreen(deps(), facts), "email_code.png",
         [&] { return !bodies("/v1/email-verification-codes/send").empty(); });
}

// With no window manager to place them, both dialogs open in the middle of the window.
TEST_F(Screenshots, DialogsOpenInTheMiddleOfTheWindow) {
    navigator->move(40, 30);
    ASSERT_TRUE(spinUntil([&] { return navigator->geometry().topLeft() == QPoint(40, 30); }));

    checkSimpleDialog();
    if (HasFatalFailure()) return;

    // The confirmation before a factor is turned off (e-mail, on at the cloud).
    StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
    StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a1"));
    StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("t1"));
    cloud.on("/v1/users/u1/mfa-settings",
             json(R"({"succeeded":true,"data":{"emailAuthEnabled":true,"appAuthEnabled":false,)"
                  R"("smsAuthEnabled":false,"email":"ann@example.com"}})"));
    auto *settings = new AuthenticatorAppScreen(deps());
    NavigationHelper::push(top(), settings);
    ASSERT_TRUE(spinUntil([&] {
        auto *status = settings->findChild<QLabel *>(QStringLiteral("tileEmailStatus"));
        return status && status->text() == QStringLiteral("Enabled");
    }));
    bool checked = false;
    QTimer::singleShot(0, settings, [&] {
        ASSERT_TRUE(spinUntil(
            [&] { return settings->openDialog() && settings->openDialog()->isVisible(); }));
        checkInTheMiddle(settings->openDialog(), navigator.get());
        checked = true;
        settings->openDialog()->reject();
    });
    click(QStringLiteral("tileEmail"));
    EXPECT_TRUE(checked);
}

// A window dragged near an edge of the screen, or partly past it: the simple dialog, wider than
// the window, and the country picker still open in the middle of the window as far as the
// screen lets them, and whole on the screen.
TEST_F(Screenshots, DialogsOfAWindowNearAScreenEdgeLieWholeOnTheScreen) {
    const QRect area = navigator->screen()->availableGeometry();
    const struct {
        const char *where;
        QPoint at;
    } places[] = {
        {"near the left edge", area.topLeft() + QPoint(20, 30)},
        {"near the right edge", QPoint(area.right() + 1 - 375 - 20, area.top() + 30)},
        {"partly past the left edge", QPoint(area.left() - 100, area.top() + 30)},
        {"partly past the bottom edge", QPoint(area.left() + 400, area.bottom() + 1 - 400)},
    };
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("phonePage"));
    auto *input = new PhoneNumberInput(page);
    NavigationHelper::push(top(), page);
    ASSERT_TRUE(spinUntil([&] { return top() == page && input->isVisible(); }));
    for (const auto &place : places) {
        SCOPED_TRACE(place.where);
        navigator->move(place.at);
        ASSERT_TRUE(spinUntil([&] { return navigator->geometry().topLeft() == place.at; }));

        checkSimpleDialog();
        if (HasFatalFailure()) return;

        // The picker runs a loop of its own: it is looked at, and closed, from inside it.
        bool checked = false;
        QTimer::singleShot(0, input, [&] {
            QDialog *picker = nullptr;
            if (!spinUntil([&] {
                    picker = qobject_cast<QDialog *>(QApplication::activeModalWidget());
                    return picker && picker->isVisible();
                }))
                return;
            checkInTheMiddle(picker, navigator.get());
            // The country names read on the list's background, in the program's theme.
            auto *list = picker->findChild<QListWidget *>(QStringLiteral("phoneCountryList"));
            if (list == nullptr) return;
            EXPECT_GE(legiblePixels(list->viewport()), 50);
            checked = true;
            picker->reject();
        });
        QTest::mouseClick(input->countryButton(), Qt::LeftButton);
        EXPECT_TRUE(checked);
    }
}

}  // namespace
