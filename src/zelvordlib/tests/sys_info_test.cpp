/*
 * Checks what the system information classes make of command output, and which commands they
 * issue, by handing them a runner that records each argument vector and answers from a table. Most
 * tests fill the table, call a method, then compare the returned value and the recorded commands.
 * Linux answers are remembered by the object after the first lookup, so the table must be filled
 * before the first query. The companion test differs: it starts a real process and looks for it.
 * Tests whose expected commands or results depend on root rights skip themselves otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "json_util.h"
#include "log.h"
#include "misc_util.h"
#include "process.h"
#include "sys_info_linux.h"
#include "sys_info_mac.h"
#include "sys_info_win.h"
#include "test_util.h"

namespace {

using namespace zelvor;
using Argv = std::vector<std::string>;

// Records every command and answers from a table (unknown commands print nothing).
class FakeRunner final : public CommandRunner {
  public:
    CommandResult Run(const Argv &argv) override {
        // Guards recording and lookup together. The tests read and change both containers without
        // this lock, so they may do so only while no command is running.
        std::lock_guard<std::mutex> guard(mutex_);
        commands.push_back(argv);
        // The whole argument vector is the key: one differing element, such as a leading sudo,
        // misses the entry and yields an empty success instead of an error.
        auto it = answers.find(argv);
        if (it == answers.end()) return {0, ""};
        return it->second;
    }
    std::map<Argv, CommandResult> answers;
    std::vector<Argv> commands;

  private:
    std::mutex mutex_;
};

// These vectors serve as table keys, so they must equal the issued commands element by element.
const Argv kDmi = {"cat", "/sys/class/dmi/id/product_uuid"};
const Argv kMachineId = {"cat", "/etc/machine-id"};
const Argv kDbusId = {"cat", "/var/lib/dbus/machine-id"};
// The separator class splits at an equals sign, a space or a quote. NAME="Debian" becomes NAME, an
// empty field and Debian, which is why the third field is printed; of a longer quoted name only
// the first word comes out.
const Argv kOsName = {"awk", "-F[= \"]", "/^NAME/{print $3}", "/etc/os-release"};
const Argv kOsVersion = {"awk", "-F[= \"]", "/VERSION_ID/{print $3}", "/etc/os-release"};

// Without root rights the privileged commands gain a sudo in front.
#define REQUIRE_ROOT_ARGV()                                                                 \
    do {                                                                                    \
        if (!IsRunningAsRoot()) GTEST_SKIP() << "privileged commands differ when not root"; \
    } while (0)

// Each test gets a fresh runner and object. The runner must stay declared first, because the
// initializer of info_ reads it.
class LinuxInfo : public testing::Test {
  protected:
    std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
    std::shared_ptr<SysInfo> info_ = std::make_shared<SysInfoLinux>(runner_);
};

TEST_F(LinuxInfo, DeviceIdFallsBackThroughTheIdFiles) {
    REQUIRE_ROOT_ARGV();
    struct Case {
        const char *dmi, *machineId, *dbusId, *expected;
    };
    // The first source that is not blank after trimming wins. In the third row " \n" trims to
    // nothing, so the D-Bus file answers; in the last row the braces and quotes are stripped.
    const Case cases[] = {
        {"4C4C4544-0042-3510-8048-B4C04F564433\n", "m", "d",
         "4C4C4544-0042-3510-8048-B4C04F564433"},
        {"", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", "d", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"", " \n", "dbus-id", "dbus-id"},
        {"", "", "", "Unknown"},
        {"{\"quoted\"}", "", "", "quoted"},
    };
    for (const auto &c : cases) {
        // The id is remembered per object, so every row needs its own object and runner.
        auto runner = std::make_shared<FakeRunner>();
        runner->answers[kDmi] = {0, c.dmi};
        runner->answers[kMachineId] = {0, c.machineId};
        runner->answers[kDbusId] = {0, c.dbusId};
        auto info = std::make_shared<SysInfoLinux>(runner);
        EXPECT_EQ(info->GetDeviceId(), c.expected) << c.dmi << "|" << c.machineId;
        // The number of commands depends on how far the row falls back, so it is measured here
        // instead of being fixed.
        size_t lookups = runner->commands.size();
        EXPECT_EQ(info->GetDeviceId(), c.expected);
        EXPECT_EQ(runner->commands.size(), lookups);  // looked up once, "Unknown" included
    }
}

TEST_F(LinuxInfo, NameAndVersionAreLookedUpOnce) {
    runner_->answers[kOsName] = {0, "Debian\n"};
    runner_->answers[kOsVersion] = {0, "12\n"};
    runner_->answers[{"hostname"}] = {0, "build-7\n"};
    EXPECT_EQ(info_->GetDeviceOSName(), "Debian");
    EXPECT_EQ(info_->GetDeviceOSVersion(), "12");
    EXPECT_EQ(info_->GetDeviceName(), "build-7");
    // The new answer must stay unseen, which shows that the first value was kept.
    runner_->answers[kOsName] = {0, "Changed"};
    EXPECT_EQ(info_->GetDeviceOSName(), "Debian");
    // One command each for the system name, its version and the host name; the repeated name query
    // adds none.
    EXPECT_EQ(runner_->commands.size(), 3u);
    EXPECT_EQ(info_->GetDeviceOSType(), 5);
}

TEST_F(LinuxInfo, SocksProxySwitching) {
    info_->SetSocksProxyAgent(true, 13366);
    // Both switching directions write this same bypass list, so it is shared by the two
    // comparisons below.
    const Argv ignore = {"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts",
                         "['FE80::/64', '127.0.0.1', '::1', 'FD00::/8', '192.168.0.0/16', "
                         "'10.0.0.0/8', 'localhost']"};
    // Comparing the full list also fixes the order: mode first, bypass list last.
    EXPECT_EQ(runner_->commands,
              (std::vector<Argv>{
                  {"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"},
                  {"gsettings", "set", "org.gnome.system.proxy.socks", "host", "127.0.0.1"},
                  {"gsettings", "set", "org.gnome.system.proxy.socks", "port", "13366"},
                  ignore}));
    runner_->commands.clear();
    // The port argument is ignored when switching off: 13366 goes in, but the host is blanked and
    // port 0 is written.
    info_->SetSocksProxyAgent(false, 13366);
    EXPECT_EQ(runner_->commands,
              (std::vector<Argv>{{"gsettings", "set", "org.gnome.system.proxy", "mode", "none"},
                                 {"gsettings", "set", "org.gnome.system.proxy.socks", "host", ""},
                                 {"gsettings", "set", "org.gnome.system.proxy.socks", "port", "0"},
                                 ignore}));
}

TEST_F(LinuxInfo, WebProxySwitchingStopsAtTheFirstFailure) {
    info_->SetWebProxyAgent(true, 13355);
    // The https pair sits at positions 3 and 4, counted from 0, after the mode command and the
    // first pair.
    ASSERT_EQ(runner_->commands.size(), 6u);
    EXPECT_EQ(runner_->commands[3],
              (Argv{"gsettings", "set", "org.gnome.system.proxy.https", "host", "127.0.0.1"}));
    EXPECT_EQ(runner_->commands[4],
              (Argv{"gsettings", "set", "org.gnome.system.proxy.https", "port", "13355"}));

    runner_->commands.clear();
    // A nonzero exit code means failure. Setting the mode is the first step, so a single recorded
    // command proves that the rest were not attempted.
    runner_->answers[{"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}] = {1, ""};
    info_->SetWebProxyAgent(true, 13355);
    EXPECT_EQ(runner_->commands.size(), 1u);
}

TEST_F(LinuxInfo, NoProxySwitchingInUnitTestMode) {
    // This switch lives outside info_, so it must be turned off again before the test ends, or the
    // other proxy tests would record no commands.
    setUnitTest(true);
    info_->SetSocksProxyAgent(true, 13366);
    info_->SetWebProxyAgent(false, 13355);
    setUnitTest(false);
    EXPECT_TRUE(runner_->commands.empty());
}

TEST_F(LinuxInfo, ServiceControlRunsSystemctlDirectlyAsRoot) {
    REQUIRE_ROOT_ARGV();
    for (const char *verb : {"start", "stop", "restart"}) {
        runner_->commands.clear();
        // systemctl is made to fail with code 5, yet an OK answer is expected: callers are not
        // told about the failure.
        runner_->answers[{"systemctl", verb, "zelvor-daemon"}] = {5, "Failed to do it"};
        nlohmann::json answer = std::string(verb) == "start"  ? info_->StartZelvordService()
                                : std::string(verb) == "stop" ? info_->StopZelvordService()
                                                              : info_->RestartZelvordService();
        EXPECT_EQ(answer, InitResponseOK()) << verb;
        EXPECT_EQ(runner_->commands, (std::vector<Argv>{{"systemctl", verb, "zelvor-daemon"}}));
    }
}

TEST_F(LinuxInfo, TunnelCompanionRunsOnlyFromTheWorkingDirectory) {
    zelvor::test::TempDir dir;
    const std::string companion = dir / "zelvor-tunnel";
    // A copy of sleep gives a long-lived process whose executable has the companion's name and
    // lies in the folder that SNAP_COMMON names.
    std::filesystem::copy_file("/bin/sleep", companion);
    ::setenv("SNAP_COMMON", dir.path().c_str(), 1);
    EXPECT_FALSE(info_->IsZelvorTunnelRunning());
    {
        TinyProcessLib::Process tunnel({companion, "30"});
        // The child may not have started its program yet, so the check is repeated until it holds.
        ASSERT_TRUE(WaitForCondition([&] { return info_->IsZelvorTunnelRunning(); }, 60000, 10));
        tunnel.kill(true);
        // Waiting for the exit ensures the process is gone before the final check looks for it.
        tunnel.get_exit_status();
    }
    EXPECT_FALSE(info_->IsZelvorTunnelRunning());
    ::unsetenv("SNAP_COMMON");
}

TEST(SysInfoBase, NeutralAnswersAndHelpers) {
    auto runner = std::make_shared<FakeRunner>();
    runner->answers[{"hostname"}] = {0, "desk\n"};
    auto empty = std::make_shared<SysInfoEmpty>(runner);
    EXPECT_EQ(empty->GetDeviceOSType(), 0);
    EXPECT_EQ(empty->GetDeviceId(), "empty");
    EXPECT_EQ(empty->GetDeviceOSName(), "empty");
    EXPECT_EQ(empty->GetDeviceOSVersion(), "empty");
    // Unlike the fixed answers above, the host name still comes from a command.
    EXPECT_EQ(empty->GetDeviceName(), "desk");
    EXPECT_TRUE(empty->IsZelvordRunning());
    EXPECT_FALSE(empty->IsZelvorTunnelRunning());
    EXPECT_EQ(empty->GetBypassDomains(),
              "FE80::/64 127.0.0.1 ::1 FD00::/8 192.168.0.0/16 10.0.0.0/8 localhost");

    EXPECT_EQ(SysInfo::GetInfo(""), "Unknown");
    // Surrounding white space is trimmed, and an empty input becomes "Unknown".
    EXPECT_EQ(SysInfo::GetInfo(" x \n"), "x");
    // Braces and quotes go, while the hyphen that belongs to the id stays.
    EXPECT_EQ(SysInfo::RemoveSpecialCharInStr("{\"AB-12\"}"), "AB-12");
    EXPECT_EQ(SysInfo::RemoveSpecialCharInStr(""), "");
}

TEST(SysInfoBase, FinalServiceOperations) {
    if (!IsRunningAsRoot()) GTEST_SKIP() << "the root check passes only as root";
    auto runner = std::make_shared<FakeRunner>();
    auto empty = std::make_shared<SysInfoEmpty>(runner);
    EXPECT_EQ(empty->StartZelvordServiceFinal(), InitResponseOK());  // already running
    EXPECT_EQ(empty->StopZelvordServiceFinal(), InitResponseOK());
    // Neither call needs a command: this class always reports the daemon as running, and stopping
    // it is answered with OK at once.
    EXPECT_TRUE(runner->commands.empty());
}

TEST(SysInfoOtherPlatforms, AnswersFromTheirCommands) {
    auto runner = std::make_shared<FakeRunner>();
    runner->answers[{
        "sh", "-c",
        "ioreg -rd1 -c IOPlatformExpertDevice | awk '/IOPlatformUUID/ { print $3; }'"}] = {
        0, "\"8E1C-42\"\n"};
    // One process listing serves both checks: it contains a zelvord path but no tunnel companion,
    // hence true and then false.
    runner->answers[{"ps", "-axo", "comm="}] = {
        0, "/sbin/launchd\n/usr/local/ZelvorDodozeda/zelvord\n"};
    auto mac = std::make_shared<SysInfoMac>(runner);
    EXPECT_EQ(mac->GetDeviceId(), "8E1C-42");
    EXPECT_EQ(mac->GetDeviceOSType(), 4);
    EXPECT_TRUE(mac->IsZelvordRunning());
    EXPECT_FALSE(mac->IsZelvorTunnelRunning());

    runner->answers[{"networksetup", "-listallnetworkservices"}] = {0, "Wi-Fi\nThunder 'Bolt'\n"};
    runner->commands.clear();
    mac->SetSocksProxyAgentInner(false, 0);
    // The total depends on the two service names listed above; another name in that answer would
    // change it.
    EXPECT_EQ(runner->commands.size(), 7u);
    // The service name arrives as one argument with its space and quotes intact. "Empty" is the
    // word networksetup takes for clearing the bypass list.
    EXPECT_EQ(runner->commands.back(),
              (Argv{"networksetup", "-setproxybypassdomains", "Thunder 'Bolt'", "Empty"}));

    auto win = std::make_shared<SysInfoWin>(runner);
    // The table is read when a command runs, so an answer added after the object was built still
    // counts.
    runner->answers[{"sc", "query", "ZelvordService"}] = {0, "STATE : 4 RUNNING"};
    EXPECT_EQ(win->GetDeviceOSType(), 3);
    EXPECT_TRUE(win->IsZelvordRunning());
    EXPECT_EQ(win->GetMustBeRootMessage(), "Must be Administrator");
}

}  // namespace
