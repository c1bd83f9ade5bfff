// Two engine instances that cannot send each other a single UDP datagram reach each other
// through a websocket relay (a third instance running the websocket server), trace their path
// through it, carry 100 MB over TCP intact, and find the relay again after it went away, at the
// reconnect back-off. The relay judges a client's signed auths only by that client's earlier
// ones: clients whose clocks were an hour ahead and are then set right get in again once their
// connections are dropped, and once a client restarts; a client the relay refuses is cut off
// and comes back at its back-off.
//
//   [ns 0] node 1, relay client       [ns 1] node 2, relay client      [ns 2] node 3, relay
//   zs_tun0 10.77.0.1/24              zs_tun1 10.77.0.2/24             zs_tun2 10.77.0.3/24
//   eth0 10.99.0.1                    eth0 10.99.0.2                   eth0 10.99.0.3
//   nft: drop all UDP                 nft: drop all UDP                websocket server TCP 9300
//      |                                 |                                 |
//      +----------------------------- bridge br0 (hub) --------------------+
//
// Nodes 1 and 2 know node 3 only as a websocket relay ("websocket-nodes") and each other's
// address, which UDP never reaches. The instances speak Noise ("crypto": "noise").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"
#include "vyn_time.h"

using engine_e2e::new_noise_keys;
using engine_e2e::noise_node_conf;
using engine_e2e::noise_route;
using Keys = engine_e2e::NoiseKeys;
using engine_e2e::ping;
using engine_e2e::ping_until;
using engine_e2e::ping_within;
using engine_e2e::Transfer;
using engine_e2e::transfer;
using zelvor::test::NetnsTopology;

namespace {

constexpr int kRelay = 3;
constexpr const char *kRelayPort = "9300";

std::string config(int self, const Keys keys[3], const NetnsTopology &topo,
                   const std::string &folder) {
    const Keys &k = keys[self - 1];
    std::string text = "{\"node-conf\": {" + noise_node_conf(self, k, folder) +
                       ", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
                       "\"pkt-tracer-worker\": \"on\", \"discover-in-lan-worker\": \"off\", "
                       "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
                       noise_route(1, keys) + ", " + noise_route(2, keys) + ", " +
                       noise_route(3, keys) + "], \"address-conf\": [";
    bool first = true;
    for (int n = 1; n <= 2; n++) {
        if (n == self) continue;
        if (!first) text += ", ";
        first = false;
        text += "{\"attribute\": \"n\", \"node-id\": \"" + std::to_string(n) +
                "\", \"address-v4\": \"" + topo.host(n - 1).ipv4 + "\", \"port\": \"910" +
                std::to_string(n) + "\"}";
    }
    text += "], \"websocket-conf\": {";
    if (self == kRelay) {
        text += "\"websocket-server\": {\"node-id\": \"3\", \"listen\": \"" +
                std::string(kRelayPort) + "\"}";
    } else {
        text += "\"websocket-client\": {\"node-id\": \"" + std::to_string(self) +
                "\"}, \"websocket-nodes\": [{\"node-id\": \"3\", \"address-v4\": \"" +
                topo.host(kRelay - 1).ipv4 + "\", \"port\": \"" + kRelayPort + "\"}]";
    }
    return text + "}}";
}

// Drops every UDP datagram in and out of the host.
int drop_all_udp(const NetnsTopology &topo, int host) {
    int rc = topo.run(host, {"nft", "add", "table", "inet", "vyn_e2e"});
    for (const char *hook : {"input", "output"}) {
        rc |= topo.run(host, {"nft", "add", "chain", "inet", "vyn_e2e", hook, "{", "type", "filter",
                              "hook", hook, "priority", "0", ";", "}"});
        rc |= topo.run(host, {"nft", "add", "rule", "inet", "vyn_e2e", hook, "meta", "l4proto",
                              "udp", "drop"});
    }
    return rc;
}

// The engine's wall clock for the whole process, shifted by seconds the test changes while the
// instances run. The relay does not read its own clock to judge an auth, so nodes whose clocks
// all run an hour ahead and are then set right look to it like one client whose clock does.
// It can also stand still and be moved on by the test, so that what the engine does after so
// many seconds of its own clock is seen however slowly this machine runs.
class ShiftedClock {
  public:
    ShiftedClock() { vyn_time_set_clock(&m_clock); }
    ~ShiftedClock() { vyn_time_set_clock(nullptr); }
    ShiftedClock(const ShiftedClock &) = delete;
    ShiftedClock &operator=(const ShiftedClock &) = delete;

