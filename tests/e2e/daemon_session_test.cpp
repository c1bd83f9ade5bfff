// The daemon's session connects a network of the shared sample answer through the network
// holder, with node keys from the key store, and the real engine carries traffic between two
// namespaces; disconnecting frees everything the instance held.
//
//   [ns 0] the daemon's node: member 0 of the sample network, user A, keys from the key store
//          tun 10.21.0.2/24, UDP 9002 (started by the session's holder)
//   [ns 1] the peer: member 2 of the same network, user B, tun 10.21.0.4/24, UDP 9004
//          (started by a second holder)
//   eth0 10.99.0.1 ============== veth ============== eth0 10.99.0.2
//
// The namespaces have no index, forward, websocket or MDS servers of the sample answer, and the
// engine has not yet got every worker and the secure channel; the engine calls below therefore
// adjust their own copy of each start configuration (crypto "none", those workers off, the
// peer's underlay address as a node address, no relays), never the builder's output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine_calls.h"
#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "netns.h"
#include "network_holder.h"
#include "session.h"
#include "v1/http_worker_get_tun_conf.h"
#include "v1/http_worker_save_node_map.h"

using nlohmann::json;
using zelvor::test::NetnsTopology;

namespace {

constexpr const char *kUserA = "1790235400000000013";
constexpr const char *kUserB = "1790235400000000027";

// Node id -> (underlay address of the other node, its node id, its port); set by the fixture.
std::map<std::string, json> g_peerOf;

int32_t StartForTheseNamespaces(const char *text, int64_t *vynid) {
    json conf = json::parse(text);
    json &node = conf["node-conf"];
    node["crypto"] = "none";
    for (const char *worker : {"index-worker", "pkt-tracer-worker", "reassembly-worker",
                               "discover-in-lan-worker", "index-service-worker"})
        node[worker] = "off";
    node["pf-filter"] = "off";
    conf["address-conf"] = json::array({g_peerOf.at(node["nodeid"].get<std::string>())});
    conf.erase("websocket-conf");
    conf.erase("mds-conf");
    conf.erase("ip-filter-conf");
    return zelvor::RealEngineCalls().startVyn(conf.dump().c_str(), vynid);
}

size_t CountEntries(const char *folder) {
    size_t n = 0;
    if (DIR *d = opendir(folder)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool Ping(const NetnsTopology &topo, int host, const std::string &address) {
    return topo.run(host, {"ping", "-c", "1", "-W", "1", address}) == 0;
}

// Whether instance `vynid`'s interface is up, asked inside host i's namespace.
int InterfaceUp(const NetnsTopology &topo, int host, int64_t vynid) {
    NetnsTopology::Enter enter(topo, host);
    int up = 0;
    if (zelvor::RealEngineCalls().checkInterfaceStatus(static_cast<uint64_t>(vynid), &up) != 0)
        return -1;
    return up;
}

bool CanBindUdp(const NetnsTopology &topo, int host, uint16_t port) {
    NetnsTopology::Enter enter(topo, host);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

class DaemonSession : public testing::Test {
  protected:
    void SetUp() override {
        ZELVOR_REQUIRE_ROOT();
        char pattern[] = "/tmp/zelvor-session-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("SNAP_COMMON", folder_.c_str(), 1);
        ASSERT_EQ(chdir(folder_.c_str()), 0);  // the engine's pid files land here
        zelvor::SetLogPath(folder_ + "/logs");
        zelvor::Mkdir(folder_ + "/logs");
        ASSERT_TRUE(zelvor::Session::InitLog(5));
        topo_ = std::make_unique<NetnsTopology>(2);

        // The key store makes both nodes' keys (user A on this machine, user B on the peer).
        auto store = zelvor::InitLocalData();
        const std::string response =
            std::string(ZELVOR_SOURCE_DIR) + "/tests/data/network_response.json";
        const json answer = json::parse(std::ifstream(response));
        network_ = std::make_shared<zelvor::Network>();
        from_json(answer["data"]["networkConf"][0], *network_);
        for (const char *user : {kUserA, kUserB})
            ASSERT_EQ(store->MakeLocalKeys(user, {network_->networkId}).size(), 1u);
        store->SaveData();
        store->Init();
        keysA_ = store->GetNodeKeys(kUserA, network_->networkId);
        keysB_ = store->GetNodeKeys(kUserB, network_->networkId);
        for (auto [member, keys] : {std::pair{0, &keysA_}, std::pair{2, &keysB_}}) {
            auto &m = network_->memberConf[member];
            m.channelPublicKey = keys->channelPublicKey;
            m.ckcPublicKey = keys->ckcPublicKey;
            m.pqcSignPublicKey = keys->pqcSignPublicKey;
            m.pqcDsAlgoType = "ml-dsa-44";
        }
        const auto &a = network_->memberConf[0], &b = network_->memberConf[2];
        g_peerOf[a.nodeId] = {{"attribute", "n"},
                              {"node-id", b.nodeId},
                              {"address-v4", topo_->host(1).ipv4},
                              {"port", std::to_string(b.port)}};
        g_peerOf[b.nodeId] = {{"attribute", "n"},
                              {"node-id", a.nodeId},
                              {"address-v4", topo_->host(0).ipv4},
                              {"port", std::to_string(a.port)}};
        zelvor::EngineCalls calls = zelvor::RealEngineCalls();
        calls.startVyn = StartForTheseNamespaces;
        zelvor::SetEngineCalls(calls);

        // The peer runs for the whole test.
        NetnsTopology::Enter enter(*topo_, 1);
        auto peerNetwork = std::make_shared<zelvor::Network>(*network_);
        std::string userId;
        ASSERT_EQ(peerHolder_.Connect(keysB_, peerNetwork, &peerVynid_, &userId), 0);
        EXPECT_EQ(userId, kUserB);
    }

    void TearDown() override {
        if (vynid_ >= 0) zelvor::Session::GetNetworkHolder()->Disconnect(vynid_);
        if (peerVynid_ >= 0) peerHolder_.Disconnect(peerVynid_);
        zelvor::SetEngineCalls(zelvor::RealEngineCalls());
        zelvor::Session::ShutdownLog();
        zelvor::Session::ClearSessionData();
        topo_.reset();
        unsetenv("SNAP_COMMON");
        if (!folder_.empty() && !getenv("ZELVOR_E2E_KEEP")) {
            chdir("/");
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    // Connects user A's network as the connect worker does; the milliseconds from the call
    // until the tun interface is up.
    double Connect() {
        auto holder = zelvor::Session::GetNetworkHolder();
        holder->SetNetworkLogOptionsConf(zelvor::GetNetworkLogOptionsFromConf());
        const auto began = std::chrono::steady_clock::now();
        {
            NetnsTopology::Enter enter(*topo_, 0);
            std::string userId;
            EXPECT_EQ(holder->Connect(keysA_, network_, &vynid_, &userId), 0);
            EXPECT_EQ(userId, kUserA);
        }
        // A guard for a loaded machine: the wait ends when the interface is up.
        EXPECT_TRUE(zelvor::WaitForCondition([&] { return InterfaceUp(*topo_, 0, vynid_) == 1; },
                                             60000, 2));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
        zelvor::Session::SetConnectedVynid(kUserA, network_->networkId, vynid_);
        zelvor::Session::SetConnectedNetwork(kUserA, network_, keysA_);
        zelvor::Session::SetAccountToken(kUserA, network_->accountId, "token");
        return ms;
    }

    double Disconnect() {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(zelvor::Session::GetNetworkHolder()->Disconnect(vynid_), 1);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
        zelvor::Session::RemoveConnectedVynid(vynid_, kUserA);
        vynid_ = -1;
        return ms;
    }

    std::string folder_;
    std::unique_ptr<NetnsTopology> topo_;
    std::shared_ptr<zelvor::Network> network_;
    zelvor::NodeKeys keysA_, keysB_;
    zelvor::NetworkHolder peerHolder_;
    int64_t vynid_ = -1, peerVynid_ = -1;
};

TEST_F(DaemonSession, ConnectPingDisconnectFreesSlotPortAndNodeId) {
    const double connectMs = Connect();
    ASSERT_GE(vynid_, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool reached = false;
    while (!(reached = Ping(*topo_, 0, "10.21.0.4")) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(reached);
    EXPECT_TRUE(Ping(*topo_, 1, "10.21.0.2"));
    EXPECT_EQ(network_->engineNodeId, network_->memberConf[0].nodeId);
    EXPECT_TRUE(zelvor::Session::IsConnected(std::to_string(vynid_), kUserA));

    // The debug log has the start configuration, masked.
    const std::string log = [&] {
        std::ifstream in(zelvor::GetLogFullName());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }();
    EXPECT_NE(log.find("start_node json:"), std::string::npos);
    // A part of each private key that its public key does not share (an ML-DSA private key
    // begins with the public key's seed).
    for (const auto &secret :
         {keysA_.channelPrivateKey.substr(0, 40), keysA_.ckcPrivateKey.substr(0, 40),
          keysA_.pqcSignPrivateKey.substr(1000, 40), keysB_.channelPrivateKey.substr(0, 40)})
        EXPECT_EQ(log.find(secret), std::string::npos);

    // Each engine loaded the other's post-quantum signature key from the key store's keys.
    auto engineLog = [&](const std::string &nodeId) {
        std::ifstream in(folder_ + "/logs/" + nodeId + "/network.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const std::string &a = network_->memberConf[0].nodeId, &b = network_->memberConf[2].nodeId;
    EXPECT_NE(engineLog(a).find("Loaded PQC DS public key for node " + b + ": algo=3 size=1312"),
              std::string::npos);
    EXPECT_NE(engineLog(b).find("Loaded PQC DS public key for node " + a + ": algo=3 size=1312"),
              std::string::npos);

    const int64_t slot = vynid_;
    const double disconnectMs = Disconnect();
    EXPECT_EQ(InterfaceUp(*topo_, 0, slot), -1);  // the slot no longer runs
    EXPECT_TRUE(CanBindUdp(*topo_, 0, 9002));
    EXPECT_FALSE(zelvor::Session::IsConnected(std::to_string(slot), kUserA));
    std::cout << "[ figures  ] connect (call to tun up) " << connectMs << " ms, disconnect "
              << disconnectMs << " ms\n";
    // Node id and port are free again: the same network starts once more.
    Connect();
    EXPECT_GE(vynid_, 0);
}

TEST_F(DaemonSession, DuplicatePortIsRefusedAcrossUsers) {
    Connect();
    // User B's record of the same network listens on the port A's connected network holds.
    auto other = std::make_shared<zelvor::Network>(*network_);
    other->memberConf[2].port = network_->memberConf[0].port;
    EXPECT_TRUE(zelvor::Session::IsConnectedPort(other, keysB_));
    other->memberConf[2].port = 9100;
    EXPECT_FALSE(zelvor::Session::IsConnectedPort(other, keysB_));
}

// The daemon's queries of a running instance (configuration, versions, node information and
// routes) answer from it over its command pipe, and the instance carries on serving traffic.
TEST_F(DaemonSession, QueriesOfTheRunningInstance) {
    const auto began = std::chrono::steady_clock::now();
    Connect();
    ASSERT_GE(vynid_, 0);
    const auto until = began + std::chrono::seconds(90);
    bool reached = false;
    while (!(reached = Ping(*topo_, 0, "10.21.0.4")) && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(reached);
    std::cout << "[ figures  ] connect call to first ping answered "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                     .count()
              << " ms\n";
    const int64_t slot = vynid_;
    auto engineConfig = [&] {
        json answer = zelvor::HttpWorkerGetTunConfD().Response({{"userId", kUserA},
                                                                {"networkId", network_->networkId},
                                                                {"confType", "GetTunConfAll"}});
        EXPECT_EQ(answer["message"], "success") << answer;
        return answer["data"].dump();
    };
    EXPECT_NE(engineConfig().find("conf-version"), std::string::npos);
    // Still the same instance, still carrying traffic.
    EXPECT_EQ(zelvor::Session::GetConnectedVynid(network_->networkId, kUserA), slot);
    EXPECT_EQ(InterfaceUp(*topo_, 0, slot), 1);
    EXPECT_TRUE(Ping(*topo_, 0, "10.21.0.4"));

    // The node map's two-step queries and the versions query read the live instance.
    std::string error;
    const auto nodeInfo =
        zelvor::HttpWorkerSaveNodeMap::GetNodeInfo(network_->memberConf[0].nodeId, slot, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(std::to_string(nodeInfo.localNodeId), network_->memberConf[0].nodeId);
    const auto routes = zelvor::HttpWorkerSaveNodeMap::GetRouteInfo(slot, error);
    EXPECT_EQ(error, "");
    bool peerListed = false;
    for (const auto &route : routes.routeInfo)
        peerListed |= route.remoteNodeId == network_->memberConf[2].nodeId;
    EXPECT_TRUE(peerListed);
    const json versions =
        zelvor::HttpWorkerGetTunConfD().Response({{"userId", kUserA},
                                                  {"networkId", network_->networkId},
                                                  {"confType", "GetTunConfVersion"}});
    EXPECT_TRUE(versions["data"]["conf-version"].is_object()) << versions;
}

TEST_F(DaemonSession, HundredConnectDisconnectCyclesLeaveNothingBehind) {
    Connect();
    Disconnect();
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    int64_t firstSlot = -1;
    double connectTotal = 0, connectMax = 0, disconnectTotal = 0;
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        const double c = Connect();
        connectTotal += c;
        connectMax = std::max(connectMax, c);
        if (firstSlot < 0) firstSlot = vynid_;
        ASSERT_EQ(vynid_, firstSlot) << "cycle " << i;
        disconnectTotal += Disconnect();
    }
    EXPECT_TRUE(zelvor::WaitForCondition([&] { return CountEntries("/proc/self/task") <= threads; },
                                         60000, 20))
        << CountEntries("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    EXPECT_TRUE(CanBindUdp(*topo_, 0, 9002));
    std::cout << "[ figures  ] " << kCycles << " cycles: connect mean " << connectTotal / kCycles
              << " ms (max " << connectMax << " ms), disconnect mean " << disconnectTotal / kCycles
              << " ms\n";
}

}  // namespace
