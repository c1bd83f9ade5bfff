// One engine instance of the tunnel benchmark started the way the daemon starts it: a JSON
// start configuration through start_vyn, stopped with stop_vyn at SIGTERM or SIGINT.
//
//   vyn_start_node ID PEER_ID TUN4 PEER_TUN4 PEER_ENDPOINT [PORT]
//
// Node ids name the tun address given (/24); the peer is reached at PEER_ENDPOINT
// ("a.b.c.d:port"); both ends derive their Ed25519 and Curve25519 keys from the node ids.
// The link is keyed by the Noise handshake ("crypto": "noise", the default pre-shared key),
// unless BENCH_CRYPTO names another mode.
//
// BENCH_PQC_KEYS=DIR takes the post-quantum road instead (enterprise crypto, ML-KEM-1024,
// ML-DSA-87), with the signature keys that "vyn_start_node --pqc-keys DIR" wrote for ids 1
// and 2. BENCH_HANDSHAKE_TRACE=1 watches this node's record of the peer in the control block
// and prints, in microseconds of the wall clock, when start_vyn returned, when the record first
// showed a phase-1 request (key status 1; 0 when never seen), a Noise handshake under way
// (message 1 written or read) and the handshake complete:
//   handshake ID up=US key1=US hs1=US done=US
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "noise/protocol.h"
#include "vyn_binary.h"
#include "vyn_ctl_block.h"
#include "vyn_engine.h"
#include "vyn_node.h"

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

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    return text;
}

uint64_t wall_usec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Polls the peer's record until its handshake is complete (at most 20 s) and prints the times.
void trace_handshake(const std::string &ctl, uint64_t id, uint64_t peer, uint64_t up) {
    vyn_ctl_block *block = vyn_get_ctl_block(ctl.c_str(), 0);
    if (block == nullptr) return;
    const uint8_t *records = vyn_ctl_block_node_records(block);
    const vyn_node *node = nullptr;
    for (uint32_t i = 0; i < vyn_ctl_block_node_capacity(block) && node == nullptr; i++) {
        const auto *n =
            reinterpret_cast<const vyn_node *>(records + size_t{i} * VYN_NODE_RECORD_SIZE);
        if (n->in_use != 0 && n->node_id == peer) node = n;
    }
    uint64_t key1 = 0, hs1 = 0, done = 0;
    while (node != nullptr && done == 0 && wall_usec() - up < 20000000u) {
        const uint32_t hs = __atomic_load_n(&node->handshake_status, __ATOMIC_ACQUIRE);
        const uint32_t key = __atomic_load_n(&node->key_status, __ATOMIC_ACQUIRE);
        const uint64_t now = wall_usec();
        if (key1 == 0 && key == 1) key1 = now;
        if (hs1 == 0 && hs != 0) hs1 = now;
        if (hs == 2) done = now;
        // A short sleep: the poller must not take the CPU that the handshake needs; it sees a
        // change within the sleep plus the scheduler's delay.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    printf("handshake %llu up=%llu key1=%llu hs1=%llu done=%llu\n",
           static_cast<unsigned long long>(id), static_cast<unsigned long long>(up),
           static_cast<unsigned long long>(key1), static_cast<unsigned long long>(hs1),
           static_cast<unsigned long long>(done));
    fflush(stdout);
    vyn_ctl_block_release(block);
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

// "--pqc-keys DIR": ML-DSA-87 key pairs of nodes 1 and 2 as hex files ID.priv and ID.pub.
int write_pqc_keys(const std::string &dir) {
    std::string priv(16384, '\0'), pub(16384, '\0');
    for (int id = 1; id <= 2; id++) {
        if (make_keys_pqc_ds("ml-dsa-87", priv.data(), pub.data()) != 0) return 1;
        std::ofstream(dir + "/" + std::to_string(id) + ".priv") << priv.c_str();
        std::ofstream(dir + "/" + std::to_string(id) + ".pub") << pub.c_str();
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--pqc-keys") return write_pqc_keys(argv[2]);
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
    const char *pqc_dir = getenv("BENCH_PQC_KEYS");
    const bool pqc = pqc_dir != nullptr && *pqc_dir != 0;
    std::string pqc_conf, reassembly = "off";
    auto peer_route = [&](uint64_t n, const std::string &tun4) {
        std::string r = route(n, tun4);
        if (!pqc) return r;
        r.pop_back();  // the closing brace
        return r + ", \"enterprise-crypto-enabled\": \"true\", \"pqc-sign-public-key\": \"" +
               read_text(std::string(pqc_dir) + "/" + std::to_string(n) + ".pub") + "\"}";
    };
    if (pqc) {
        const std::string base = std::string(pqc_dir) + "/" + std::to_string(id);
        pqc_conf =
            "\"enterprise-crypto-enabled\": \"true\", \"pqc-kem-algo-type\": "
            "\"ml-kem-1024\", \"pqc-ds-algo-type\": \"ml-dsa-87\", "
            "\"pqc-sign-private-key\": \"" +
            read_text(base + ".priv") + "\", \"pqc-sign-public-key\": \"" +
            read_text(base + ".pub") + "\", ";
        // The signed phase-1 frames travel as fragments.
        reassembly = "on";
    }
    const std::string json =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(id) + "\", \"listen\": \"" + port +
        "\", \"crypto\": \"" + crypto + "\", " + pqc_conf +
        "\"ipv4-only\": \"on\", \"ifname\": \"zvbench" + std::to_string(id) +
        "\", \"ctl-block\": \"" + folder + "/vyn.map\", \"max-routes\": \"16\", " +
        "\"channel-private-key\": \"" + hex(priv, 64) + "\", \"channel-public-key\": \"" +
        hex(pub, 32) + "\", \"ckc-private-key\": \"" + noise_priv + "\", \"ckc-public-key\": \"" +
        noise_pub +
        "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
        "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
        "\"reassembly-worker\": \"" +
        reassembly + "\"}, \"route-conf\": [" + peer_route(id, argv[3]) + ", " +
        peer_route(peer, argv[4]) + "], \"address-conf\": [{\"attribute\": \"n\", \"node-id\": \"" +
        std::to_string(peer) + "\", \"address-v4\": \"" + endpoint.substr(0, colon) +
        "\", \"port\": \"" + endpoint.substr(colon + 1) + "\"}]}";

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
    const uint64_t up = wall_usec();
    printf("vyn_start_node %llu up in slot %lld\n", static_cast<unsigned long long>(id),
           static_cast<long long>(index));
    fflush(stdout);
    const char *trace = getenv("BENCH_HANDSHAKE_TRACE");
    if (trace != nullptr && *trace == '1') {
        trace_handshake(std::string(folder) + "/vyn.map", id, peer, up);
    }
    int sig = 0;
    sigwait(&stop, &sig);
    const int rc = stop_vyn(static_cast<uint64_t>(index));
    std::filesystem::remove_all(folder);
    return rc == 0 ? 0 : 1;
}
