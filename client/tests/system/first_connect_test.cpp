// A fresh user on a fresh daemon against the local cloud, with the program started as main
// starts it (its container, start-up set-up and shell) and driven by objectName as a person
// drives it: the device report of the sign-in carries the program's own version, the first
// network list already holds this device's member, the first Connect gets no message bar, the
// peer screen shows the IPv6 prefix length that the engine gave the tun device, the About
// screen shows the version, and the sign-out's device report carries it too.
//
//   [a network namespace of this test, loopback only]
//     the program (this process) --local API, mutual TLS--> zelvord (child, port D)
//            |                                                  |
//            +------------- https 127.0.0.1:C <----------------+
//                 the local cloud (in this process), TLS authority made for the run
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../../../tools/localcloud/local_cloud.h"
#include "client_test_env.h"
#include "daemon_process.h"
#include "domain/config/settings.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/app_widget.h"
#include "presentation/injection.h"
#include "presentation/network_screen/network_list_item.h"
#include "presentation/network_screen/network_widget.h"
#include "presentation/run_zelvor.h"
#include "presentation/zelvor_application.h"
#include "process.h"
#include "visible_widgets.h"

using namespace std::chrono_literals;
using zelvor::localcloud::LocalCloud;
using zelvor::test::DaemonProcess;
using zelvor::test::TempFolder;

namespace {

// Brings the loopback interface of the test's namespace up.
bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The prefix length of the interface address `address` of this namespace (a tun device's), or
// -1 when no interface has it.
int tunPrefixLength(const std::string &address) {
    in6_addr wanted{};
    if (::inet_pton(AF_INET6, address.c_str(), &wanted) != 1) return -1;
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0) return -1;
    int length = -1;
    for (const ifaddrs *at = all; at; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET6 || !at->ifa_netmask) continue;
        const auto *mine = reinterpret_cast<const sockaddr_in6 *>(at->ifa_addr);
        if (std::memcmp(&mine->sin6_addr, &wanted, sizeof wanted) != 0) continue;
        const auto *mask = reinterpret_cast<const sockaddr_in6 *>(at->ifa_netmask);
        length = 0;
        for (const unsigned char byte : mask->sin6_addr.s6_addr) length += __builtin_popcount(byte);
    }
    ::freeifaddrs(all);
    return length;
}

