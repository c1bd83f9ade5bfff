// The background checker's cloud calls and the engine-facing workers, with the daemon's local
// API served in this process, a recording cloud on loopback (real paths, real bearer tokens)
// and engine calls that record what reaches the instance.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cloud_calls.h"
#include "engine_calls.h"
#include "http_worker.h"
#include "in_process_host.h"
#include "local_data.h"
#include "session.h"
#include "session_fixtures.h"
#include "ssl_data.h"
#include "v1/http_worker_connect.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_dumps.h"
#include "v1/http_worker_get_tun_conf.h"
#include "v1/http_worker_heartbeats.h"
#include "v1/http_worker_packet_trace.h"
#include "v1/http_worker_save_node_map.h"
#include "zelvor_task.h"
#include "zelvord_facade.h"

namespace zelvor {
namespace {

const char *const kUserA = "1790235400000000013";  // member 0 of both sample networks
const char *const kUserB = "1790235400000000027";  // member 1 of the second sample network

// One recorded request. When the request body is not valid JSON, body holds nlohmann's discarded
// value, because the handler parses without exceptions.
struct CloudPost {
    std::string path;
    std::string authorization;
    json body;
};

// A cloud on loopback that records every post and answers from a per-test function, with the
// HTTP status of a second one (200 when none is set).
class RecordingCloud {
  public:
    using Reply = std::function<json(const std::string &path, const json &body)>;
    using Status = std::function<int(const std::string &path, const std::string &authorization)>;

    // Binds before the thread starts, so port() is known by the time Start returns and the daemon
    // can be pointed at it. Returns false when the port cannot be bound or the server does not
    // report itself running in time.
    bool Start(const SslSettings &settings) {
        server_ = std::make_unique<httplib::SSLServer>(settings.serverCertFile.c_str(),
                                                       settings.serverKeyFile.c_str());
        // The pattern matches every path, so a post to an unexpected path is recorded and answered
        // too, and a test can notice it by counting posts. Handlers run on the server's own
        // threads, which is why posts_, reply_ and status_ are reached under mutex_.
        server_->Post(".*", [this](const httplib::Request &req, httplib::Response &res) {
            json body = json::parse(req.body, nullptr, false);
            const std::string authorization = req.get_header_value("Authorization");
            Reply reply;
            Status status;
            {
                // The post is recorded before the answer is made, so once the daemon's call has
                // its answer, Posts already finds the request. The two functions are copied and
                // then called after the lock is released: a reply may take its time or call back
                // into this class without blocking on mutex_.
                std::lock_guard<std::mutex> guard(mutex_);
                posts_.push_back({req.path, authorization, body});
                reply = reply_;
                status = status_;
            }
            // Body and HTTP status come from separate functions, so a test can combine them
            // freely, for example a success envelope sent with status 401. With neither set, each
            // post gets a plain success envelope and 200.
            json answer = reply ? reply(req.path, body) : InitResponseOK();
            res.status = status ? status(req.path, authorization) : 200;
            res.set_content(answer.dump(), "application/json");
        });
        // The system picks a free port, so test processes running side by side do not collide. A
        // failed bind gives no positive port number.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Waits at most 200 times 5 ms, about one second, for the listening thread to come up.
        // Without the wait, the first post of a test could arrive before the server accepts
        // connections.
        for (int i = 0; i < 200 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_->is_running();
    }
    // stop() makes listen_after_bind return, and only then can the join end. The thread must be
    // joined before this object is destroyed, since destroying a joinable std::thread terminates
    // the process. After a Start that failed to bind there is no thread, and the join is skipped.
    void Stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // Passing nullptr goes back to the default success envelope. A request already being answered
    // keeps the copy it took, so the new function counts from the next request on.
    void SetReply(Reply reply) {
        std::lock_guard<std::mutex> guard(mutex_);
        reply_ = std::move(reply);
    }
    void SetStatus(Status status) {
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = std::move(status);
    }
    // Matches a part of the path and returns copies in order of arrival: "/heartbeats" finds the
    // posts of both accounts, "/v1/accounts/accA/heartbeats" those of one. Since the result is a
    // copy, a later Clear does not change it.
    std::vector<CloudPost> Posts(const std::string &pathPart) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<CloudPost> found;
        for (const auto &post : posts_)
            if (post.path.find(pathPart) != std::string::npos) found.push_back(post);
        return found;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        posts_.clear();
    }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<CloudPost> posts_;
    Reply reply_;
    Status status_;
};

// One server and one folder serve all the tests in this process. What a single test changes in the
// cloud (posts, reply, status) is reset in CloudCallsTest::SetUp.
RecordingCloud cloud;
std::string workDir;

class Environment : public ::testing::Environment {
  public:
    // The order matters: the folder must exist before it becomes the working directory, the TLS
    // material must be made before the cloud loads its certificate, and the cloud must be
    // listening before its port is passed to SetCloud. The daemon thread comes last, once its
    // configuration file is there.
    void SetUp() override {
        char pattern[] = "/tmp/zelvor-cloud-calls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir = pattern;
        setenv("SNAP_COMMON", workDir.c_str(), 1);
        std::filesystem::current_path(workDir);
        SslSettings settings = SslSettings::InFolder(workDir + "/tls");
        // The recording cloud serves the certificate made here for the local API, so the same
        // local CA must also be the one that cloud connections are checked against.
        settings.cloudCaFile = settings.caCertFile;
        SetSslSettings(settings);
        ASSERT_EQ(MakeSslMaterial(settings), "");
        ASSERT_TRUE(cloud.Start(settings));
        ApiEndpoints::SetLocalPort(0);
        ApiEndpoints::SetCloud("127.0.0.1", cloud.port());
        // An empty user list is enough to start with, because each test writes its own users and
        // keys into this file. The temporary stream is closed at the end of the statement, so the
        // file is complete before the thread starts.
        std::ofstream(workDir + "/zelvord.conf") << json{{"users", json::array()}}.dump();
        ASSERT_TRUE(StartZelvordThread(workDir.c_str()));
        // The fake engine has its trace data ready at once, so a longer wait between the trace
        // request and the reading of its result would only slow the tests.
        HttpWorkerPacketTraceD::SetTraceWaitMs(1);
    }
    // The daemon thread stops before the cloud it may still be calling. The process then leaves
    // the folder before removing it, and errors are dropped into ec so that a failed cleanup does
    // not throw.
    void TearDown() override {
        StopZelvordThread();
        cloud.Stop();
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(workDir, ec);
    }
};

// GoogleTest takes ownership of the object and deletes it. The registration happens during static
// initialisation, after cloud and workDir are constructed, because they are defined earlier in the
// same source file.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Engine commands that record what reaches an instance and answer as configured.
struct FakeCommands {
    // The state is static because the engine commands are plain functions that carry no object to
    // keep it in. It therefore outlives a single test, and the constructor has to reset it.
    static inline std::mutex mutex;
    static inline std::vector<std::pair<std::string, uint64_t>> sent;  // (command, vyn id)
    static inline std::map<std::string, std::string> lastText;
    static inline std::atomic<int> updateResult{0};
    static inline std::atomic<bool> notRunning{false};
    static inline json versions = json::object();
    static inline std::map<uint64_t, json> versionsOf;  // per instance, over `versions`
    static inline json nodeInfo;
    static inline json routeInfo;
    static inline std::string lastStatsRequest;
    // How many reads of the whole document find it grown since its length was asked.
    static inline std::atomic<int> changesLeft{0};
    static inline std::atomic<int> lengthQueries{0};