    void shift(int64_t sec) { m_shift_ns = sec * kNs; }
    // Stands still at the time it shows now.
    void stop() { m_stopped_ns = real_ns() + m_shift_ns.load(); }
    // Moves the standing clock on.
    void advance(int64_t sec) { m_stopped_ns += sec * kNs; }
    // Runs on from where it stood.
    void run() {
        m_shift_ns = m_stopped_ns.load() - real_ns();
        m_stopped_ns = 0;
    }

  private:
    static constexpr int64_t kNs = 1000000000;
    static int64_t real_ns() {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec * kNs + t.tv_nsec;
    }
    static int now(void *arg, timespec *out) {
        auto *self = static_cast<ShiftedClock *>(arg);
        int64_t ns = self->m_stopped_ns.load();
        if (ns == 0) {
            if (clock_gettime(CLOCK_REALTIME, out) != 0) return -1;
            ns = out->tv_sec * kNs + out->tv_nsec + self->m_shift_ns.load();
        }
        out->tv_sec = ns / kNs;
        out->tv_nsec = ns % kNs;
        return 0;
    }
    static void sleep(void *, uint64_t usec) {
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
    }

    std::atomic<int64_t> m_shift_ns{0};
    std::atomic<int64_t> m_stopped_ns{0};  // 0: the clock runs
    vyn_clock m_clock{&ShiftedClock::now, &ShiftedClock::sleep, this};
};

// A named packet counter of the test's nft table on a host: its packets, or -1.
int64_t nft_counter(const NetnsTopology &topo, int host, const std::string &name) {
    std::string out;
    if (topo.run(host, {"nft", "list", "counter", "inet", "vyn_e2e", name}, &out) != 0) return -1;
    const size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + 8));
}

class EngineRelay : public engine_e2e::Instances {
  protected:
    // Starts node self, which knows the others by the keys given (those of the test by default).
    void start(int self, const Keys *keys = nullptr) {
        NetnsTopology::Enter enter(*m_topo, self - 1);
        const std::string text =
            config(self, keys != nullptr ? keys : m_keys, *m_topo, m_folder.path());
        int64_t index = -1;
        ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
        m_index[self - 1] = index;
    }

    Keys m_keys[3];
    // Made by the tests that shift the clock; it outlives the instances, which TearDown stops.
    std::unique_ptr<ShiftedClock> m_clock;
};

TEST_F(EngineRelay, PeersWithoutUdpMeetThroughTheRelayAndFindItAgainAfterItLeft) {
    m_clock = std::make_unique<ShiftedClock>();
    m_topo = std::make_unique<NetnsTopology>(3);
    ASSERT_EQ(drop_all_udp(*m_topo, 0), 0) << "nft is needed";
    ASSERT_EQ(drop_all_udp(*m_topo, 1), 0);
    for (Keys &k : m_keys) k = new_noise_keys();
    for (int self : {3, 1, 2}) start(self);

    const auto began = std::chrono::steady_clock::now();
    // The bounds of the waits in these tests are guards for a loaded machine.
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 120)) << "no path through the relay";
    std::cout << "[ figures  ] first ping through the websocket relay after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s\n";
    EXPECT_TRUE(ping_within(*m_topo, 1, "10.77.0.1", 60));

    // A trace from node 1 to node 2 crosses the relay both ways: the relay answers as a hop
    // and passes the request on, node 2's answer comes back through it.
    uint64_t code = 0;
    ASSERT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 2}", &code, m_index[0]), 0);
    const std::string q = "{\"requestor-uniq-code\": " + std::to_string(code) + "}";
    nlohmann::json trace;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        char out[4096];
        if (get_trace_node_data(const_cast<char *>(q.c_str()), out, sizeof out, m_index[0]) == 0) {
            trace = nlohmann::json::parse(out);
            if (trace["trace-status"] == "Completed") break;
        }
        usleep(200000);
    }
    ASSERT_EQ(trace["trace-status"], "Completed") << trace.dump();
    EXPECT_EQ(trace["hop-list"].back()["dst-node-id"], 2u);

    constexpr uint64_t kTotal = 100ull << 20;
    const Transfer t = transfer(*m_topo, kTotal);
    ASSERT_EQ(t.failure, "");
    std::cout << "[ figures  ] 100 MB through the websocket relay in " << t.seconds << " s ("
              << engine_e2e::mbit_per_s(t, kTotal) << " Mbit/s)\n";
    engine_e2e::expect_intact(t, kTotal);

    // The relay goes away and comes back. Its clients try again after their first back-off
    // step (5 s of the engine's clock), not at once, and then carry traffic again. The engine's
    // clock stands still meanwhile and the test moves it on: the order of what happens is the
    // same on a loaded machine as on a quiet one.
    m_clock->stop();
    ASSERT_EQ(stop_vyn(static_cast<uint64_t>(m_index[kRelay - 1])), 0);
    m_index[kRelay - 1] = -1;
    start(kRelay);
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.2")) << "traffic flowed before any reconnect";
    // (A client stamps the loss with the time of its last turn, up to a second or so before.)
    m_clock->advance(2);
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.2")) << "traffic flowed 2 s into the back-off";
    m_clock->advance(4);
    m_clock->run();
    const auto moved = std::chrono::steady_clock::now();
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 120)) << "the relay was not found again";
    std::cout << "[ figures  ] traffic through the relay again "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count()
              << " s after the clock passed the back-off\n";
}

