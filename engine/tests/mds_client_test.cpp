// The MDS client's store operations and its cycle against a real redis-server (password
// required), started by each test on a unix socket in a temporary folder and stopped after it:
// which report is chosen, how a report replaces the reporter's earlier one without losing
// other nodes' reports, a restricted server that refuses transactions, and a cycle that
// publishes for the peers it reaches and assigns forward nodes to the ones it does not. The
// worker's one copy of the server and its password goes with its connection.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "fake_clock.h"
#include "packet_util.h"
#include "process.h"
#include "temp_dir.h"
#include "vyn_mds_client_worker.h"
#include "vyn_node.h"

using nlohmann::json;

namespace {

constexpr int64_t kNow = 1800000000;
constexpr const char *kPassword = "test-password-7";

std::string utc(int64_t sec) {
    const time_t t = static_cast<time_t>(sec);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

json report(uint64_t reporter, uint64_t latency, int64_t at) {
    return {{"fwd-node-uuid", reporter}, {"latency", latency}, {"update-time", utc(at)}};
}

class Mds : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string sock = dir.file("redis.sock");
        server = std::make_unique<TinyProcessLib::Process>(
            std::vector<std::string>{"redis-server", "--port", "0", "--unixsocket", sock,
                                     "--unixsocketperm", "700", "--requirepass", kPassword,
                                     "--save", "", "--appendonly", "no", "--dir", dir.path()},
            "", [](const char *, size_t) {}, [](const char *, size_t) {});
        for (int i = 0; i < 200 && c == nullptr; i++) {
            redisContext *t = redisConnectUnix(sock.c_str());
            if (t != nullptr && t->err == 0) {
                c = t;
            } else {
                if (t != nullptr) redisFree(t);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_NE(c, nullptr) << "redis-server did not come up";
        ASSERT_TRUE(command("AUTH %s", kPassword));

        vyn_conf conf;
        fixture::default_conf(&conf, "");
        fixture::Options opt;
        for (uint64_t i = 1; i <= 5; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        ctx.core = core;
        ctx.connection = c;
        snprintf(ctx.hash, sizeof(ctx.hash), "%s", VYN_MDS_HASH);
        ctx.future = &future;
    }
    void TearDown() override {
        if (ctx.connection != nullptr) redisFree(ctx.connection);
        if (core != nullptr) fixture::destroy(core);
        if (server) {
            server->kill(true);
            server->get_exit_status();
        }
    }
    bool command(const char *format, const char *arg) {
        auto *r = static_cast<redisReply *>(redisCommand(c, format, arg));
        const bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
        if (r != nullptr) freeReplyObject(r);
        return ok;
    }
    void put(uint64_t key, const std::string &value) {
        const std::string field = std::to_string(key);
        auto *r = static_cast<redisReply *>(redisCommand(
            c, "HSET %s %s %b", VYN_MDS_HASH, field.c_str(), value.data(), value.size()));
        ASSERT_NE(r, nullptr);
        freeReplyObject(r);
    }
    json stored(uint64_t key) {
        std::string value;
        if (vyn_get_node_value_mds_server(core, c, VYN_MDS_HASH, key, &value) != 0) return nullptr;
        return json::parse(value);
    }

    TempDir dir;
    std::unique_ptr<TinyProcessLib::Process> server;
    redisContext *c = nullptr;
    vyn_core *core = nullptr;
    std::vector<vyn_mds_future_report> future;
    mds_client_worker_ctx ctx{};
    FakeClock clock{kNow};
};

TEST_F(Mds, TheFreshestLowestLatencyReportIsChosen) {
    const json old = report(7, 1, kNow - 121);
    struct Case {
        const char *name;
        std::string value;  // empty: no field
        int rc;
        uint64_t forward;  // expected; 99 = left as it was
    } cases[] = {
        {"30, 10, 10 in that order: the last",
         json{report(3, 30, kNow - 30), report(4, 10, kNow - 20), report(5, 10, kNow - 10)}.dump(),
         0, 5},
        {"a report older than 120 s never wins", json{old, report(4, 50, kNow - 5)}.dump(), 0, 4},
        {"exactly 120 s old still counts",
         json{report(4, 50, kNow), report(3, 9, kNow - 120)}.dump(), 0, 3},
        {"all reports old", json{old, report(4, 50, kNow - 500)}.dump(), 0, 0},
        {"latency 0 is used and wins", json{report(3, 10, kNow), report(4, 0, kNow)}.dump(), 0, 4},
        {"an empty array", "[]", 0, 0},
        {"elements that do not parse are skipped",
         json{json{{"latency", 1}}, "text", report(4, 20, kNow)}.dump(), 0, 4},
        {"no such field", "", 0, 99},
        {"not JSON", "{broken", -1, 99},
        {"JSON but no array", R"({"fwd-node-uuid": 3})", -1, 99},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto *r = static_cast<redisReply *>(redisCommand(c, "DEL %s", VYN_MDS_HASH));
        freeReplyObject(r);
        if (!tc.value.empty()) put(2, tc.value);
        uint64_t forward = 99;
        EXPECT_EQ(vyn_get_connected_fwd_uuid(&ctx, c, 2, &forward, VYN_MDS_MAX_AGE_SEC), tc.rc);
        EXPECT_EQ(forward, tc.forward);
    }
}

TEST_F(Mds, AReportDatedInTheFutureAgesFromWhenItWasSeen) {
    // Node 3's clock runs an hour ahead; node 4 reports honestly, each minute.
    put(2, json{report(4, 40, kNow), report(3, 5, kNow + 3600)}.dump());
    uint64_t forward = 0;
    ASSERT_EQ(vyn_get_connected_fwd_uuid(&ctx, c, 2, &forward, VYN_MDS_MAX_AGE_SEC), 0);
    EXPECT_EQ(forward, 3u) << "fresh when first seen";
    clock.advance_sec(121);
    put(2, json{report(3, 5, kNow + 3600), report(4, 40, clock.sec())}.dump());
    ASSERT_EQ(vyn_get_connected_fwd_uuid(&ctx, c, 2, &forward, VYN_MDS_MAX_AGE_SEC), 0);
    EXPECT_EQ(forward, 4u) << "the stale report of the fast clock no longer wins";
    // A new report of node 3 (a new date) counts afresh.
    put(2, json{report(4, 40, clock.sec()), report(3, 5, kNow + 3700)}.dump());
    ASSERT_EQ(vyn_get_connected_fwd_uuid(&ctx, c, 2, &forward, VYN_MDS_MAX_AGE_SEC), 0);
    EXPECT_EQ(forward, 3u);
}

TEST_F(Mds, AReportReplacesTheReportersOwnAndKeepsEveryOther) {
    int transactions = 0;
    ASSERT_EQ(vyn_update_node_mds_server(core, c, VYN_MDS_HASH, 2, 3, 30, &transactions), 0);
    EXPECT_EQ(transactions, 1) << "a full server takes WATCH/MULTI/EXEC";
    ASSERT_EQ(vyn_update_node_mds_server(core, c, VYN_MDS_HASH, 2, 4, 20, &transactions), 0);
    clock.advance_sec(60);
    ASSERT_EQ(vyn_update_node_mds_server(core, c, VYN_MDS_HASH, 2, 3, 10, &transactions), 0);
    const json v = stored(2);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], report(4, 20, kNow)) << "the other reporter's, untouched";
    EXPECT_EQ(v[1], report(3, 10, kNow + 60)) << "replaced and moved to the end";

    // A value far longer than any fixed read buffer (hundreds of reporters) loses nothing.
    json many = json::array();
    for (uint64_t r = 100; r < 500; r++) many.push_back(report(r, r, kNow));
    put(5, many.dump());
    ASSERT_GT(many.dump().size(), 20000u);
    ASSERT_EQ(vyn_update_node_mds_server(core, c, VYN_MDS_HASH, 5, 3, 7, &transactions), 0);
    const json all = stored(5);
    ASSERT_EQ(all.size(), 401u);
    EXPECT_EQ(all[0]["fwd-node-uuid"], 100u);
    EXPECT_EQ(all[399]["fwd-node-uuid"], 499u);
    EXPECT_EQ(all[400]["fwd-node-uuid"], 3u);
}

TEST_F(Mds, ARestrictedServerWithoutDeleteOrTransactionsStillTakesReports) {
    // The password's user may read and write fields but neither delete nor use transactions.
    auto *r = static_cast<redisReply *>(
        redisCommand(c, "ACL SETUSER default -hdel -del -multi -exec -watch -unwatch -discard"));
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    freeReplyObject(r);
    int transactions = 0;
    ASSERT_EQ(vyn_update_node_mds_server(core, c, VYN_MDS_HASH, 2, 3, 30, &transactions), 0);
    EXPECT_EQ(transactions, -1);
    ASSERT_EQ(vyn_update_node_mds_server(core, c, VYN_MDS_HASH, 2, 3, 25, &transactions), 0);
    const json v = stored(2);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["latency"], 25u);
}