    // Records the command before deciding on the answer, so a command that is refused because the
    // instance is not running still shows up in sent. A null text is kept as an empty string.
    static int32_t Record(const char *command, const char *text, uint64_t vynid) {
        std::lock_guard<std::mutex> guard(mutex);
        sent.emplace_back(command, vynid);
        lastText[command] = text ? text : "";
        return notRunning ? kEngineNotRunning : updateResult.load();
    }
    // Answers like a call that fills the caller's buffer: the text needs room for its terminating
    // zero, so 10 characters need 11 bytes. If they do not fit, nothing is written and the result
    // is -1, the number that later appears in "Error get_json_config: -1".
    static int32_t Copy(const std::string &text, void *out, size_t len) {
        if (notRunning) return kEngineNotRunning;
        if (text.size() + 1 > len) return -1;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return 0;
    }
    // The announced length counts the terminating zero, so a buffer of exactly this size is just
    // large enough for Copy.
    static std::string Length(const char *key, const std::string &text) {
        return json{{key, text.size() + 1}}.dump();
    }
    // An instance with an entry in versionsOf gets that entry, all others get versions. The
    // default argument, the largest 64-bit value, stands for no instance in particular and so
    // falls back to versions. Takes the mutex, which is not recursive, so the caller must not hold
    // it.
    static std::string ConfigText(uint64_t vynid = ~uint64_t{0}) {
        std::lock_guard<std::mutex> guard(mutex);
        auto own = versionsOf.find(vynid);
        return json{{"conf-version", own == versionsOf.end() ? versions : own->second}}.dump();
    }

// Each use defines one update function that differs only in the command name it records. They all
// answer through Record, so notRunning affects them all alike.
#define ZELVOR_FAKE_UPDATE(Name, command)             \
    static int32_t Name(char *json, uint64_t vynid) { \
        return Record(command, json, vynid);          \
    }
    ZELVOR_FAKE_UPDATE(Route, "update_route_conf")
    ZELVOR_FAKE_UPDATE(Index, "update_index_conf")
    ZELVOR_FAKE_UPDATE(Log, "update_log_conf")
    ZELVOR_FAKE_UPDATE(Forward, "update_std_forward_node")
    ZELVOR_FAKE_UPDATE(Subnet, "update_subnet_conf")
    ZELVOR_FAKE_UPDATE(Mds, "update_mds_server_config")
    ZELVOR_FAKE_UPDATE(IpFilter, "update_ip_filter_conf")
#undef ZELVOR_FAKE_UPDATE

    static int32_t NodeInfoLength(const char *, void *out, size_t len, uint64_t) {
        // The information queries come in pairs, one for the length and one for the text. They are
        // not recorded in sent, so tests that count sent commands see updates, traces and
        // statistics but not these reads.
        return Copy(Length("json-node-info-length", nodeInfo.dump()), out, len);
    }
    static int32_t NodeInfo(char *, void *out, size_t len, uint64_t) {
        return Copy(nodeInfo.dump(), out, len);
    }
    static int32_t RouteInfoLength(const char *, void *out, size_t len, uint64_t) {
        return Copy(Length("json-route-info-length", routeInfo.dump()), out, len);
    }
    static int32_t RouteInfo(char *, void *out, size_t len, uint64_t) {
        return Copy(routeInfo.dump(), out, len);
    }
    // Hands out code 77 for the trace. The worker has to pass it back when it asks for the result,
    // and DiagnosticsReachTheInstanceAndMaskKeys expects it there as the string "77".
    static int32_t SendTrace(const char *json, uint64_t *code, uint64_t vynid) {
        *code = 77;
        return Record("send_trace_node_request", json, vynid);
    }
    static int32_t TraceData(char *json, void *out, size_t len, uint64_t vynid) {
        const int32_t status = Record("get_trace_node_data", json, vynid);
        if (status != 0) return status;
        return Copy(R"({"trace-status":"Completed","hop-count":1})", out, len);
    }
    // The signature has no buffer length, so the caller's buffer must hold at least
    // kEngineAnswerBuffer bytes, which is the limit passed to Copy.
    static int32_t Stats(char *json, void *out, uint64_t vynid) {
        const int32_t status = Record("get_node_stats", json, vynid);
        if (status != 0) return status;
        return Copy(R"({"nodeid":7205759403792793601,"in-packets":3})", out, kEngineAnswerBuffer);
    }
    // The whole document, with a key the daemon must mask.
    static std::string Document() {
        json document = json::parse(ConfigText());
        document["node-conf"] = {{"channel-private-key", "secret-hex"}};
        return document.dump();
    }
    // Each measuring of the document counts as one attempt, which is how the test sees how often
    // the daemon started again.
    static int32_t ConfigLength(void *out, size_t len, uint64_t) {
        ++lengthQueries;
        return Copy(Length("json-conf-length", Document()), out, len);
    }
    // A peer's address changed since the length was asked: the document no longer fits.
    static int32_t Config(void *out, size_t len, uint64_t) {
        // The extra member goes in just before the closing brace, so the text stays valid JSON but
        // is longer than the length announced a moment ago. A buffer of the announced size is then
        // too small and Copy answers -1. Each such read uses up one of changesLeft.
        std::string document = Document();
        if (changesLeft > 0) {
            --changesLeft;
            document.insert(document.size() - 1, R"(,"peer":"198.51.100.7:8001")");
        }
        return Copy(document, out, len);
    }
    static int32_t Versions(void *out, size_t len, uint64_t vynid) {
        return Copy(ConfigText(vynid), out, len);
    }

    // Runs once per test, because the fixture holds this object as a member, and puts all shared
    // state back to its defaults before the functions are installed.
    FakeCommands() {
        std::lock_guard<std::mutex> guard(mutex);
        sent.clear();
        lastText.clear();
        updateResult = 0;
        notRunning = false;
        changesLeft = 0;
        lengthQueries = 0;
        versions = json::object();
        versionsOf.clear();
        // The ids are numbers in some places and strings in others, and one index node has the id
        // "0". The node map test checks how each of these forms reaches the cloud.
        nodeInfo = {{"local-node-id", 7205759403792793601},
                    {"local-node-net-info",
                     {{"local-node-id", 7205759403792793601},
                      {"public-ipv4-address", "203.0.113.5"},
                      {"public-ipv4-port", 8001}}},
                    {"fwd-node-net-info", json::array()},
                    {"index-node-net-info",
                     json::array({{{"node-id", "0"}, {"status", "up"}},
                                  {{"node-id", "99"}, {"public-ipv4-address", "198.51.100.1"}}})}};
        // One connected peer with forward node 0 and without any ping latency, so that the node
        // map test also covers values that are zero or absent in the engine's report.
        routeInfo = {{"local-node-id", 7205759403792793601},
                     {"route-info", json::array({{{"remote-node-id", 7205759403792793603},
                                                  {"fwd-node-id", 0},
                                                  {"connection-status", "connected"},
                                                  {"last-request-age", 0},
                                                  {"stats", {{"in-packets", 5}}}}})}};
        // The functions are matched to the members of EngineCommands by position, so their order
        // here must follow the order of the declaration. Several have the same signature, and
        // swapping two of those would still compile.
        SetEngineCommands(EngineCommands{Route, Index, Log, Forward, Subnet, Mds, IpFilter,
                                         NodeInfoLength, NodeInfo, RouteInfoLength, RouteInfo,
                                         SendTrace, TraceData, Stats, ConfigLength, Config,
                                         Versions});
    }
    ~FakeCommands() {
        SetEngineCommands(RealEngineCommands());
    }

