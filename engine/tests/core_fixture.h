// Engine cores for tests and the tunnel benchmark, built without the start-configuration
// reader: a configuration record with the reader's defaults, the local node and its peers with
// keys derived from their ids, and either the Linux tun driver or an in-memory one (a datagram
// socket pair, the test holding the far end), so that two cores can run in one process on
// loopback UDP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_drv_linux.h"

namespace fixture {

struct Peer {
    uint64_t id = 0;
    std::string tun4;  // the node's tun address
    std::string netmask = "255.255.255.0";
    std::string tun6;                 // optional
    std::string endpoint;             // optional configured address "a.b.c.d:port"
    uint8_t type = 0;                 // node type bits
    std::vector<std::string> routed;  // "192.168.7.0/24": IPv4 subnets behind the node
};

struct Options {
    uint64_t local_id = 1;
    std::vector<Peer> nodes;  // the local node among them
    std::string dir;          // control block and scripts folder; a temporary one when empty
    const vyn_tun_drv *drv = nullptr;  // null: the in-memory driver
    uint32_t capacity = 64;            // node slots
    // Configured subnets whose system routes the core start adds.
    std::vector<std::string> subnets;
    bool verbose = false;  // console log lines at level 3
    // What the in-memory device offloads (VYN_TUN_*): with VYN_TUN_VNET_HDR every packet the
    // test writes to or reads from tun_peer carries a virtio-net header.
    uint8_t tun_offload = 0;
};

// The record as the configuration reader leaves an empty "node-conf", with the workers this
// build has not got switched off, ports 0 (bound at start) and the control block in dir.
void default_conf(vyn_conf *conf, const std::string &dir);

// A new core (not started) with conf applied over the defaults by the caller. Null, with the
// reason on standard error, when something cannot be made.
vyn_core *create(const vyn_conf &conf, const Options &opt);

// The Ed25519 key pair every fixture node derives from its id.
void node_keys(uint64_t id, uint8_t public_key[32], uint8_t private_key[64]);

// The in-memory tun driver: open makes a datagram socket pair, keeps one end as the tun
// descriptor and hands the other to the test (tun_peer); routes are recorded. It has one
// queue.
extern const vyn_tun_drv memory_tun;
int tun_peer(const vyn_core *core);
struct RouteCall {
    bool add;
    bool v6;
    std::string dst;
    int prefix;
};
std::vector<RouteCall> routes(const vyn_core *core);

// Starts the primary loop on a thread of its own (as the instance thread does) and, for stop,
// requests its end; the core's stop then waits for it.
void start_loop(vyn_core *core);
void join_loop(vyn_core *core);

// Stops (when started) and releases.
void destroy(vyn_core *core);

}  // namespace fixture
