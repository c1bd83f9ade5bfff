// Two machines and the cloud: each machine runs its own daemon process and is driven only
// through the library's exports (its own copy of libzelvord.so, opened with dlopen, as the
// desktop program and the command line open it) and, for the engine queries that have no
// export, through the daemon's local API as the desktop program reaches it (mutual TLS).
//
//   [ns 0] the cloud: the library's mock cloud workers served by this test process on
//          https://10.99.0.1:<any port>, with a certificate of the test's own making; the
//          list, registration and pull answers keep what the machines registered, so that
//          both see each other's member (the shared network is "network2")
//   [ns 1] machine A: zelvord (own folder, TLS material, device id), user "user100"
//          network2: node 7010, tun 10.1.0.78, UDP 9009; network1: node 7009, tun 10.1.1.77,
//          UDP 9006 (the cloud moves it out of the mock's 10.1.0.0/24)
//   [ns 2] machine B: zelvord (own folder, TLS material, device id), user "user101"
//          network2: node 7011, tun 10.1.0.79, UDP 9011
//   eth0 10.99.0.1              eth0 10.99.0.2              eth0 10.99.0.3
//      |                           |                           |
//      +------------------- bridge br0 (hub) ------------------+
//
// The engines know no address of each other: they meet by LAN announcements on the bridge and
// carry the pings over the Noise channel. A configuration change in the cloud (an index and
// a forward node added and removed, an IP filter rule, network1 no longer listed for user100)
// reaches the running engines by the daemons' own configuration pull, without a restart.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_server.h"
#include "daemon_process.h"
#include "http_worker.h"
#include "netns.h"
#include "ssl_data.h"
#include "v1/http_worker_mocks.h"
#include "vyn_engine.h"
#include "worker_registry.h"

