// Three engine instances, one per namespace on a bridge, steered at run time through the
// exported command-pipe clients only: peers added, moved and deleted, a routed subnet added and
// removed, an IP filter set and cleared, log levels changed, a trace through a forward node,
// and the JSON answers.
//
//   [ns 0] node 1 zs_tun 10.77.0.1/24 ----+
//   [ns 1] node 2 zs_tun 10.77.0.2/24 ----+== bridge (10.99.0.0/24)
//   [ns 2] node 3 zs_tun 10.77.0.3/24 ----+   lo of ns 1: 10.88.0.1/24 (behind node 2)
//
// Nodes 1 and 3 know no address of each other: node 2 is the forward node of both, so their
// traffic and traces go through it. Node 1 starts without node 3 in its routes. The instances
// speak without encryption ("crypto": "none").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"

using zelvor::test::NetnsTopology;
using json = nlohmann::json;

namespace {

struct Keys {
    std::string priv, pub;
};

// The key pair of node n (1 to 3), made once per run by the engine's own key maker.
const Keys &keys_of(int n) {
    static Keys keys[4];
    Keys &k = keys[n];
    if (k.pub.empty()) {
        char priv_hex[129], pub_hex[65];
        if (make_keys(priv_hex, pub_hex) == 0) k = {priv_hex, pub_hex};
    }
    return k;
}

std::string route(int n, const std::string &tun = "") {
    return "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"" +
           (tun.empty() ? "10.77.0." + std::to_string(n) : tun) +
           "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"channel-public-key\": \"" +
           keys_of(n).pub + "\"}";
}

std::string address(int n, const NetnsTopology &topo, const char *attribute) {
    return "{\"attribute\": \"" + std::string(attribute) + "\", \"node-id\": \"" +
           std::to_string(n) + "\", \"address-v4\": \"" + topo.host(n - 1).ipv4 +
           "\", \"port\": \"" + std::to_string(9400 + n) + "\"}";
}

std::string config(int self, const std::vector<int> &routes, const std::vector<std::string> &addrs,
                   const std::string &folder) {
    std::string r, a;
    for (int n : routes) r += (r.empty() ? "" : ", ") + route(n);
    for (const auto &x : addrs) a += (a.empty() ? "" : ", ") + x;
    const Keys &k = keys_of(self);
    return "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"" +
           std::to_string(9400 + self) + "\", \"crypto\": \"none\", \"ctl-block\": \"" + folder +
           "/vyn" + std::to_string(self) + ".map\", \"max-routes\": \"16\", " +
           "\"channel-private-key\": \"" + k.priv + "\", \"channel-public-key\": \"" + k.pub +
           "\", \"pf-filter\": \"on\", \"index-worker\": \"off\", \"index-service-worker\": "
           "\"off\", \"pkt-tracer-worker\": \"on\", \"discover-in-lan-worker\": \"off\", "
           "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
           r + "], \"address-conf\": [" + a + "]}";
}

bool ping(const NetnsTopology &topo, int host, const std::string &address, int count = 1) {
    return topo.run(host, {"ping", "-c", std::to_string(count), "-W", "2", "-i", "0.2", address}) ==
           0;
}

// Pings until one is answered; the bound is a guard for a loaded machine.
bool ping_within(const NetnsTopology &topo, int host, const std::string &address, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (ping(topo, host, address)) return true;
    }
    return false;
}

// Whether a TCP connection from host `client` to address:port (listened on in host `server`)
// is accepted.
bool tcp_connects(const NetnsTopology &topo, int server, int client, const char *address,
                  uint16_t port) {
    int ls = -1;
    {
        NetnsTopology::Enter enter(topo, server);
        ls = engine_e2e::listen_tcp(address, port);
        if (ls < 0) return false;
    }
    bool ok = false;
    {
        NetnsTopology::Enter enter(topo, client);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{30, 0};  // a guard: the connect ends with the handshake
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
             write(fd, "hello", 5) == 5;
        close(fd);
    }
    close(ls);
    return ok;
}