// The local cloud on loopback with a TLS authority of its own; it keeps the body of every
// device report it receives.
class CloudOnLoopback {
  public:
    explicit CloudOnLoopback(const std::string &tlsDir)
        : m_cloud(demo()),
          m_server((tlsDir + "/server.pem").c_str(), (tlsDir + "/server.key").c_str()) {
        m_cloud.Mount(m_server);
        m_server.set_logger([this](const httplib::Request &request, const httplib::Response &) {
            if (request.method == "POST" && request.path.ends_with("/devices")) {
                std::lock_guard lock(m_mutex);
                m_reports.push_back(nlohmann::json::parse(request.body, nullptr, false));
            }
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (m_port > 0 && !m_server.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~CloudOnLoopback() {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    std::string password(const std::string &email) const {
        for (const auto &user : m_cloud.Credentials())
            if (user.value("email", "") == email) return user.value("password", "");
        return {};
    }
    std::vector<nlohmann::json> reports() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

  private:
    static nlohmann::json demo() {
        std::ifstream in(ZELVOR_SOURCE_DIR "/tools/localcloud/demo.json");
        return nlohmann::json::parse(in);
    }

    LocalCloud m_cloud;
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_reports;  // guarded by m_mutex
};

class FreshUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace and a tun device";
        // Everything of the test, the daemon's engine and its tun device included, lives in a
        // network namespace of its own that ends with the test's processes.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(loopbackUp());

        TinyProcessLib::Process tls(
            {ZELVOR_SOURCE_DIR "/scripts/lib/make_cloud_tls.sh", m_folder.path() + "/cloud"});
        ASSERT_EQ(tls.get_exit_status(), 0);
        m_cloud = std::make_unique<CloudOnLoopback>(m_folder.path() + "/cloud");
        ASSERT_GT(m_cloud->port(), 0);

        const int daemonPort = zelvor::test::FreePort();
        ::setenv("ZELVOR_CLOUD_HOST", "127.0.0.1", 1);
        ::setenv("ZELVOR_CLOUD_PORT", std::to_string(m_cloud->port()).c_str(), 1);
        ::setenv("ZELVOR_CLOUD_CA", (m_folder.path() + "/cloud/ca.pem").c_str(), 1);
        ::setenv("ZELVORD_PORT", std::to_string(daemonPort).c_str(), 1);
        m_daemon = std::make_unique<DaemonProcess>(
            m_folder.path(), std::vector<std::string>{"--port", std::to_string(daemonPort)});
        ASSERT_GT(m_daemon->WaitUp(), 0) << m_daemon->Output();
        // The library's client side takes the daemon's TLS material from where this names.
        ::setenv("ZELVORD_TLS_DIR", (m_folder.path() + "/tls").c_str(), 1);

        const QString cloudUrl = QStringLiteral("https://127.0.0.1:%1").arg(m_cloud->port());
        AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(LIBZELVORD));
        AppSettings::set(QStringLiteral("cloud/apiBaseUrl"), cloudUrl);
        AppSettings::set(QStringLiteral("cloud/caFile"),
                         QString::fromStdString(m_folder.path() + "/cloud/ca.pem"));
        AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        AppSettings::set(QStringLiteral("store/file"), m_store.filePath("prefs.json"));

        // As the program's main does, without a version of the test's own.
        configureInjection();
        prepareZelvor();
        m_ui = runZelvor();
        ASSERT_TRUE(spinUntil([this] { return m_ui->shell->isVisible(); }, 20s));
    }
    void TearDown() override {
        m_ui.reset();
        getIt().reset();
        m_daemon.reset();
        m_cloud.reset();
        AppSettings::resetOverrides();
    }

    template <class T = QWidget>
    T *find(const QString &name) const {
        return visibleChild<T>(m_ui->shell.get(), name);
    }
    template <class T = QWidget>
    T *waitFor(const QString &name, std::chrono::milliseconds timeout = 60s) const {
        return waitForVisibleChild<T>(m_ui->shell.get(), name, timeout);
    }
    static void click(QWidget *widget) {
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    }
    // The side menu's row, once the menu has slid in.
    QWidget *menuRow(const char *name) {
        click(waitFor(QStringLiteral("networkMenu")));
        QWidget *row = waitFor(QLatin1String(name));
        spinUntil([] { return false; }, 800ms);
        return row;
    }
    // The texts of the message bars on the window, of both kinds.
    QStringList bars() const {
        QStringList texts;
        for (const char *kind : {"flushBarError", "flushBarSuccess"})
            for (QWidget *bar : m_ui->shell->window()->findChildren<QWidget *>(kind))
                if (auto *label = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage")))
                    texts << label->text();
        return texts;
    }
    // The device report with this status, once the cloud has it.
    nlohmann::json report(const std::string &status) const {
        nlohmann::json found;
        spinUntil(
            [&] {
                for (const auto &r : m_cloud->reports())
                    if (r.is_object() && std::to_string(r.value("status", -1)) == status) found = r;
                return !found.is_null();
            },
            30s);
        return found;
    }

    TempFolder m_folder;
    QTemporaryDir m_store;
    std::unique_ptr<CloudOnLoopback> m_cloud;
    std::unique_ptr<DaemonProcess> m_daemon;
    std::unique_ptr<ZelvorUi> m_ui;
};

TEST_F(FreshUser, SignsInConnectsAtOnceAndReportsTheProgramsVersion) {
    const QString email = QStringLiteral("alice@demo.test");
    click(menuRow("drawerProfile"));
    ASSERT_TRUE(waitFor<QLineEdit>(WidgetKeys::inputSignInEmail));
    QTest::keyClicks(find<QLineEdit>(WidgetKeys::inputSignInEmail), email);
    QTest::keyClicks(find<QLineEdit>(WidgetKeys::inputSignInPassword),
                     QString::fromStdString(m_cloud->password(email.toStdString())));
    click(find(WidgetKeys::btnSignIn));
    QPushButton *skip = waitFor<QPushButton>(QStringLiteral("switchAccountSkip"));
    ASSERT_TRUE(skip) << bars().join(" | ").toStdString();

    const nlohmann::json signedIn = report("2");
    ASSERT_TRUE(signedIn.is_object());
    EXPECT_EQ(signedIn["clientVersion"]["appVersion"], ZELVOR_EXPECTED_VERSION);
    EXPECT_EQ(signedIn["clientVersion"]["appBuildNumber"], ZELVOR_EXPECTED_BUILD_NUMBER);
    const std::string deviceId = signedIn["deviceInfo"].value("deviceId", "");
    ASSERT_FALSE(deviceId.empty());

    click(skip);
    NetworkListItem *row = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            for (auto *item : m_ui->shell->findChildren<NetworkListItem *>())
                if (item->isVisible() && item->objectName() == "networkItem_net-demo") row = item;
            return row != nullptr;
        },
        60s))
        << bars().join(" | ").toStdString();
    // The first list the screen shows already names this device as a member of the network.
    auto *list = m_ui->shell->findChild<NetworkWidget *>();
    ASSERT_TRUE(list);
    bool member = false;
    for (const Network &network : list->networks())
        if (network.networkId == "net-demo")
            for (const auto &m : network.memberConf.value_or(std::vector<MemberConf>{}))
                member = member || (m.userId == "u-alice" && m.deviceId == deviceId);
    EXPECT_TRUE(member);