TEST_F(Mds, ACyclePublishesReachedPeersAndAssignsForwardNodesToTheOthers) {
    vyn_node *reached = vyn_node_find(core, 2);
    vyn_node_set_udp_bits(reached, VYN_UDP_REACH4);
    reached->handshake_status = 2;
    reached->latency4 = 777;
    vyn_node *cut_off = vyn_node_find(core, 3);
    put(3, json{report(4, 90, kNow - 10), report(2, 15, kNow - 5)}.dump());
    core->mds_forwarding = 1;
    ctx.now_sec = static_cast<uint64_t>(kNow);
    vyn_mds_client_pass(&ctx);
    EXPECT_EQ(stored(2), json::array({report(1, 777, kNow)}));
    EXPECT_EQ(cut_off->mds_fwd_node_id, 2u);
    EXPECT_EQ(ctx.last_cycle, static_cast<uint64_t>(kNow));

    // No second cycle within the minute.
    put(3, json::array({report(4, 1, kNow)}).dump());
    ctx.now_sec += VYN_MDS_CYCLE_SEC;
    vyn_mds_client_pass(&ctx);
    EXPECT_EQ(cut_off->mds_fwd_node_id, 2u);
    ctx.now_sec += 1;
    vyn_mds_client_pass(&ctx);
    EXPECT_EQ(cut_off->mds_fwd_node_id, 4u);

    // Switched off: the connection is let go and nothing more is sent.
    core->mds_forwarding = 0;
    ctx.now_sec += 2 * VYN_MDS_CYCLE_SEC;
    vyn_mds_client_pass(&ctx);
    EXPECT_EQ(ctx.connection, nullptr);
    c = nullptr;
}

