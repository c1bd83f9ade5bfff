// What the engine's control costs the data path: the IP filter with 32 rules against no filter
// on the in-process tunnel (two cores on loopback UDP, every data-path thread running), measured
// side by side; the time to apply 8192 route adds and their deletes; and the largest gap in a
// packet stream through the tunnel while such an update is applied.
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "packet_util.h"
#include "vyn_conf.h"
#include "vyn_conf_ip_filter.h"
#include "vyn_conf_peer.h"
#include "vyn_node.h"
#include "vyn_pf_filter.h"
#include "vyn_update.h"

namespace {

using Clock = std::chrono::steady_clock;

// 32 rules that match none of the benchmark's packets, so every one is tested per new flow.
void add_rules(vyn_core *core) {
    std::string rules = "{\"ip-filter-conf\": [";
    for (int i = 0; i < 32; i++) {
        rules += std::string(i ? ", " : "") + "{\"ruleId\": " + std::to_string(i + 1) +
                 ", \"action\": \"deny\", \"protocol\": \"tcp\", \"src-subnet-v4\": \"172.16." +
                 std::to_string(i) + ".0\", \"src-subnet-v4-netmask\": \"255.255.255.0\", " +
                 "\"dst-port\": \"" + std::to_string(1000 + i) + "\"}";
    }
    rules += "]}";
    json_object *doc = vyn_json_parse_text(rules.c_str());
    ip_filter_config_from_json(core, doc, core->ip_filters);
    // Drops the reference that parsing returned, once the rules have been read from the document.
    json_object_put(doc);
}

// Two cores in one process, node 1 in `a` and node 2 in `b`, joined over loopback UDP. A packet
// written to `tun_a` enters the first core as if from its tun device, crosses the tunnel and is
// read from `tun_b`. The object owns both cores and destroys them at the end of the benchmark.
struct Tunnel {
    vyn_core *a = nullptr;
    vyn_core *b = nullptr;
    int tun_a = -1, tun_b = -1;

    // `filter` switches the filter on in both cores. `capacity` goes to the fixture for each core
    // and must leave room for the routes a benchmark adds later.
    Tunnel(bool filter, uint32_t capacity = 64) {
        // Both ports are chosen before either core exists, because each core's node list carries
        // the endpoints of both sides.
        const uint16_t pa = free_port(), pb = free_port();
        std::vector<fixture::Peer> nodes(2);
        nodes[0].id = 1;
        nodes[0].tun4 = "10.1.0.1";
        nodes[0].endpoint = "127.0.0.1:" + std::to_string(pa);
        nodes[1].id = 2;
        nodes[1].tun4 = "10.1.0.2";
        nodes[1].endpoint = "127.0.0.1:" + std::to_string(pb);
        for (int side = 0; side < 2; side++) {
            vyn_conf c;
            fixture::default_conf(&c, "");
            c.address_families = 1;
            c.pf_filter = filter ? 1 : 0;
            c.max_heap_blocks = 262144;
            snprintf(c.listen4, sizeof c.listen4, "127.0.0.1");
            c.listen4_ports[0] = side == 0 ? pa : pb;
            fixture::Options o;
            o.local_id = static_cast<uint64_t>(side + 1);
            o.nodes = nodes;
            o.capacity = capacity;
            vyn_core *core = fixture::create(c, o);
            if (core == nullptr) abort();
            // The rules go in between creation and start, so the data path begins with the whole
            // rule set.
            if (filter) add_rules(core);
            if (vyn_core_start(core) != 0) abort();
            fixture::start_loop(core);
            (side == 0 ? a : b) = core;
        }
        // Both directions are waited for, because one side may reach its peer before the other
        // does. Set-up time thus stays out of the measurement.
        eventually([&] {
            return vyn_node_udp_reachable(vyn_node_find(a, 2)) &&
                   vyn_node_udp_reachable(vyn_node_find(b, 1));
        });
        tun_a = fixture::tun_peer(a);
        tun_b = fixture::tun_peer(b);
    }
    ~Tunnel() {
        fixture::destroy(a);
        fixture::destroy(b);
    }
};

// Packets of 64 UDP flows (cached decisions after their first packet), 1200 bytes each (the
// in-memory tun device's MTU is 1280).
std::vector<Packet> flows() {
    std::vector<Packet> out;
    for (int f = 0; f < 64; f++) {
        // 1172 bytes of payload, 8 of UDP header and 20 of IPv4 header make the 1200.
        Packet p = ipv4_packet("10.1.0.1", "10.1.0.2", 1172);
        // Byte 20 is the first after a 20-byte IPv4 header, which is the high byte of the UDP
        // source port. Each value of f therefore gives a flow of its own.
        p[20] = static_cast<uint8_t>(f);
        out.push_back(p);
    }
    return out;
}

void BM_TunnelThroughput(benchmark::State &state) {
    Tunnel t(state.range(0) != 0);
    const std::vector<Packet> packets = flows();
    // A whole window is sent before anything is read, so at most 32 new packets are put in flight
    // per iteration. Two iterations go once through the 64 flows.
    constexpr int kWindow = 32;
    uint64_t bytes = 0, lost = 0;
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWindow; i++) {
            const Packet &p = packets[next++ % packets.size()];
            send(t.tun_a, p.data(), p.size(), 0);
        }
        for (int i = 0; i < kWindow; i++) {
            const Packet got = read_packet(t.tun_b, 200);
            if (got.empty()) {
                // An empty read ends the window, and the packets not yet read count as lost: at i
                // = 30 that is 2. Lost packets add nothing to `bytes`, so they lower the reported
                // throughput.
                lost += static_cast<uint64_t>(kWindow - i);
                break;
            }
            bytes += got.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["lost"] = static_cast<double>(lost);
}
// Real time is used because the cores work on their own threads, which the CPU time of the
// benchmark's thread would not show.
BENCHMARK(BM_TunnelThroughput)->ArgName("filter")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);

