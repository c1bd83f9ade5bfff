// One engine instance on a real tun device between two nodes, for the tunnel benchmark: built
// with the test fixture (no start configuration), run until SIGTERM or SIGINT.
//
//   tunnel_node ID PEER_ID TUN4 PEER_TUN4 PEER_ENDPOINT [PORT] [PF_WORKERS]
//
// Node ids 1 and 2 take the tun addresses given (/24) and fd07::<id>; the peer is reached at
// PEER_ENDPOINT ("a.b.c.d:port"); the instance listens on PORT (default 9001).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_fixture.h"
#include "vyn_drv_linux.h"

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s ID PEER_ID TUN4 PEER_TUN4 PEER_ENDPOINT [PORT] [PF_WORKERS]\n",
                argv[0]);
        return 2;
    }
    const uint64_t id = std::strtoull(argv[1], nullptr, 10);
    const uint64_t peer = std::strtoull(argv[2], nullptr, 10);
    const int port = argc > 6 ? std::atoi(argv[6]) : 9001;
    const int pf_workers = argc > 7 ? std::atoi(argv[7]) : 1;

    vyn_conf conf;
    fixture::default_conf(&conf, "");
    snprintf(conf.if_name, sizeof(conf.if_name), "zvbench%llu",
             static_cast<unsigned long long>(id));
    conf.listen4_ports[0] = static_cast<uint16_t>(port);
    conf.listen6_ports[0] = static_cast<uint16_t>(port);
    conf.address_families = 1;
    conf.pf_worker_count = static_cast<uint8_t>(pf_workers);

    fixture::Options opt;
    opt.drv = &vyn_tun_drv_linux;
    opt.local_id = id;
    fixture::Peer self;
    self.id = id;
    self.tun4 = argv[3];
    self.tun6 = "fd07::" + std::to_string(id);
    fixture::Peer other;
    other.id = peer;
    other.tun4 = argv[4];
    other.tun6 = "fd07::" + std::to_string(peer);
    other.endpoint = argv[5];
    opt.nodes = {self, other};

    // The engine's threads inherit a mask without the stop signals; this thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    vyn_core *core = fixture::create(conf, opt);
    if (core == nullptr) return 1;
    if (vyn_core_start(core) != 0) {
        fprintf(stderr, "tunnel_node: start failed\n");
        fixture::destroy(core);
        return 1;
    }
    fixture::start_loop(core);
    printf("tunnel_node %llu up\n", static_cast<unsigned long long>(id));
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    fixture::destroy(core);
    return 0;
}
