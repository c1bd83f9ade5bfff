// The command-pipe clients against a running instance: every request with a good request, a
// text that is not JSON, empty lists, and the answer after the instance stopped; the answers
// parse as JSON and carry what the daemon reads from them.
//
//   [ns 0] zs_tun0 10.61.0.1/24: node 200 with peers 201 and 202 (never reachable), eth0
//   [ns 1] unused
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "temp_dir.h"
#include "vyn_engine.h"
#include "vyn_instance.h"

using zelvor::test::NetnsTopology;
using json = nlohmann::json;

namespace {

// Runs the engine's command calls against an instance started in the test process. Two helpers
// write the JSON start configuration, and the fixture starts node 200 from it inside a network
// namespace for each test, then stops it. A test sends JSON text through a call, checks the return
// code, and reads the effect back through the query calls. Queries give their answers as text in a
// caller's buffer, which the fixture parses. The last test stops the instance itself and expects
// one common code from the calls.
std::string route(int id, int host) {
    return "{\"node-id\": \"" + std::to_string(id) + "\", \"tun-ipv4\": \"10.61.0." +
           std::to_string(host) +
           "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"channel-public-key\": \"" +
           std::string(64, 'a' + static_cast<char>(host)) + "\"}";
}

// Node 200 knows two peers by route, but the address list is empty, so neither has an address to
// be reached at. The tracer and the filter are on because tests below ask for traces and filter
// logs. The mds password is a marker that a later test searches for in the answers. The control
// block lies in the test's own folder.
std::string config(const TempDir &dir) {
    return "{\"node-conf\": {\"nodeid\": \"200\", \"listen\": \"9300\", \"ctl-block\": \"" +
           dir.file("vyn200.map") +
           "\", \"max-routes\": \"16\", \"crypto\": \"none\", \"index-worker\": \"off\", "
           "\"index-service-worker\": \"off\", \"pkt-tracer-worker\": \"on\", "
           "\"pf-filter\": \"on\", \"discover-in-lan-worker\": \"off\", "
           "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
           route(200, 1) + ", " + route(201, 2) + ", " + route(202, 3) +
           "], \"address-conf\": [], \"mds-conf\": [{\"address-v4\": \"10.9.9.9\", \"port\": "
           "\"6379\", \"password\": \"mds-secret-word\"}]}";
}

// Each test gets its own folder, namespaces and instance, so changes made by one test do not reach
// the next. googletest calls TearDown even when SetUp skips or fails, so the members must be fit
// for cleanup at that point: the pointers may be null and m_index is still 0.
class CommandPipe : public testing::Test {
  protected:
    void SetUp() override {
        if (!zelvor::test::running_as_root()) GTEST_SKIP() << "needs root (tun devices)";
        m_topo = std::make_unique<NetnsTopology>(2);
        // The namespace is entered before start_vyn, because the tun device is made in the
        // namespace the caller is in.
        m_enter = std::make_unique<NetnsTopology::Enter>(*m_topo, 0);
        int64_t index = -1;
        // What the engine prints while starting is held back and shown when the start fails.
        testing::internal::CaptureStdout();
        const int rc = start_vyn(config(m_dir).c_str(), &index);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0) << out;
        // Stored after the assertion, so a failed start does not leave -1 turned into a huge slot
        // number.
        m_index = static_cast<uint64_t>(index);
    }
    // The state is checked first because a test may have stopped the instance already. The
    // instance goes before the namespace its device lives in, and m_enter goes before m_topo,
    // which it was built from.
    void TearDown() override {
        if (vyn_instance_state(m_index) == VYN_INSTANCE_RUNNING) stop_vyn(m_index);
        m_enter.reset();
        m_topo.reset();
    }
    // A query answer parsed; fails the test when it is not JSON.
    json answer(const char *text) {
        // With exceptions turned off, bad text gives a discarded value instead of a throw. The
        // check is not fatal, so the caller still receives that value.
        json j = json::parse(text, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text;
        return j;
    }
    // The configuration is written from the running state (a forward node's address appears
    // once the engine has taken it in), so it can change between the length query and the
    // read: both are taken again until they agree.
    json config_now() {
        // 100 tries with a pause of 10 ms give the state about one second to settle.
        for (int attempt = 0; attempt < 100; ++attempt) {
            char len[128] = "";
            EXPECT_EQ(get_json_config_length(len, sizeof len, m_index), 0);
            // The reported length counts the terminating zero, which is why the text length plus
            // one is compared with it below.
            const size_t n = answer(len)["json-conf-length"].get<size_t>();
            std::string buf(n, '\0');
            // A text that has grown makes the read fail, and one that has shrunk ends before n - 1
            // characters; both lead to another try.
            if (get_json_config(buf.data(), n, m_index) == 0 && strlen(buf.c_str()) + 1 == n)
                return answer(buf.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the configuration's length never matched its text";
        return json::object();
    }
    // Members are destroyed in reverse order, so the folder outlasts the namespace objects even
    // when TearDown has not reset them.
    TempDir m_dir;
    std::unique_ptr<NetnsTopology> m_topo;
    std::unique_ptr<NetnsTopology::Enter> m_enter;
    uint64_t m_index = 0;
};

// Gives the writable, zero-terminated pointer the calls take. It points into the string, which
// must stay alive and unchanged in size during the call.
char *text(std::string &s) {
    return s.data();
}

TEST_F(CommandPipe, TextsThatAreNotJsonAreRefused) {
    std::string bad = "not json {";
    char out[4096];
    // Starts away from 0, so that the check after the loop shows the refused trace request cleared
    // it.
    uint64_t code = 7;
    // The lambdas capture by reference and run in the loop below, so they share bad, out and code.
    // A new call that takes JSON text belongs in this list; the check of out after the loop
    // depends on which call comes last.
    const std::vector<std::pair<const char *, std::function<int32_t()>>> calls = {
        {"update_route_conf", [&] { return update_route_conf(text(bad), m_index); }},
        {"update_index_conf", [&] { return update_index_conf(text(bad), m_index); }},
        {"update_log_conf", [&] { return update_log_conf(text(bad), m_index); }},
        {"add_std_forward_node", [&] { return add_std_forward_node(text(bad), m_index); }},
        {"del_std_forward_node", [&] { return del_std_forward_node(text(bad), m_index); }},
        {"update_std_forward_node", [&] { return update_std_forward_node(text(bad), m_index); }},
        {"get_node_stats", [&] { return get_node_stats(text(bad), out, m_index); }},
        {"get_route_status", [&] { return get_route_status(text(bad), out, m_index); }},
        {"update_subnet_conf", [&] { return update_subnet_conf(text(bad), m_index); }},
        {"update_websocket_forward_node",
         [&] { return update_websocket_forward_node(text(bad), m_index); }},
        {"update_mds_server_config", [&] { return update_mds_server_config(text(bad), m_index); }},
        {"send_trace_node_request",
         [&] { return send_trace_node_request(bad.c_str(), &code, m_index); }},
        {"get_trace_node_data",
         [&] { return get_trace_node_data(text(bad), out, sizeof out, m_index); }},
        {"update_ip_filter_conf", [&] { return update_ip_filter_conf(text(bad), m_index); }},
        {"get_ip_filter_log",
         [&] { return get_ip_filter_log(text(bad), out, sizeof out, m_index); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        // Emptied before each call, so a text left by an earlier one cannot pass for the answer of
        // the last.
        out[0] = '\0';
        EXPECT_EQ(call(), -1);
    }
    EXPECT_EQ(code, 0u);
    EXPECT_STREQ(out, "Invalid JSON string");  // the last call's status text
    // The instance runs on.
    EXPECT_EQ(get_json_config(nullptr, 0, m_index), 0);
}

TEST_F(CommandPipe, RoutesAreAddedUpdatedAndDeleted) {
    char out[4096];
    std::string stats = "{\"nodeid\": 203}";
    // Node 203 is not in the start configuration, so the query fails and still leaves an empty
    // JSON object in the buffer.
    EXPECT_EQ(get_node_stats(text(stats), out, m_index), -1);
    EXPECT_STREQ(out, "{}");

    // The text repeats the known nodes beside the new 203, because the list is the whole set: a
    // node left out is deleted, as the second update shows.
    std::string add = "{\"route-conf\": [" + route(200, 1) + ", " + route(201, 2) + ", " +
                      route(202, 3) + ", " + route(203, 4) +
                      "], \"conf-version\": {\"route-conf-version\": \"7\"}}";
    EXPECT_EQ(update_route_conf(text(add), m_index), 0);
    ASSERT_EQ(get_node_stats(text(stats), out, m_index), 0);
    json s = answer(out);
    EXPECT_EQ(s["nodeid"], 203u);
    // 203 was added a moment ago and has carried no traffic. A missing counter fails too, since
    // looking up an absent key gives null, which does not equal 0.
    for (const char *k :
         {"in-packets", "out-packets", "in-bytes", "out-bytes", "fwd-in-bytes", "fwd-out-bytes",
          "tun-packets-drop", "udp-packets-error", "addr-req-count"}) {
        EXPECT_EQ(s[k], 0u) << k;
    }
    ASSERT_EQ(get_version_config(out, sizeof out, m_index), 0);
    json v = answer(out)["conf-version"];
    EXPECT_EQ(v["route-conf-version"], "7");
    // The update named a route version and no subnet version, so the subnet one keeps its
    // placeholder text.
    EXPECT_EQ(v["subnet-conf-version"], "Version None");

    // An address change of 203, then the list without 202 deletes it.
    std::string moved =
        "{\"route-conf\": [" + route(200, 1) + ", " + route(201, 2) + ", " + route(203, 9) + "]}";
    EXPECT_EQ(update_route_conf(text(moved), m_index), 0);
    json c = config_now();
    std::vector<uint64_t> ids;
    for (const auto &r : c["route-conf"]) {
        ids.push_back(r["node-id"].get<uint64_t>());
        // Node ids go in as strings and come back from this answer as numbers, hence the
        // comparison with 203u.
        if (r["node-id"] == 203u) {
            EXPECT_EQ(r["tun-ipv4"], "10.61.0.9");
        }
    }
    // Comparing whole vectors checks the order as well as the set, and so would catch a duplicate
    // entry.
    EXPECT_EQ(ids, (std::vector<uint64_t>{200, 201, 203}));
    std::string gone = "{\"nodeid\": 202}";
    EXPECT_EQ(get_node_stats(text(gone), out, m_index), -1);

    // Refusals change nothing: an empty list, a missing section, an entry without netmask.
    for (std::string refused :
         {std::string("{\"route-conf\": []}"), std::string("{\"other\": 1}"),
          std::string("{\"route-conf\": [{\"node-id\": \"204\", \"tun-ipv4\": \"10.61.0.5\"}]}")}) {
        EXPECT_EQ(update_route_conf(text(refused), m_index), -1) << refused;
    }
    // None of the refused lists names 203, so it would be gone had one of them been applied.
    EXPECT_EQ(get_node_stats(text(stats), out, m_index), 0);

    // Route information and route status of a peer nobody can reach.
    ASSERT_EQ(get_route_info(text(stats), out, sizeof out, m_index), 0);
    json ri = answer(out);
    EXPECT_EQ(ri["local-node-id"], 200u);
    // Three nodes are left, 200, 201 and 203; the local one is not listed as a route, which gives
    // two.
    ASSERT_EQ(ri["route-info"].size(), 2u);
    EXPECT_EQ(ri["route-info"][0]["connection-status"], "unknown");
    EXPECT_EQ(ri["route-info"][0]["stats"]["out-bytes"], 0u);
    ASSERT_EQ(get_route_status(text(stats), out, m_index), 0);
    json rs = answer(out);
    EXPECT_EQ(rs["route-status"], "unreachable");
    // No ping was answered, so the latency member is left out instead of being reported as 0.
    EXPECT_FALSE(rs.contains("addr4-ping-latency-usec"));
    std::string self = "{\"nodeid\": 200}";
    // Route status is about peers; asking for the local node is refused.
    EXPECT_EQ(get_route_status(text(self), out, m_index), -1);
}

TEST_F(CommandPipe, ConfigurationAnswersCarryNoSecretAndTheirLengthsMatch) {
    char out[64];
    json c = config_now();
    const std::string dump = c.dump();
    // The password stands in the start configuration, so its absence shows that the answer leaves
    // it out.
    EXPECT_EQ(dump.find("mds-secret-word"), std::string::npos);
    EXPECT_EQ(dump.find("private-key"), std::string::npos);
    EXPECT_EQ(c["route-conf"].size(), 3u);
    EXPECT_TRUE(c.contains("conf-version"));
    // Too small a buffer: -1, and the buffer holds a terminated text or nothing.
    memset(out, 'x', sizeof out);
    // 64 bytes cannot hold a configuration with three routes. With no buffer and length 0 the same
    // call succeeds, which makes it usable as a check that the instance answers.
    EXPECT_EQ(get_json_config(out, sizeof out, m_index), -1);
    EXPECT_EQ(get_json_config(nullptr, 0, m_index), 0);

    char len[128];
    ASSERT_EQ(get_node_info_length(nullptr, len, sizeof len, m_index), 0);
    // The length answer is itself a small JSON text, and its value is the buffer size the
    // following read needs.
    size_t n = answer(len)["json-node-info-length"].get<size_t>();
    std::string info(n, '\0');
    std::string any = "{}";
    ASSERT_EQ(get_node_info(text(any), info.data(), n, m_index), 0);
    json ni = answer(info.c_str());
    EXPECT_EQ(ni["local-node-id"], 200u);
    EXPECT_TRUE(ni["fwd-node-net-info"].is_array());
    // One byte less is refused, so the reported length is exactly the smallest that fits.
    EXPECT_EQ(get_node_info(text(any), info.data(), n - 1, m_index), -1);
    ASSERT_EQ(get_route_info_length(nullptr, len, sizeof len, m_index), 0);
    n = answer(len)["json-route-info-length"].get<size_t>();
    std::string routes(n, '\0');
    ASSERT_EQ(get_route_info(text(any), routes.data(), n, m_index), 0);
    // Peers 201 and 202; the local node 200 is again left out.
    EXPECT_EQ(answer(routes.c_str())["route-info"].size(), 2u);
}

TEST_F(CommandPipe, LogSubnetMdsAndFilterUpdates) {
    char out[4096];
    std::string log =
        "{\"node-conf\": {\"core-log-level\": \"3\"}, \"conf-version\": "
        "{\"log-conf-version\": \"l1\"}}";
    EXPECT_EQ(update_log_conf(text(log), m_index), 0);
    std::string nolog = "{\"other\": {}}";
    EXPECT_EQ(update_log_conf(text(nolog), m_index), -1);

    // Unlike an empty route list, an empty subnet list is accepted, and its version is recorded.
    std::string empty =
        "{\"subnet-conf\": [], \"conf-version\": {\"subnet-conf-version\": \"s0\"}}";
    EXPECT_EQ(update_subnet_conf(text(empty), m_index), 0);
    std::string unknown_via =
        "{\"subnet-conf\": [{\"subnet-v4\": \"10.62.0.0\", "
        "\"subnet-v4-netmask\": \"255.255.255.0\", \"local-subnet\": false, "
        "\"via-node-id\": \"299\"}]}";
    // Node 299 has no route entry, so a subnet cannot be sent through it. The version read next is
    // still s0 from the accepted update.
    EXPECT_EQ(update_subnet_conf(text(unknown_via), m_index), -1);
    ASSERT_EQ(get_version_config(out, sizeof out, m_index), 0);
    EXPECT_EQ(answer(out)["conf-version"]["subnet-conf-version"], "s0");

    std::string two =
        "{\"mds-conf\": [{\"address-v4\": \"10.1.1.1\", \"port\": \"1\"}, "
        "{\"address-v4\": \"10.1.1.2\", \"port\": \"1\"}]}";
    // Two servers in one list are refused, while the empty list below is accepted.
    EXPECT_EQ(update_mds_server_config(text(two), m_index), -1);
    std::string none = "{\"mds-conf\": []}";
    EXPECT_EQ(update_mds_server_config(text(none), m_index), 0);

    std::string bad_rule =
        "{\"ip-filter-conf\": [{\"ruleId\": 1, \"action\": \"deny\", "
        "\"src-subnet-v4\": \"300.1.1.1\"}]}";
    // 300 is more than an address byte can hold, so the rule is refused although its other members
    // are well formed.
    EXPECT_EQ(update_ip_filter_conf(text(bad_rule), m_index), -1);
    std::string rule =
        "{\"ip-filter-conf\": [{\"ruleId\": 1, \"action\": \"deny\", "
        "\"protocol\": \"icmp\"}]}";
    EXPECT_EQ(update_ip_filter_conf(text(rule), m_index), 0);
    std::string no_rules = "{\"ip-filter-conf\": []}";
    // An empty filter list is valid, as with subnets.
    EXPECT_EQ(update_ip_filter_conf(text(no_rules), m_index), 0);
    std::string q = "{}";
    ASSERT_EQ(get_ip_filter_log(text(q), out, sizeof out, m_index), 0);
    // The filter log is a bare array, not an object with a named section like the other answers.
    EXPECT_TRUE(answer(out).is_array());
}

TEST_F(CommandPipe, TracesGetUniqueCodesAndUnknownCodesAreRefused) {
    uint64_t a = 0, b = 0;
    EXPECT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 201}", &a, m_index), 0);
    // The same request is sent twice, so the different codes come from the sending and not from
    // the content.
    EXPECT_EQ(send_trace_node_request("{\"trace-request-dst-node-id\": 201}", &b, m_index), 0);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    uint64_t c = 0;
    EXPECT_EQ(send_trace_node_request("{\"trace-request-dst-ipv4\": \"10.61.0.300\"}", &c, m_index),
              -1);
    char out[4096];
    std::string query = "{\"requestor-uniq-code\": " + std::to_string(a) + "}";
    int32_t r = -1;
    // The trace data may not be there right after the request, so the query is repeated up to 40
    // times, 50 ms apart, about two seconds in all. r starts at -1 so that the first query is
    // made.
    for (int i = 0; i < 40 && r != 0; i++) {
        r = get_trace_node_data(text(query), out, sizeof out, m_index);
        if (r != 0) usleep(50000);
    }
    ASSERT_EQ(r, 0) << out;
    json t = answer(out);
    EXPECT_EQ(t["dst-node-id"], 201u);
    // Node 201 cannot be reached, so the trace stays open and has no end time.
    EXPECT_EQ(t["trace-status"], "In-Progress");
    EXPECT_EQ(t["end-time"], "");
    std::string made_up = "{\"requestor-uniq-code\": 12345}";
    EXPECT_EQ(get_trace_node_data(text(made_up), out, sizeof out, m_index), -1);
    EXPECT_STREQ(out, "Invalid Requestor Unique Code");
}

TEST_F(CommandPipe, IndexAndForwardNodesChangeAtRunTime) {
    char out[4096];
    std::string any = "{}";
    // Both helpers share out and overwrite it, so a test must finish with an earlier answer in
    // that buffer before calling them. The parsed value is returned on its own and stays valid.
    auto node_info = [&] {
        EXPECT_EQ(get_node_info(text(any), out, sizeof out, m_index), 0);
        return answer(out);
    };
    auto fwd_ids = [&] {
        std::vector<uint64_t> ids;
        // The answer is kept in a named value: looping straight over a member of the returned
        // temporary would leave the loop with a destroyed object before C++23.
        const json info = node_info();
        for (const auto &f : info["fwd-node-net-info"]) ids.push_back(f["node-id"]);
        return ids;
    };
    // Index nodes: an empty list is refused; a list with one address replaces the (empty) set.
    std::string no_index = "{\"address-conf\": []}";
    EXPECT_EQ(update_index_conf(text(no_index), m_index), -1);
    std::string index =
        "{\"address-conf\": [{\"attribute\": \"i\", \"node-id\": \"201\", "
        "\"address-v4\": \"10.9.0.2\", \"port\": \"9301\"}], \"conf-version\": "
        "{\"index-conf-version\": \"i2\"}}";
    EXPECT_EQ(update_index_conf(text(index), m_index), 0);
    json ni = node_info();
    ASSERT_EQ(ni["index-node-net-info"].size(), 1u);
    // Index nodes report their id as a string but the port as a number; forward node ids are read
    // as numbers.
    EXPECT_EQ(ni["index-node-net-info"][0]["node-id"], "201");
    EXPECT_EQ(ni["index-node-net-info"][0]["public-ipv4-port"], 9301);
    std::string bad_index =
        "{\"address-conf\": [{\"attribute\": \"i\", \"node-id\": \"201\", "
        "\"address-v4\": \"10.9.0.2\"}]}";
    EXPECT_EQ(update_index_conf(text(bad_index), m_index), -1);  // no port

    // Adding a forward node whose address entry has no route entry adds nothing.
    const std::string fwd202 =
        "{\"attribute\": \"f\", \"node-id\": \"202\", \"address-v4\": "
        "\"10.9.0.3\", \"port\": \"9302\"}";
    std::string mismatch =
        "{\"route-conf\": [" + route(201, 2) + "], \"address-conf\": [" + fwd202 + "]}";
    // The route names 201 and the address names 202, so no node has both entries.
    EXPECT_EQ(add_std_forward_node(text(mismatch), m_index), -1);
    EXPECT_TRUE(fwd_ids().empty());
    std::string missing = "{\"route-conf\": [" + route(202, 3) + "]}";
    // A text without the address section is refused, even though the route in it is complete.
    EXPECT_EQ(add_std_forward_node(text(missing), m_index), -1);
    std::string add = "{\"route-conf\": [" + route(202, 3) + "], \"address-conf\": [" + fwd202 +
                      "], \"conf-version\": {\"forward-conf-version\": \"f1\"}}";
    // Now both entries are for 202. It was a plain peer since the start, and this makes it a
    // forward node too.
    EXPECT_EQ(add_std_forward_node(text(add), m_index), 0);
    EXPECT_EQ(fwd_ids(), (std::vector<uint64_t>{202}));
    json c = config_now();
    // The address list can hold other entries, so it is searched for the forward entry of 202
    // instead of being compared whole.
    bool listed = false;
    for (const auto &a : c["address-conf"])
        listed = listed || (a["attribute"] == "f" && a["node-id"] == 202u);
    EXPECT_TRUE(listed) << c["address-conf"].dump();
    EXPECT_EQ(c["conf-version"]["forward-conf-version"], "f1");

    // Delete it again, then add it back and drop it by an update that no longer lists it.
    EXPECT_EQ(del_std_forward_node(text(add), m_index), 0);
    EXPECT_TRUE(fwd_ids().empty());
    EXPECT_EQ(add_std_forward_node(text(add), m_index), 0);
    EXPECT_EQ(fwd_ids(), (std::vector<uint64_t>{202}));
    // This list keeps 201 as a route and names no forward address, so 202 has to go.
    std::string replace = "{\"route-conf\": [" + route(201, 2) + "], \"address-conf\": []}";
    EXPECT_EQ(update_std_forward_node(text(replace), m_index), 0);
    EXPECT_TRUE(fwd_ids().empty());
    std::string stats = "{\"nodeid\": 202}";
    // 202 was among the start routes, yet after the update it has no statistics: its route went
    // together with its forward entry.
    EXPECT_EQ(get_node_stats(text(stats), out, m_index), -1);

    // Websocket forward nodes: nothing configured, nothing named: nothing changes.
    std::string ws = "{\"route-conf\": [], \"websocket-conf\": {\"websocket-nodes\": []}}";
    EXPECT_EQ(update_websocket_forward_node(text(ws), m_index), 0);
}

// The daemon's index update carries its whole start configuration: the member routes and an
// address list that holds the forward nodes beside the index nodes. Only the index entries
// change the index set, and the answer says so.
TEST_F(CommandPipe, IndexUpdateWithTheWholeConfiguration) {
    char out[4096];
    std::string any = "{}";
    // Reads the index set, and on each call also checks that no forward node has appeared. The
    // texts sent below carry an "f" entry for node 401, which an index update must pass over.
    auto index_ids = [&] {
        EXPECT_EQ(get_node_info(text(any), out, sizeof out, m_index), 0);
        const json info = answer(out);
        std::vector<std::string> ids;
        for (const auto &i : info["index-node-net-info"]) ids.push_back(i["node-id"]);
        EXPECT_TRUE(info["fwd-node-net-info"].empty()) << out;
        return ids;
    };
    auto whole = [&](int index_id, const char *version) {
        return "{\"route-conf\": [" + route(200, 1) + ", " + route(201, 2) +
               "], \"address-conf\": [{\"attribute\": \"i\", \"node-id\": \"" +
               std::to_string(index_id) + "\", \"address-v4\": \"10.9.0." +
               std::to_string(index_id - 300) + "\", \"port\": \"9305\"}, {\"attribute\": " +
               "\"f\", \"node-id\": \"401\", \"address-v4\": \"10.9.0.7\", \"port\": " +
               "\"9307\"}], \"conf-version\": {\"index-conf-version\": \"" + version + "\"}}";
    };
    std::string first = whole(305, "i5");
    EXPECT_EQ(update_index_conf(text(first), m_index), 0);
    EXPECT_EQ(index_ids(), std::vector<std::string>{"305"});
    EXPECT_EQ(config_now()["conf-version"]["index-conf-version"], "i5");
    // The same again changes nothing and still succeeds; a new list replaces the old node.
    EXPECT_EQ(update_index_conf(text(first), m_index), 0);
    std::string second = whole(306, "i6");
    EXPECT_EQ(update_index_conf(text(second), m_index), 0);
    // 305 is gone, so the second list replaced the set and was not added to it.
    EXPECT_EQ(index_ids(), std::vector<std::string>{"306"});
    EXPECT_EQ(config_now()["conf-version"]["index-conf-version"], "i6");
}

TEST_F(CommandPipe, EveryClientAnswersNotRunningAfterStop) {
    // Asserted, because the answers below mean nothing while the instance still runs.
    ASSERT_EQ(stop_vyn(m_index), 0);
    // Valid JSON, so a refusal cannot be put down to the text, which would give the -1 of the
    // earlier test.
    std::string j = "{}";
    char out[256];
    uint64_t code = 9;
    // Holds the calls that take JSON text as well as those that just read. A new client call
    // should be added here too, so that its answer on a stopped instance is covered.
    const std::vector<std::function<int32_t()>> calls = {
        [&] { return update_route_conf(text(j), m_index); },
        [&] { return update_index_conf(text(j), m_index); },
        [&] { return update_log_conf(text(j), m_index); },
        [&] { return add_std_forward_node(text(j), m_index); },
        [&] { return del_std_forward_node(text(j), m_index); },
        [&] { return update_std_forward_node(text(j), m_index); },
        [&] { return get_node_stats(text(j), out, m_index); },
        [&] { return get_route_status(text(j), out, m_index); },
        [&] { return update_subnet_conf(text(j), m_index); },
        [&] { return update_websocket_forward_node(text(j), m_index); },
        [&] { return update_mds_server_config(text(j), m_index); },
        [&] { return send_trace_node_request(j.c_str(), &code, m_index); },
        [&] { return get_trace_node_data(text(j), out, sizeof out, m_index); },
        [&] { return get_json_config(out, sizeof out, m_index); },
        [&] { return get_version_config(out, sizeof out, m_index); },
        [&] { return get_json_config_length(out, sizeof out, m_index); },
        [&] { return update_ip_filter_conf(text(j), m_index); },
        [&] { return get_ip_filter_log(text(j), out, sizeof out, m_index); },
        [&] { return get_node_info(text(j), out, sizeof out, m_index); },
        [&] { return get_route_info(text(j), out, sizeof out, m_index); },
        [&] { return get_node_info_length(nullptr, out, sizeof out, m_index); },
        [&] { return get_route_info_length(nullptr, out, sizeof out, m_index); },
    };
    // The printed number is the position in the list above, counted from 0, as the entries have no
    // names.
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i](), VYN_API_NOT_RUNNING) << i;
    // It was 9 before, so the trace request clears the code even when there is no instance to ask.
    EXPECT_EQ(code, 0u);
    // A second stop of the same slot fails with -1 and not with the code of the clients. TearDown
    // finds the instance stopped and leaves it alone.
    EXPECT_EQ(stop_vyn(m_index), -1);
}

}  // namespace
