// The send paths that forward nodes, index lists and websocket relays use: the path of a
// single send by kind, status and latency; sends to an address list and to its entries seen in
// the last 30 seconds; sends to one address; and the relay queue a frame for a node without a
// UDP path goes to.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "core_sockets.h"
#include "vyn_address.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_worker.h"

namespace {

// Drives the send functions directly on a three-node core that is created but never passed to
// vyn_core_start. Each test calls make() first, because core and frame are null until then, and
// then points nodes or address entries at loopback Receivers. Results are read back as real
// datagrams, or for relays as slots popped from the workers' send queues. TearDown frees the frame
// and the core after the test body has returned.
class Senders : public ::testing::Test {
  protected:
    void make(bool relays = false) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.address_families = 3;
        // The relay workers have to be asked for before fixture::create, which takes the finished
        // configuration.
        if (relays) {
            conf.ws_client_worker = 1;
            conf.ws_server_worker = 1;
            conf.ws_port4 = 0;  // an ephemeral port: nothing fixed is bound here
            conf.ws_port6 = 0;
        }
        fixture::Options opt;
        for (uint64_t i = 1; i <= 3; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.3.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
        frame = vyn_payload16_init(9, 60);
    }
    void TearDown() override {
        vyn_payload16_free(frame);
        if (core != nullptr) fixture::destroy(core);
    }
    static vyn_address entry4(const Receiver &r, uint64_t time) {
        vyn_address a{};
        vyn_set_address4(&a, &r.v4);
        a.time = time;
        return a;
    }
    vyn_core *core = nullptr;
    vyn_payload16 *frame = nullptr;
};

TEST_F(Senders, ASingleSendTakesOnePathByKindStatusAndLatency) {
    make();
    Receiver r4(false), r6(true);
    vyn_node *node = vyn_node_find(core, 2);
    // Both addresses are set for every case, so a path that stays silent was refused for its kind,
    // status or latency and not for want of an address.
    node->addr4 = r4.v4;
    node->addr6 = r6.v6;
    enum Path { none, v4, v6 };
    const struct {
        const char *name;
        int kinds;
        uint32_t status;
        // A latency of 0 means not measured and loses to a measured one: with 0 and 300 the frame
        // goes by IPv6, although 0 is the smaller number.
        uint64_t lat4, lat6;
        Path want;
    } cases[] = {
        {"both confirmed, IPv4 faster", VYN_SEND_BOTH, VYN_UDP_REACHABLE, 300, 500, v4},
        {"both confirmed, IPv6 faster", VYN_SEND_BOTH, VYN_UDP_REACHABLE, 500, 300, v6},
        {"both confirmed, IPv4 not measured", VYN_SEND_BOTH, VYN_UDP_REACHABLE, 0, 300, v6},
        {"both confirmed, IPv6 not measured", VYN_SEND_BOTH, VYN_UDP_REACHABLE, 300, 0, v4},
        {"only IPv6 confirmed", VYN_SEND_BOTH, VYN_UDP_REACH6, 300, 500, v6},
        {"IPv4 asked, only IPv6 confirmed", VYN_SEND_IPV4, VYN_UDP_REACH6, 0, 0, none},
        {"IPv6 asked and confirmed", VYN_SEND_IPV6, VYN_UDP_REACH6, 0, 0, v6},
        {"nothing confirmed", VYN_SEND_BOTH, 0, 0, 0, none},
        {"no kind asked", 0, VYN_UDP_REACHABLE, 300, 500, none},
    };
    for (const auto &c : cases) {
        // Bits from the previous case must not linger: the fifth row confirms IPv6 alone, right
        // after rows that confirmed both.
        vyn_node_clear_udp_bits(node, ~0u);
        vyn_node_set_udp_bits(node, c.status);
        node->latency4 = c.lat4;
        node->latency6 = c.lat6;
        const int rc = vyn_send_to_node_single(core, node, frame, c.kinds);
        EXPECT_EQ(rc, c.want == none ? -1 : 0) << c.name;
        // Both receivers are read in every case, so a frame sent down both paths fails too, and a
        // delivered frame is taken before the next case.
        EXPECT_EQ(!r4.take(50).empty(), c.want == v4) << c.name;
        EXPECT_EQ(!r6.take(50).empty(), c.want == v6) << c.name;
    }
}

TEST_F(Senders, ListSendsReachEveryEntryAndTheAvailableListOnlyRecentOnes) {
    make();
    Receiver a(false), b(false), c(false);
    const uint64_t now = vyn_timestamp_sec();
    vyn_address_list *list = vyn_create_address_list(4);
    ASSERT_NE(list, nullptr);
    list->entries[0] = entry4(a, now - 10);
    // Ages of 10, 31 and 30 seconds bracket the window: 30 is still inside it, 31 is not.
    list->entries[1] = entry4(b, now - 31);
    list->entries[2] = vyn_address{};  // an empty slot: port 0
    list->entries[3] = entry4(c, now - 30);
    // The count covers the empty slot at index 2, so a send has to pass over it and still reach
    // index 3.
    uint64_t count = 4;
    memcpy(&list->count, &count, sizeof(count));

    vyn_send_address_list(core, list, frame);
    EXPECT_FALSE(a.take(100).empty());
    EXPECT_FALSE(b.take(100).empty());
    EXPECT_FALSE(c.take(100).empty());

    // Passing the same now the entries were built from keeps their ages exact, however long the
    // reads above took.
    vyn_send_available_address_list(core, list, frame, now);
    EXPECT_FALSE(a.take(100).empty()) << "seen 10 s ago";
    EXPECT_TRUE(b.take(50).empty()) << "seen 31 s ago";
    EXPECT_FALSE(c.take(100).empty()) << "seen 30 s ago";
    vyn_address_list_release(list);
}

TEST_F(Senders, ASendToAnAddressNeedsAPort) {
    make();
    Receiver r4(false), r6(true);
    vyn_address a4{}, a6{};
    vyn_set_address4(&a4, &r4.v4);
    vyn_set_address6(&a6, &r6.v6);
    vyn_send_to_address(core, &a4, frame);
    EXPECT_EQ(r4.take(100).size(), vyn_payload16_size(frame));
    vyn_send_to_address(core, &a6, frame);
    EXPECT_EQ(r6.take(100).size(), vyn_payload16_size(frame));
    // Only the port changes, so the silence below comes from the port; the one read at the end
    // covers the null address as well.
    a4.port = 0;
    vyn_send_to_address(core, &a4, frame);
    vyn_send_to_address(core, nullptr, frame);
    EXPECT_TRUE(r4.take(50).empty());
}

TEST_F(Senders, ANodeWithoutUdpPathIsReachedThroughItsRelayQueue) {
    make(true);
    vyn_worker *client = core->ws_client_worker;
    vyn_worker *server = core->ws_server_worker;
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    vyn_node *relay = vyn_node_find(core, 2);
    vyn_node *served = vyn_node_find(core, 3);
    relay->type |= VYN_NODE_TYPE_WS_FORWARD;
    int conn = 0;
    // A node with a connection set is served by this side, so its frames are expected at the
    // server worker instead of the client.
    served->ws_conn = &conn;
    const struct {
        const char *name;
        vyn_node *node;
        uint32_t ws_state;
        bool running;
        vyn_worker *queued_at;
    } cases[] = {
        {"a relay the client is authenticated with", relay, VYN_WS_STATE_UP, true, client},
        {"a relay still connecting", relay, 2, true, nullptr},
        {"a node the relay serves", served, VYN_WS_STATE_UP, true, server},
        {"relay workers not running", relay, VYN_WS_STATE_UP, false, nullptr},
    };
    for (const auto &c : cases) {
        c.node->ws_state = c.ws_state;
        // The state is set by hand instead of starting the workers, which leaves the test as the
        // consumer of both queues.
        client->state = server->state = c.running ? 1 : 0;
        // The call returns 0 even when nothing is queued, so only the queues tell the cases apart.
        EXPECT_EQ(vyn_forward_payload_to_node(core, c.node, frame), 0) << c.name;
        for (vyn_worker *w : {client, server}) {
            auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->send_queue));
            EXPECT_EQ(slot != nullptr, w == c.queued_at) << c.name << " at " << w->name;
            if (slot == nullptr) continue;
            // The slot's source address field carries the node id in its first eight bytes here,
            // not a network address.
            uint64_t via = 0;
            memcpy(&via, slot->src.addr.raw, sizeof(via));
            EXPECT_EQ(via, c.node->node_id) << "the slot names the node it is for";
            EXPECT_EQ(memcmp(slot->frame, frame, vyn_payload16_size(frame)), 0);
            // The slot lies in the ring, so it is given back only after its id and frame have been
            // compared.
            vyn_ring_buffer_fixed_pop_submit(w->send_queue);
        }
        c.node->ws_state = 0;
    }
    client->state = server->state = 0;
    // conn ends with this test body while the core lives on until TearDown, so the pointer to it
    // is cleared first.
    served->ws_conn = nullptr;
}

}  // namespace