    // The names in the order they were sent, without the instance. A test that cares which
    // instance was reached has to look at sent itself.
    static std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> names;
        for (const auto &[name, vynid] : sent) names.push_back(name);
        return names;
    }
    static void ClearSent() {
        std::lock_guard<std::mutex> guard(mutex);
        sent.clear();
    }
};

// Two users, each with one network and keys of their own. User A is signed in with a token, while
// user B has only session data, so B's account and token come from the connect call in
// ConnectBoth. Tests use this to see that one user's calls do not run under the other's
// credentials.
class CloudCallsTest : public testing::Test {
  protected:
    // Starts each test from empty session data, a cloud with default answers and fresh copies of
    // the sample networks. The keys are written to the configuration file before InitLocalData is
    // called, and the networks are put into the sessions last.
    void SetUp() override {
        SetCloudCalls(nullptr);
        Session::ClearSessionData();
        cloud.Clear();
        cloud.SetReply(nullptr);
        cloud.SetStatus(nullptr);
        alpha_ = test::SampleNetwork(0);
        beta_ = test::SampleNetwork(1);
        keysA_ = test::SampleKeys(*alpha_, 0);
        keysB_ = test::SampleKeys(*beta_, 1);
        auto stored = [](const NodeKeys &keys) {
            return json{{"networkId", keys.networkId},
                        {"channelPublicKey", keys.channelPublicKey},
                        {"channelPrivateKey", keys.channelPrivateKey}};
        };
        std::ofstream(workDir + "/zelvord.conf")
            << json{{"users", json::array({{{"userId", kUserA}, {"networks", {stored(keysA_)}}},
                                           {{"userId", kUserB}, {"networks", {stored(keysB_)}}}})}}
                   .dump();
        InitLocalData();
        User a;
        a.userId = kUserA;
        a.accountId = "accA";
        a.token = "tokA";
        a.email = "a@example.com";
        Session::DoLogin(a);
        Session::ResetNetworks(std::vector<std::shared_ptr<Network>>{alpha_});
        {
            // B's session data is reached directly rather than through a sign-in, so the session
            // lock is held while it is made and filled.
            auto lock = Session::SessionLock();
            Session::MakeSessionDataIf(kUserB)->ResetNetworks(
                std::vector<std::shared_ptr<Network>>{beta_});
        }
    }
    // Runs before the members are destroyed, so the fake engine and the fake commands are still
    // installed while the session data is cleared.
    void TearDown() override {
        Session::ClearSessionData();
        SetCloudCalls(nullptr);
    }

    // Replaces the switches the cloud gave the network.
    static void StoreSwitches(const std::shared_ptr<Network> &network, const json &switches) {
        auto lock = Session::SessionLock();
        network->parameterConf->updateParameterConf(switches.dump());
    }
    // The engine reports the section versions the network record holds (in every instance,
    // or in the one given).
    static void EngineHolds(const Network &n, std::optional<int64_t> vynid = std::nullopt) {
        // Takes the versions as they are in the record at this moment; later changes to the record
        // are not followed. Without this call the engine reports no versions at all, and a pull
        // could then send sections that the cloud did not flag.
        std::lock_guard<std::mutex> guard(FakeCommands::mutex);
        json &versions = vynid ? FakeCommands::versionsOf[static_cast<uint64_t>(*vynid)]
                               : FakeCommands::versions;
        versions = {{"ip-filter-conf-version", n.ipFilterConfVersion},
                    {"network-ip-filter-conf-version", n.networkIpFilterConfVersion},
                    {"node-ip-filter-conf-version", n.nodeIpFilterConfVersion},
                    {"route-conf-version", n.memberConfVersion},
                    {"index-conf-version", n.indexConfVersion},
                    {"forward-conf-version", n.forwardConfVersion},
                    {"log-conf-version", n.logOptionConfVersion},
                    {"subnet-conf-version", n.subnetConfVersion},
                    {"mds-conf-version", n.mdsConfVersion}};
    }

    // Connects the first sample network for user A and the second for user B.
    void ConnectBoth() {
        // The vyn ids arrive as decimal strings and are kept as numbers for the comparisons with
        // the recorded commands. A failed ASSERT ends only this helper and not the calling test,
        // in which case the ids stay at -1.
        auto holder = Session::GetNetworkHolder();
        json a = HttpWorkerConnectNologinD::ConnectJson(holder, keysA_, alpha_, "accA", "tokA");
        json b = HttpWorkerConnectNologinD::ConnectJson(holder, keysB_, beta_, "accB", "tokB");
        ASSERT_EQ(a["message"], "success") << a;
        ASSERT_EQ(b["message"], "success") << b;
        ASSERT_EQ(b["userId"], kUserB);
        vynidA_ = std::stoll(a["vynid"].get<std::string>());
        vynidB_ = std::stoll(b["vynid"].get<std::string>());
    }

    // Members are constructed in this order and destroyed in reverse, so the commands are put back
    // to the real ones before the fake engine goes away.
    test::FakeEngine engine_;
    FakeCommands commands_;
    std::shared_ptr<Network> alpha_, beta_;
    NodeKeys keysA_, keysB_;
    int64_t vynidA_ = -1, vynidB_ = -1;
};

// Time stands still for the checker, so the result of a cycle depends on how many cycles have run
// and not on when the test is started.
class FixedClock final : public CheckerClock {
  public:
    time_t Now() override { return 1700000000; }
};

TEST_F(CloudCallsTest, CheckerCycleSendsEachUsersNodeMapsAndHeartbeatUnderTheirOwnToken) {
    ConnectBoth();
    // The pull is not what this test is about: the cloud refuses it, which changes nothing.
    cloud.SetReply([](const std::string &path, const json &) {
        return path.find("/pull") != std::string::npos ? InitResponse("not now") : InitResponseOK();
    });
    ZelvorTask task(std::make_shared<FixedClock>());
    task.RunCycle();
    // Account and network are both part of the path, so exactly one match for each user shows that
    // neither map was posted twice or under the other account.
    const auto mapsA =
        cloud.Posts("/v1/accounts/accA/networks/" + alpha_->networkId + "/node-maps");
    const auto mapsB = cloud.Posts("/v1/accounts/accB/networks/" + beta_->networkId + "/node-maps");
    ASSERT_EQ(mapsA.size(), 1u);
    ASSERT_EQ(mapsB.size(), 1u);
    EXPECT_EQ(mapsA[0].authorization, "Bearer tokA");
    EXPECT_EQ(mapsB[0].authorization, "Bearer tokB");
    // The engine's hyphenated names become camel case, and its numeric node ids become strings. An
    // id such as 7205759403792793601 lies far above 2^53, so a reader that keeps numbers as
    // doubles could not hold it exactly.
    const json &map = mapsA[0].body;
    EXPECT_EQ(map["networkId"], alpha_->networkId);
    EXPECT_EQ(map["localNodeId"], "7205759403792793601");
    EXPECT_EQ(map["localNodeInfo"], json({{"nodeId", "7205759403792793601"},
                                          {"publicIpv4Address", "203.0.113.5"},
                                          {"publicIpv4Port", 8001}}));
    EXPECT_EQ(map["forwardNodes"], json::array());
    // An index node with node id "0" has no "nodeId".
    EXPECT_EQ(map["indexNodes"],
              json::array(
                  {{{"status", "up"}}, {{"nodeId", "99"}, {"publicIpv4Address", "198.51.100.1"}}}));
    const json &peer = map["peerNodes"].at(0);
    // A peer's forward node id of 0 is kept as "0", unlike the id "0" of an index node, which is
    // left out. The ping latency that the engine did not report is sent as 0.
    EXPECT_EQ(peer["forwardNodeId"], "0");
    EXPECT_FALSE(peer.contains("lastIndexRequestAge"));
    EXPECT_EQ(peer["ipv4PingLatency"], 0);
    EXPECT_EQ(peer["stats"]["inPackets"], 5);
    EXPECT_TRUE(cloud.Posts("/heartbeats").empty());

    task.RunCycle();  // the second cycle's second call is the fifth heartbeat call
    const auto beatsA = cloud.Posts("/v1/accounts/accA/heartbeats");
    const auto beatsB = cloud.Posts("/v1/accounts/accB/heartbeats");
    // A user gets one heartbeat that lists the user's own nodes, so two users make two posts in
    // all. Status 1 is what a running network reports; the disconnect below turns B's into 4.
    ASSERT_EQ(beatsA.size(), 1u);
    ASSERT_EQ(beatsB.size(), 1u);
    EXPECT_EQ(cloud.Posts("/heartbeats").size(), 2u);
    EXPECT_EQ(beatsA[0].authorization, "Bearer tokA");
    EXPECT_EQ(beatsB[0].authorization, "Bearer tokB");
    EXPECT_EQ(beatsA[0].body["localNodes"], json::array({{{"networkId", alpha_->networkId},
                                                          {"memberId", "1800000000000000001"},
                                                          {"nodeId", "7205759403792793601"},
                                                          {"connectionStatus", 1}}}));
    EXPECT_EQ(beatsB[0].body["localNodes"].at(0)["nodeId"], "7205759403792794002");
    // No further node maps until the counter comes round again.
    EXPECT_EQ(cloud.Posts("/node-maps").size(), 2u);

    // A disconnect's heartbeat reports the stopped network as stopped, under its user's token
    // although the session dropped it with the user's last network.
    cloud.Clear();
    // The posts were cleared just before, so any heartbeat found now was caused by this
    // disconnect.
    json gone =
        HttpWorkerDisconnectNoLoginD::DisconnectJson(Session::GetNetworkHolder(), vynidB_, kUserB);
    EXPECT_EQ(gone["message"], "success");
    const auto stopped = cloud.Posts("/v1/accounts/accB/heartbeats");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].authorization, "Bearer tokB");
    EXPECT_EQ(stopped[0].body["localNodes"].at(0)["connectionStatus"], 4);
    // The disconnect of B's network also sends a heartbeat for user A, whose network still runs
    // and reports 1. If that post were absent, at(0) would throw and GoogleTest would count the
    // test as failed.
    EXPECT_EQ(cloud.Posts("/v1/accounts/accA/heartbeats")
                  .at(0)
                  .body["localNodes"]
                  .at(0)["connectionStatus"],
              1);
}

