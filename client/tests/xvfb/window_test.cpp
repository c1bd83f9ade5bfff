// The program's real window on an X server of the test's own: fixed at 375 x 667 and centred,
// and the idle program's memory.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <thread>

#include "client_test_env.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/desktop_platform.h"
#include "presentation/injection.h"
#include "presentation/run_zelvor.h"
#include "process.h"

TEST(Window, OpensCentredAtItsFixedSize) {
#ifdef ZELVOR_SANITIZED_BUILD
    // The X keyboard library reads past a reply buffer in its own code, which ASan's strict
    // string checks stop at start-up; the window is tested in the plain build.
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ScopedStore store;
    configureInjection();
    auto ui = runZelvor();
    ASSERT_TRUE(spinUntil([&] { return ui->listener && ui->shell->isVisible(); }));
    QWidget &window = *ui->shell;
    EXPECT_EQ(window.size(), QSize(375, 667));
    EXPECT_EQ(window.minimumSize(), QSize(375, 667));
    EXPECT_EQ(window.maximumSize(), QSize(375, 667));
    const QRect area = window.screen()->availableGeometry();
    EXPECT_LE(std::abs(window.frameGeometry().center().x() - area.center().x()), 2);
    EXPECT_EQ(ui->tray->iconAsset(), "assets/img/tray_icon_active.png");
    EXPECT_EQ(window.windowTitle(), "ZelvorDodozeda");

    // "Show" puts it where the rule says, kept inside the screen.
    ui->listener->onTrayMenuItemClick(QStringLiteral("close"));
    EXPECT_FALSE(window.isVisible());
    ui->listener->onTrayMenuItemClick(QStringLiteral("show"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(spinUntil([&] { return window.pos().y() == area.top(); }));
    EXPECT_TRUE(area.contains(window.frameGeometry()));
}

// Not a speed or memory target: the figure goes to the test's output for the record.
TEST(Window, IdleProgramMemory) {
#ifdef ZELVOR_SANITIZED_BUILD
    // The X keyboard library reads past a reply buffer in its own code, which ASan's strict
    // string checks stop at start-up; the window is tested in the plain build.
    GTEST_SKIP() << "no X server in the sanitized build";
#endif
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    TinyProcessLib::Process p({ZELVOR_CLIENT_BIN}, "", env);
    ASSERT_GT(p.get_id(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int status = 0;
    ASSERT_FALSE(p.try_get_exit_status(status)) << "ended early with " << status;
    QFile file(QStringLiteral("/proc/%1/status").arg(p.get_id()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString rss;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) rss = QString::fromLatin1(line.mid(6)).trimmed();
    std::printf("idle program under Xvfb: VmRSS %s\n", rss.toLatin1().constData());
    RecordProperty("idle_rss", rss.toStdString());
    EXPECT_FALSE(rss.isEmpty());
    p.signal(SIGTERM);
    EXPECT_EQ(p.get_exit_status(), 0);
}