class EngineControl : public testing::Test {
  protected:
    void SetUp() override {
        ZELVOR_REQUIRE_ROOT();
        char tmpl[] = "/tmp/vyn-e2e-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_folder = tmpl;
        m_topo = std::make_unique<NetnsTopology>(3);
        ASSERT_EQ(m_topo->run(1, {"ip", "addr", "add", "10.88.0.1/24", "dev", "lo"}), 0);
        const NetnsTopology &t = *m_topo;
        const std::string texts[3] = {
            config(1, {1, 2}, {address(2, t, "f")}, m_folder),
            config(2, {1, 2, 3}, {address(1, t, "n"), address(3, t, "n")}, m_folder),
            config(3, {1, 2, 3}, {address(2, t, "f")}, m_folder),
        };
        for (int i = 0; i < 3; i++) {
            NetnsTopology::Enter enter(*m_topo, i);
            int64_t index = -1;
            ASSERT_EQ(start_vyn(texts[i].c_str(), &index), 0) << texts[i];
            m_index[i] = static_cast<uint64_t>(index);
            m_started[i] = true;
        }
        ASSERT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 60));
        ASSERT_TRUE(ping_within(*m_topo, 2, "10.77.0.2", 60));
    }
    void TearDown() override {
        for (int i = 0; i < 3; i++) {
            if (m_started[i]) {
                EXPECT_EQ(stop_vyn(m_index[i]), 0);
            }
            m_started[i] = false;
        }
        m_topo.reset();
        std::error_code ec;
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
    }
    json query(int host, int32_t (*call)(char *, void *, size_t, uint64_t)) {
        std::string any = "{}";
        std::string buf(65536, '\0');
        EXPECT_EQ(call(any.data(), buf.data(), buf.size(), m_index[host]), 0);
        return json::parse(buf.c_str(), nullptr, false);
    }
    std::string routes_ip(int host) {
        std::string out;
        m_topo->run(host, {"ip", "-4", "route", "show"}, &out);
        return out;
    }

    std::string m_folder;
    std::unique_ptr<NetnsTopology> m_topo;
    uint64_t m_index[3] = {};
    bool m_started[3] = {};
};

TEST_F(EngineControl, PeersAreAddedMovedAndDeletedWhileTrafficFlows) {
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.3"));
    std::string add = "{\"route-conf\": [" + route(1) + ", " + route(2) + ", " + route(3) + "]}";
    ASSERT_EQ(update_route_conf(add.data(), m_index[0]), 0);
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.77.0.3", 60));

    // Node 3 moves to 10.77.0.30 (its own side takes the address as well).
    ASSERT_EQ(m_topo->run(2, {"ip", "addr", "add", "10.77.0.30/32", "dev",
                              "zs_tun" + std::to_string(m_index[2])}),
              0);
    std::string moved =
        "{\"route-conf\": [" + route(1) + ", " + route(2) + ", " + route(3, "10.77.0.30") + "]}";
    ASSERT_EQ(update_route_conf(moved.data(), m_index[0]), 0);
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.77.0.30", 60));
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.3"));

    // Deleted: its traffic stops, node 2's goes on.
    std::string removed = "{\"route-conf\": [" + route(1) + ", " + route(2) + "]}";
    ASSERT_EQ(update_route_conf(removed.data(), m_index[0]), 0);
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.30"));
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 60));

    // The answers name the peers and their counters.
    char out[4096];
    std::string stats = "{\"nodeid\": 2}";
    ASSERT_EQ(get_node_stats(stats.data(), out, m_index[0]), 0);
    json s = json::parse(out);
    EXPECT_EQ(s["nodeid"], 2u);
    EXPECT_GT(s["out-packets"].get<uint64_t>(), 0u);
    EXPECT_GT(s["in-bytes"].get<uint64_t>(), 0u);
    json ri = query(0, get_route_info);
    ASSERT_EQ(ri["route-info"].size(), 1u);
    EXPECT_EQ(ri["route-info"][0]["remote-node-id"], 2u);
    EXPECT_EQ(ri["route-info"][0]["connection-status"], "direct");
    EXPECT_GT(ri["route-info"][0]["stats"]["out-bytes"].get<uint64_t>(), 0u);
    json ni = query(0, get_node_info);
    ASSERT_EQ(ni["fwd-node-net-info"].size(), 1u);
    EXPECT_EQ(ni["fwd-node-net-info"][0]["node-id"], 2u);
    EXPECT_EQ(ni["fwd-node-net-info"][0]["connection-status"], "connected");
    char len[128];
    ASSERT_EQ(get_json_config_length(len, sizeof len, m_index[0]), 0);
    std::string conf(json::parse(len)["json-conf-length"].get<size_t>(), '\0');
    ASSERT_EQ(get_json_config(conf.data(), conf.size(), m_index[0]), 0);
    json c = json::parse(conf.c_str());
    EXPECT_EQ(c["route-conf"].size(), 2u);
    EXPECT_EQ(conf.find("private-key"), std::string::npos);
}

