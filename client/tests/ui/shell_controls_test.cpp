// The shell's pieces, offscreen: text table, fonts, theme, overlays, navigation, message bars,
// dialogs, controls, the tray listener and the last-resort error handlers.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "application/core/bloc.h"
#include "client_test_env.h"
#include "fake_clock.h"
#include "presentation/common/fonts.h"
#include "presentation/common/localization/app_translations_delegate.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/theme_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/core/tray_click_listener.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/core/zc_loader.h"
#include "presentation/core/zc_switch.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/core/zelvor_dialog.h"
#include "presentation/zelvor_application.h"

using namespace std::chrono_literals;

// The asset is read a second time here, so the expected keys come from the file itself and not
// from the loaded table. Since an unknown key gives back its own name with " not found" behind it,
// the loop has to reject that ending as well as empty text.
TEST(TextTable, EnglishHoldsEveryKeyAndAMissingKeyNamesItself) {
    const Translations table = Translations::load(QLocale(QStringLiteral("en")));
    QFile file(Translations::assetPath(QStringLiteral("en")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject all = QJsonDocument::fromJson(file.readAll()).object();
    // The count is exact: a text added to or taken from the English asset needs this number
    // changed too. It also keeps the loop below from passing over an empty object, which is what
    // an asset that does not parse would give.
    EXPECT_EQ(all.size(), 65);
    for (const QString &key : all.keys()) {
        EXPECT_FALSE(table.text(key).isEmpty()) << key.toStdString();
        EXPECT_FALSE(table.text(key).endsWith(QStringLiteral(" not found")));
    }
    EXPECT_EQ(table.text(QStringLiteral("no_such_key")), QStringLiteral("no_such_key not found"));
    EXPECT_EQ(localizedText(QStringLiteral("app_name")), QStringLiteral("Zelvor Dodozeda"));
    EXPECT_TRUE(AppTranslationsDelegate::isSupported(QLocale(QStringLiteral("en_US"))));
    EXPECT_FALSE(AppTranslationsDelegate::isSupported(QLocale(QStringLiteral("de"))));
    EXPECT_EQ(AppUtils::failureText(Failure::serverError()), localizedText("server_error_message"));
    // A failure whose message is empty falls back to the general server text, so the user is not
    // left with a blank bar.
    EXPECT_EQ(AppUtils::failureText(Failure::errorMessage(QString())),
              localizedText("server_error_message"));
}

TEST(Theme, FontsLoadAndTheDarkThemeCarriesTheAccent) {
    const QStringList families = Fonts::load();
    // The loaded families are printed on failure, which tells a font that did not load from one
    // registered under another name.
    EXPECT_TRUE(families.contains(QStringLiteral("Blinker"))) << families.join(',').toStdString();
    EXPECT_TRUE(families.contains(QStringLiteral("Poppins")));
    const QPalette dark = ThemeManager::palette(AppTheme::dark);
    EXPECT_EQ(dark.color(QPalette::Window), QColor(Qt::black));
    EXPECT_EQ(dark.color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(ThemeManager::selectedEntry(AppTheme::dark), QColor(0x61, 0xE3, 0xA7));
    EXPECT_EQ(ThemeManager::palette(AppTheme::light).color(QPalette::Window), QColor(Qt::white));
    EXPECT_NEAR(AppUtils::scaledSize(18, 375, 667, 1), 17.93, 0.01);
    EXPECT_TRUE(AppUtils::isMobileScreen(375, 667));
    EXPECT_FALSE(AppUtils::isMobileScreen(800, 700));
}

// A call to show() takes effect only when events are processed, so each check of what is on screen
// comes after processEvents().
TEST(Overlays, TheWindowWideLoaderIsOneAndAHideBeforeItShowsCancelsIt) {
    QWidget window;
    window.resize(375, 667);
    window.show();
    ZelvorLoader::show(&window);
    ZelvorLoader::show(&window);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.findChildren<QWidget *>(QStringLiteral("zelvorLoader")).size(), 1);
    ASSERT_TRUE(ZelvorLoader::shown());
    // The loader leaves the top 56 pixels of the window free and fills the rest: 667 - 56 = 611
    // high.
    EXPECT_EQ(ZelvorLoader::shown()->geometry(), QRect(0, 56, 375, 611));
    ZelvorLoader::hide();
    ZelvorLoader::hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ZelvorLoader::shown());
    // Off the screen before its deletion comes.
    for (QWidget *loader : window.findChildren<QWidget *>(QStringLiteral("zelvorLoader")))
        EXPECT_FALSE(loader->isVisible());

    // No events run between these two calls, so the loader is withdrawn before it has been put up.
    ZelvorLoader::show(&window);
    ZelvorLoader::hide();
    QCoreApplication::processEvents();
    // processEvents() leaves deferred deletions waiting, so they are sent by hand. The empty list
    // below then covers both the loader of the first half, now deleted, and the one that was
    // cancelled.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.findChildren<QWidget *>(QStringLiteral("zelvorLoader")).isEmpty());

    // Pages that showed it and went without a hide: it stays while one of them is left.
    auto *first = new QWidget(&window);
    auto *second = new QWidget(&window);
    // Two child pages ask for the loader here instead of the window, so each has its own claim on
    // it.
    ZelvorLoader::show(first);
    ZelvorLoader::show(second);
    QCoreApplication::processEvents();
    delete first;
    EXPECT_TRUE(ZelvorLoader::shown());
    delete second;
    // No events are processed after the delete, so the loader has to let go while its last page is
    // being destroyed, not at some later turn of the event loop.
    EXPECT_FALSE(ZelvorLoader::shown());
}

// The page takes its clock from outside, so the six seconds pass at once with advance() and the
// test does not wait for them.
TEST(Overlays, ThePageOverlayOffersItsCancelAfterSixSeconds) {
    FakeClock clock;
    BasePage page(nullptr, clock);
    page.resize(375, 667);
    int contentClicks = 0;
    auto *content = new QPushButton(QStringLiteral("content"));
    // This counter shows whether a click gets through the overlay to the content below it.
    QObject::connect(content, &QPushButton::clicked, [&] { ++contentClicks; });
    page.setContent(content);
    auto *drawer = new QWidget;
    page.setDrawer(drawer);
    page.show();
    const QPoint drawerAt = drawer->pos();

    int cancels = 0;
    page.showLoading([&] { ++cancels; });
    EXPECT_TRUE(page.overlay()->isVisible());
    EXPECT_EQ(drawer->pos(), drawerAt);  // the overlay never moves the side menu
    // Before the offer a click on the overlay is swallowed: it neither cancels nor reaches the
    // button underneath, and the overlay stays.
    QTest::mouseClick(page.overlay(), Qt::LeftButton, {}, QPoint(100, 200));
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(contentClicks, 0);
    EXPECT_TRUE(page.overlay()->isVisible());

    clock.advance(6s);
    EXPECT_TRUE(page.cancelOffered());
    EXPECT_TRUE(page.findChild<QPushButton *>(QStringLiteral("cancelLoadingButton"))->isVisible());
    // The click goes to the overlay at the same point as before, not to the cancel button. Once
    // the offer stands this is enough to cancel: the callback runs once and the overlay goes.
    QTest::mouseClick(page.overlay(), Qt::LeftButton, {}, QPoint(100, 200));
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(page.overlay()->isVisible());
    EXPECT_EQ(contentClicks, 0);

    // Hidden within six seconds: no offer.
    page.showLoading([&] { ++cancels; });
    // Together the two steps reach ten seconds after showLoading(), well past the six, with the
    // hide in between at five.
    clock.advance(5s);
    page.hideLoading();
    clock.advance(5s);
    EXPECT_FALSE(page.cancelOffered());
    EXPECT_EQ(clock.pending(), 0);

    page.openDrawer();
    // The open side menu lies at x = 0 and takes some time to get there, hence the wait. Showing
    // and hiding the overlay afterwards must leave it open, and a null cancel callback is
    // accepted.
    EXPECT_TRUE(spinUntil([&] { return drawer->x() == 0; }, 2s));
    page.showLoading(nullptr);
    page.hideLoading();
    EXPECT_EQ(drawer->x(), 0);
}

TEST(Navigation, PushReplaceAndClearTheStack) {
    Navigator navigator;
    // A push without a context widget finds its navigator through this pointer, so it has to be
    // set before the push of the third page.
    NavigationService::navigatorKey() = &navigator;
    auto *home = new QWidget;
    navigator.push(home);
    auto *second = new QWidget;
    // The future belongs to the pushed page and finishes when that page leaves the stack, whether
    // it is replaced, as here, or popped with a value, as the third page is.
    QFuture<QVariant> secondResult = NavigationHelper::push(home, second);
    EXPECT_EQ(navigator.depth(), 2);
    // With true as the last argument the new page takes the place of the second one, so the depth
    // stays at 2 instead of growing to 3.
    NavigationHelper::navigate(second, new QWidget, true);
    EXPECT_EQ(navigator.depth(), 2);
    EXPECT_TRUE(secondResult.isFinished());
    auto *third = new QWidget;
    QFuture<QVariant> thirdResult = NavigationHelper::push(nullptr, third);  // the root navigator
    navigator.pop(QStringLiteral("done"));
    ASSERT_TRUE(thirdResult.isFinished());
    EXPECT_EQ(thirdResult.result().toString(), QStringLiteral("done"));
    auto *only = new QWidget;
    // Two pages are on the stack at this point, the home page and the replacement of the second;
    // both go, and the new page is left alone.
    NavigationHelper::pushAndRemoveUntil(navigator.top(), only);
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_EQ(navigator.top(), only);
    // The navigator is a local object, so the global pointer is cleared before it dies; otherwise
    // a later test in the same process would reach a destroyed navigator.
    NavigationService::navigatorKey() = nullptr;
}

// A page the navigator has closed hears no state, though it lives until its deferred deletion.
TEST(Navigation, AClosedPageStopsListeningAtOnce) {
    // The smallest bloc that will do: each number added comes out unchanged as the new state.
    struct Counter final : Bloc<int, int> {
        Counter() : Bloc(0) {}
        void onEvent(const int &n) override { emitState(n); }
    } bloc;
    Navigator navigator;
    navigator.push(new QWidget);
    QPointer<QWidget> page = new QWidget;
    // A child of the page listens on its own behalf, to show that closing a page silences the
    // widgets inside it as well.
    auto *part = new QWidget(page);
    navigator.push(page);
    int heard = 0;
    bloc.listen(page, [&](int) { ++heard; });
    bloc.listen(part, [&](int) { ++heard; });
    // The count is right without any event processing, so states reach their listeners within
    // add(): one call for the page and one for its part.
    bloc.add(1);
    EXPECT_EQ(heard, 2);

    navigator.replace(new QWidget);
    // The page must still exist here. Were it already deleted, its silence in the next step would
    // prove nothing about the closing itself.
    ASSERT_TRUE(page);
    bloc.add(2);
    EXPECT_EQ(heard, 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(page);
}

TEST(MessagesAndDialogs, BarsFloatAtTheBottomAndDialogsCloseWithTheirResult) {
    QWidget window;
    window.resize(375, 667);
    window.show();
    AppUtils::showFlushBar(&window, QStringLiteral("It failed"));
    AppUtils::showSuccessFlushBar(&window, QStringLiteral("It worked"));
    // The error bar is looked up after the success bar has been shown, so this also checks that a
    // second bar does not push out the first.
    auto *error = window.findChild<QWidget *>(QStringLiteral("flushBarError"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->findChild<QLabel *>(QStringLiteral("flushBarMessage"))->text(), "It failed");
    EXPECT_EQ(error->width(), 375);
    EXPECT_TRUE(window.findChild<QWidget *>(QStringLiteral("flushBarSuccess")));
    // The bar moves into place, so the test waits until its lower edge is inside the window and
    // its top lies below 500. A bar still at y = 667 would fail the first half of the condition.
    EXPECT_TRUE(
        spinUntil([&] { return error->y() + error->height() <= 667 && error->y() > 500; }, 3s));

    auto *content = new QLabel(QStringLiteral("body"));
    // The call returns while the dialog is open, and the result comes later through the future, so
    // the test can look at the dialog in between.
    QFuture<int> closed =
        ZelvorDialog::showSimpleDialog(&window, QStringLiteral("Message"), content, 260);
    auto *dialog = window.findChild<QWidget *>(QStringLiteral("zelvorDialog"));
    ASSERT_TRUE(dialog);
    // The height is the 260 passed in, while the width of 468 is not cut down to the 375 of the
    // window.
    EXPECT_EQ(dialog->size(), QSize(468, 260));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(), "Message");
    // The content is passed, not the dialog: code inside a dialog can close it without holding a
    // pointer to it.
    ZelvorDialog::close(content, 3);
    ASSERT_TRUE(spinUntil([&] { return closed.isFinished(); }));
    EXPECT_EQ(closed.result(), 3);
}

TEST(Controls, SwitchesAndCheckBoxesOnlyReportTheWish) {
    std::vector<bool> reported;
    ZelvorSwitch toggle(
        false, [&](bool v) { reported.push_back(v); }, Qt::green, Qt::gray, Qt::white);
    toggle.show();
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(reported, std::vector<bool>{true});
    EXPECT_FALSE(toggle.value());  // the owner ignored it

    int labelTaps = 0;
    std::vector<bool> ticks;
    ZelvorLabeledCheckbox box(
        QStringLiteral("label"), false, [&](bool v) { ticks.push_back(v); }, [&] { ++labelTaps; },
        true);
    box.show();
    // A click on the label does two things, calling the label's own callback and reporting a tick,
    // whereas the arrow below calls only the label's callback.
    QTest::mouseClick(box.label(), Qt::LeftButton);
    EXPECT_EQ(labelTaps, 1);
    EXPECT_EQ(ticks, std::vector<bool>{true});
    QTest::mouseClick(box.arrow(), Qt::LeftButton);
    EXPECT_EQ(labelTaps, 2);
    EXPECT_EQ(ticks.size(), 1u);
    QTest::mouseClick(box.box(), Qt::LeftButton);
    // The second report is true again, not false: the box stayed unticked after the first one, so
    // each click asks for the opposite of the same unchanged value.
    EXPECT_EQ(ticks, (std::vector<bool>{true, true}));
    EXPECT_FALSE(box.box()->isChecked());
}

namespace {

// Stands in for the desktop window and records what is asked of it. Visibility can be set from the
// test, and calls to center() and physicalViewSize() are counted.
struct FakeWindow final : DesktopWindow {
    bool visible = true;
    QPoint position;
    QSize size, min, max;
    int centred = 0, measured = 0;
    QSize view{750, 1334};
    bool isVisible() const override { return visible; }
    void setMinimumSize(QSize s) override { min = s; }
    void setMaximumSize(QSize s) override { max = s; }
    void setSize(QSize s) override { size = s; }
    void setPosition(int x, int y) override { position = {x, y}; }
    void center() override { ++centred; }
    void show() override { visible = true; }
    void hide() override { visible = false; }
    QSize physicalViewSize() const override {
        // The interface declares this method const, so the counter can only be raised through a
        // cast.
        ++const_cast<FakeWindow *>(this)->measured;
        return view;
    }
};
struct FakeTray final : SystemTray {
    QStringList icons;
    std::vector<MenuItem> menu;
    void setIcon(const QString &asset) override { icons << asset; }
    void setContextMenu(const std::vector<MenuItem> &items) override { menu = items; }
};
// An empty optional means the window was raised; a text is the error that the call reports back.
struct FakeChannel final : WindowChannel {
    int raised = 0;
    std::optional<QString> error;
    std::optional<QString> bringToFront() override {
        ++raised;
        return error;
    }
};

}  // namespace

TEST(Tray, IconMenuAndWindowSetUp) {
    FakeWindow window;
    FakeTray tray;
    FakeChannel channel;
    window.visible = false;
    setUpWindow(window, tray);
    EXPECT_EQ(window.size, QSize(375, 667));
    // Equal smallest and largest sizes keep the user from resizing the window.
    EXPECT_EQ(window.min, window.max);
    EXPECT_EQ(window.centred, 1);
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(tray.icons.last(), "assets/img/tray_icon_active.png");
    ASSERT_EQ(Tray::menu().size(), 2u);
    EXPECT_EQ(Tray::menu()[0].label, "Show");
    EXPECT_EQ(Tray::menu()[1].label, "Close");

    TrayClickListener listener(window, tray, channel);
    listener.onTrayIconMouseUp();  // on Linux the window always counts as visible
    EXPECT_FALSE(window.visible);
    // A second click on the icon does not bring the window back; only the menu entry below does
    // that.
    listener.onTrayIconMouseUp();
    EXPECT_FALSE(window.visible);

    // Raising the window fails from here on, and the rest of the "show" entry must still happen:
    // the window appears, is placed and the icon changes.
    channel.error = QStringLiteral("no runner");
    LogCapture log;
    listener.onTrayMenuItemClick(QStringLiteral("show"));
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(window.position, QPoint(2 * 750 - 375, 0));
    EXPECT_EQ(tray.icons.last(), "assets/img/tray_icon_inactive.png");
    EXPECT_EQ(channel.raised, 1);
    // Measuring again would give x = 2 * 100 - 375 = -175. The position stays at 1125, so the
    // first measurement is kept.
    window.view = QSize(100, 100);
    listener.onTrayMenuItemClick(QStringLiteral("show"));
    EXPECT_EQ(window.position, QPoint(2 * 750 - 375, 0));  // measured once
    EXPECT_EQ(window.measured, 1);

    listener.onTrayMenuItemClick(QStringLiteral("close"));
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(tray.icons.last(), "assets/img/tray_icon_active.png");
}

namespace {
// Throws while an event is being delivered to it, so the exception comes out of Qt's event
// dispatch and not out of a direct call.
class Thrower final : public QObject {
  protected:
    bool event(QEvent *e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("boom");
        return QObject::event(e);
    }
};
}  // namespace

TEST(ErrorHandlers, EscapedExceptionsAndCriticalMessagesReachTheLog) {
    // The capture has to exist before the handlers are installed, because they hand messages on to
    // the handler they find in place.
    LogCapture log;
    ZelvorApplication::installErrorHandlers();  // passes on to the capture, its default
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.anyContains(QStringLiteral("OnCatch: boom Stacktrace: ")));
    qCritical("drawing failed");
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.anyContains(QStringLiteral("CRITICAL OnError: drawing failed")))
        << log.lines().join('\n').toStdString();
}