// Two different reasons for having nothing to send get two different answers: no session at all,
// and a signed-in user without any network. In both cases the cloud receives no post.
TEST_F(CloudCallsTest, HeartbeatWithoutAnyLocalNode) {
    Session::ClearSessionData();
    EXPECT_EQ(SendHeartbeats({})["message"], "Heartbeats: No session");
    User nobody;
    nobody.userId = "someone";
    Session::DoLogin(nobody);
    EXPECT_EQ(SendHeartbeats({})["message"], "Heartbeats: No local node found");
    EXPECT_TRUE(cloud.Posts("/heartbeats").empty());
}

// Every engine-facing answer is an error envelope when the engine says the instance is not
// running, whatever the session still records.
TEST_F(CloudCallsTest, NotRunningInstancesGiveErrorEnvelopes) {
    // The networks are connected first, so the session lists them as running, and only then does
    // the engine deny it. The errors must therefore come from the engine's answer. The -3 in the
    // expected texts is kEngineNotRunning.
    ConnectBoth();
    FakeCommands::notRunning = true;
    struct Case {
        const char *what;
        std::function<json()> call;
        std::string message;
    } cases[] = {
        {"statistics",
         [] {
             return HttpWorkerGetNodeStatsD().Response({{"networkKey", "1"}});
         },
         "Error to get_node_stats"},
        {"trace",
         [] {
             return HttpWorkerPacketTraceD().Response({{"networkKey", "1"}, {"ipv4", "10.21.0.3"}});
         },
         "send_trace_node_request = -3"},
        {"configuration",
         [] {
             return HttpWorkerGetTunConfD().Response({{"userId", kUserA},
                                                      {"networkId", "1790235512341150721"},
                                                      {"confType", "GetTunConfAll"}});
         },
         "Error get_json_config_length: -3"},
        {"versions",
         [] { return HttpWorkerGetTunConfD::GetTunConfVersion(kUserA, "1790235512341150721"); },
         "Error get_json_config_length: -3"},
        {"node map", [] { return SaveNodeMap(kUserA, "1790235512341150721"); },
         "get_node_info_length error = -3"},
    };
    for (const auto &c : cases) {
        json answer = c.call();
        EXPECT_EQ(answer["message"], c.message) << c.what;
    }
    // The pull: the cloud flags a change, the engine takes nothing, nothing is recorded.
    cloud.SetReply([this](const std::string &, const json &) {
        // The reply lists the network with its index section flagged, so the pull has something to
        // send and no reason to disconnect. The engine refuses the command, the answer then
        // carries no update_index_conf entry, and the network stays connected in the session.
        json network;
        to_json(network, *alpha_);
        network["confUpdate"] = {{"updateIndexConf", true}};
        json reply = InitResponseOK();
        reply["data"] = json::array({network});
        return reply;
    });
    json pulled = SyncConnectedNetworks(kUserA, Session::GetConnectedNetworks(kUserA), {});
    EXPECT_EQ(pulled["message"], "success");
    EXPECT_FALSE(pulled.contains("update_index_conf"));
    EXPECT_EQ(engine_.stops, 0);
    EXPECT_TRUE(Session::IsConnected(std::to_string(vynidA_), kUserA));
    // SaveNodeMap failed at its first engine query, so no incomplete map may have reached the
    // cloud.
    EXPECT_TRUE(cloud.Posts("/node-maps").empty());
}

// The engine makes its document anew for the length query and for the read: when it changed in
// between, the daemon measures and reads again, three times in all, before it reports the change.
TEST_F(CloudCallsTest, ConfigurationThatChangesWhileItIsReadIsReadAgain) {
    ConnectBoth();
    struct Case {
        int changes;
        std::string message;
        int reads;
    } cases[] = {{0, "success", 1}, {2, "success", 3}, {3, "Error get_json_config: -1", 3}};
    // With two changes, the first two reads find the document too long and the third fits, which
    // makes three length queries and a success. With three changes the third read fails as well,
    // and its -1 is reported. Without changes a single query is enough.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.changes);
        FakeCommands::changesLeft = c.changes;
        FakeCommands::lengthQueries = 0;
        json answer = HttpWorkerGetTunConfD().Response(
            {{"userId", kUserA}, {"networkId", alpha_->networkId}, {"confType", "GetTunConfAll"}});
        EXPECT_EQ(answer["message"], c.message) << answer;
        EXPECT_EQ(FakeCommands::lengthQueries, c.reads);
        if (c.message == "success") {
            EXPECT_EQ(answer["data"]["node-conf"]["channel-private-key"], "***");
        }
    }
}

