// Two engine instances, one per network namespace, started from their JSON start
// configurations in this process, carry IPv4 and IPv6 traffic between their tun devices and
// reach a network routed behind one of them.
//
//   [ns 0]                                         [ns 1]
//   zs_tun0 10.77.0.1/24 fd77::1                   zs_tun1 10.77.0.2/24 fd77::2
//   node 1, UDP 9101                               node 2, UDP 9102
//   eth0 10.99.0.1 ============ veth ============ eth0 10.99.0.2
//   route 10.88.0.0/24 via zs_tun0                 lo 10.88.0.1/24 (the subnet behind node 2)
//
// The instances speak without encryption ("crypto": "none") or keyed by the Noise handshake
// ("crypto": "noise"): with the default pre-shared key, with enterprise crypto on the classic
// frames (a Kyber-768 phase 1), and on the post-quantum road (a signed KEM exchange whose
// largest frames travel as fragments), with a static key that is not the peer's, and under
// light re-keying: one test over that table of roads. The peers' node frames are signed with
// Ed25519 keys made here, and each node has a Curve25519 static key for the handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_clock.h"
#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"

using engine_e2e::listen_tcp;
using engine_e2e::set_timeouts;
using zelvor::test::NetnsTopology;

namespace {

// How the two instances speak.
struct Road {
    std::string crypto = "none";
    bool enterprise = false;  // node-conf and both route entries
    std::string kem, ds;      // post-quantum scheme names ("" none)
    bool non_pqc_fallback = false;
    bool wrong_peer_key = false;  // node 2 holds another static key as node 1's
    std::string extra;            // more node-conf keys, each followed by ", "
};

struct Keys {
    std::string priv, pub;
    std::string noise_priv, noise_pub;
    std::string pqc_priv, pqc_pub;
};

Keys node_keys(const std::string &ds = "") {
    char priv_hex[129], pub_hex[65];
    if (make_keys(priv_hex, pub_hex) != 0) return {};
    char noise_priv[65] = {0}, noise_pub[65] = {0};
    if (make_keys_noise(noise_priv, noise_pub) != 0) return {};
    Keys k{priv_hex, pub_hex, noise_priv, noise_pub, "", ""};
    if (!ds.empty()) {
        std::vector<char> priv(16384), pub(16384);
        if (make_keys_pqc_ds(ds.c_str(), priv.data(), pub.data()) != 0) return {};
        k.pqc_priv = priv.data();
        k.pqc_pub = pub.data();
    }
    return k;
}

// The start configuration of node `self` (1 or 2) of the pair.
std::string config(int self, const Keys keys[2], const std::string &peer_ip,
                   const std::string &folder, const Road &road) {
    const int peer = 3 - self;
    const std::string enterprise =
        road.enterprise ? "\"enterprise-crypto-enabled\": \"true\", " : "";
    auto route = [&](int n) {
        std::string noise_pub = keys[n - 1].noise_pub;
        // Another node's static key in place of node 1's (hex digits swapped).
        if (road.wrong_peer_key && self == 2 && n == 1)
            std::reverse(noise_pub.begin(), noise_pub.end());
        return "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
               std::to_string(n) +
               "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"tun-ipv6\": \"fd77::" +
               std::to_string(n) + "\", \"tun-ipv6-prefix-len\": \"96\", " + enterprise +
               (keys[n - 1].pqc_pub.empty()
                    ? ""
                    : "\"pqc-sign-public-key\": \"" + keys[n - 1].pqc_pub + "\", ") +
               "\"channel-public-key\": \"" + keys[n - 1].pub + "\", \"ckc-public-key\": \"" +
               noise_pub + "\"}";
    };
    std::string pqc;
    if (!road.kem.empty()) pqc += "\"pqc-kem-algo-type\": \"" + road.kem + "\", ";
    if (!road.ds.empty()) {
        // The signature keys are read only after their scheme.
        pqc += "\"pqc-ds-algo-type\": \"" + road.ds + "\", \"pqc-sign-private-key\": \"" +
               keys[self - 1].pqc_priv + "\", \"pqc-sign-public-key\": \"" +
               keys[self - 1].pqc_pub + "\", ";
    }
    if (road.non_pqc_fallback) pqc += "\"non-pqc-fallback-enabled\": \"true\", ";
    return "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
           std::to_string(self) + "\", \"crypto\": \"" + road.crypto + "\", \"ctl-block\": \"" +
           folder + "/vyn" + std::to_string(self) + ".map\", \"max-routes\": \"16\", " +
           enterprise + pqc + road.extra + "\"log-file-path\": \"" + folder + "/log" +
           std::to_string(self) + "\", " + "\"channel-private-key\": \"" + keys[self - 1].priv +
           "\", \"channel-public-key\": \"" + keys[self - 1].pub + "\", \"ckc-private-key\": \"" +
           keys[self - 1].noise_priv + "\", \"ckc-public-key\": \"" + keys[self - 1].noise_pub +
           "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
           "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\"}, "
           "\"route-conf\": [" +
           route(1) + ", " + route(2) + "], \"address-conf\": [{\"attribute\": \"n\", " +
           "\"node-id\": \"" + std::to_string(peer) + "\", \"address-v4\": \"" + peer_ip +
           "\", \"port\": \"910" + std::to_string(peer) +
           "\"}], \"subnet-conf\": [{\"subnet-v4\": \"10.88.0.0\", \"subnet-v4-netmask\": "
           "\"255.255.255.0\", \"local-subnet\": " +
           (self == 2 ? "true" : "false") + ", \"via-node-id\": \"2\"}]}";
}

bool ping(const NetnsTopology &topo, int host, const std::string &address, int count = 1) {
    std::vector<std::string> argv = {"ping"};
    if (address.find(':') != std::string::npos) argv.push_back("-6");
    argv.insert(argv.end(), {"-c", std::to_string(count), "-W", "2", "-i", "0.2", address});
    return topo.run(host, argv) == 0;
}

// What a road must show beyond pings both ways over IPv4 and IPv6 and into the routed subnet.
struct RoadCase {
    const char *name;
    Road road;
    int link_wait_sec = 120;  // how long SetUp waits for the first ping (a guard)
    bool connects = true;     // false: the handshake never completes and nothing crosses
    bool plaintext = false;   // the ping's payload is readable on the veth
    bool complete = false;    // both route info answers say so
    std::vector<std::string> logged{}, unlogged{};  // lines the instances' file logs hold, or not
    bool no_secret_logged = false;
    bool hundred_megabytes = false;
    bool start_again = false;     // each side stops and starts again in turn
    bool rekey_transfer = false;  // only the transfer across three re-keys
};

// A road shows as its name in test names and failures.
void PrintTo(const RoadCase &c, std::ostream *os) {
    *os << c.name;
}

Road noise_road() {
    Road r;
    r.crypto = "noise";
    return r;
}

std::vector<RoadCase> roads() {
    std::vector<RoadCase> out;
    {
        RoadCase c{"Plain", Road{}};
        c.plaintext = true;
        c.hundred_megabytes = true;
        out.push_back(c);
    }
    {
        // Every peer link keyed by the Noise handshake with the default pre-shared key. A peer
        // whose engine stops and starts again comes back with no keys while the other side
        // still holds the old ones: traffic flows again within seconds.
        RoadCase c{"Noise", noise_road()};
        c.hundred_megabytes = true;
        c.start_again = true;
        out.push_back(c);
    }
    {
        // The post-quantum road with its largest frames: ML-KEM-1024 signed with ML-DSA-87
        // (phase-1 frames of about 6 KB, in fragments), every file log line written.
        RoadCase c{"MlKemMlDsa", noise_road()};
        c.road.enterprise = true;
        c.road.kem = "ml-kem-1024";
        c.road.ds = "ml-dsa-87";
        c.road.extra =
            "\"file-log-level\": \"5\", \"noise-log-level\": \"5\", \"core-log-level\": \"5\", "
            "\"main-log-level\": \"5\", \"node-log-level\": \"5\", \"fragment-log-level\": \"5\", ";
        c.complete = true;
        c.logged = {"PQC_KEM_RESP: Decapsulated shared secret", "Handshake COMPLETED"};
        c.no_secret_logged = true;
        c.hundred_megabytes = true;
        out.push_back(c);
    }
    {
        // The post-quantum KEM with Ed25519 signatures (no post-quantum signature keys).
        RoadCase c{"KyberEd25519", noise_road()};
        c.road.enterprise = true;
        c.road.kem = "kyber-768";
        c.road.extra = "\"file-log-level\": \"3\", \"noise-log-level\": \"3\", ";
        c.complete = true;
        c.logged = {"PQC Handshake: Signature verified OK", "source=pqc_kem"};
        out.push_back(c);
    }
    {
        // Enterprise crypto on the classic frames: no post-quantum signature keys, and
        // "non-pqc-fallback-enabled" keeps the peers on NOISE_PSK_INIT/RESP (Kyber-768).
        RoadCase c{"EnterpriseClassic", noise_road()};
        c.road.enterprise = true;
        c.road.non_pqc_fallback = true;
        c.road.extra = "\"file-log-level\": \"3\", \"noise-log-level\": \"3\", ";
        c.complete = true;
        c.logged = {"Send PreSharedKey Handshake response"};
        c.unlogged = {"PQC_KEM_INIT", "default pre-shared key is in use"};
        out.push_back(c);
    }
    {
        // Node 2 holds a static key for node 1 that is not node 1's.
        RoadCase c{"WrongStaticKey", noise_road()};
        c.road.wrong_peer_key = true;
        c.link_wait_sec = 5;
        c.connects = false;
        out.push_back(c);
    }
    {
        RoadCase c{"LightRekey", noise_road()};
        c.road.extra =
            "\"pqc-rekey-mode\": \"light\", \"pqc-rekey-interval-sec\": \"60\", "
            "\"file-log-level\": \"3\", \"noise-log-level\": \"3\", ";
        c.rekey_transfer = true;
        out.push_back(c);
    }
    return out;
}

class EngineTunnel : public engine_e2e::Instances, public testing::WithParamInterface<RoadCase> {
  protected:
    void SetUp() override {
        ZELVOR_REQUIRE_ROOT();
        m_topo = std::make_unique<NetnsTopology>(2);
        ASSERT_EQ(m_topo->run(1, {"ip", "addr", "add", "10.88.0.1/24", "dev", "lo"}), 0);
        const Road &r = GetParam().road;
        m_keys[0] = node_keys(r.ds);
        m_keys[1] = node_keys(r.ds);
        const Keys *keys = m_keys;
        for (int n = 1; n <= 2; ++n) {
            std::filesystem::create_directory(m_folder.path() + "/log" + std::to_string(n));
        }
        for (int self = 1; self <= 2; ++self) {
            NetnsTopology::Enter enter(*m_topo, self - 1);
            const std::string text =
                config(self, keys, m_topo->host(2 - self).ipv4, m_folder.path(), r);
            int64_t index = -1;
            ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
            m_index[self - 1] = index;
            m_config[self - 1] = text;
        }
        // The peers confirm each other's paths with their first node frames.
        engine_e2e::ping_within(*m_topo, 0, "10.77.0.2", GetParam().link_wait_sec);
    }