// When the clocks step back: before the relay drops the connections, or after it, while the
// clients wait out their back-off.
enum class StepBack { BeforeTheDrop, DuringTheBackOff };

const char *name_of(StepBack s) {
    return s == StepBack::BeforeTheDrop ? "BeforeTheDrop" : "DuringTheBackOff";
}
void PrintTo(StepBack s, std::ostream *os) {
    *os << name_of(s);
}

class EngineRelayClockStep : public EngineRelay, public testing::WithParamInterface<StepBack> {
  protected:
    // The relay's side drops its clients' connections, as a reset from the network does. The
    // ping that shows the cut spans a second: the clients have seen the close by its end. The
    // engine's clock stands still meanwhile, so that no back-off can end before the ping,
    // however slowly this machine runs; then it runs on from there.
    bool drop_connections() {
        m_clock->stop();
        std::string dropped;
        const int rc = m_topo->run(
            kRelay - 1, {"ss", "-K", "state", "established", "sport", "=", ":9300"}, &dropped);
        EXPECT_EQ(rc, 0) << "ss -K is needed";
        const bool listed = dropped.find(m_topo->host(0).ipv4) != std::string::npos;
        EXPECT_TRUE(listed) << dropped;
        const bool cut = !ping(*m_topo, 0, "10.77.0.2");
        EXPECT_TRUE(cut) << "traffic flowed before any reconnect";
        m_clock->run();
        return rc == 0 && listed && cut;
    }
};

// Locked out, a client would stay out for the hour its clock ran ahead; the bounds of the waits
// below are guards for a loaded machine, far below that hour.
TEST_P(EngineRelayClockStep, ClientsWhoseClocksWereAnHourAheadGetInAgainAfterTheStepBack) {
    m_clock = std::make_unique<ShiftedClock>();
    m_clock->shift(3600);
    m_topo = std::make_unique<NetnsTopology>(3);
    ASSERT_EQ(drop_all_udp(*m_topo, 0), 0) << "nft is needed";
    ASSERT_EQ(drop_all_udp(*m_topo, 1), 0);
    for (Keys &k : m_keys) k = new_noise_keys();
    for (int self : {3, 1, 2}) start(self);
    ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 120)) << "no path through the relay";

    // The clocks are set right, an hour back, and the relay drops its clients' connections.
    // A running client never stamps lower than it did: its new auths carry on from its last,
    // an hour ahead of every clock now.
    std::chrono::steady_clock::time_point stepped;
    if (GetParam() == StepBack::BeforeTheDrop) {
        m_clock->shift(0);
        stepped = std::chrono::steady_clock::now();
        // The workers take the new time at their next turn (at least once a second).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(drop_connections());
    } else {
        ASSERT_TRUE(drop_connections());
        m_clock->shift(0);
        stepped = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(ping_until(*m_topo, 0, "10.77.0.2", stepped + std::chrono::seconds(180)))
        << "no traffic through the relay within 180 s of the step back";
    std::cout << "[ figures  ] traffic through the relay again "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - stepped).count()
              << " s after the step back\n";

    // Node 1 restarts with its clock right: its first auth is stamped an hour below the last one
    // the relay took from it, on a connection that closed with the old instance.
    ASSERT_EQ(stop_vyn(static_cast<uint64_t>(m_index[0])), 0);
    m_index[0] = -1;
    const auto restarted = std::chrono::steady_clock::now();
    start(1);
    EXPECT_TRUE(ping_until(*m_topo, 0, "10.77.0.2", restarted + std::chrono::seconds(180)))
        << "the restarted client was not taken again within 180 s";
    std::cout << "[ figures  ] traffic through the relay again "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count()
              << " s after node 1 restarted\n";
}

