// Helpers of the engine's end-to-end tests: node keys, a temporary folder, start
// configurations' route entries and a ping from inside a namespace.
#pragma once

#include <string>

#include "netns.h"
#include "temp_dir.h"
#include "vyn_engine.h"

namespace engine_e2e {

struct Keys {
    std::string priv, pub;
};

// A fresh channel key pair from the engine's own key maker.
inline Keys new_keys() {
    char priv_hex[129], pub_hex[65];
    if (::make_keys(priv_hex, pub_hex) != 0) return {};
    return {priv_hex, pub_hex};
}

using Folder = TempDir;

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