// The real engine's command clients on a slot that runs no instance.
TEST_F(CloudCallsTest, RealEngineClientsOnAStoppedSlot) {
    ConnectBoth();
    // The networks were connected through the fake engine, so the session holds vyn ids for which
    // the real engine runs nothing. The real command clients must answer that with an error and
    // not wait or crash.
    SetEngineCommands(RealEngineCommands());
    EXPECT_EQ(HttpWorkerGetNodeStatsD().Response({{"networkKey", "1"}})["message"],
              "Error to get_node_stats");
    EXPECT_EQ(SaveNodeMap(kUserA, alpha_->networkId)["message"],
              "get_node_info_length error = " + std::to_string(kEngineNotRunning));
    EXPECT_EQ(HttpWorkerGetTunConfD::GetTunConfVersion(kUserA, alpha_->networkId)["message"],
              "Error get_json_config_length: " + std::to_string(kEngineNotRunning));
}

TEST_F(CloudCallsTest, DiagnosticsReachTheInstanceAndMaskKeys) {
    ConnectBoth();
    StoreSwitches(alpha_, {{"networkParameterConf", {{"netDumpNativeConf", "on"}}}});
    // The network is named here by its name and further down by the key "1"; both lead to the same
    // instance.
    json stats = HttpWorkerGetNodeStatsD().Response({{"networkKey", alpha_->networkName}});
    ASSERT_EQ(stats["message"], "success") << stats;
    EXPECT_EQ(stats["data"]["in-packets"], 3);
    // The statistics request carries the own node's id as a number, while the trace request below
    // carries its target as a string.
    EXPECT_EQ(json::parse(FakeCommands::lastText["get_node_stats"]),
              json({{"nodeid", 7205759403792793601LL}}));

    // An empty address counts as not given, so the node id decides the target even though an ipv6
    // member is present.
    json trace = HttpWorkerPacketTraceD().Response(
        {{"networkKey", "1"}, {"ipv6", ""}, {"nodeId", "7205759403792793603"}});
    ASSERT_EQ(trace["message"], "success") << trace;
    EXPECT_EQ(trace["traceData"]["trace-status"], "Completed");
    EXPECT_EQ(json::parse(FakeCommands::lastText["send_trace_node_request"]),
              json({{"trace-request-dst-node-id", "7205759403792793603"}}));
    EXPECT_EQ(json::parse(FakeCommands::lastText["get_trace_node_data"]),
              json({{"requestor-uniq-code", "77"}}));
    // The node id in the second request is a real one, but it belongs to user B's network. The
    // target is looked up only in the network that was asked for, so the request is refused.
    struct Refusal {
        json request;
        std::string message;
    } refusals[] = {
        {{{"networkKey", "1"}}, "IPv4, IPv6 or NodeId required"},
        {{{"networkKey", "1"}, {"nodeId", "7205759403792794002"}},
         "NodeId does not belong to this network"},
        {{{"networkKey", "1"}, {"ipv4", "10.42.0.3"}}, "IPv4 does not belong to this network"},
        {{{"networkKey", "9"}, {"ipv4", "10.21.0.3"}}, "Network nonexist"},
    };
    for (const auto &r : refusals)
        EXPECT_EQ(HttpWorkerPacketTraceD().Response(r.request)["message"], r.message) << r.request;

    // The command-line dump through the local API: private keys masked in the daemon.
    json dump = DumpNative("1", "");
    ASSERT_EQ(dump["message"], "success") << dump;
    EXPECT_EQ(dump["data"]["node-conf"]["channel-private-key"], "***");
    HttpWorkerGetTunConfD worker;
    json raw = worker.Response({{"networkKey", "1"}, {"dumpNativeByCli", "YES"}});
    EXPECT_EQ(raw["data"]["node-conf"]["channel-private-key"], "***");
}

TEST_F(CloudCallsTest, CallerSwitchesAreNeverStoredAndNeverUnlockADump) {
    ConnectBoth();
    // The stored switches allow the engine dump and mdsConf but forbid rawJson. The caller's two
    // documents below contradict them in both directions.
    StoreSwitches(
        alpha_,
        {{"networkParameterConf",
          {{"netDumpNativeConf", "on"}, {"netDumpMdsConf", "on"}, {"netDumpRawJson", "off"}}}});
    const json off = {
        {"networkParameterConf", {{"netDumpNativeConf", "off"}, {"netDumpMdsConf", "off"}}}};
    const json on = {
        {"networkParameterConf", {{"netDumpNativeConf", "on"}, {"netDumpRawJson", "on"}}}};
    // A caller's "off" neither forbids the engine dump nor changes the stored switches.
    HttpWorkerGetTunConfD tunConf;
    // The caller says "off" and still gets the dump, because for the engine dump only the stored
    // switch decides. Reading the switch back afterwards shows that the caller's value was not
    // written into the record.
    EXPECT_EQ(tunConf.Response({{"networkKey", "1"},
                                {"dumpNativeByCli", "YES"},
                                {"parameterConf", off.dump()}})["message"],
              "success");
    EXPECT_EQ(alpha_->parameterConf->GetNetworkStr("netDumpNativeConf"), "on");
    // The network dump: a caller's switches may hide members, never reveal "rawJson".
    HttpWorkerDumpNetworkD network;
    json hidden =
        network.Response({{"networkId", alpha_->networkId}, {"parameterConf", off.dump()}});
    // A member is shown only if neither side says "off". The stored switch allows mdsConf and the
    // caller's "off" hides it; the stored "off" for rawJson holds even though the caller says
    // "on".
    EXPECT_FALSE(hidden["network"].contains("mdsConf")) << hidden;
    json revealed =
        network.Response({{"networkId", alpha_->networkId}, {"parameterConf", on.dump()}});
    EXPECT_FALSE(revealed["network"].contains("rawJson"));
    EXPECT_TRUE(revealed["network"].contains("mdsConf"));
    // Both switches still have their stored values, so the caller's document was applied to this
    // one answer and not to the network's record.
    EXPECT_EQ(alpha_->parameterConf->GetNetworkStr("netDumpRawJson"), "off");
    EXPECT_EQ(alpha_->parameterConf->GetNetworkStr("netDumpMdsConf"), "on");
    // Text that does not parse is answered with an error and not treated as if no switches had
    // been given.
    EXPECT_EQ(
        network.Response({{"networkId", alpha_->networkId}, {"parameterConf", "{x"}})["message"],
        "parameterConf is not a JSON object");

    // The cloud's own "off" forbids the engine dump.
    StoreSwitches(alpha_, off);
    // Both ways to the dump, through the local API and straight through the worker, have to
    // respect the stored switch.
    EXPECT_EQ(DumpNative("1", "")["message"], "Forbidden");
    EXPECT_EQ(tunConf.Response({{"networkKey", "1"}, {"dumpNativeByCli", "YES"}})["message"],
              "Forbidden");
}

// Nothing is connected in this test, so these answers come from the session's records and the
// local settings, without a running instance.
TEST_F(CloudCallsTest, DumpsAndSettingsQueries) {
    HttpWorkerDumpNodeD node;
    EXPECT_EQ(node.Response({{"nodeId", ""}})["message"], "NodeId required");
    EXPECT_EQ(node.Response({{"nodeId", "1"}})["message"], "No node match to nodeId: 1");
    EXPECT_EQ(node.Response({{"nodeId", "7205759403792793602"}})["node"]["ipv4"], "10.21.0.3");
    HttpWorkerDumpNetworkD network;
    EXPECT_EQ(network.Response({{"networkId", ""}})["message"], "NetworkId required");
    EXPECT_EQ(network.Response({{"networkId", "5"}})["message"],
              "No network match to networkId: 5");
    json dumped = network.Response({{"networkId", alpha_->networkId}});
    ASSERT_EQ(dumped["message"], "success");
    EXPECT_FALSE(dumped["network"].contains("rawJson"));
    EXPECT_EQ(dumped["network"]["localNode"]["nodeId"], "7205759403792793601");
    EXPECT_EQ(HttpWorkerGetConfPathD().Response(nullptr)["path"],
              LocalDataFile::GetConfigFilePath());

    json proxies = HttpWorkerProxyConfD().Response(nullptr);
    // Without any rules the answer holds an empty list and not null, so a caller can walk through
    // it without a special case.
    EXPECT_EQ(proxies["data"], json({{"proxyConf", json::array()}}));
    {
        auto lock = Session::SessionLock();
        alpha_->parameterConf->updateParameterConf(
            json{{"commonParameterConf", {{"commonDumpDnsConf", "off"}}}}.dump());
    }
    // The switch for DNS rules closes only the DNS query. The proxy query next to it must go on
    // answering.
    EXPECT_EQ(HttpWorkerDnsConfD().Response(nullptr)["data"], "Forbidden");
    EXPECT_EQ(HttpWorkerProxyConfD().Response(nullptr)["message"], "success");
}

