// One engine instance of the tunnel benchmark started the way the daemon starts it: a JSON
// start configuration through start_vyn, stopped with stop_vyn at SIGTERM or SIGINT.
//
//   vyn_start_node ID PEER_ID TUN4 PEER_TUN4 PEER_ENDPOINT [PORT]
//
// Node ids name the tun address given (/24); the peer is reached at PEER_ENDPOINT
// ("a.b.c.d:port"); both ends derive their Ed25519 and Curve25519 keys from the node ids.
// The link is keyed by the Noise handshake ("crypto": "noise", the default pre-shared key),
// unless BENCH_CRYPTO names another mode.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core_fixture.h"
#include "noise/protocol.h"
#include "vyn_binary.h"
#include "vyn_engine.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
    std::string s(2 * n + 1, '\0');
    vyn_bin2hex_string(p, n, s.data());
    s.resize(2 * n);
    return s;
}

// The Curve25519 static key pair of a node, derived from its id (both ends know both).
void noise_keys(uint64_t id, std::string *priv_hex, std::string *pub_hex) {
    const std::string seed = "zvbench noise " + std::to_string(id);
    uint8_t priv[32], pub[32];
    SHA256(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(), priv);
    NoiseDHState *dh = nullptr;
    noise_dhstate_new_by_name(&dh, "25519");
    noise_dhstate_set_keypair_private(dh, priv, 32);
    noise_dhstate_get_public_key(dh, pub, 32);
    noise_dhstate_free(dh);
    *priv_hex = hex(priv, 32);
    *pub_hex = hex(pub, 32);
}

std::string route(uint64_t id, const std::string &tun4) {
    uint8_t pub[32], priv[64];
    fixture::node_keys(id, pub, priv);
    std::string noise_priv, noise_pub;
    noise_keys(id, &noise_priv, &noise_pub);
    return "{\"node-id\": \"" + std::to_string(id) + "\", \"tun-ipv4\": \"" + tun4 +
           "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"channel-public-key\": \"" +
           hex(pub, 32) + "\", \"ckc-public-key\": \"" + noise_pub + "\"}";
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
    std::string noise_priv, noise_pub;
    noise_keys(id, &noise_priv, &noise_pub);
    const char *mode = getenv("BENCH_CRYPTO");
    const std::string crypto = mode != nullptr && *mode != 0 ? mode : "noise";
    const std::string json =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(id) + "\", \"listen\": \"" + port +
        "\", \"crypto\": \"" + crypto + "\", \"ipv4-only\": \"on\", \"ifname\": \"zvbench" +
        std::to_string(id) + "\", \"ctl-block\": \"" + folder +
        "/vyn.map\", \"max-routes\": \"16\", " + "\"channel-private-key\": \"" + hex(priv, 64) +
        "\", \"channel-public-key\": \"" + hex(pub, 32) + "\", \"ckc-private-key\": \"" +
        noise_priv + "\", \"ckc-public-key\": \"" + noise_pub +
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