// Builds a complete route configuration: the local node, its peer and `extra` further nodes. The
// first two are in every list, so going from a long list to a short one keeps the tunnel's own
// nodes.
std::vector<vyn_conf_node> routes(uint64_t local, uint64_t peer, int extra) {
    std::vector<vyn_conf_node> list;
    auto add = [&](uint64_t id, const char *tun) {
        vyn_conf_node e{};
        e.node_id = id;
        snprintf(e.tun_ipv4, sizeof e.tun_ipv4, "%s", tun);
        snprintf(e.tun_ipv4_netmask, sizeof e.tun_ipv4_netmask, "255.255.255.0");
        list.push_back(e);
    };
    add(local, local == 1 ? "10.1.0.1" : "10.1.0.2");
    add(peer, peer == 1 ? "10.1.0.1" : "10.1.0.2");
    for (int i = 0; i < extra; i++) {
        char tun[16];
        const int id = 100 + i;
        // Ids start at 100, clear of nodes 1 and 2. The last byte runs from 1 to 250, the third
        // from 0 to 249, and the second goes up every 250 * 250 = 62500 ids. Id 349 gives
        // 10.2.1.100. No address falls into 10.1.x.x, where the tunnel's nodes are.
        snprintf(tun, sizeof tun, "10.%d.%d.%d", 2 + id / 62500, id / 250 % 250, id % 250 + 1);
        add(static_cast<uint64_t>(id), tun);
    }
    return list;
}

// 8192 route adds, then an update that deletes them, on a core without traffic.
void BM_RouteAddDelete8192(benchmark::State &state) {
    vyn_conf c;
    fixture::default_conf(&c, "");
    c.max_heap_blocks = 262144;
    fixture::Options o;
    o.local_id = 1;
    o.capacity = VYN_UPDATE_MAX_ROUTES + 8;
    fixture::Peer local;
    local.id = 1;
    local.tun4 = "10.1.0.1";
    o.nodes = {local};
    vyn_core *core = fixture::create(c, o);
    // The extra nodes and the peer together make VYN_UPDATE_MAX_ROUTES remote entries; the local
    // node comes on top, which the capacity above allows for.
    const std::vector<vyn_conf_node> full = routes(1, 2, VYN_UPDATE_MAX_ROUTES - 1);
    const std::vector<vyn_conf_node> small = routes(1, 2, 0);
    double add_ms = 0, del_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        update_route_config(core, full.data(), static_cast<int>(full.size()));
        auto t1 = Clock::now();
        // Returning to the short list is both the timed delete and what lets the next iteration
        // add the routes again.
        update_route_config(core, small.data(), static_cast<int>(small.size()));
        auto t2 = Clock::now();
        add_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        del_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    state.counters["add_ms"] = benchmark::Counter(add_ms, benchmark::Counter::kAvgIterations);
    state.counters["delete_ms"] = benchmark::Counter(del_ms, benchmark::Counter::kAvgIterations);
    fixture::destroy(core);
}
BENCHMARK(BM_RouteAddDelete8192)->Unit(benchmark::kMillisecond)->Iterations(3);

// The largest gap between packets arriving at the far end of the tunnel while 8192 routes are
// added to and deleted from the sending core.
void BM_RouteUpdateUnderTraffic(benchmark::State &state) {
    Tunnel t(false, VYN_UPDATE_MAX_ROUTES + 8);
    // Here the local node and the peer count towards the limit, so the full list has exactly
    // VYN_UPDATE_MAX_ROUTES entries.
    const std::vector<vyn_conf_node> full = routes(1, 2, VYN_UPDATE_MAX_ROUTES - 2);
    const std::vector<vyn_conf_node> small = routes(1, 2, 0);
    double worst_gap_ms = 0, apply_ms = 0;
    for (auto _ : state) {
        std::atomic<bool> run{true};
        std::atomic<int64_t> max_gap_us{0};
        std::thread sender([&] {
            const Packet p = ipv4_packet("10.1.0.1", "10.1.0.2", 200);
            while (run.load()) {
                send(t.tun_a, p.data(), p.size(), 0);
                // The pause sets the floor of the measurement: even an undisturbed stream shows
                // gaps of about 0.2 ms or more.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::thread receiver([&] {
            auto last = Clock::now();
            while (run.load()) {
                // An empty read leaves `last` alone, so a silence longer than one read still
                // counts as a single gap when the next packet arrives.
                if (read_packet(t.tun_b, 100).empty()) continue;
                const auto now = Clock::now();
                const int64_t gap =
                    std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
                if (gap > max_gap_us.load()) max_gap_us.store(gap);
                last = now;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Forgets the gaps from the start of the two threads, so that the result is about the
        // update.
        max_gap_us.store(0);
        const auto t0 = Clock::now();
        update_route_config(t.a, full.data(), static_cast<int>(full.size()));
        update_route_config(t.a, small.data(), static_cast<int>(small.size()));
        apply_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The stream runs on after the update, because a gap is recorded only when the packet that
        // ends it arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run.store(false);
        sender.join();
        receiver.join();
        const double gap_ms = static_cast<double>(max_gap_us.load()) / 1000.0;
        // The largest gap over all iterations is kept, while the apply time is averaged.
        if (gap_ms > worst_gap_ms) worst_gap_ms = gap_ms;
    }
    state.counters["apply_ms"] = benchmark::Counter(apply_ms, benchmark::Counter::kAvgIterations);
    state.counters["max_gap_ms"] = worst_gap_ms;
}
BENCHMARK(BM_RouteUpdateUnderTraffic)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