TEST(Controls, InputsShowTheirErrorOnlyWhenTheFormValidates) {
    std::vector<QString> changes;
    ZelvorTextInput input(ZelvorTextInput::Options{
        QStringLiteral("E-mail"), QStringLiteral("inputSignInEmail"),
        [&](const QString &t) { changes.push_back(t); }, nullptr, QString(),
        [](const QString &t) -> std::optional<QString> {
            if (t.contains('@')) return std::nullopt;
            return QStringLiteral("Please enter a valid e-mail address");
        },
        0, true, nullptr});
    input.show();
    // The change callback receives the whole text after each key, so the last entry is "ab". That
    // text is already invalid, yet no error shows until validate() is called.
    QTest::keyClicks(input.field(), QStringLiteral("ab"));
    EXPECT_EQ(changes.back(), "ab");
    EXPECT_EQ(input.field()->objectName(), "inputSignInEmail");
    EXPECT_EQ(input.field()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(input.errorText().isEmpty());
    EXPECT_FALSE(input.validate());
    EXPECT_EQ(input.errorText(), "Please enter a valid e-mail address");
    QTest::keyClicks(input.field(), QStringLiteral("@c.de"));
    EXPECT_TRUE(input.validate());
    EXPECT_TRUE(input.errorText().isEmpty());

    // A button without a callback is disabled, rather than open to clicks that do nothing.
    ZelvorButton idle(QStringLiteral("Sign in"), nullptr, 200, 40, QColor(Qt::green));
    EXPECT_FALSE(idle.isEnabled());
    int presses = 0;
    ZelvorButton live(
        QStringLiteral("Sign in"), [&] { ++presses; }, 200);
    live.show();
    QTest::mouseClick(&live, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
}
