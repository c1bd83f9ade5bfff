// Makes a topology of argv[1] hosts, prints its namespace names on one line and waits to
// be stopped: the namespace tests use it to see what an interrupted test leaves behind.
// With "reaped" as argv[2] it first runs a command in host 0 and waits for its end, as a test
// waits for a child it started there, and prints that child's pid on a second line: the
// stale-pid test hands the freed pid to a process of its own before it interrupts the holder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netns.h"

int main(int argc, char **argv) {
    zelvor::test::NetnsTopology topo(argc > 1 ? std::atoi(argv[1]) : 2);
    pid_t reaped = 0;
    if (argc > 2 && std::strcmp(argv[2], "reaped") == 0) {
        auto child = topo.spawn(0, {"true"});
        reaped = child->get_id();
        child->get_exit_status();
    }
    for (const auto &n : topo.namespaces()) std::printf("%s ", n.c_str());
    std::printf("\n");
    if (reaped > 0) std::printf("%d\n", static_cast<int>(reaped));
    std::fflush(stdout);
    for (;;) pause();
}
