// Test hosts in network namespaces.
//
// A NetnsTopology makes N namespaces and wires them together:
//
//   two hosts:   [ns 0] eth0 ---- veth ---- eth0 [ns 1]
//   more hosts:  [ns i] eth0 ---- veth ---- p<i> [hub: bridge br0]   for every i
//
// Host i gets 10.99.0.<i+1>/24 and fd99::<i+1>/64 on eth0 and has lo up. Traffic never
// leaves the namespaces: nothing is added to the namespace the test runs in. Names carry
// the test's pid ("zvt<pid>x<seq>n<i>") so that parallel tests never collide.
//
// Everything is removed by the destructor, by SIGINT/SIGTERM/SIGHUP (the handler removes the
// namespaces and kills the processes started in them that were not reaped yet, then
// re-raises), and, for a test that was killed outright, by the next topology made on this
// machine, which sweeps namespaces whose owning pid no longer runs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace zelvor::test {

// Tests that need root call this first: GTEST_SKIP() with a clear message otherwise.
#define ZELVOR_REQUIRE_ROOT()                                                               \
    do {                                                                                    \
        if (!::zelvor::test::running_as_root())                                             \
            GTEST_SKIP() << "needs root (tun devices, routes, network namespaces); run as " \
                            "root to include this test";                                    \
    } while (0)

bool running_as_root();

// Runs argv (no shell) and returns its exit status; its output goes to *output when given.
int run_command(const std::vector<std::string> &argv, std::string *output = nullptr);

struct NetnsHost {
    std::string ns;    // namespace name
    std::string ipv4;  // address on eth0, without prefix length
    std::string ipv6;
};

class NetnsTopology {
  public:
    explicit NetnsTopology(int hosts);
    ~NetnsTopology();
    NetnsTopology(const NetnsTopology &) = delete;
    NetnsTopology &operator=(const NetnsTopology &) = delete;

    int size() const { return static_cast<int>(hosts_.size()); }
    const NetnsHost &host(int i) const { return hosts_.at(i); }
    // Every namespace this topology made (hosts, then the hub when there is one).
    std::vector<std::string> namespaces() const;

    // Runs argv inside host i and waits; the exit status, output in *output when given.
    int run(int i, const std::vector<std::string> &argv, std::string *output = nullptr) const;
    // Adds `count` host routes 20.x.y.z/32 in host i via host `via`'s address, in one batch (a
    // full routing table); false when they could not all be added.
    bool add_host_routes(int i, int count, int via) const;
    // Starts argv inside host i; it is killed at teardown if still running. The test may reap
    // it itself (get_exit_status): the handler then knows it is gone (StartedChild).
    std::shared_ptr<TinyProcessLib::Process> spawn(
        int i, const std::vector<std::string> &argv,
        TinyProcessLib::Process::reader_type read_stdout = nullptr,
        TinyProcessLib::Process::reader_type read_stderr = nullptr, bool open_stdin = false);

    // While alive, the calling thread is inside host i's namespace (threads it starts are
    // too); the thread's own namespace comes back at the end of the scope.
    class Enter {
      public:
        Enter(const NetnsTopology &topo, int i);
        ~Enter();
        Enter(const Enter &) = delete;
        Enter &operator=(const Enter &) = delete;

      private:
        int saved_ = -1;
    };

    // Removes namespaces "zvt<pid>..." whose pid no longer runs. Returns how many.
    static int sweep_stale();

  private:
    void teardown() noexcept;

    std::vector<NetnsHost> hosts_;
    std::string hub_;
    std::vector<std::shared_ptr<TinyProcessLib::Process>> children_;
};

// The fatal-signal handler's record of a child that spawn() started: the handler kills the
// child's process group only while the record still names that very process. A pid alone
// cannot say so: once the child is reaped, the pid, and with it the number of the group, may
// be any other process's, also one started within the same clock tick (so with the same start
// time).
struct StartedChild {
    pid_t pid = 0;
    int pidfd = -1;                // the kernel's handle on that process, whoever reaps it
    unsigned long long start = 0;  // its start time (clock ticks after boot), a second check
};

// Records `pid`, a child of this process that was not reaped yet.
StartedChild record_child(pid_t pid);
// True while `child` is still that process and not reaped, also when it has ended (the group
// of a zombie may still hold what it started); false once reaped, by whoever, and for a
// process that is not this one's child. Async-signal-safe.
bool still_started(const StartedChild &child) noexcept;
// Closes the record's handle.
void forget_child(StartedChild &child) noexcept;

}  // namespace zelvor::test
