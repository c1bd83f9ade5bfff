// The home screen as a person sees it, on an X server of the test's own: the network list with
// a connected network, a message bar of two lines and the side menu, and the list signed out,
// judged by the layout checks and saved as pictures for a look; message bars of any length; the
// progress overlay's offer to cancel; and the program itself, started as a process, drawing its
// network screen and ending when asked to. How fast it draws is a benchmark's
// (bench/desktop_start.sh), not a test's.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <thread>

#include "client_test_env.h"
#include "domain/config/settings.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "fake_zelvord.h"
#include "layout_checks.h"
#include "presentation/common/fonts.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/theme_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/core/zc_loader.h"
#include "presentation/injection.h"
#include "presentation/network_screen/network_list_item.h"
#include "presentation/network_screen/network_screen.h"
#include "presentation/network_screen/network_widget.h"
#include "presentation/run_zelvor.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const char *kQuery =
    R"({"message":"success","succeeded":true,"code":200000000,"data":{"userId":"u1","networks":[{"networkId":"n1","nodeId":"node1"}]}})";
const char *kRegistered =
    R"({"message":"success","succeeded":true,"code":0,"haveKeysCreated":true})";
const char *kConnected =
    R"({"message":"success","succeeded":true,"code":200000000,"data":[{"networkId":"n1","vynid":"3"}]})";
const char *kIsConnected =
    R"({"message":"success","succeeded":true,"code":200000000,"isConnected":true})";
const char *kNetworks =
    R"({"succeeded":true,"code":200,"message":"ok","data":{"networkConf":[{"networkId":"n1","networkName":"Head office"},{"networkId":"n2","networkName":"Build farm"},{"networkId":"n3","networkName":"Staging network with a rather long name for the row"}],"proxyConf":[],"dnsConf":[]}})";

QString shotDir() {
    const QString dir = QStringLiteral(ZELVOR_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir;
}

// What lies over the window: the message bars shown and the progress overlay, when up.
QStringList covering(QWidget &window) {
    QStringList over;
    for (const char *bar : {"flushBarError", "flushBarSuccess"})
        for (QWidget *shown : window.findChildren<QWidget *>(QLatin1String(bar)))
            if (shown->isVisible())
                if (auto *text = shown->findChild<QLabel *>(QStringLiteral("flushBarMessage")))
                    over << text->text();
    if (ZelvorLoader::shown() && ZelvorLoader::shown()->isVisible())
        over << QStringLiteral("overlay");
    return over;
}

// The error bar with `text`, once it has slid in and lies at the window's bottom.
QFrame *barAtRest(QWidget &window, const QString &text) {
    for (QFrame *bar : window.findChildren<QFrame *>(QStringLiteral("flushBarError"))) {
        auto *label = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage"));
        if (bar->isVisible() && label && label->text() == text &&
            bar->geometry().bottom() == window.rect().bottom())
            return bar;
    }
    return nullptr;
}

// The program's shell as its start makes it, in its fonts, with nobody signed in (the store of
// the caller's ScopedStore is empty).
std::unique_ptr<ZelvorUi> startSignedOut() {
    AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
    AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
    configureInjection();
    Fonts::load();
    return runZelvor();
}

void signIn() {
    User user;
    user.userId = "u1";
    user.email = "dana@example.org";
    user.token = "t1";
    user.accountId = "a1";
    StorageManager::saveUserSession(user);
}

}  // namespace