// One pull for user B: under B's own account and token, the flagged section reaches B's
// instance, an unknown network is skipped, and A's networks are never touched.
TEST_F(CloudCallsTest, PullAppliesFlaggedSectionsForThePulledUser) {
    ConnectBoth();
    // The engine reports the same versions as the record, so the flag set below is the only reason
    // to send a section, and exactly one command is expected.
    EngineHolds(*beta_);
    json pulledBeta;
    to_json(pulledBeta, *beta_);
    pulledBeta["confUpdate"] = {{"updateIndexConf", true}};
    pulledBeta["indexConf"] = json::array(
        {{{"nodeId", "60002"}, {"ipv4", "198.51.100.62"}, {"ipv6", ""}, {"port", 8001}}});
    // The unknown network is a copy of A's under an id that B's session does not have. It is
    // listed before B's own, so skipping it must not end the handling of the rest.
    json stranger;
    to_json(stranger, *alpha_);
    stranger["networkId"] = "999";
    cloud.SetReply([&](const std::string &, const json &) {
        json reply = InitResponseOK();
        // Here data is an object with the networks and the rule lists, while other tests give the
        // list of networks directly as data. A pull accepts both forms.
        reply["data"] = {{"networkConf", json::array({stranger, pulledBeta})},
                         {"proxyConf", json::array()},
                         {"dnsConf", json::array()}};
        return reply;
    });
    json answer =
        SyncConnectedNetworks(kUserB, Session::GetConnectedNetworks(kUserB), {"addIndexNetwork2"});
    ASSERT_EQ(answer["message"], "success") << answer;
    EXPECT_EQ(answer["update_index_conf"], "placeholder");
    const auto posts = cloud.Posts("/network-conf/pull");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path,
              std::string("/v1/accounts/accB/users/") + kUserB + "/network-conf/pull");
    EXPECT_EQ(posts[0].authorization, "Bearer tokB");
    // The user id comes first, followed by the parameters the caller passed in.
    EXPECT_EQ(posts[0].body["exParams"], json::array({kUserB, "addIndexNetwork2"}));
    EXPECT_EQ(posts[0].body["networks"].at(0)["networkId"], beta_->networkId);
    EXPECT_EQ(posts[0].body["networks"].at(0)["nodeId"], "7205759403792794002");

    // One command in all: no section without a flag was sent, and the one that was went to B's
    // instance and not to A's.
    ASSERT_EQ(FakeCommands::sent.size(), 1u);
    EXPECT_EQ(FakeCommands::sent[0],
              std::make_pair(std::string("update_index_conf"), static_cast<uint64_t>(vynidB_)));
    // The text carries no private key.
    EXPECT_EQ(FakeCommands::lastText["update_index_conf"].find(keysB_.channelPrivateKey),
              std::string::npos);
    // The session takes over the new index node, and the own node, which the cloud did not change,
    // is still there after the update.
    const auto connected = Session::GetConnectedNetworksMap(kUserB);
    ASSERT_EQ(connected.count(beta_->networkId), 1u);
    EXPECT_EQ(connected.at(beta_->networkId)->indexConf.size(), 1u);
    EXPECT_EQ(connected.at(beta_->networkId)->ownNode.nodeId, "7205759403792794002");
    EXPECT_EQ(engine_.stops, 0);
    EXPECT_TRUE(Session::IsConnected(std::to_string(vynidA_), kUserA));
}

// The engine lags behind the session on the index section while the cloud flags nothing: the
// session's copy is sent again.
TEST_F(CloudCallsTest, PullResendsASectionTheEngineLagsBehindOn) {
    ConnectBoth();
    EngineHolds(*alpha_);
    {
        std::lock_guard<std::mutex> guard(FakeCommands::mutex);
        // The text "stale" is put in after EngineHolds, so only the index version differs and
        // every other section still matches. The expected command list has just that one entry.
        FakeCommands::versions["index-conf-version"] = "stale";
    }
    cloud.SetReply([this](const std::string &, const json &) {
        json network;
        to_json(network, *alpha_);
        network["confUpdate"] = json::object();
        json reply = InitResponseOK();
        reply["data"] = json::array({network});
        return reply;
    });
    json answer = SyncConnectedNetworks(kUserA, Session::GetConnectedNetworks(kUserA), {});
    ASSERT_EQ(answer["message"], "success") << answer;
    EXPECT_EQ(FakeCommands::Commands(), std::vector<std::string>{"update_index_conf"});
    EXPECT_EQ(answer["update_index_conf"], "placeholder");
}

// Replies that are not what a pull expects change nothing and answer an error; a network the
// cloud no longer lists is disconnected by the pulled user's own vyn id.
TEST_F(CloudCallsTest, PullRepliesThatChangeNothingAndVanishedNetworks) {
    ConnectBoth();
    // None of these replies says which networks exist, so none may be read as an empty list, which
    // would disconnect the user's network. The first has rule lists but no networkConf, the second
    // has no data member at all, and the third has a number where a list of members belongs.
    struct Case {
        const char *what;
        json data;
        bool ok;
    } cases[] = {
        {"rule lists without networks", {{"proxyConf", json::array()}}, false},
        {"no data", nullptr, false},
        {"a member list that is not a list", json::array({{{"networkId", "1"}, {"memberConf", 5}}}),
         false},
    };
    for (const auto &c : cases) {
        // The function refers to the current case, which lives in the array until the end of the
        // test. The last case's function is replaced below before the next pull.
        cloud.SetReply([&c](const std::string &, const json &) {
            json reply = InitResponseOK();
            if (!c.data.is_null()) reply["data"] = c.data;
            return reply;
        });
        json answer = SyncConnectedNetworks(kUserB, Session::GetConnectedNetworks(kUserB), {});
        EXPECT_EQ(IsResponseOK(answer), c.ok) << c.what << answer;
        EXPECT_EQ(engine_.stops, 0) << c.what;
        EXPECT_TRUE(Session::IsConnected(std::to_string(vynidB_), kUserB)) << c.what;
    }
    EXPECT_TRUE(FakeCommands::sent.empty());

    // B's network is gone from the cloud's list: B's instance stops, A's stays.
    cloud.SetReply([](const std::string &, const json &) {
        json reply = InitResponseOK();
        // Unlike the replies above, this one does contain networkConf, and it is empty. That is a
        // valid statement that the user has no networks left, so the connected one is stopped.
        reply["data"] = {{"networkConf", json::array()}};
        return reply;
    });
    json answer = SyncConnectedNetworks(kUserB, Session::GetConnectedNetworks(kUserB), {});
    EXPECT_EQ(answer["message"], "success");
    EXPECT_EQ(engine_.stops, 1);
    EXPECT_FALSE(Session::IsConnected(std::to_string(vynidB_), kUserB));
    EXPECT_TRUE(Session::IsConnected(std::to_string(vynidA_), kUserA));
    EXPECT_EQ(SyncConnectedNetworks(kUserB, {}, {})["message"],
              "Connected networks cannot be emtpty");
}

