// Helpers of the engine's end-to-end tests: node keys, a temporary folder, start
// configurations' route entries, a ping from inside a namespace and the fixture that stops
// the instances a test started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

// A node's channel key pair and its Noise static key pair, for instances with "crypto": "noise".
struct NoiseKeys {
    std::string priv, pub, noise_priv, noise_pub;
};

inline NoiseKeys new_noise_keys() {
    char priv[129], pub[65], npriv[65] = {0}, npub[65] = {0};
    if (::make_keys(priv, pub) != 0 || ::make_keys_noise(npriv, npub) != 0) return {};
    return {priv, pub, npriv, npub};
}

// A route-conf entry of node n (tun 10.77.0.n/24) with both its public keys.
inline std::string noise_route(int n, const NoiseKeys keys[]) {
    return "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
           std::to_string(n) + "\", \"tun-ipv4-netmask\": \"255.255.255.0\", " +
           "\"channel-public-key\": \"" + keys[n - 1].pub + "\", \"ckc-public-key\": \"" +
           keys[n - 1].noise_pub + "\"}";
}

// The node-conf keys of instance n with its keys ("crypto": "noise"): node id, listen port
// 910n, control block in folder, tun zs_tun<n-1>.
inline std::string noise_node_conf(int n, const NoiseKeys &k, const std::string &folder) {
    return "\"nodeid\": \"" + std::to_string(n) + "\", \"listen\": \"910" + std::to_string(n) +
           "\", \"crypto\": \"noise\", \"ctl-block\": \"" + folder + "/vyn" + std::to_string(n) +
           ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" + std::to_string(n - 1) +
           "\", \"channel-private-key\": \"" + k.priv + "\", \"channel-public-key\": \"" + k.pub +
           "\", \"ckc-private-key\": \"" + k.noise_priv + "\", \"ckc-public-key\": \"" +
           k.noise_pub + "\"";
}

inline bool ping(const zelvor::test::NetnsTopology &topo, int host, const std::string &address) {
    return topo.run(host, {"ping", "-c", "1", "-W", "1", address}) == 0;
}

// A ping retried until it answers or the moment has passed.
inline bool ping_until(const zelvor::test::NetnsTopology &topo, int host,
                       const std::string &address, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        if (ping(topo, host, address)) return true;
    }
    return false;
}

// A ping retried until it answers or the seconds are over.
inline bool ping_within(const zelvor::test::NetnsTopology &topo, int host,
                        const std::string &address, int seconds) {
    return ping_until(topo, host, address,
                      std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

// The fixture of a test that starts engine instances in namespaces of its own: teardown stops
// every instance recorded in m_index, then removes the namespaces.
class Instances : public testing::Test {
  protected:
    void SetUp() override { ZELVOR_REQUIRE_ROOT(); }
    void TearDown() override {
        for (int64_t &index : m_index) {
            if (index >= 0) {
                EXPECT_EQ(stop_vyn(static_cast<uint64_t>(index)), 0);
            }
            index = -1;
        }
        m_topo.reset();
    }

    Folder m_folder;
    std::unique_ptr<zelvor::test::NetnsTopology> m_topo;
    int64_t m_index[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // node n at n - 1
};

}  // namespace engine_e2e