INSTANTIATE_TEST_SUITE_P(Order, EngineRelayClockStep,
                         testing::Values(StepBack::BeforeTheDrop, StepBack::DuringTheBackOff),
                         [](const testing::TestParamInfo<StepBack> &info) {
                             return std::string(name_of(info.param));
                         });

TEST_F(EngineRelay, ARefusedAuthClosesTheConnectionAndTheClientComesBackAtItsBackOff) {
    // The relay knows node 1 by another key (as when the node's key changed and the news has
    // not reached the relay): it refuses every auth node 1 signs.
    m_topo = std::make_unique<NetnsTopology>(3);
    for (Keys &k : m_keys) k = new_noise_keys();
    Keys relay_view[3] = {new_noise_keys(), m_keys[1], m_keys[2]};

    // The relay's host counts node 1's connection attempts and the closes it sends node 1.
    const int relay = kRelay - 1;
    const std::string client = m_topo->host(0).ipv4;
    const auto nft = [&](const std::string &words) {
        std::vector<std::string> argv{"nft"};
        std::istringstream in(words);
        for (std::string w; in >> w;) argv.push_back(w);
        return m_topo->run(relay, argv);
    };
    int rc = nft("add table inet vyn_e2e");
    for (const char *name : {"attempts", "closes"})
        rc |= nft(std::string("add counter inet vyn_e2e ") + name);
    for (const char *hook : {"input", "output"}) {
        rc |= nft(std::string("add chain inet vyn_e2e ") + hook + " { type filter hook " + hook +
                  " priority 0 ; }");
    }
    rc |= nft("add rule inet vyn_e2e input ip saddr " + client + " tcp dport " + kRelayPort +
              " tcp flags & (syn|ack) == syn counter name attempts");
    rc |= nft("add rule inet vyn_e2e output ip daddr " + client + " tcp sport " + kRelayPort +
              " tcp flags & (fin|rst) != 0 counter name closes");
    ASSERT_EQ(rc, 0) << "nft is needed";

    // The engine's clock stands still from the start and the test moves it on: the order of
    // the attempts is then the same however slowly this machine runs.
    m_clock = std::make_unique<ShiftedClock>();
    m_clock->stop();
    start(kRelay, relay_view);
    start(1);
    const auto count = [&](const char *name) { return nft_counter(*m_topo, relay, name); };
    // Waits (a guard for a loaded machine) until the counter reaches n; its last value.
    const auto reaches = [&](const char *name, int64_t n) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int64_t v = count(name);
        while (v >= 0 && v < n && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            v = count(name);
        }
        return v;
    };
    ASSERT_GE(reaches("attempts", 1), 1) << "node 1 never tried the relay";
    ASSERT_GE(reaches("closes", 1), 1) << "the relay did not close the refused connection";
    // A client in a tight loop would be back within milliseconds of the close; this one waits
    // for its back-off (5 s of its clock), which has not begun to run.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(count("attempts"), 1) << "an attempt came while the clock stood still";
    m_clock->advance(4);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(count("attempts"), 1) << "an attempt came 4 s into the back-off (5 s)";
    m_clock->advance(2);
    EXPECT_GE(reaches("attempts", 2), 2) << "no new attempt once the back-off was over";
    EXPECT_GE(reaches("closes", 2), 2) << "the relay did not close the second attempt";
    m_clock->run();
}

}  // namespace