// A desktop user connected "Demo network" (Demo team), switched to Lab team and connected "Lab
// network" there: each team's networks are pulled under that team's own account id and token,
// like a cloud that answers an account's pull with that account's networks only.
TEST_F(CloudCallsTest, NetworksOfTwoTeamsArePulledEachUnderItsOwnAccount) {
    // Drops the users that SetUp made, so user A starts without a signed-in account and both
    // teams' accounts and tokens come from the connect calls alone.
    Session::ClearSessionData();
    const std::shared_ptr<Network> demo = beta_, lab = alpha_;  // Lab's tunnel switch is on
    const NodeKeys demoKeys = test::SampleKeys(*demo, 0), labKeys = keysA_;
    auto holder = Session::GetNetworkHolder();
    // The session gets a copy of the network and not demo itself. What a pull writes into the
    // session's record therefore does not change the data the cloud below builds its replies from.
    json connected = HttpWorkerConnectNologinD::ConnectJson(
        holder, demoKeys, std::make_shared<Network>(*demo), "acc-demo", "tok-demo");
    ASSERT_EQ(connected["message"], "success") << connected;
    const int64_t demoVynid = std::stoll(connected["vynid"].get<std::string>());
    connected = HttpWorkerConnectNologinD::ConnectJson(
        holder, labKeys, std::make_shared<Network>(*lab), "acc-lab", "tok-lab");
    ASSERT_EQ(connected["message"], "success") << connected;
    const int64_t labVynid = std::stoll(connected["vynid"].get<std::string>());
    // The two instances hold different networks with versions of their own, so each needs its own
    // entry; one shared set would make at least one of them look out of date.
    EngineHolds(*demo, demoVynid);
    EngineHolds(*lab, labVynid);

    // Lab team brings proxy and DNS rules with a changed index; Demo team lists its network
    // unless she was removed from it.
    std::atomic<bool> removedFromDemo{false};
    // Refusals of Demo team's token (an index into `refusals` below), each with its status.
    std::atomic<int> demoRefusal{-1};
    struct Refusal {
        const char *what;
        int status;
        json body;
    };
    // Still empty here and filled later in the test. The reply refers to it by reference and looks
    // into it only when demoRefusal is not negative.
    std::vector<Refusal> refusals;
    json labNetwork;
    to_json(labNetwork, *lab);
    labNetwork["confUpdate"] = {{"updateProxyConf", true}, {"updateDnsConf", true}};
    const json rules = test::SampleResponse()["data"];
    // Each account is answered with its own networks only, so a pull under the wrong account would
    // miss the network it asked about and disconnect it. The flags and lists are shared by
    // reference, and the test changes them between cycles.
    cloud.SetReply([&](const std::string &path, const json &) {
        json reply = InitResponseOK();
        if (path.find("/accounts/acc-lab/") != std::string::npos) {
            reply["data"] = {{"networkConf", json::array({labNetwork})},
                             {"proxyConf", rules["proxyConf"]},
                             {"dnsConf", rules["dnsConf"]}};
        } else if (demoRefusal >= 0 && path.find("/accounts/acc-demo/") != std::string::npos) {
            reply = refusals.at(static_cast<size_t>(demoRefusal.load())).body;
        } else if (path.find("/accounts/acc-demo/") != std::string::npos) {
            json network;
            to_json(network, *demo);
            network["confUpdate"] = json::object();
            reply["data"] = removedFromDemo ? json::array() : json::array({network});
        }
        return reply;
    });
    auto pulls = [](const std::string &account) {
        return cloud.Posts("/v1/accounts/" + account + "/users/" + kUserA + "/network-conf/pull");
    };
    auto running = [&](int64_t vynid) {
        return Session::IsConnected(std::to_string(vynid), kUserA);
    };

    ZelvorTask task(std::make_shared<FixedClock>());
    // The posts are not cleared between the cycles, so the counts grow: after the second cycle
    // there are two pulls for each team and four in all. Any extra pull under a mixed account
    // would show in the total.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        task.RunCycle();
        EXPECT_TRUE(running(demoVynid));
        EXPECT_TRUE(running(labVynid));
        const auto demoPulls = pulls("acc-demo"), labPulls = pulls("acc-lab");
        ASSERT_EQ(demoPulls.size(), static_cast<size_t>(cycle));
        ASSERT_EQ(labPulls.size(), static_cast<size_t>(cycle));
        EXPECT_EQ(cloud.Posts("/network-conf/pull").size(), 2u * cycle);
        EXPECT_EQ(demoPulls.back().authorization, "Bearer tok-demo");
        EXPECT_EQ(labPulls.back().authorization, "Bearer tok-lab");
        // Each pull lists its own team's network only.
        ASSERT_EQ(demoPulls.back().body["networks"].size(), 1u);
        EXPECT_EQ(demoPulls.back().body["networks"][0]["networkId"], demo->networkId);
        ASSERT_EQ(labPulls.back().body["networks"].size(), 1u);
        EXPECT_EQ(labPulls.back().body["networks"][0]["networkId"], lab->networkId);
    }
    EXPECT_EQ(engine_.stops, 0);
    {
        // Lab team's rules reach Lab network and stop there.
        const auto now = Session::GetConnectedNetworksMap(kUserA);
        auto lock = Session::SessionLock();
        EXPECT_EQ(now.at(lab->networkId)->proxyConfItems.size(), rules["proxyConf"].size());
        EXPECT_EQ(now.at(lab->networkId)->dnsConfItems.size(), rules["dnsConf"].size());
        EXPECT_TRUE(now.at(demo->networkId)->proxyConfItems.empty());
        EXPECT_TRUE(now.at(demo->networkId)->dnsConfItems.empty());
    }

    // Demo team's token is refused, whatever the body of the refusal holds (a cloud may send
    // its success envelope with a 401 or 403): Demo network stays up as it was, no command
    // reaches its engine, and Lab team is still pulled and applied.
    json failed = InitResponse("Unauthorized");
    failed["succeeded"] = false;
    json noNetwork = InitResponseOK();
    noNetwork["data"] = json::array();
    json demoChanged;
    to_json(demoChanged, *demo);
    demoChanged["confUpdate"] = {{"updateIndexConf", true}};
    demoChanged["indexConf"] = json::array(
        {{{"nodeId", "60010"}, {"ipv4", "198.51.100.70"}, {"ipv6", ""}, {"port", 8001}}});
    json changed = InitResponseOK();
    changed["data"] = json::array({demoChanged});
    refusals = {{"an error envelope", 401, failed},
                {"a success envelope without networks", 401, noNetwork},
                {"a success envelope with a changed network", 403, changed}};
    // Only the status for Demo team's pull changes. The body for the same pull comes from the same
    // entry of refusals, so the two belong together.
    cloud.SetStatus([&](const std::string &path, const std::string &) {
        return demoRefusal >= 0 && path.find("/accounts/acc-demo/") != std::string::npos
                   ? refusals.at(static_cast<size_t>(demoRefusal.load())).status
                   : 200;
    });
    // Lab network now has a changed index section in each cycle, which gives every round below one
    // command that must still arrive although Demo team's pull is refused.
    labNetwork["confUpdate"] = {{"updateIndexConf", true}};
    labNetwork["indexConf"] = json::array(
        {{{"nodeId", "60009"}, {"ipv4", "198.51.100.69"}, {"ipv6", ""}, {"port", 8001}}});
    for (size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].what);
        // Posts and commands are cleared in each round, so the counts below belong to this cycle
        // alone.
        cloud.Clear();
        demoRefusal = static_cast<int>(i);
        FakeCommands::ClearSent();
        task.RunCycle();
        EXPECT_EQ(pulls("acc-demo").size(), 1u);
        ASSERT_EQ(pulls("acc-lab").size(), 1u);
        EXPECT_TRUE(running(demoVynid));
        EXPECT_TRUE(running(labVynid));
        EXPECT_EQ(engine_.stops, 0);
        {
            std::lock_guard<std::mutex> guard(FakeCommands::mutex);
            EXPECT_EQ(std::count(FakeCommands::sent.begin(), FakeCommands::sent.end(),
                                 std::make_pair(std::string("update_index_conf"),
                                                static_cast<uint64_t>(labVynid))),
                      1);
            // Counts commands of any kind for Demo network's instance, not only index updates,
            // since a refused pull must leave that engine entirely alone.
            EXPECT_EQ(std::count_if(FakeCommands::sent.begin(), FakeCommands::sent.end(),
                                    [&](const auto &command) {
                                        return command.second == static_cast<uint64_t>(demoVynid);
                                    }),
                      0);
        }
        const auto now = Session::GetConnectedNetworksMap(kUserA);
        auto lock = Session::SessionLock();
        ASSERT_EQ(now.count(demo->networkId), 1u);
        for (const auto &index : now.at(demo->networkId)->indexConf)
            EXPECT_NE(index.nodeId, "60010");
    }

    // She is removed from Demo team at the cloud: Demo network goes down with the cycle, Lab
    // network stays, and Demo team is not pulled again.
    cloud.SetStatus(nullptr);
    demoRefusal = -1;
    // The empty list is now sent with status 200. It is the same body that was ignored under 401,
    // and this time it takes Demo network down.
    removedFromDemo = true;
    task.RunCycle();
    EXPECT_FALSE(running(demoVynid));
    EXPECT_TRUE(running(labVynid));
    EXPECT_EQ(engine_.stops, 1);
    // With Demo network gone, no connected network is left under that account, so there is nothing
    // to pull for it. The list is cleared to see this cycle alone.
    cloud.Clear();
    task.RunCycle();
    EXPECT_TRUE(pulls("acc-demo").empty());
    EXPECT_EQ(pulls("acc-lab").size(), 1u);
    EXPECT_TRUE(running(labVynid));
}

