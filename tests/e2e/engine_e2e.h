// Helpers of the engine's end-to-end tests: node keys made from a seed byte, a temporary
// folder, start configurations' route entries and a ping from inside a namespace.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ed25519/ed25519.h"
#include "netns.h"
#include "vyn_binary.h"

namespace engine_e2e {

struct Keys {
    std::string priv, pub;
};

inline Keys make_keys(uint8_t seed_byte) {
    uint8_t seed[32], pub[32], priv[64];
    memset(seed, seed_byte, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
    char priv_hex[129], pub_hex[65];
    vyn_bin2hex_string(priv, 64, priv_hex);
    vyn_bin2hex_string(pub, 32, pub_hex);
    return {priv_hex, pub_hex};
}

class Folder {
  public:
    Folder() {
        char tmpl[] = "/tmp/vyn-e2e-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) m_path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string &path() const { return m_path; }

  private:
    std::string m_path;
};

// A route-conf entry of node n (tun 10.77.0.n/24) with its public key.
inline std::string route(int n, const Keys keys[]) {
    return "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
           std::to_string(n) + "\", \"tun-ipv4-netmask\": \"255.255.255.0\", " +
           "\"channel-public-key\": \"" + keys[n - 1].pub + "\"}";
}

inline bool ping(const zelvor::test::NetnsTopology &topo, int host, const std::string &address) {
    return topo.run(host, {"ping", "-c", "1", "-W", "1", address}) == 0;
}

}  // namespace engine_e2e