TEST_F(EngineControl, RoutedSubnetsComeAndGoWithTheirKernelRoute) {
    EXPECT_EQ(routes_ip(0).find("10.88.0.0/24"), std::string::npos);
    std::string add =
        "{\"subnet-conf\": [{\"subnet-v4\": \"10.88.0.0\", \"subnet-v4-netmask\": "
        "\"255.255.255.0\", \"local-subnet\": false, \"via-node-id\": \"2\"}]}";
    ASSERT_EQ(update_subnet_conf(add.data(), m_index[0]), 0);
    EXPECT_NE(routes_ip(0).find("10.88.0.0/24"), std::string::npos) << routes_ip(0);
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.88.0.1", 60));
    // A list without it (an empty list changes nothing) takes the route away again.
    std::string other =
        "{\"subnet-conf\": [{\"subnet-v4\": \"10.89.0.0\", \"subnet-v4-netmask\": "
        "\"255.255.255.0\", \"local-subnet\": true}]}";
    ASSERT_EQ(update_subnet_conf(other.data(), m_index[0]), 0);
    EXPECT_EQ(routes_ip(0).find("10.88.0.0/24"), std::string::npos) << routes_ip(0);
    EXPECT_FALSE(ping(*m_topo, 0, "10.88.0.1"));
}

TEST_F(EngineControl, AFilterRefusesPingFromOnePeerAndLetsTcpPass) {
    std::string filter =
        "{\"ip-filter-conf\": [{\"ruleId\": 1, \"action\": \"deny\", "
        "\"protocol\": \"icmp\", \"src-subnet-v4\": \"10.77.0.1\"}, "
        "{\"ruleId\": 2, \"action\": \"accept\", \"protocol\": \"tcp\"}]}";
    ASSERT_EQ(update_ip_filter_conf(filter.data(), m_index[1]), 0);
    EXPECT_FALSE(ping(*m_topo, 0, "10.77.0.2", 2));
    EXPECT_TRUE(ping_within(*m_topo, 2, "10.77.0.2", 60));  // another peer's ping passes
    EXPECT_TRUE(tcp_connects(*m_topo, 1, 0, "10.77.0.2", 5301));
    json log = query(1, get_ip_filter_log);
    bool denied = false;
    for (const auto &e : log) denied = denied || (e["action"] == "deny" && e["protocol"] == 1);
    EXPECT_TRUE(denied) << log.dump();
    std::string clear = "{\"ip-filter-conf\": []}";
    ASSERT_EQ(update_ip_filter_conf(clear.data(), m_index[1]), 0);
    EXPECT_TRUE(ping_within(*m_topo, 0, "10.77.0.2", 60));

    std::string levels = "{\"node-conf\": {\"core-log-level\": \"2\", \"api-log-level\": \"3\"}}";
    EXPECT_EQ(update_log_conf(levels.data(), m_index[1]), 0);
}

TEST_F(EngineControl, ATraceThroughTheForwardNodeReturnsEveryHop) {
    uint64_t code = 0;
    // Node 1 does not know node 3 yet: the start is taken, but no trace is stored. The tracer
    // takes its starts in order: once the trace to node 2, started next, is stored, the one to
    // node 3 has been handled.
    ASSERT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 3}", &code, m_index[0]), 0);
    uint64_t known = 0;
    ASSERT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 2}", &known, m_index[0]), 0);
    std::string next = "{\"requestor-uniq-code\": " + std::to_string(known) + "}";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char seen[4096];
    while (get_trace_node_data(next.data(), seen, sizeof seen, m_index[0]) != 0 &&
           std::chrono::steady_clock::now() < guard) {
        usleep(20000);
    }
    ASSERT_EQ(get_trace_node_data(next.data(), seen, sizeof seen, m_index[0]), 0)
        << "the trace to node 2 was never stored";
    char none[256] = "";
    std::string unknown = "{\"requestor-uniq-code\": " + std::to_string(code) + "}";
    EXPECT_EQ(get_trace_node_data(unknown.data(), none, sizeof none, m_index[0]), -1);
    EXPECT_STREQ(none, "Invalid Requestor Unique Code");
    std::string add = "{\"route-conf\": [" + route(1) + ", " + route(2) + ", " + route(3) + "]}";
    ASSERT_EQ(update_route_conf(add.data(), m_index[0]), 0);
    ASSERT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 3}", &code, m_index[0]), 0);
    std::string q = "{\"requestor-uniq-code\": " + std::to_string(code) + "}";
    json t;
    // A guard: the loop ends as the trace completes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        char out[4096];
        if (get_trace_node_data(q.data(), out, sizeof out, m_index[0]) == 0) {
            t = json::parse(out);
            if (t["trace-status"] == "Completed") break;
        }
        usleep(200000);
    }
    ASSERT_EQ(t["trace-status"], "Completed") << t.dump();
    ASSERT_EQ(t["hop-count"], 2);
    EXPECT_EQ(t["hop-list"][0]["dst-node-id"], 2u);
    EXPECT_EQ(t["hop-list"][1]["dst-node-id"], 3u);
    EXPECT_NE(t["end-time"], "");
}

}  // namespace