// An engine whose slots are reused lowest first, as the real one's are, so that a record that
// forgets the wrong slot shows.
struct SlotEngine {
    static inline std::mutex mutex;
    static inline std::set<int64_t> running;
    static int32_t Start(const char *, int64_t *vynid) {
        std::lock_guard<std::mutex> guard(mutex);
        // Takes the lowest free number: with 0 and 2 running, the next start gets 1. A slot that
        // has just been stopped is thus given out again at once, possibly while another thread is
        // still tidying up after the old instance.
        int64_t slot = 0;
        while (running.count(slot)) ++slot;
        running.insert(slot);
        *vynid = slot;
        return 0;
    }
    // Stopping a slot that runs nothing answers -1, so a second stop of the same instance is seen
    // as a failure.
    static int32_t Stop(uint64_t vynid) {
        std::lock_guard<std::mutex> guard(mutex);
        return running.erase(static_cast<int64_t>(vynid)) ? 0 : -1;
    }
    static int Status(uint64_t vynid, int *up) {
        std::lock_guard<std::mutex> guard(mutex);
        *up = running.count(static_cast<int64_t>(vynid)) ? 1 : 0;
        return *up ? 0 : -1;
    }
};

TEST_F(CloudCallsTest, RacingConnectDisconnectPullAndSignOutLeaveNoOrphanedEngine) {
    // Starts from the calls that are installed already and replaces just three of them, so the
    // rest go on as the fixture set them up.
    EngineCalls calls = GetEngineCalls();
    calls.startVyn = SlotEngine::Start;
    calls.stopVyn = SlotEngine::Stop;
    calls.checkInterfaceStatus = SlotEngine::Status;
    SetEngineCalls(calls);
    SlotEngine::running.clear();
    // The cloud drops a network from every other pull.
    std::atomic<int> pulls{0};
    // Odd pulls get an empty list, which disconnects what the user has, and even pulls get back
    // the networks they asked about. The counter is atomic because requests may be answered on
    // several server threads at once.
    cloud.SetReply([&](const std::string &path, const json &body) {
        if (path.find("/pull") == std::string::npos) return InitResponseOK();
        json networks = json::array();
        if (++pulls % 2 == 0)
            for (const auto &entry : GetJson(body, "networks")) {
                json network;
                to_json(network,
                        GetStr(entry, "networkId", "") == alpha_->networkId ? *alpha_ : *beta_);
                networks.push_back(network);
            }
        json reply = InitResponseOK();
        reply["data"] = networks;
        return reply;
    });
    // Kept so that the sign-out thread can sign the same user in again after each sign-out.
    User a = Session::GetUser();
    auto holder = Session::GetNetworkHolder();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    std::vector<std::thread> threads;
    std::atomic<int> connects{0};
    // Two threads connect the same two networks, so a connect can also race with another connect
    // of the same network and not only with the other threads' work.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (running()) {
                if (IsResponseOK(HttpWorkerConnectNologinD::ConnectJson(holder, keysA_, alpha_,
                                                                        "accA", "tokA")))
                    ++connects;
                HttpWorkerConnectNologinD::ConnectJson(holder, keysB_, beta_, "accB", "tokB");
            }
        });
    }
    // Tries the three lowest slots for both users without knowing who owns them. A call can
    // therefore name a slot that is free or that belongs to the other user.
    threads.emplace_back([&] {
        while (running())
            for (const char *user : {kUserA, kUserB})
                for (const auto &vynid : {int64_t{0}, int64_t{1}, int64_t{2}})
                    HttpWorkerDisconnectNoLoginD::DisconnectJson(holder, vynid, user);
    });
    threads.emplace_back([&] {
        while (running())
            for (const char *user : {kUserA, kUserB})
                SyncConnectedNetworks(user, Session::GetConnectedNetworks(user), {});
    });
    threads.emplace_back([&] {
        // The fixed seed gives the same series of pauses, 0 to 4 ms, in every run; how the threads
        // interleave still differs.
        std::mt19937 random(7);
        while (running()) {
            Session::DoLogout();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            Session::DoLogin(a);
        }
    });
    for (auto &thread : threads) thread.join();
    // If nearly every connect had been refused, the comparison below could hold without any race
    // having taken place.
    EXPECT_GT(connects.load(), 10);

    std::set<int64_t> recorded;
    for (const auto &[userId, data] : Session::GetSessionDataAll()) {
        auto lock = Session::SessionLock();
        for (int64_t vynid : data->GetConnectedVynids()) recorded.insert(vynid);
    }
    std::lock_guard<std::mutex> guard(SlotEngine::mutex);
    // Both directions count: a running slot that no session records could not be stopped by
    // anyone, and a recorded slot that does not run is a connection that is not there. If a late
    // cleanup forgot a slot after a new connect had been given the same number, the slot would be
    // missing from recorded.
    EXPECT_EQ(SlotEngine::running, recorded);
}

}  // namespace
}  // namespace zelvor