    ASSERT_TRUE(spinUntil([&] { return row->button()->isEnabled(); }, 30s));
    const QStringList before = bars();
    click(row->button());
    EXPECT_TRUE(spinUntil([&] { return row->button()->text() == "Disconnect"; }, 90s))
        << bars().join(" | ").toStdString();
    EXPECT_EQ(bars(), before);

    // The device's peer screen gives the IPv6 prefix length the engine gave the tun device.
    std::optional<MemberConf> self;
    for (const Network &network : list->networks())
        if (network.networkId == "net-demo")
            for (const auto &m : network.memberConf.value_or(std::vector<MemberConf>{}))
                if (m.userId == "u-alice" && m.deviceId == deviceId) self = m;
    ASSERT_TRUE(self && self->ipv6);
    EXPECT_EQ(tunPrefixLength(*self->ipv6), 96);
    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(30, row->height() / 2));
    click(waitFor(QStringLiteral("peerInfoRow")));
    QWidget *prefix = waitFor(QStringLiteral("label_ipv6_prefix_length"));
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->findChild<QLabel *>(QStringLiteral("titleValue"))->text().toStdString(),
              "96");
    for (const char *screen : {"networkDetailScreen", "networkScreen"}) {
        click(find(QStringLiteral("appBarBack")));
        ASSERT_TRUE(waitFor(QLatin1String(screen)));
    }

    click(menuRow("drawerAbout"));
    auto *version = waitFor<QLabel>(QStringLiteral("aboutVersion"));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text(), QStringLiteral("Version %1-%2")
                                   .arg(QStringLiteral(ZELVOR_EXPECTED_VERSION))
                                   .arg(ZELVOR_EXPECTED_BUILD_NUMBER));
    click(find(QStringLiteral("appBarBack")));
    ASSERT_TRUE(waitFor(QStringLiteral("networkScreen")));

    // Signing out disconnects the network and reports the device with the same version.
    click(menuRow("drawerLogout"));
    const nlohmann::json signedOut = report("4");
    ASSERT_TRUE(signedOut.is_object());
    EXPECT_EQ(signedOut["clientVersion"]["appVersion"], ZELVOR_EXPECTED_VERSION);
    EXPECT_EQ(signedOut["clientVersion"]["appBuildNumber"], ZELVOR_EXPECTED_BUILD_NUMBER);
}

}  // namespace