    // The route info answer of the instance in host h (one peer).
    std::string route_info(int h) const {
        std::string buf(65536, '\0');
        std::string any = "{}";
        if (get_route_info(any.data(), buf.data(), buf.size(), static_cast<uint64_t>(m_index[h])) !=
            0) {
            return "";
        }
        return buf.c_str();
    }
    bool handshake_complete(int h) const {
        return route_info(h).find("handshake-complete") != std::string::npos;
    }
    // Every line that the instances (or the one in host h) wrote to their log files.
    std::string logs(int h = -1) const {
        std::string all;
        const std::string dir = h < 0 ? "/log" : "/log" + std::to_string(h + 1) + "/";
        for (const auto &e : std::filesystem::recursive_directory_iterator(m_folder.path())) {
            if (!e.is_regular_file() || e.path().string().find(dir) == std::string::npos) continue;
            std::ifstream in(e.path());
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    void transfer_across_three_rekeys();
    void start_again_in_turn();

    std::string m_config[2];
    Keys m_keys[2];
};

// Whether a ping from host 0 whose payload is a known pattern crosses the veth pair with that
// pattern readable, as seen by a packet socket in host 1.
bool pattern_on_the_wire(const NetnsTopology &topo) {
    int fd;
    {
        NetnsTopology::Enter enter(topo, 1);
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        // Only the veth end: the tun device carries the plaintext by design.
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        if (fd >= 0 &&
            (ll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return true;
    const std::vector<uint8_t> pattern = {0xc0, 0xff, 0xee, 0x15, 0xc0, 0xff, 0xee, 0x15};
    topo.run(0, {"ping", "-c", "3", "-W", "2", "-i", "0.2", "-p", "c0ffee15", "10.77.0.2"});
    bool seen = false;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        seen = seen || std::search(buf.begin(), buf.begin() + n, pattern.begin(), pattern.end()) !=
                           buf.begin() + n;
    }
    close(fd);
    return seen;
}

void hundred_megabytes(NetnsTopology *topo);

TEST_P(EngineTunnel, CarriesTrafficAsItsRoadSays) {
    const RoadCase &c = GetParam();
    if (!c.connects) {
        EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.2", 3));
        EXPECT_FALSE(ping(*m_topo, 1, "10.77.0.1", 3));
        EXPECT_FALSE(handshake_complete(0));
        EXPECT_FALSE(handshake_complete(1));
        EXPECT_NE(route_info(1).find("handshake-pending"), std::string::npos);
        return;
    }
    if (c.rekey_transfer) {
        transfer_across_three_rekeys();
        return;
    }
    if (c.complete) {
        EXPECT_TRUE(handshake_complete(0)) << route_info(0);
        EXPECT_TRUE(handshake_complete(1)) << route_info(1);
    }
    EXPECT_TRUE(ping(*m_topo, 0, "10.77.0.2", 3));
    EXPECT_TRUE(ping(*m_topo, 1, "10.77.0.1", 3));
    EXPECT_TRUE(ping(*m_topo, 0, "fd77::2", 3));
    EXPECT_TRUE(ping(*m_topo, 1, "fd77::1", 3));
    EXPECT_TRUE(ping(*m_topo, 0, "10.88.0.1", 3));
    EXPECT_EQ(pattern_on_the_wire(*m_topo), c.plaintext)
        << "the capture sees plaintext when there is some, and only then";
    const std::string all = logs();
    for (const std::string &line : c.logged) EXPECT_NE(all.find(line), std::string::npos) << line;
    for (const std::string &line : c.unlogged) EXPECT_EQ(all.find(line), std::string::npos) << line;
    if (c.no_secret_logged) {
        // No secret key's text in any line, in either case.
        for (const Keys &k : m_keys) {
            for (const std::string &hex : {k.priv, k.noise_priv, k.pqc_priv}) {
                ASSERT_GE(hex.size(), 64u);
                std::string upper = hex;
                std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                for (const std::string &h : {hex, upper}) {
                    EXPECT_EQ(all.find(h.substr(0, 32)), std::string::npos)
                        << "a secret key is logged";
                }
            }
        }
    }
    if (c.hundred_megabytes) hundred_megabytes(m_topo.get());
    if (c.start_again) start_again_in_turn();
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineTunnel, testing::ValuesIn(roads()),
                         [](const testing::TestParamInfo<RoadCase> &info) {
                             return std::string(info.param.name);
                         });

// Both ends of the link, the handshake's initiator and its responder, stop and start again in
// turn: the tunnel carries traffic again within seconds, not at the next minute's ping. The
// seconds are the engine's own: its clock stands still and moves on with each try, so that a
// loaded machine neither hides a link that waits for the minute's ping nor fails a quick one.
void EngineTunnel::start_again_in_turn() {
    ASSERT_TRUE(engine_e2e::ping_within(*m_topo, 0, "10.77.0.2", 60));
    engine_e2e::SteppedClock clock;
    for (int host : {1, 0, 1, 0}) {
        ASSERT_EQ(stop_vyn(static_cast<uint64_t>(m_index[host])), 0);
        m_index[host] = -1;
        int64_t index = -1;
        {
            NetnsTopology::Enter enter(*m_topo, host);
            ASSERT_EQ(start_vyn(m_config[host].c_str(), &index), 0);
        }
        m_index[host] = index;
        clock.advance(std::chrono::seconds(1));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(engine_e2e::ping_within_engine_seconds(
            *m_topo, 1 - host, host == 0 ? "10.77.0.1" : "10.77.0.2", clock, 15))
            << "node " << host + 1 << " restarted";
        std::cout << "[ figures  ] node " << host + 1 << " started again, first ping after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count()
                  << " ms\n";
    }
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Light re-keying at the shortest interval (60 s) under a steady TCP transfer: three re-keys
// on both sides, every byte across, no read waiting a second.
void EngineTunnel::transfer_across_three_rekeys() {
    constexpr uint16_t kPort = 5202;
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    uint64_t received = 0;
    double longest_gap = 0;
    bool clean_end = false;
    std::thread server([&] {
        NetnsTopology::Enter enter(*m_topo, 1);
        const int ls = listen_tcp("10.77.0.2", kPort);
        {
            std::lock_guard<std::mutex> lock(mu);
            listening = true;
        }
        cv.notify_all();
        if (ls < 0) return;
        set_timeouts(ls);
        const int fd = accept(ls, nullptr, nullptr);
        close(ls);
        if (fd < 0) return;
        set_timeouts(fd);
        std::vector<uint8_t> buf(1 << 16);
        auto last = Clock::now();
        for (;;) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            const auto now = Clock::now();
            if (n <= 0) {
                clean_end = n == 0;
                break;
            }
            longest_gap = std::max(longest_gap, std::chrono::duration<double>(now - last).count());
            last = now;
            received += static_cast<uint64_t>(n);
        }
        close(fd);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return listening; });
    }
    // About 8 MB/s, steady: 16 KiB every 2 ms, until node 1 has completed three re-keys.
    uint64_t sent = 0;
    size_t rekeys = 0;
    std::string failure;
    {
        NetnsTopology::Enter enter(*m_topo, 0);
        const int fd = engine_e2e::connect_tcp("10.77.0.2", kPort);
        if (fd < 0) failure = std::string("connect: ") + strerror(errno);
        const std::vector<uint8_t> chunk(16384, 0x42);
        const auto began = Clock::now();
        auto checked = began;
        while (failure.empty() && rekeys < 3 && Clock::now() - began < std::chrono::seconds(280)) {
            for (size_t off = 0; off < chunk.size() && failure.empty();) {
                const ssize_t w = write(fd, chunk.data() + off, chunk.size() - off);
                if (w <= 0)
                    failure = std::string("write: ") + strerror(errno);
                else
                    off += static_cast<size_t>(w);
            }
            sent += chunk.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Clock::now() - checked > std::chrono::seconds(1)) {
                checked = Clock::now();
                rekeys = occurrences(logs(0), "Rekey complete for node 2");
            }
        }
        // A second more on the newest keys.
        for (int i = 0; i < 500 && failure.empty(); i++) {
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                failure = std::string("write: ") + strerror(errno);
            }
            sent += chunk.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shutdown(fd, SHUT_WR);
        server.join();
        close(fd);
    }
    ASSERT_EQ(failure, "");
    std::cout << "[ figures  ] " << rekeys << " re-keys under " << sent / 1e6
              << " MB of TCP; longest gap between reads " << longest_gap * 1000 << " ms\n";
    EXPECT_GE(rekeys, 3u);
    EXPECT_GE(occurrences(logs(1), "Rekey complete for node 1"), 3u) << "the responder too";
    EXPECT_TRUE(clean_end);
    EXPECT_EQ(received, sent);
    EXPECT_LT(longest_gap, 1.0);
}

void hundred_megabytes(NetnsTopology *topo) {
    constexpr uint64_t kTotal = 100ull << 20;
    const engine_e2e::Transfer t = engine_e2e::transfer(*topo, kTotal);
    ASSERT_EQ(t.failure, "");
    std::cout << "[ figures  ] 100 MB over the tunnel in " << t.seconds << " s ("
              << engine_e2e::mbit_per_s(t, kTotal) << " Mbit/s)\n";
    engine_e2e::expect_intact(t, kTotal);
}

}  // namespace