TEST_F(Mds, TheServerCopyWithItsPasswordIsWipedWhenItsConnectionCloses) {
    // The worker connects over TCP: a second server listens there.
    const uint16_t port = free_port();
    TinyProcessLib::Process tcp(
        std::vector<std::string>{"redis-server", "--bind", "127.0.0.1", "--port",
                                 std::to_string(port), "--requirepass", kPassword, "--save", "",
                                 "--appendonly", "no", "--dir", dir.path()},
        "", [](const char *, size_t) {}, [](const char *, size_t) {});
    struct Stop {
        TinyProcessLib::Process &p;
        ~Stop() {
            p.kill(true);
            p.get_exit_status();
        }
    } stop{tcp};
    redisFree(ctx.connection);
    ctx.connection = nullptr;
    c = nullptr;
    snprintf(core->conf->mds_address4, sizeof(core->conf->mds_address4), "127.0.0.1");
    core->conf->mds_port4 = port;
    snprintf(core->conf->mds_password, sizeof(core->conf->mds_password), "%s", kPassword);
    const auto wiped = [&] {
        const auto *p = reinterpret_cast<const unsigned char *>(&ctx.server);
        return std::all_of(p, p + sizeof(ctx.server), [](unsigned char b) { return b == 0; });
    };
    for (int i = 0; i < 200 && vyn_establish_mds_connection(&ctx) != 0; i++) {
        EXPECT_TRUE(wiped()) << "a failed connect left the password behind";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(ctx.connection, nullptr) << "redis-server did not come up on port " << port;
    // While the connection lives, the copy says what it was made with (a hot update that
    // changes the password is noticed against it).
    EXPECT_STREQ(ctx.server.password, kPassword);

    // Switched off: the connection goes and its copy with it.
    core->mds_forwarding = 0;
    vyn_mds_client_pass(&ctx);
    EXPECT_EQ(ctx.connection, nullptr);
    EXPECT_TRUE(wiped());

    // A server that refuses the password leaves no copy behind either.
    snprintf(core->conf->mds_password, sizeof(core->conf->mds_password), "not-%s", kPassword);
    EXPECT_NE(vyn_establish_mds_connection(&ctx), 0);
    EXPECT_EQ(ctx.connection, nullptr);
    EXPECT_TRUE(wiped());
}

}  // namespace