namespace zelvor {
namespace {

using test::DaemonProcess;
using test::NetnsTopology;
using Clock = std::chrono::steady_clock;

constexpr size_t kBuffer = 1024000;
// Inside each machine's own namespace, so a fixed port collides with nothing.
constexpr int kLocalPort = 18822;
constexpr const char *kCloudHost = "10.99.0.1";
constexpr const char *kShared = "network2";
constexpr const char *kSolo = "network1";
constexpr const char *kUserA = "u00100";
constexpr const char *kUserB = "u00101";
constexpr const char *kTunA = "10.1.0.78";
constexpr const char *kTunB = "10.1.0.79";
constexpr const char *kTunSolo = "10.1.1.77";
constexpr const char *kNodeA = "7010";
constexpr const char *kNodeB = "7011";
constexpr const char *kNodeSolo = "7009";

// Polls `done` every 20 ms until it holds or `ms` passed. The bounds given are guards for a
// loaded machine (configuration pulls come every 10 s): each wait ends as `done` holds.
bool WaitFor(const std::function<bool()> &done, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

double MsSince(Clock::time_point began) {
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

json FilterRule(const char *id, int port);

// What the cloud keeps between requests: the members the machines registered and the
// configuration of the shared network, which the test changes.
struct CloudState {
    std::mutex mutex;
    std::map<std::string, std::vector<json>> members;  // network id -> member records
    std::map<std::string, std::string> devices;        // user id -> device id it registered from
    json index = json::array(
        {{{"nodeId", "60001"}, {"ipv4", kCloudHost}, {"ipv6", "fd99::1"}, {"port", 9400}}});
    json forward = json::array();
    json filters = json::array({FilterRule("900", 2221)});
    std::string indexVersion = "road-i0", forwardVersion = "road-f0", filterVersion = "road-p0";
    std::set<std::pair<std::string, std::string>> dropped;     // (user id, network id)
    std::map<std::string, std::map<std::string, json>> flags;  // user id -> network -> flags
};

CloudState &Cloud() {
    static CloudState state;
    return state;
}

std::string EmailOf(const std::string &userId) {
    return userId == kUserA ? "user100" : userId == kUserB ? "user101" : "";
}

// The mock's networks as this cloud holds them now for `userId`: its registered members, the
// current index, forward and filter lists, no servers these namespaces lack (relays, MDS,
// subnets), LAN discovery every second, and the change flags of a pull.
json Shape(const json &networks, const std::string &userId, bool pull) {
    CloudState &cloud = Cloud();
    std::lock_guard<std::mutex> guard(cloud.mutex);
    json out = json::array();
    for (json n : networks) {
        const std::string id = GetStr(n, "networkId", "");
        if (cloud.dropped.count({userId, id})) continue;
        n["memberConf"] = cloud.members.count(id) ? json(cloud.members[id]) : json::array();
        n["indexConf"] = cloud.index;
        n["forwardConf"] = cloud.forward;
        n["websocketConf"] = {{"websocketNodes", json::array()}};
        n["mdsConf"] = {{"cacheConf", json::array()}};
        n["msdConf"] = n["mdsConf"];
        n["subnetConf"] = {{"ipv4", json::array()}, {"ipv6", json::array()}};
        n["ipFilterConf"] = {{"networkIpFilterConf", cloud.filters},
                             {"nodeIpFilterConf", json::array()}};
        json &parameters = n["parameterConf"];
        parameters["commonParameterConf"]["commonTunnelConf"] = "off";
        parameters["networkParameterConf"]["netDiscoverInLanWorker"] = "on";
        parameters["nodeParameterConf"]["nodeDiscoverInLanIntervalSec"] = 1;
        parameters["nodeParameterConf"].erase("nodePfFilter");
        n["indexConfVersion"] = cloud.indexVersion;
        n["forwardConfVersion"] = cloud.forwardVersion;
        n["ipFilterConfVersion"] = cloud.filterVersion;
        n["networkIpFilterConfVersion"] = cloud.filterVersion;
        json update = {{"nodeStatus", 1}};
        if (pull) {
            auto &pending = cloud.flags[userId];
            auto it = pending.find(id);
            if (it != pending.end()) {
                update.update(it->second);
                pending.erase(it);
            }
        }
        n["confUpdate"] = update;
        out.push_back(std::move(n));
    }
    return out;
}

// Registration as the mock answers it, remembered with the keys each member was given (and an
// IPv6 address where the mock's row has none, which a list answer must carry).
class RoadRegister final : public HttpWorkerRegisterMember {
  public:
    json Response(const json &request) override {
        json reply = HttpWorkerRegisterMemberMock().Response(request);
        if (!IsResponseOK(reply)) return reply;
        const json keys = GetJson(request, "keys");
        CloudState &cloud = Cloud();
        std::lock_guard<std::mutex> guard(cloud.mutex);
        for (json &member : reply["data"]) {
            const std::string networkId = GetStr(member, "networkId", "");
            for (const json &key : keys) {
                if (GetStr(key, "networkId", "") != networkId) continue;
                for (const char *name : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"})
                    member[name] = GetStr(key, name, "");
                member["pqcDsAlgoType"] = GetStr(key, "pqcDsAlgoType", "");
            }
            // The mock puts both of user100's networks in 10.1.0.0/24. Two tun devices of one
            // machine with one subnet leave the kernel a single route, on the device that came up
            // first; this cloud gives network1 a subnet of its own.
            if (networkId == kSolo) {
                member["ipv4"] = kTunSolo;
                member["ipv6"] = "fd00:2::77";
            }
            if (GetStr(member, "ipv6", "").empty()) {
                const std::string v4 = GetStr(member, "ipv4", "");
                member["ipv6"] = "fd00:1::" + v4.substr(v4.rfind('.') + 1);
            }
            auto &list = cloud.members[networkId];
            std::erase_if(list, [&](const json &m) { return m["nodeId"] == member["nodeId"]; });
            list.push_back(member);
        }
        cloud.devices[GetStr(request, "userId", "")] = GetStr(request, "deviceId", "");
        return reply;
    }
};

class RoadList final : public HttpWorkerList {
  public:
    json Response(const json &request) override {
        json reply = HttpWorkerListMock().Response(request);
        if (!IsResponseOK(reply) || !GetJson(reply, "data").is_array()) return reply;
        reply["data"] = Shape(reply["data"], GetStr(request, "userId", ""), false);
        return reply;
    }
};

// The pull answers the user's networks as they stand, with the flags of what changed since.
class RoadPull final : public HttpWorkerHotUpdate {
  public:
    json Response(const json &request) override {
        const std::string userId = GetStr(request, "userId", "");
        json reply = HttpWorkerListMock().MakeResponse(EmailOf(userId), false, request);
        if (!IsResponseOK(reply) || !GetJson(reply, "data").is_array()) return reply;
        reply["data"] = Shape(reply["data"], userId, true);
        return reply;
    }
};

// One simulated machine: its namespace, folder, daemon process and library copy.
class Machine {
  public:
    Machine(const NetnsTopology &topo, int host, std::string userId)
        : topo_(topo), host_(host), userId_(std::move(userId)) {}
    ~Machine() {
        if (lib_) ::dlclose(lib_);
        if (daemon_) {
            daemon_->Signal(SIGTERM);
            if (!daemon_->Exited(5000)) daemon_->Signal(SIGKILL);
        }
        if (!getenv("ZELVOR_E2E_KEEP")) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    // Starts the daemon and opens the library; "" or what failed.
    std::string Start() {
        char pattern[] = "/tmp/zelvor-api-road-XXXXXX";
        if (!::mkdtemp(pattern)) return "mkdtemp";
        folder_ = pattern;
        const std::string id = folder_ + "/machine-id";
        std::ofstream(id) << std::string(24, 'a' + static_cast<char>(host_)) << "0123456789\n";
        {
            NetnsTopology::Enter inside(topo_, host_);
            daemon_ = std::make_unique<DaemonProcess>(
                folder_, std::vector<std::string>{"--port", std::to_string(kLocalPort)}, id);
        }
        if (daemon_->WaitUp() != kLocalPort) return "daemon not up: " + daemon_->Output();
        // A copy of its own, so that this machine's library keeps its own settings and TLS
        // material (read from the folder ZELVORD_TLS_DIR names at its first call).
        const std::string copy = folder_ + "/libzelvord.so";
        std::filesystem::copy_file(LIBZELVORD, copy);
        lib_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return ::dlerror();
        ::setenv("ZELVORD_TLS_DIR", (folder_ + "/tls").c_str(), 1);
        json first = Call("ApiStatus");
        ::unsetenv("ZELVORD_TLS_DIR");
        return GetStr(first, "message", "") == "success" ? "" : first.dump();
    }

    template <typename... Args>
    json Call(const char *name, Args... args) {
        using Fn = void (*)(char *, Args...);
        auto fn = reinterpret_cast<Fn>(::dlsym(lib_, name));
        if (!fn) {
            ADD_FAILURE() << "no export " << name;
            return nullptr;
        }
        std::vector<char> out(kBuffer + 1, '\0');
        {
            NetnsTopology::Enter inside(topo_, host_);
            fn(out.data(), args...);
        }
        json answer = json::parse(out.data(), nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << name << ": " << out.data();
        return answer;
    }

    // Runs `work` with this thread inside the machine's namespace.
    void Inside(const std::function<void()> &work) const {
        NetnsTopology::Enter inside(topo_, host_);
        work();
    }

    // The exit status of a TCP connection attempt from this machine (curl: 7 refused, 28 timed
    // out). A refusal comes back at once; the time a dropped attempt takes is wide enough for a
    // refusal through the tunnel on a loaded machine.
    int TcpAttempt(const std::string &address, int port) const {
        return topo_.run(host_, {"curl", "-s", "--max-time", "10",
                                 "http://" + address + ":" + std::to_string(port) + "/"});
    }

    template <typename Fn>
    Fn Export(const char *name) {
        void *symbol = ::dlsym(lib_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }

    // A request to the daemon's local API, as the desktop program sends it.
    json Local(const std::string &path, const json &body) const {
        const std::string tls = folder_ + "/tls";
        std::string out;
        topo_.run(
            host_,
            {"curl", "-s", "--max-time", "20", "--cacert", tls + "/ca.crt", "--cert",
             tls + "/client.crt", "--key", tls + "/client.key", "-H", "IS_ZELVORD_WORKER: yes",
             "-H", "Content-Type: application/json", "-X", "POST", "--data-binary", body.dump(),
             "https://127.0.0.1:" + std::to_string(kLocalPort) + path},
            &out);
        json answer = json::parse(out, nullptr, false);
        return answer.is_discarded() ? json{{"message", "unreadable: " + out}} : answer;
    }

    // The running engine's configuration for the shared network, as the daemon answers it.
    json EngineConfig() const {
        json answer =
            Local("/zelvor/get/tun/conf",
                  {{"userId", userId_}, {"networkId", kShared}, {"confType", "GetTunConfAll"}});
        return GetStr(answer, "message", "") == "success" ? GetJson(answer, "data") : json();
    }

    bool Ping(const std::string &address) const {
        return topo_.run(host_, {"ping", "-c", "1", "-W", "0.2", address}) == 0;
    }

    // The index of the interface holding `address`, or -1.
    int InterfaceOf(const std::string &address) const {
        std::string out;
        topo_.run(host_, {"ip", "-o", "-4", "addr", "show"}, &out);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (line.find(" " + address + "/") != std::string::npos) return std::stoi(line);
        return -1;
    }

    const std::string &folder() const { return folder_; }
    const std::string &userId() const { return userId_; }

  private:
    const NetnsTopology &topo_;
    int host_;
    std::string userId_;
    std::string folder_;
    std::unique_ptr<DaemonProcess> daemon_;
    void *lib_ = nullptr;
};

// Whether the engine configuration lists node `id` in its address section with `letter`.
bool HasAddress(const json &conf, const std::string &id, char letter) {
    for (const json &entry : GetJson(conf, "address-conf")) {
        const json &node = entry["node-id"];
        const std::string text = node.is_string() ? node.get<std::string>() : node.dump();
        if (text == id && GetStr(entry, "attribute", "").find(letter) != std::string::npos)
            return true;
    }
    return false;
}

bool HasRoute(const json &conf, const std::string &id) {
    for (const json &entry : GetJson(conf, "route-conf")) {
        const json &node = entry["node-id"];
        if ((node.is_string() ? node.get<std::string>() : node.dump()) == id) return true;
    }
    return false;
}

json FilterRule(const char *id, int port) {
    return {{"ruleId", id},
            {"action", "deny"},
            {"protocol", "tcp"},
            {"dstSubnetV4", "10.1.0.0"},
            {"dstSubnetV4Netmask", "255.255.255.0"},
            {"dstPort", port}};
}

// A forward node of the network: a member (with keys of its own) that also relays.
json ForwardMember() {
    char priv[129] = "", pub[65] = "", noisePriv[65] = "", noisePub[65] = "";
    EXPECT_EQ(make_keys(priv, pub), 0);
    EXPECT_EQ(make_keys_noise(noisePriv, noisePub), 0);
    return {{"accountId", "accu001"},
            {"networkId", kShared},
            {"userId", "u00199"},
            {"nodeId", "61001"},
            {"ipv4", "10.1.0.90"},
            {"ipv6", "fd00:1::90"},
            {"ipv4Netmask", "255.255.255.0"},
            {"ipv6PrefixLen", 64},
            {"port", 9403},
            {"channelPublicKey", pub},
            {"ckcPublicKey", noisePub}};
}

// The cloud's TLS material: an authority of the test's own and a certificate for the cloud's
// address, made with the openssl program.
std::string MakeCloudMaterial(const std::string &dir) {
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
         "/CN=road cloud authority", "-addext", "basicConstraints=critical,CA:TRUE"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/cloud.key", "-out", dir + "/cloud.csr", "-subj",
         std::string("/CN=") + kCloudHost, "-addext",
         std::string("subjectAltName=IP:") + kCloudHost},
        {"openssl", "x509", "-req", "-in", dir + "/cloud.csr", "-CA", dir + "/ca.crt", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "2", "-copy_extensions", "copy", "-out",
         dir + "/cloud.crt"},
    };
    for (const auto &argv : steps) {
        int code = 0;
        test::RunCommand(argv, &code);
        if (code != 0) return "openssl " + argv[1] + " failed";
    }
    return "";
}

// A daemon outside the test mode sends its cloud requests to the real paths: the version
// first, account and user ids in place. Each is answered by the mock worker of its template.
void ServeRealPaths(httplib::Server &server, const WorkerList &workers) {
    std::set<std::string> seen;
    for (const auto &worker : workers) {
        if (worker->IsZelvordWorker()) continue;
        const std::string path = worker->GetUrl();
        static const std::regex ids("accountId|userId");
        const std::string pattern =
            "/" + worker->GetVersion() + std::regex_replace(path, ids, "[^/]+");
        if (!seen.insert(pattern).second) continue;
        server.Post(pattern, [path](const httplib::Request &req, httplib::Response &res) {
            httplib::Request templated = req;
            templated.path = path;
            HandleApiRequest(templated, res);
        });
    }
}

TEST(ApiRoad, TwoMachinesThroughTheExports) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topo(3);
    test::TempFolder cloudFolder;
    const std::string cloudDir = cloudFolder.path();
    ASSERT_FALSE(cloudDir.empty());
    std::filesystem::copy(std::string(ZELVOR_SOURCE_DIR) + "/src/zelvordlib/zelvor-proto",
                          cloudDir + "/zelvor-proto", std::filesystem::copy_options::recursive);
    const auto home = std::filesystem::current_path();
    std::filesystem::current_path(cloudDir);  // the mock reads its sample files from here
    ASSERT_EQ(MakeCloudMaterial(cloudDir), "");
    SslSettings settings;
    settings.caCertFile = cloudDir + "/ca.crt";
    settings.serverCertFile = settings.clientCertFile = cloudDir + "/cloud.crt";
    settings.serverKeyFile = settings.clientKeyFile = cloudDir + "/cloud.key";
    SetSslSettings(settings);
    ASSERT_EQ(InitSslData(), "");

    // The mock cloud workers, with the road's stateful list, registration and pull in place
    // of the fixed ones.
    WorkerList workers = InitWorkers(
        [](WorkerList &list) {
            WorkerList mocks = MakeMockWorkers();
            list.insert(list.end(), mocks.begin(), mocks.end());
            list.push_back(std::make_shared<RoadRegister>());
            list.push_back(std::make_shared<RoadList>());
            list.push_back(std::make_shared<RoadPull>());
        },
        "v1");
    std::atomic<int> cloudPort{0};
    std::shared_ptr<httplib::Server> cloudServer;
    std::mutex serverMutex;
    std::thread serving;
    {
        NetnsTopology::Enter inside(topo, 0);
        serving = std::thread([&] {
            StartServer(kCloudHost, 0, workers, nullptr, false,
                        [&](const std::shared_ptr<httplib::Server> &server, int port) {
                            ServeRealPaths(*server, workers);
                            std::lock_guard<std::mutex> guard(serverMutex);
                            cloudServer = server;
                            cloudPort = port;
                        });
        });
    }
    struct StopCloud {
        std::thread &serving;
        ~StopCloud() {
            StopServer();
            if (serving.joinable()) serving.join();
        }
    } stopCloud{serving};
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(serverMutex);
            return cloudServer && cloudServer->is_running();
        },
        60000));
    ::setenv("ZELVOR_CLOUD_HOST", kCloudHost, 1);
    ::setenv("ZELVOR_CLOUD_PORT", std::to_string(cloudPort.load()).c_str(), 1);
    ::setenv("ZELVOR_CLOUD_CA", settings.caCertFile.c_str(), 1);
    ::setenv("ZELVORD_PORT", std::to_string(kLocalPort).c_str(), 1);

    Machine a(topo, 1, kUserA), b(topo, 2, kUserB);
    ASSERT_EQ(a.Start(), "");
    ASSERT_EQ(b.Start(), "");

    // Sign-in registers this device's members: keys made, public halves sent, and the ids in
    // "zelvord.conf".
    json loginA = a.Call("ApiLogin", "user100", "318");
    ASSERT_EQ(loginA["message"], "success") << loginA.dump();
    json loginB = b.Call("ApiLogin", "user101", "318");
    ASSERT_EQ(loginB["message"], "success") << loginB.dump();
    EXPECT_FALSE(loginA["user"].contains("token"));
    {
        CloudState &cloud = Cloud();
        std::lock_guard<std::mutex> guard(cloud.mutex);
        ASSERT_EQ(cloud.members[kShared].size(), 2u);
        ASSERT_EQ(cloud.members[kSolo].size(), 1u);
        for (const json &m : cloud.members[kShared])
            for (const char *key : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"})
                EXPECT_FALSE(GetStr(m, key, "").empty()) << key;
        // Each machine registered with a device id of its own.
        EXPECT_FALSE(cloud.devices[kUserA].empty());
        EXPECT_NE(cloud.devices[kUserA], cloud.devices[kUserB]);
    }
    auto readFile = a.Export<void (*)(char *, const char *)>("ReadFileContent");
    std::vector<char> text(kBuffer, '\0');
    readFile(text.data(), (a.folder() + "/zelvord.conf").c_str());
    const std::string confA = text.data();
    for (const char *id : {kNodeA, kNodeSolo, kShared, kSolo, kUserA})
        EXPECT_NE(confA.find(id), std::string::npos) << id << " not in " << confA;
    // The key store keeps both halves, readable by its owner only; the cloud got the public
    // halves of exactly these keys and no private one.
    const auto mode = std::filesystem::status(a.folder() + "/zelvord.conf").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        CloudState &cloud = Cloud();
        std::lock_guard<std::mutex> guard(cloud.mutex);
        for (const json &m : cloud.members[kShared]) {
            EXPECT_EQ(m.dump().find("PrivateKey"), std::string::npos);
            if (m["nodeId"] == kNodeA) {
                EXPECT_NE(confA.find(GetStr(m, "channelPublicKey", "?")), std::string::npos);
            }
        }
    }

    // Both lists now carry both members of the shared network.
    json listA = a.Call("ApiList", "");
    ASSERT_EQ(listA["message"], "success") << listA.dump();
    ASSERT_EQ(listA["data"].size(), 2u);
    json listB = b.Call("ApiList", "");
    ASSERT_EQ(listB["message"], "success") << listB.dump();
    ASSERT_EQ(listB["data"].size(), 1u);

    // A's other network comes up first, so that two engines of A listen for LAN announcements
    // in one namespace: B's announcements must reach the shared network's engine too.
    json soloA = a.Call("ApiConnect", kSolo);
    ASSERT_TRUE(soloA.contains("vynid")) << soloA.dump();
    ASSERT_GE(a.InterfaceOf(kTunSolo), 0);

    // Connect call to the first ping answered, over several runs: A connects the shared
    // network, then B does, and B pings A's tun address; both start afresh in every run.
    json sharedA;
    std::vector<double> firstPing;
    for (int run = 0; run < 5; ++run) {
        if (run > 0) {
            for (Machine *m : {&b, &a}) {
                json off = m->Call("ApiDisconnect", kShared);
                ASSERT_EQ(off["message"], "success") << off.dump();
            }
        }
        sharedA = a.Call("ApiConnect", kShared);
        ASSERT_TRUE(sharedA.contains("vynid")) << sharedA.dump();
        const auto began = Clock::now();
        json on = b.Call("ApiConnect", kShared);
        ASSERT_TRUE(on.contains("vynid")) << on.dump();
        ASSERT_TRUE(WaitFor([&] { return b.Ping(kTunA); }, 120000)) << "run " << run;
        firstPing.push_back(MsSince(began));
    }
    const json &vynField = sharedA["vynid"];
    const int64_t vynA =
        vynField.is_string() ? std::stoll(vynField.get<std::string>()) : vynField.get<int64_t>();
    EXPECT_TRUE(WaitFor([&] { return a.Ping(kTunB); }, 60000));
    std::vector<double> sorted = firstPing;
    std::sort(sorted.begin(), sorted.end());
    std::cout << "[ figures  ] connect call to first ping answered, ms:";
    for (double ms : firstPing) std::cout << " " << static_cast<int>(ms);
    std::cout << " (median " << static_cast<int>(sorted[sorted.size() / 2]) << ")\n";

    // Status, the desktop program's queries, node statistics, a packet trace and the engine's
    // configuration (keys masked).
    json status = a.Call("ApiStatus");
    EXPECT_EQ(status["email"], "user100");
    EXPECT_EQ(status["connectedNetworks"].size(), 2u) << status.dump();
    auto isConnected = a.Export<void (*)(char *, const char *, int32_t)>("IsConnected");
    auto connectedA = [&] {
        a.Inside([&] { isConnected(text.data(), kUserA, static_cast<int32_t>(vynA)); });
        return json::parse(text.data(), nullptr, false)["isConnected"] == true;
    };
    EXPECT_TRUE(connectedA()) << text.data();
    auto listConnectedSize = a.Export<int32_t (*)(const char *)>("ListConnectedSize");
    auto listConnected = a.Export<void (*)(const char *, char *)>("ListConnected");
    a.Inside([&] {
        // As the desktop program calls it: measured first, written into that buffer.
        if (listConnectedSize(kUserA) < 0) return;
        listConnected(kUserA, text.data());
    });
    EXPECT_NE(std::string(text.data()).find(kShared), std::string::npos) << text.data();
    json stats = a.Local("/zelvor/get-node-stats", {{"networkKey", kShared}});
    EXPECT_EQ(stats["message"], "success") << stats.dump();
    // The pings went through A's engine: its own counters show packets both ways.
    EXPECT_EQ(stats["data"]["nodeid"].dump(), kNodeA) << stats.dump();
    EXPECT_GT(GetInt(stats["data"], "in-packets", 0), 0) << stats.dump();
    EXPECT_GT(GetInt(stats["data"], "out-packets", 0), 0) << stats.dump();
    json trace = a.Local("/zelvor/packet-trace", {{"networkKey", kShared}, {"nodeId", kNodeB}});
    EXPECT_EQ(trace["message"], "success") << trace.dump();
    EXPECT_EQ(trace["traceData"]["trace-status"], "Completed") << trace.dump();
    EXPECT_EQ(trace["traceData"]["dst-node-id"].dump(), kNodeB) << trace.dump();
    const json before = a.EngineConfig();
    ASSERT_TRUE(before.is_object());
    EXPECT_EQ(before["node-conf"]["crypto"], "noise");
    EXPECT_TRUE(HasAddress(before, "60001", 'i'));
    // Nothing listens on B: a connection attempt is refused until the filter drops it.
    EXPECT_EQ(a.TcpAttempt(kTunB, 2222), 7);
    const int tunIndex = a.InterfaceOf(kTunA);
    ASSERT_GT(tunIndex, 0);

    // The cloud changes: an index and a forward node more, a filter rule, and network1 is no
    // longer user100's. The daemons' pulls carry it into the running engines.
    {
        CloudState &cloud = Cloud();
        std::lock_guard<std::mutex> guard(cloud.mutex);
        cloud.index.push_back(
            {{"nodeId", "60002"}, {"ipv4", "10.99.0.5"}, {"ipv6", "fd99::5"}, {"port", 9402}});
        cloud.members[kShared].push_back(ForwardMember());
        cloud.forward.push_back(
            {{"nodeId", "61001"}, {"ipv4", "10.99.0.6"}, {"ipv6", "fd99::6"}, {"port", 9403}});
        cloud.filters.push_back(FilterRule("901", 2222));
        cloud.indexVersion = "road-i1";
        cloud.forwardVersion = "road-f1";
        cloud.filterVersion = "road-p1";
        cloud.dropped.insert({kUserA, kSolo});
        const json flags = {{"updateMemberConf", true},
                            {"updateIndexConf", true},
                            {"updateForwardConf", true},
                            {"updateNetworkIpFilterConf", true}};
        for (const char *user : {kUserA, kUserB}) cloud.flags[user][kShared] = flags;
    }
    json changed;
    EXPECT_TRUE(WaitFor(
        [&] {
            changed = a.EngineConfig();
            return HasAddress(changed, "60002", 'i') && HasAddress(changed, "61001", 'f') &&
                   HasRoute(changed, "61001");
        },
        120000))
        << changed.dump();
    EXPECT_TRUE(
        WaitFor([&] { return a.Call("ApiStatus")["connectedNetworks"].size() == 1; }, 120000));
    EXPECT_TRUE(WaitFor([&] { return HasAddress(b.EngineConfig(), "60002", 'i'); }, 120000));
    EXPECT_TRUE(WaitFor([&] { return a.TcpAttempt(kTunB, 2222) == 28; }, 60000));
    // The same instance, still carrying traffic.
    EXPECT_EQ(a.InterfaceOf(kTunA), tunIndex);
    EXPECT_TRUE(connectedA()) << text.data();
    EXPECT_TRUE(WaitFor([&] { return a.Ping(kTunB); }, 60000));

    // And back: both nodes removed.
    {
        CloudState &cloud = Cloud();
        std::lock_guard<std::mutex> guard(cloud.mutex);
        cloud.index.erase(cloud.index.begin() + 1);
        cloud.forward.clear();
        std::erase_if(cloud.members[kShared], [](const json &m) { return m["nodeId"] == "61001"; });
        cloud.indexVersion = "road-i2";
        cloud.forwardVersion = "road-f2";
        const json flags = {
            {"updateMemberConf", true}, {"updateIndexConf", true}, {"updateForwardConf", true}};
        for (const char *user : {kUserA, kUserB}) cloud.flags[user][kShared] = flags;
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            changed = a.EngineConfig();
            return changed.is_object() && !HasAddress(changed, "60002", 'i') &&
                   !HasAddress(changed, "61001", 'f') && !HasRoute(changed, "61001") &&
                   HasAddress(changed, "60001", 'i');
        },
        120000))
        << changed.dump();
    EXPECT_EQ(a.InterfaceOf(kTunA), tunIndex);
    EXPECT_TRUE(WaitFor([&] { return b.Ping(kTunA); }, 60000));

    // Disconnect and sign out.
    for (Machine *m : {&a, &b}) {
        json off = m->Call("ApiDisconnect", kShared);
        EXPECT_EQ(off["message"], "success") << off.dump();
        EXPECT_EQ(m->Call("ApiStatus")["connectedNetworks"], json::array());
        json logout = m->Call("ApiLogout");
        EXPECT_EQ(logout["message"], "success") << logout.dump();
        EXPECT_EQ(m->Call("ApiStatus")["email"], "");
    }
    EXPECT_FALSE(a.Ping(kTunB));
    std::filesystem::current_path(home);
}

}  // namespace
}  // namespace zelvor