TEST(Screens, NetworkListWithAConnectedNetworkAndTheSideMenu) {
#ifdef ZELVOR_SANITIZED_BUILD
    // The X keyboard library reads past a reply buffer in its own code, which ASan's strict
    // string checks stop at start-up; the screens are pictured in the plain build.
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    FakeCloud cloud;
    cloud.on("/v1/accounts/a1/users/u1/network-conf",
             FakeCloud::Reply{200, "application/json", kNetworks});
    FakeZelvordScript("GetNetworkQueryParams", kQuery, 0, INT32_MIN);
    FakeZelvordScript("ListConnected", kConnected, 0, INT32_MIN);
    FakeZelvordScript("RegisterMember", kRegistered, 0, INT32_MIN);
    FakeZelvordScript("IsConnected", kIsConnected, 0, INT32_MIN);
    AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
    AppSettings::set(QStringLiteral("cloud/apiBaseUrl"), QString::fromStdString(cloud.baseUrl()));
    AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
    ScopedStore store;
    signIn();
    configureInjection();
    Fonts::load();  // drawn in the program's fonts, as its start loads them
    auto ui = runZelvor();
    QWidget &window = *ui->shell;
    NetworkListItem *connected = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        connected = window.findChild<NetworkListItem *>(QStringLiteral("networkItem_n1"));
        return window.isVisible() && connected &&
               connected->button()->text() == QStringLiteral("Disconnect") &&
               window.findChildren<NetworkListItem *>().size() == 3;
    }));
    // Once the load's message bars have gone and its overlay is down, as a person would look.
    ASSERT_TRUE(spinUntil([&] { return covering(window).isEmpty(); }))
        << covering(window).join(QStringLiteral(", ")).toStdString();
    checkLayout(&window, &window);
    const QImage list = window.grab().toImage();
    EXPECT_EQ(list.size(), QSize(375, 667) * window.devicePixelRatio());
    EXPECT_TRUE(list.save(shotDir() + QStringLiteral("/network_list.png")));

    // A refresh whose query fails shows the cached list with a bar of two lines, as high as
    // its two lines and their padding (the layout checks judge every bar shown).
    FakeZelvordScript("GetNetworkQueryParams", "{}", 0, INT32_MIN);
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("networkRefresh")),
                      Qt::LeftButton);
    const QString cached =
        QStringLiteral("Showing cached data. Network query failed - showing cached data");
    QFrame *bar = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (bar = barAtRest(window, cached)) != nullptr; }))
        << covering(window).join(QStringLiteral(", ")).toStdString();
    auto *message = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage"));
    const int lines = message->heightForWidth(message->width()) / message->fontMetrics().height();
    EXPECT_EQ(lines, 2) << "the bar's text is meant to wrap once";
    checkLayout(&window, &window);
    EXPECT_TRUE(window.grab().toImage().save(shotDir() + QStringLiteral("/cached_bar.png")));
    ASSERT_TRUE(spinUntil([&] { return covering(window).isEmpty(); }));

    auto *screen = window.findChild<NetworkScreen *>();
    ASSERT_TRUE(screen);
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("networkMenu")),
                      Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return screen->drawer()->x() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->drawer()->signedIn());
    checkLayout(screen->drawer(), &window);
    EXPECT_TRUE(window.grab().toImage().save(shotDir() + QStringLiteral("/drawer.png")));
}

// Signed out, the home screen has no refresh button and no list, and the same title bar as
// when signed in.
TEST(Screens, NetworkListSignedOut) {
#ifdef ZELVOR_SANITIZED_BUILD
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    ScopedStore store;
    auto ui = startSignedOut();
    QWidget &window = *ui->shell;
    ASSERT_TRUE(spinUntil([&] {
        return window.isVisible() && window.findChild<QWidget *>(QStringLiteral("networkNoData"));
    }));
    ASSERT_TRUE(spinUntil([&] { return covering(window).isEmpty(); }))
        << covering(window).join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(window.findChild<QPushButton *>(QStringLiteral("networkRefresh")));
    checkLayout(&window, &window);
    EXPECT_TRUE(
        window.grab().toImage().save(shotDir() + QStringLiteral("/network_list_signed_out.png")));
}

// A message bar is as high as its text at the window's width, whatever the number of its lines.
TEST(Screens, MessageBarsAreAsHighAsTheirText) {
#ifdef ZELVOR_SANITIZED_BUILD
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    ScopedStore store;
    auto ui = startSignedOut();
    QWidget &window = *ui->shell;
    ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
    const QString sentence = QStringLiteral("The cloud answered with a message of its own. ");
    for (const int sentences : {1, 2, 3, 4, 8}) {
        const QString text = sentence.repeated(sentences).trimmed();
        SCOPED_TRACE(testing::Message() << sentences << " sentences");
        for (const bool error : {true, false}) {
            if (error)
                AppUtils::showFlushBar(&window, text);
            else
                AppUtils::showSuccessFlushBar(&window, text);
            const QString name = error ? "flushBarError" : "flushBarSuccess";
            QWidget *bar = nullptr;
            for (QWidget *shown : window.findChildren<QWidget *>(name))
                if (shown->findChild<QLabel *>(QStringLiteral("flushBarMessage"))->text() == text)
                    bar = shown;
            ASSERT_TRUE(bar);
            QCoreApplication::processEvents();
            checkMessageBar(bar);
            delete bar;
        }
    }
}

