// The namespace fixture: hosts reach each other over veth or a bridge, and nothing is left
// behind — neither after a normal end, nor after an interrupt, nor after a kill.
//
//   pair:    [n0 10.99.0.1] eth0 ==veth== eth0 [n1 10.99.0.2]
//   bridge:  [n0] [n1] [n2] each eth0 ==veth== p<i> on br0 in the hub namespace
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "netns.h"

using zelvor::test::NetnsTopology;
using zelvor::test::record_child;
using zelvor::test::run_command;
using zelvor::test::StartedChild;
using zelvor::test::still_started;

namespace {

bool netns_exists(const std::string &name) {
    struct stat st;
    return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

std::string host_links() {
    std::string out;
    run_command({"ip", "-o", "link", "show"}, &out);
    return out;
}

// Starts the holder, returns its namespace names once it has made them.
std::vector<std::string> start_holder(std::unique_ptr<TinyProcessLib::Process> &holder, int hosts) {
    auto text = std::make_shared<std::string>();
    auto m = std::make_shared<std::mutex>();
    holder = std::make_unique<TinyProcessLib::Process>(
        std::vector<std::string>{NETNS_HOLDER_BIN, std::to_string(hosts)}, "",
        [text, m](const char *b, size_t n) {
            std::lock_guard<std::mutex> lock(*m);
            text->append(b, n);
        });
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> lock(*m);
            if (text->find('\n') != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(*m);
    std::istringstream in(*text);
    std::vector<std::string> names;
    for (std::string n; in >> n;) names.push_back(n);
    return names;
}

}  // namespace

TEST(Netns, PairPingsBothWaysAndLeavesNothingBehind) {
    ZELVOR_REQUIRE_ROOT();
    const std::string links_before = host_links();
    std::vector<std::string> names;
    {
        NetnsTopology topo(2);
        names = topo.namespaces();
        ASSERT_EQ(names.size(), 2u);
        std::string out;
        EXPECT_EQ(topo.run(0, {"ping", "-c", "2", "-W", "2", "-i", "0.2", topo.host(1).ipv4}, &out),
                  0)
            << out;
        EXPECT_EQ(topo.run(1, {"ping", "-c", "2", "-W", "2", "-i", "0.2", topo.host(0).ipv4}, &out),
                  0)
            << out;
        EXPECT_EQ(
            topo.run(0, {"ping", "-6", "-c", "2", "-W", "2", "-i", "0.2", topo.host(1).ipv6}, &out),
            0)
            << out;
        // The host's own namespace cannot reach the test hosts: nothing was added to it.
        EXPECT_NE(run_command({"ping", "-c", "1", "-W", "1", topo.host(1).ipv4}), 0);
    }
    for (const auto &n : names) EXPECT_FALSE(netns_exists(n)) << n;
    EXPECT_EQ(host_links(), links_before);
}

TEST(Netns, BridgeJoinsEveryHostAndThreadsCanEnterAHost) {
    ZELVOR_REQUIRE_ROOT();
    std::vector<std::string> names;
    {
        NetnsTopology topo(3);
        names = topo.namespaces();
        ASSERT_EQ(names.size(), 4u);  // three hosts and the hub
        EXPECT_EQ(topo.run(0, {"ping", "-c", "1", "-W", "2", topo.host(2).ipv4}), 0);
        EXPECT_EQ(topo.run(2, {"ping", "-c", "1", "-W", "2", topo.host(1).ipv4}), 0);

        // A thread that enters host 1 sees its eth0 address; after the scope it is back.
        std::string inside, after;
        std::thread t([&] {
            {
                NetnsTopology::Enter enter(topo, 1);
                run_command({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}, &inside);
            }
            run_command({"ip", "-4", "-o", "addr", "show"}, &after);
        });
        t.join();
        EXPECT_NE(inside.find(topo.host(1).ipv4), std::string::npos) << inside;
        EXPECT_EQ(after.find("10.99.0."), std::string::npos) << after;
    }
    for (const auto &n : names) EXPECT_FALSE(netns_exists(n)) << n;
}

TEST(Netns, InterruptedOrKilledOwnerLeavesNothingBehind) {
    ZELVOR_REQUIRE_ROOT();
    // Interrupted: the holder's signal handler removes its namespaces itself.
    std::unique_ptr<TinyProcessLib::Process> holder;
    auto names = start_holder(holder, 3);
    ASSERT_EQ(names.size(), 4u);
    for (const auto &n : names) ASSERT_TRUE(netns_exists(n)) << n;
    holder->signal(SIGTERM);
    holder->get_exit_status();
    for (const auto &n : names) EXPECT_FALSE(netns_exists(n)) << n;

    // Killed outright: the next topology sweeps what the dead owner left.
    names = start_holder(holder, 2);
    ASSERT_EQ(names.size(), 2u);
    holder->kill(true);
    holder->get_exit_status();
    for (const auto &n : names) EXPECT_TRUE(netns_exists(n)) << n;
    EXPECT_GE(NetnsTopology::sweep_stale(), 2);
    for (const auto &n : names) EXPECT_FALSE(netns_exists(n)) << n;
}

// The fatal-signal handler's check before it kills a child's group: the record names its child
// from its start until it is reaped, and never a process that is not this one's child, not even
// one that took the reaped child's pid within the same clock tick, so with the same start time.
TEST(Netns, TheSignalHandlerKillsOnlyAChildNotYetReaped) {
    // A child through its life: running, ended (a zombie), reaped.
    TinyProcessLib::Process child({"cat"}, "", nullptr, nullptr, true);
    ASSERT_GT(child.get_id(), 0);
    StartedChild reaped = record_child(child.get_id());
    ASSERT_GE(reaped.pidfd, 0);
    EXPECT_TRUE(still_started(reaped)) << "a running child";
    EXPECT_TRUE(still_started({reaped.pid, -1, reaped.start})) << "a running child, no handle";
    child.close_stdin();
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.get_id()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(still_started(reaped)) << "an ended child not reaped yet";
    child.get_exit_status();

    // A process of no one here: started by a shell that ended at once.
    std::string said;
    TinyProcessLib::Process shell({"sh", "-c", "sleep 100 >/dev/null 2>&1 & echo $!"}, "",
                                  [&](const char *b, size_t n) { said.append(b, n); });
    ASSERT_EQ(shell.get_exit_status(), 0);
    StartedChild stranger = record_child(static_cast<pid_t>(std::stoi(said)));
    ASSERT_NE(stranger.start, 0u);
    ASSERT_GE(stranger.pidfd, 0);

    struct Row {
        const char *what;
        StartedChild record;
    };
    const Row rows[] = {
        {"a reaped child", reaped},
        {"a reaped child whose pid a process of no one here took in the same tick",
         {stranger.pid, reaped.pidfd, stranger.start}},
        {"a process of no one here", stranger},
        {"a process of no one here, no handle", {stranger.pid, -1, stranger.start}},
    };
    for (const Row &row : rows) EXPECT_FALSE(still_started(row.record)) << row.what;

    syscall(SYS_pidfd_send_signal, stranger.pidfd, SIGKILL, nullptr, 0);
    zelvor::test::forget_child(stranger);
    zelvor::test::forget_child(reaped);
}
