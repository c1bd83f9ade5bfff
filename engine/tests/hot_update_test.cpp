// Hot updates applied to a core directly (no command pipe): the per-call limits, updates that
// only delete, the class-map routes of deleted nodes, and the JSON answers that must stay whole
// when their buffer is too small.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "ed25519/ed25519.h"
#include "vyn_binary.h"
#include "vyn_crypto_ds.h"
#include "vyn_detect_worker.h"
#include "vyn_index_worker.h"
#include "vyn_json_answers.h"
#include "vyn_node.h"
#include "vyn_pf_filter.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_pqc_algo.h"
#include "vyn_time.h"
#include "vyn_update.h"
#include "vyn_ws_relay.h"

namespace {

vyn_conf_node entry(uint64_t id) {
    vyn_conf_node e{};
    e.node_id = id;
    snprintf(e.tun_ipv4, sizeof e.tun_ipv4, "10.%u.%u.%u", static_cast<unsigned>(id / 62500),
             static_cast<unsigned>(id / 250 % 250), static_cast<unsigned>(id % 250 + 1));
    snprintf(e.tun_ipv4_netmask, sizeof e.tun_ipv4_netmask, "255.0.0.0");
    return e;
}

// There is no SetUp: each test calls make() first with the table size and workers it needs. The
// core then holds only local node 1, and the tests call the update functions on their own thread.
class HotUpdate : public ::testing::Test {
  protected:
    // capacity sizes the node table, sign_algo picks the signature algorithm by id, and
    // peer_workers adds the workers whose per-slot state a test wants to inspect.
    void make(uint32_t capacity, uint32_t sign_algo = 0, bool peer_workers = false) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.pqc_ds_algo_type = sign_algo;
        if (peer_workers) {
            // The workers that keep state per node-table slot (created, not started).
            conf.index_worker = 1;
            conf.detect_worker = 1;
            conf.ws_client_worker = 1;
            conf.ws_server_worker = 1;
            conf.ws_port4 = 0;  // an ephemeral port
            conf.ws_port6 = 0;
        }
        conf.max_heap_blocks = 262144;
        fixture::Options opt;
        opt.local_id = 1;
        opt.capacity = capacity;
        fixture::Peer local;
        local.id = 1;
        local.tun4 = "10.0.0.1";
        opt.nodes.push_back(local);
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override { fixture::destroy(core); }
    vyn_core *core = nullptr;
};

// The table has room for more nodes than one call may add, so the per-call limit is what stops the
// adds, not a full table.
TEST_F(HotUpdate, RoutesBeyondTheLimitAreIgnoredAndDeleteOnlyUpdatesWork) {
    make(VYN_UPDATE_MAX_ROUTES + 16);
    std::vector<vyn_conf_node> list;
    // Node 1 already exists, so ids 2 to the limit + 1 use up the allowed adds and the last id is
    // the one left over.
    for (uint64_t id = 1; id <= VYN_UPDATE_MAX_ROUTES + 2; id++) list.push_back(entry(id));
    const auto t0 = std::chrono::steady_clock::now();
    // Going over the limit still returns 0: the surplus is dropped and the rest is applied.
    ASSERT_EQ(update_route_config(core, list.data(), static_cast<int>(list.size())), 0);
    // The time is only printed; no expectation depends on it.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ figures  ] 8192 route adds in " << ms << " ms\n";
    EXPECT_EQ(core->node_count, 1u + VYN_UPDATE_MAX_ROUTES);
    EXPECT_NE(vyn_node_find(core, VYN_UPDATE_MAX_ROUTES + 1), nullptr);
    EXPECT_EQ(vyn_node_find(core, VYN_UPDATE_MAX_ROUTES + 2), nullptr);

    // A list naming only some nodes deletes the others (nothing to add or update).
    list.resize(11);
    // The list now holds ids 1 to 11, so this call deletes from id 12 upwards. Node 12 must vanish
    // both from the lookup by id and from the tunnel address map.
    ASSERT_EQ(update_route_config(core, list.data(), static_cast<int>(list.size())), 0);
    EXPECT_EQ(core->node_count, 11u);
    EXPECT_EQ(vyn_node_find(core, 12), nullptr);
    uint8_t a[4];
    inet_pton(AF_INET, entry(12).tun_ipv4, a);
    EXPECT_EQ(vyn_node_map_get(core->tun4_map, a, 4), nullptr);

    // An empty list is refused and deletes nothing; the local node always stays.
    EXPECT_EQ(update_route_config(core, list.data(), 0), -1);
    EXPECT_EQ(core->node_count, 11u);
    // Keeps only entry 1, the local node, so the update has ten nodes to delete.
    list.erase(list.begin() + 1, list.end());
    ASSERT_EQ(update_route_config(core, list.data(), 1), 0);
    EXPECT_EQ(core->node_count, 1u);
    EXPECT_NE(core->local_node, nullptr);
    EXPECT_EQ(vyn_node_find(core, 1), core->local_node);
}

// A slot freed by a delete is handed to the next new node, so whatever is tied to the slot must be
// cleared in between. The test fills node 2's slot with state, deletes the node, adds node 4 and
// looks for leftovers.
TEST_F(HotUpdate, DeletedNodesLeaveTheirRoutedNetworksAndSlotsAreReused) {
    make(16, 0, true);
    std::vector<vyn_conf_node> list = {entry(1), entry(2), entry(3)};
    ASSERT_EQ(update_route_config(core, list.data(), 3), 0);
    // What the workers keep for node 2's slot: index and detect state, the relay's auth floor
    // (node 2 authenticates with a stamp an hour ahead) and the relay client's back-off.
    vyn_node *two = vyn_node_find(core, 2);
    auto *iw = static_cast<vyn_index_worker_ctx *>(core->index_worker->ctx);
    auto *dw = static_cast<vyn_detect_worker_ctx *>(core->detect_worker->ctx);
    vyn_ws_server_ctx *relay = vyn_ws_server_ctx_of(core->ws_server_worker);
    vyn_worker *client = core->ws_client_worker;
    // Non-zero values are planted here so that the zeros expected after the reuse prove a reset.
    vyn_index_peer_of(iw, two)->probe_count = 7;
    vyn_detect_peer_of(dw, two)->attempts = 3;
    vyn_ws_client_peer(client, two)->backoff = 3600;
    vyn_ws_client_peer(client, two)->reconnect_pending = 1;
    uint8_t priv[64];
    // The public key goes straight into node 2's record, matching the private key that signs the
    // message below.
    fixture::node_keys(2, two->public_key, priv);
    // The message carries its length, type and sub type in bytes 0 to 3, then sender 2, receiver 1
    // and the stamp. The signature at byte 28 covers the 24 bytes from 4 to 27, so it must be made
    // after those fields are filled.
    std::vector<uint8_t> auth(VYN_WS_AUTH_SIGNED_LEN, 0);
    auth[1] = static_cast<uint8_t>(auth.size());
    auth[2] = VYN_PAYLOAD_WS_AUTH;
    auth[3] = 2;
    vyn_put_be64(&auth[4], 2);
    vyn_put_be64(&auth[12], 1);
    vyn_put_be64(&auth[20], vyn_timestamp_usec() + 3600000000ull);
    ed25519_sign1(&auth[28], &auth[4], 24, two->public_key, priv);
    vyn_ws_conn *two_conn = vyn_ws_server_test_conn(relay);
    ASSERT_EQ(vyn_ws_server_handle_message(relay, two_conn, auth.data(), auth.size()), 0);
    // Checked before the delete, since a floor that was never raised would make the later zero
    // meaningless.
    ASSERT_NE(vyn_ws_server_auth_floor(relay, two), 0u);
    // A routed network behind node 2 (an entry whose address ends in 0).
    vyn_conf_node net = entry(2);
    snprintf(net.tun_ipv4, sizeof net.tun_ipv4, "10.200.5.0");
    snprintf(net.tun_ipv4_netmask, sizeof net.tun_ipv4_netmask, "255.255.255.0");
    const uint8_t key[4] = {10, 200, 5, 0}, mask[4] = {255, 255, 255, 0};
    ASSERT_EQ(vyn_node_map_add_class_route(core, key, mask, vyn_node_find(core, 2)), 0);
    EXPECT_EQ(vyn_node_map_get(core->subnet_c_map, key, 4), vyn_node_find(core, 2));
    list = {entry(1), entry(3)};
    ASSERT_EQ(update_route_config(core, list.data(), 2), 0);
    EXPECT_EQ(vyn_node_map_get(core->subnet_c_map, key, 4), nullptr);
    // The freed record in the middle of the table takes the next node, and node 3 keeps its own.
    vyn_node *three = vyn_node_find(core, 3);
    list = {entry(1), entry(3), entry(4)};
    ASSERT_EQ(update_route_config(core, list.data(), 3), 0);
    // Records must not move when a neighbour is deleted or added, because pointers to them are
    // held elsewhere, as the route map does.
    EXPECT_EQ(vyn_node_find(core, 3), three);
    EXPECT_EQ(three->node_id, 3u);
    vyn_node *four = vyn_node_find(core, 4);
    // This has to stop the test on failure: in a different slot, the zero checks below would say
    // nothing about clearing.
    ASSERT_EQ(four, two) << "node 4 took node 2's slot";
    EXPECT_NE(four, three);
    // Node 4 starts with nothing of node 2's.
    EXPECT_EQ(vyn_index_peer_of(iw, four)->probe_count, 0u);
    EXPECT_EQ(vyn_detect_peer_of(dw, four)->attempts, 0u);
    EXPECT_EQ(vyn_ws_server_auth_floor(relay, four), 0u);
    EXPECT_EQ(vyn_ws_client_peer(client, four)->backoff, 0u);
    EXPECT_EQ(vyn_ws_client_peer(client, four)->reconnect_pending, 0u);
    vyn_ws_server_test_conn_free(relay, two_conn);
}

// Node 2 stays listed throughout, so these changes go through the update of an existing node, not
// through a delete and a new add.
TEST_F(HotUpdate, SignatureKeysAreSetReplacedAndCleared) {
    make(16, 1);
    const vyn_pqc_ds_algo_info *info = vyn_pqc_ds_get_algo_info(1);
    ASSERT_NE(info, nullptr);
    // Two hex digits make one key byte, so a run of 'a' decodes to 0xaa bytes and a run of 'b' to
    // 0xbb.
    std::string k1(2 * info->public_key_size, 'a'), k2(2 * info->public_key_size, 'b');
    // Takes the string by reference because the entry keeps a pointer into it; a by-value copy
    // would be gone before the update reads it.
    auto with_key = [&](std::string &hex) {
        vyn_conf_node e = entry(2);
        e.pqc_sign_public_key = hex.data();  // borrowed: never released here
        return e;
    };
    // Gives the stored raw key, or an empty string both when there is no key record and when the
    // record is marked not present.
    auto key_of = [&]() -> std::string {
        const auto *k =
            static_cast<const vyn_node_pqc_ds_keys *>(vyn_node_find(core, 2)->pqc_ds_keys);
        if (k == nullptr || !k->present) return "";
        return std::string(reinterpret_cast<const char *>(k->key), k->key_length);
    };
    std::vector<vyn_conf_node> list = {entry(1), with_key(k1)};
    ASSERT_EQ(update_route_config(core, list.data(), 2), 0);
    EXPECT_EQ(key_of(), std::string(info->public_key_size, '\xaa'));
    list[1] = with_key(k2);
    ASSERT_EQ(update_route_config(core, list.data(), 2), 0);
    EXPECT_EQ(key_of(), std::string(info->public_key_size, '\xbb'));
    // An entry without a key removes the stored one; it does not mean "leave unchanged".
    list[1] = entry(2);
    ASSERT_EQ(update_route_config(core, list.data(), 2), 0);
    EXPECT_EQ(key_of(), "");
}

// Unlike routes, an address list over the limit is refused as a whole: one entry too many returns
// -1 and the stored list stays empty. Exactly the limit is accepted.
TEST_F(HotUpdate, IndexAddressesBeyond128AreRefused) {
    make(16);
    // The list is packed: its count is read by value.
    auto listed = [&] {
        uint64_t n;
        memcpy(&n, &core->index_addresses->count, sizeof n);
        return n;
    };
    std::vector<vyn_conf_address> addrs(VYN_UPDATE_MAX_ADDRESSES + 1);
    for (size_t i = 0; i < addrs.size(); i++) {
        vyn_conf_address &a = addrs[i];
        snprintf(a.attribute, sizeof a.attribute, "i");
        a.node_id = 1000 + i;
        // Both the node ids and the addresses are distinct, so no entry can be merged with
        // another; i = 128 gives 10.9.0.129.
        snprintf(a.address_v4, sizeof a.address_v4, "10.9.%zu.%zu", i / 200, i % 200 + 1);
        a.port = 9000;
    }
    EXPECT_EQ(update_address_config(core, addrs.data(), static_cast<int>(addrs.size())), -1);
    EXPECT_EQ(listed(), 0u);
    ASSERT_EQ(update_address_config(core, addrs.data(), VYN_UPDATE_MAX_ADDRESSES), 0);
    EXPECT_EQ(listed(), static_cast<uint64_t>(VYN_UPDATE_MAX_ADDRESSES));
    // A later list keeps one address and drops the rest.
    ASSERT_EQ(update_address_config(core, addrs.data(), 1), 0);
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(update_address_config(core, addrs.data(), 0), -1);
}

// Both converters are given more data than the answer buffer can hold. They must return 0 and
// leave out whole entries, so that the text still parses.
TEST(JsonAnswers, TraceAndFilterLogStayWholeJsonWhenCut) {
    auto trace = std::make_unique<vyn_pkt_trace_data>();
    memset(trace.get(), 0, sizeof *trace);
    trace->src_node_id = 1;
    trace->dst_node_id = 3;
    trace->start_time = 1700000000;
    trace->status = VYN_TRACE_COMPLETED;
    trace->hop_count = VYN_TRACE_HOPS;
    for (int i = 0; i < VYN_TRACE_HOPS; i++) {
        // The last two values are 5000 microseconds apart, which gives the latency of 5 ms
        // expected below.
        trace->hops[i] = {1, static_cast<uint64_t>(i + 2), 9, 1000000, 1005000};
    }
    char buf[VYN_API_ANSWER_BUFFER];
    ASSERT_EQ(convert_pkt_trace_data_to_json(trace.get(), buf, sizeof buf), 0);
    nlohmann::json t = nlohmann::json::parse(buf);
    EXPECT_LT(t["hop-list"].size(), static_cast<size_t>(VYN_TRACE_HOPS));
    EXPECT_GT(t["hop-list"].size(), 0u);
    // The count has to describe the hops actually written, not the larger number in the trace.
    EXPECT_EQ(t["hop-count"], t["hop-list"].size());
    EXPECT_EQ(t["hop-list"][0]["latency-ms"], 5);
    // The end time was left at zero, which is written as an empty string and not as a 1970 date.
    // The start time is rendered in UTC.
    EXPECT_EQ(t["end-time"], "");
    EXPECT_EQ(t["start-time"], "2023-11-14 22:13:20");

    std::vector<vyn_filter_log_record> recs(200);
    for (size_t i = 0; i < recs.size(); i++) {
        recs[i] = {};
        // The families are Linux's AF_INET (2) and AF_INET6 (10), alternating from IPv4. Every
        // third record is a deny, so record 0 is an IPv4 deny and record 1 an IPv6 accept.
        recs[i].family = i % 2 ? 10 : 2;
        recs[i].src4[0] = 10;
        recs[i].protocol = 6;
        recs[i].action = i % 3 == 0 ? VYN_FILTER_DENY : VYN_FILTER_ACCEPT;
    }
    ASSERT_EQ(convert_ip_conntrack_data_to_json(recs.data(), 200, buf, sizeof buf), 0);
    nlohmann::json log = nlohmann::json::parse(buf);
    ASSERT_TRUE(log.is_array());
    EXPECT_GT(log.size(), 0u);
    EXPECT_LT(log.size(), 200u);
    EXPECT_EQ(log[0]["ip-type"], "IPv4");
    EXPECT_EQ(log[0]["action"], "deny");
    EXPECT_EQ(log[1]["ip-type"], "IPv6");
    // No records is a valid answer, an empty array, and it must replace the earlier text in the
    // reused buffer.
    ASSERT_EQ(convert_ip_conntrack_data_to_json(recs.data(), 0, buf, sizeof buf), 0);
    EXPECT_EQ(nlohmann::json::parse(buf), nlohmann::json::array());
}

}  // namespace