// The progress overlay's offer to cancel, made after six seconds, reads whole in the window.
TEST(Screens, TheProgressOverlaysCancelOfferReadsWhole) {
#ifdef ZELVOR_SANITIZED_BUILD
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    Fonts::load();
    FakeClock clock;
    QWidget window;
    window.setFixedSize(375, 667);
    ThemeManager::apply(&window, AppTheme::dark);
    auto *page = new BasePage(&window, clock);
    page->setContent(new QWidget);
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    page->showLoading([] {});
    clock.advance(BasePage::cancelOfferDelay);
    ASSERT_TRUE(page->cancelOffered());
    auto *offer = page->findChild<QPushButton *>(QStringLiteral("cancelLoadingButton"));
    ASSERT_TRUE(offer && offer->isVisible());
    QCoreApplication::processEvents();
    checkLayout(&window, &window);
    const QRect at(offer->mapTo(&window, QPoint(0, 0)), offer->size());
    EXPECT_TRUE(window.rect().contains(at));
    EXPECT_TRUE(window.grab().toImage().save(shotDir() + QStringLiteral("/cancel_offer.png")));
}

// The program as its main starts it, signed in: it draws its network screen and ends cleanly
// when asked to stop. The wait is a deadlock guard; the time it takes is bench/desktop_start.sh's.
TEST(Screens, TheProgramDrawsItsNetworkScreenAndEndsOnTerminate) {
#ifdef ZELVOR_SANITIZED_BUILD
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    FakeCloud cloud;
    cloud.on("/v1/accounts/a1/users/u1/network-conf",
             FakeCloud::Reply{200, "application/json", kNetworks});
    ScopedStore store;
    StorageManager::open(store.storeFile(), store.keyFile());
    signIn();
    StorageManager::flush();
    const QString scripts = store.path(QStringLiteral("scripts.json"));
    {
        QFile file(scripts);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        Json all = {{"GetNetworkQueryParams", {{"reply", kQuery}}},
                    {"ListConnected", {{"reply", kConnected}}},
                    {"RegisterMember", {{"reply", kRegistered}}},
                    {"IsConnected", {{"reply", kIsConnected}}}};
        file.write(QByteArray::fromStdString(all.dump()));
    }
    const QString ini = store.path(QStringLiteral("settings.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("daemon/libraryPath"),
                          QStringLiteral(ZELVOR_FAKE_ZELVORD));
        settings.setValue(QStringLiteral("cloud/apiBaseUrl"),
                          QString::fromStdString(cloud.baseUrl()));
        settings.setValue(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        settings.setValue(QStringLiteral("store/file"), store.storeFile());
        settings.setValue(QStringLiteral("store/keyFile"), store.keyFile());
    }
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["ZELVOR_DODOZEDA_SETTINGS"] = ini.toStdString();
    env["FAKE_ZELVORD_SCRIPTS"] = scripts.toStdString();
    env["QT_LOGGING_RULES"] = "zelvor.startup.info=true";

    std::atomic<bool> drawn{false};
    std::mutex mutex;
    std::string output;
    TinyProcessLib::Process program(
        std::vector<std::string>{ZELVOR_CLIENT_BIN}, "", env, nullptr,
        [&](const char *bytes, size_t n) {
            std::lock_guard lock(mutex);
            output.append(bytes, n);
            if (output.find("first network screen drawn") != std::string::npos) drawn = true;
        });
    ASSERT_GT(program.get_id(), 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !drawn && !(ended = program.try_get_exit_status(status)); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(ended) << "ended with " << status << " before drawing: " << output;
    program.signal(SIGTERM);
    EXPECT_EQ(program.get_exit_status(), 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(drawn) << output;
}
