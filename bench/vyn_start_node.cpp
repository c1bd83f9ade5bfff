// One engine instance of the tunnel benchmark started the way the daemon starts it: a JSON
// start configuration through start_vyn, stopped with stop_vyn at SIGTERM or SIGINT.
//
//   vyn_start_node ID PEER_ID TUN4 PEER_TUN4 PEER_ENDPOINT [PORT]
//
// Node ids name the tun address given (/24); the peer is reached at PEER_ENDPOINT
// ("a.b.c.d:port"); both ends derive their Ed25519 keys from the node ids; no encryption.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core_fixture.h"
#include "vyn_binary.h"
#include "vyn_engine.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
    std::string s(2 * n + 1, '\0');
    vyn_bin2hex_string(p, n, s.data());
    s.resize(2 * n);
    return s;
}

std::string route(uint64_t id, const std::string &tun4) {
    uint8_t pub[32], priv[64];
    fixture::node_keys(id, pub, priv);
    return "{\"node-id\": \"" + std::to_string(id) + "\", \"tun-ipv4\": \"" + tun4 +
           "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"channel-public-key\": \"" +
           hex(pub, 32) + "\"}";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s ID PEER_ID TUN4 PEER_TUN4 PEER_ENDPOINT [PORT]\n", argv[0]);
        return 2;
    }
    const uint64_t id = std::strtoull(argv[1], nullptr, 10);
    const uint64_t peer = std::strtoull(argv[2], nullptr, 10);
    const std::string endpoint = argv[5];
    const std::string port = argc > 6 ? argv[6] : "9001";
    const size_t colon = endpoint.rfind(':');

    char folder[] = "/tmp/vyn-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    uint8_t pub[32], priv[64];
    fixture::node_keys(id, pub, priv);
    const std::string json =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(id) + "\", \"listen\": \"" + port +
        "\", \"crypto\": \"none\", \"ipv4-only\": \"on\", \"ifname\": \"zvbench" +
        std::to_string(id) + "\", \"ctl-block\": \"" + folder +
        "/vyn.map\", \"max-routes\": \"16\", " + "\"channel-private-key\": \"" + hex(priv, 64) +
        "\", \"channel-public-key\": \"" + hex(pub, 32) +
        "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
        "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
        "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
        route(id, argv[3]) + ", " + route(peer, argv[4]) +
        "], \"address-conf\": [{\"attribute\": \"n\", \"node-id\": \"" + std::to_string(peer) +
        "\", \"address-v4\": \"" + endpoint.substr(0, colon) + "\", \"port\": \"" +
        endpoint.substr(colon + 1) + "\"}]}";

    // The engine's threads inherit a mask without the stop signals; this thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    int64_t index = -1;
    if (start_vyn(json.c_str(), &index) != 0) {
        fprintf(stderr, "vyn_start_node: start_vyn failed\n");
        std::filesystem::remove_all(folder);
        return 1;
    }
    printf("vyn_start_node %llu up in slot %lld\n", static_cast<unsigned long long>(id),
           static_cast<long long>(index));
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    const int rc = stop_vyn(static_cast<uint64_t>(index));
    std::filesystem::remove_all(folder);
    return rc == 0 ? 0 : 1;
}
