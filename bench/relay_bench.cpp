// Throughput of the relayed paths against the direct encrypted path, in one run and between
// the same namespaces: a TCP transfer from node 1 to node 2 through the tunnel
//
//   direct     node 1 ---- UDP ---- node 2
//   forward    node 1 -- UDP -- node 4 (forward node "f") -- UDP -- node 2;  UDP 1 <-> 2 dropped
//   websocket  node 1 -- TCP -- node 3 (websocket relay) -- TCP -- node 2;   all UDP of 1, 2
//   dropped
//
//   [ns 0] node 1   [ns 1] node 2   [ns 2] node 3, relay (TCP 9300)   [ns 3] node 4, forward
//      +---------------+---------------+------------------------------+--- bridge br0
//
// Every instance speaks Noise ("crypto": "noise"). Each benchmark reports MB/s; the relayed
// ones also their ratio to the direct path (`vs_direct`, target at least 0.5). BENCH_MB sets
// the transfer size (default 200). Needs root (namespaces, tun devices).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"

namespace {

using zelvor::test::NetnsTopology;

// Starts a set of engine instances in four namespaces, blocks the UDP paths that the chosen route
// must not use, and times one TCP transfer through the tunnel. run_path drives it all: drop_udp
// sets the firewall, config writes the JSON for each node, and start_vyn launches the instances.
// The namespaces, keys and last direct speed live in one shared object, so the direct benchmark
// must run before a relayed one can report a ratio. Nodes count from 1, while hosts and key slots
// count from 0.
enum class Path { direct, forward, websocket };

struct Keys {
    std::string priv, pub, noise_priv, noise_pub;
};

// State that outlives a single benchmark. A direct_mbs of 0 means that no direct transfer has been
// measured yet.
struct Bench {
    std::unique_ptr<NetnsTopology> topo;
    engine_e2e::Folder folder;
    Keys keys[4];
    double direct_mbs = 0;
    int run = 0;
};

// Builds the namespaces and keys on the first call only. run_path checks for root before calling
// it, so a run without root creates no namespaces.
Bench &bench() {
    static Bench b;
    if (!b.topo) {
        b.topo = std::make_unique<NetnsTopology>(4);
        for (Keys &k : b.keys) {
            char priv[129], pub[65], npriv[65] = {0}, npub[65] = {0};
            if (make_keys(priv, pub) == 0 && make_keys_noise(npriv, npub) == 0) {
                k = {priv, pub, npriv, npub};
            }
        }
    }
    return b;
}

// For node 2 in run 1 this gives listen port 9102, control block vyn2-1.map and interface zs_tun1.
// The run number gives each benchmark its own control block file in the shared folder.
std::string config(Bench &b, int self, Path path) {
    const Keys &k = b.keys[self - 1];
    const NetnsTopology &topo = *b.topo;
    std::string text =
        "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
        std::to_string(self) + "\", \"crypto\": \"noise\", \"ctl-block\": \"" + b.folder.path() +
        "/vyn" + std::to_string(self) + "-" + std::to_string(b.run) +
        ".map\", \"max-routes\": \"16\", \"ifname\": \"zs_tun" + std::to_string(self - 1) +
        "\", \"channel-private-key\": \"" + k.priv + "\", \"channel-public-key\": \"" + k.pub +
        "\", \"ckc-private-key\": \"" + k.noise_priv + "\", \"ckc-public-key\": \"" + k.noise_pub +
        "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
        "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
        "\"reassembly-worker\": \"off\"}, \"route-conf\": [";
    // The routes name all four nodes whatever the path, including the node itself and those not
    // started in this run.
    for (int n = 1; n <= 4; n++) {
        if (n > 1) text += ", ";
        text += "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
                std::to_string(n) + "\", \"tun-ipv4-netmask\": \"255.255.255.0\", " +
                "\"channel-public-key\": \"" + b.keys[n - 1].pub + "\", \"ckc-public-key\": \"" +
                b.keys[n - 1].noise_pub + "\"}";
    }
    text += "], \"address-conf\": [";
    bool first = true;
    // Node 3 is left out because it is reached through the websocket settings below, and node 4 is
    // listed only on the forward path. On that path node 1 gets node 2 as "n" and node 4 as "f".
    for (int n : {1, 2, 4}) {
        if (n == self || (n == 4 && path != Path::forward)) continue;
        // The comma depends on what was written, not on n, since the node's own entry is skipped:
        // for node 1 the first entry is node 2.
        if (!first) text += ", ";
        first = false;
        const char *attribute = n == 4 ? "f" : "n";
        text += "{\"attribute\": \"" + std::string(attribute) + "\", \"node-id\": \"" +
                std::to_string(n) + "\", \"address-v4\": \"" + topo.host(n - 1).ipv4 +
                "\", \"port\": \"910" + std::to_string(n) + "\"}";
    }
    text += "]";
    if (path == Path::websocket) {
        text += ", \"websocket-conf\": {";
        // Node 3 takes the server role; the others become clients that connect to its address on
        // port 9300.
        if (self == 3) {
            text += "\"websocket-server\": {\"node-id\": \"3\", \"listen\": \"9300\"}";
        } else {
            text += "\"websocket-client\": {\"node-id\": \"" + std::to_string(self) +
                    "\"}, \"websocket-nodes\": [{\"node-id\": \"3\", \"address-v4\": \"" +
                    topo.host(2).ipv4 + "\", \"port\": \"9300\"}]";
        }
        text += "}";
    }
    return text + "}";
}

// Drops UDP in and out of a host: all of it, or only to and from one address.
void drop_udp(const NetnsTopology &topo, int host, const std::string &other) {
    // Removing the table first makes each call replace the earlier rules instead of adding to
    // them. The outcome is ignored, because on a first call there is no table to delete.
    topo.run(host, {"nft", "delete", "table", "inet", "vyn_bench"});
    // "-" only clears the rules, an empty string drops all UDP, and anything else is taken as the
    // one IPv4 address to block.
    if (other == "-") return;
    topo.run(host, {"nft", "add", "table", "inet", "vyn_bench"});
    for (std::string hook : {"input", "output"}) {
        topo.run(host, {"nft", "add", "chain", "inet", "vyn_bench", hook, "{", "type", "filter",
                        "hook", hook, "priority", "0", ";", "}"});
        std::vector<std::string> rule = {"nft", "add", "rule", "inet", "vyn_bench", hook};
        if (!other.empty()) {
            // The peer is the source of incoming packets and the destination of outgoing ones, so
            // each hook matches a different field.
            rule.insert(rule.end(), {"ip", hook == "input" ? "saddr" : "daddr", other});
        }
        rule.insert(rule.end(), {"meta", "l4proto", "udp", "drop"});
        topo.run(host, rule);
    }
}

void run_path(benchmark::State &state, Path path) {
    if (!zelvor::test::running_as_root()) {
        state.SkipWithError("needs root (namespaces, tun devices)");
        return;
    }
    Bench &b = bench();
    const NetnsTopology &topo = *b.topo;
    // Must come before config is called, which puts this number in the control block names.
    b.run++;
    for (int h = 0; h < 4; h++) drop_udp(topo, h, "-");
    if (path == Path::forward) {
        // Only UDP between nodes 1 and 2 is blocked, on both ends, so each can still reach node 4.
        drop_udp(topo, 0, topo.host(1).ipv4);
        drop_udp(topo, 1, topo.host(0).ipv4);
    } else if (path == Path::websocket) {
        // With all UDP blocked at both ends, traffic between them has only the TCP connections to
        // node 3 left.
        drop_udp(topo, 0, "");
        drop_udp(topo, 1, "");
    }
    std::vector<int> order = {1, 2};
    // The relay goes to the front, so it is started before the two nodes that depend on it: 4, 1,
    // 2 here.
    if (path == Path::forward) order.insert(order.begin(), 4);
    if (path == Path::websocket) order.insert(order.begin(), 3);
    std::vector<int64_t> started;
    for (int self : order) {
        // Each instance must start inside its own node's namespace; the guard lasts for one turn
        // of the loop.
        NetnsTopology::Enter enter(topo, self - 1);
        int64_t index = -1;
        if (start_vyn(config(b, self, path).c_str(), &index) != 0) {
            // Leaves the loop but not the function, so the instances already started are still
            // stopped at the end.
            state.SkipWithError("an instance did not start");
            break;
        }
        started.push_back(index);
    }
    const char *mb = getenv("BENCH_MB");
    // The shift turns mebibytes into bytes: the default 200 becomes 209,715,200.
    const uint64_t total = (mb != nullptr ? strtoull(mb, nullptr, 10) : 200) << 20;
    // Waits for the tunnel to carry a ping before timing, so path setup is not counted in the
    // transfer. It is skipped when an instance failed to start.
    if (started.size() == order.size() && !engine_e2e::ping_within(topo, 0, "10.77.0.2", 90)) {
        state.SkipWithError("no path between nodes 1 and 2");
    }
    for (auto _ : state) {
        if (state.error_occurred()) break;
        const engine_e2e::Transfer t = engine_e2e::transfer(topo, total);
        // A transfer counts only if it reports no failure, the full size arrived and both ends
        // agree on got and sent.
        if (!t.failure.empty() || t.received != total || t.got != t.sent) {
            state.SkipWithError(("transfer failed: " + t.failure).c_str());
            break;
        }
        // The transfer's own time is reported, which leaves out whatever else the call does.
        state.SetIterationTime(t.seconds);
        const double mbs = static_cast<double>(total) / (1 << 20) / t.seconds;
        state.counters["MB/s"] = mbs;
        if (path == Path::direct) {
            b.direct_mbs = mbs;
        } else if (b.direct_mbs > 0) {
            // For example, 60 MB/s relayed after 100 MB/s direct gives 0.6. If the direct
            // benchmark was filtered out or failed, the counter is left out.
            state.counters["vs_direct"] = mbs / b.direct_mbs;
        }
    }
    // Reached after errors as well, so neither instances nor firewall rules carry over into the
    // next benchmark.
    for (int64_t index : started) stop_vyn(static_cast<uint64_t>(index));
    for (int h = 0; h < 4; h++) drop_udp(topo, h, "-");
}

void BM_Direct(benchmark::State &state) {
    run_path(state, Path::direct);
}
void BM_ForwardNode(benchmark::State &state) {
    run_path(state, Path::forward);
}
void BM_WebsocketRelay(benchmark::State &state) {
    run_path(state, Path::websocket);
}

// In this order: the relayed paths compare themselves with the direct one.
BENCHMARK(BM_Direct)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// A single iteration means one transfer per setup, and manual time makes the benchmark use the
// value given to SetIterationTime.
BENCHMARK(BM_ForwardNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
