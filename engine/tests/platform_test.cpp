// Interface scripts, the rtnetlink route request and the interface status of instances.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "unix_platform.h"
#include "vyn_drv_linux.h"
#include "vyn_engine.h"
#include "vyn_instance.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A script that writes its environment's VYN_ variables to out.
void write_script(const std::string &path, const std::string &out, mode_t mode) {
    std::ofstream f(path);
    f << "#!/bin/sh\necho \"$VYN_IF_NAME $VYN_MTU $VYN_TUN_IPV4 $VYN_TUN_IPV6\" > " << out << "\n";
    f.close();
    chmod(path.c_str(), mode);
}

TEST(InterfaceScripts, RunOnlyWhenNobodyElseMayChangeThem) {
    const char *env[] = {"VYN_IF_NAME=zs_tun3", "VYN_MTU=1280", "VYN_TUN_IPV4=10.7.0.1",
                         "VYN_TUN_IPV6=fd07::1", nullptr};
    struct Case {
        mode_t script, folder;
        bool runs;
    };
    const Case cases[] = {
        {0755, 0755, true},
        {0775, 0755, false},  // group may write the script
        {0757, 0755, false},  // others may write it
        {0755, 0777, false},  // others may swap it through its folder
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string scripts = dir.file("scripts");
        mkdir(scripts.c_str(), 0755);
        const std::string out = dir.file("ran");
        write_script(scripts + "/if_up_linux.sh", out, c.script);
        chmod(scripts.c_str(), c.folder);
        testing::internal::CaptureStdout();
        const int rc = vyn_run_interface_script(dir.path().c_str(), "if_up_linux.sh", env, 10000);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.runs ? 0 : -1) << std::oct << c.script << " " << c.folder;
        EXPECT_EQ(slurp(out), c.runs ? "zs_tun3 1280 10.7.0.1 fd07::1\n" : "")
            << std::oct << c.script << " " << c.folder;
    }
    // No script: nothing to run, no error.
    TempDir empty;
    EXPECT_EQ(vyn_run_interface_script(empty.path().c_str(), "if_down_linux.sh", env, 10000), 0);
}

TEST(InterfaceScripts, FolderNamesNeverReachAShell) {
    TempDir dir;
    const std::string odd = dir.file("a;touch pwned;b");
    mkdir(odd.c_str(), 0755);
    mkdir((odd + "/scripts").c_str(), 0755);
    write_script(odd + "/scripts/if_up_linux.sh", dir.file("ran"), 0755);
    EXPECT_EQ(vyn_run_interface_script(odd.c_str(), "if_up_linux.sh", nullptr, 10000), 0);
    EXPECT_FALSE(slurp(dir.file("ran")).empty());
    struct stat st {};
    EXPECT_NE(stat(dir.file("pwned").c_str(), &st), 0);
}

// A script that hangs, fails or is killed by a signal: the run ends within its time limit, the
// whole process group goes (a child the script left behind never finishes its work), the
// reason is reported, and the caller learns it failed. The script starts with default signal
// dispositions even when the engine's process ignores a signal.
TEST(InterfaceScripts, AHangingOrFailingScriptIsEndedAndReported) {
    struct Case {
        const char *body;
        uint32_t limit_ms;
        const char *report;
    };
    const Case cases[] = {
        {"(sleep 2; echo late > \"$1\") &\nsleep 120\n", 300, "timed out after 300 ms"},
        {"exit 3\n", 60000, "ended with status 3"},
        {"kill -TERM $$\necho survived > \"$1\"\n", 60000, "ended with status 143"},
    };
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old);
    for (const Case &c : cases) {
        TempDir dir;
        const std::string scripts = dir.file("scripts");
        mkdir(scripts.c_str(), 0755);
        const std::string out = dir.file("late");
        {
            std::ofstream f(scripts + "/if_up_linux.sh");
            f << "#!/bin/sh\nset -- " << out << "\n" << c.body;
        }
        chmod((scripts + "/if_up_linux.sh").c_str(), 0755);
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        const int rc =
            vyn_run_interface_script(dir.path().c_str(), "if_up_linux.sh", nullptr, c.limit_ms);
        const std::string said = testing::internal::GetCapturedStdout();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rc, -1) << c.body;
        EXPECT_NE(said.find(c.report), std::string::npos) << said;
        // Far from the 120 s of the hanging script and the 60 s limit of the others, which a
        // caller that waited them out would take, however loaded the machine.
        EXPECT_LT(took, std::chrono::seconds(30)) << c.body;
        // Long enough for the left-behind child to have written, had it survived.
        if (c.limit_ms < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(slurp(out), "") << c.body;
    }
    sigaction(SIGTERM, &old, nullptr);
}

TEST(Rtnetlink, RouteRequestsHaveTheKernelsLayout) {
    uint8_t dst[16] = {0xfd, 0x42};
    alignas(nlmsghdr) uint8_t buf[VYN_RTNL_REQUEST_MAX];
    struct Case {
        int add;
        uint16_t type, flags;
        uint8_t protocol, rtype;
    };
    const Case cases[] = {{1, RTM_NEWROUTE, 0x0605, RTPROT_BOOT, RTN_UNICAST},
                          {0, RTM_DELROUTE, 0x0005, 0, 0}};
    for (const Case &c : cases) {
        const int len = vyn_rtnl_route6_request(buf, c.add, dst, 64, 7);
        ASSERT_EQ(len, 28 + 20 + 8);
        const auto *h = reinterpret_cast<const nlmsghdr *>(buf);
        EXPECT_EQ(h->nlmsg_len, static_cast<uint32_t>(len));
        EXPECT_EQ(h->nlmsg_type, c.type);
        EXPECT_EQ(h->nlmsg_flags, c.flags);
        EXPECT_EQ(h->nlmsg_seq, 1u);
        const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
        EXPECT_EQ(rt->rtm_family, AF_INET6);
        EXPECT_EQ(rt->rtm_dst_len, 64);
        EXPECT_EQ(rt->rtm_table, RT_TABLE_MAIN);
        EXPECT_EQ(rt->rtm_protocol, c.protocol);
        EXPECT_EQ(rt->rtm_type, c.rtype);
        const auto *a = reinterpret_cast<const rtattr *>(buf + 28);
        EXPECT_EQ(a->rta_type, RTA_DST);
        EXPECT_EQ(memcmp(RTA_DATA(a), dst, 16), 0);
        const auto *oif = reinterpret_cast<const rtattr *>(buf + 48);
        EXPECT_EQ(oif->rta_type, RTA_OIF);
        int index;
        memcpy(&index, RTA_DATA(oif), 4);
        EXPECT_EQ(index, 7);
    }
}

TEST(InterfaceStatus, AnswersForRunningInstancesOnly) {
    int up = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_interface_status(32, &up), -1);
    EXPECT_EQ(up, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Invalid vynid 32\n");

    // Slot 3 runs on the loopback interface, which is always up.
    vyn_instance &slot = vyn_instances[3];
    const vyn_instance saved = slot;
    snprintf(slot.if_name, sizeof slot.if_name, "lo");
    __atomic_store_n(&slot.state, VYN_INSTANCE_RUNNING, __ATOMIC_RELEASE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_interface_status(4, &up), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "For vynid = 4, Thread is not running\n");
    EXPECT_EQ(check_interface_status(3, &up), 0);
    EXPECT_EQ(up, 1);
    slot = saved;
}

}  // namespace
