// Makes a topology of argv[1] hosts, prints its namespace names on one line and waits to
// be stopped: the namespace tests use it to see what an interrupted test leaves behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "netns.h"

int main(int argc, char **argv) {
    zelvor::test::NetnsTopology topo(argc > 1 ? std::atoi(argv[1]) : 2);
    for (const auto &n : topo.namespaces()) std::printf("%s ", n.c_str());
    std::printf("\n");
    std::fflush(stdout);
    for (;;) pause();
}
