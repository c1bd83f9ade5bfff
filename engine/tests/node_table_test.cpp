// The node table: the forward-node ring and its policies, the choice of path when sending to
// a node, and the address selections.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core_fixture.h"
#include "core_sockets.h"
#include "vyn_address.h"
#include "vyn_fwd_ring.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_send.h"
#include "vyn_udp.h"

namespace {

fixture::Peer peer(uint64_t id) {
    fixture::Peer p;
    p.id = id;
    p.tun4 = "10.2." + std::to_string(id / 250) + "." + std::to_string(id % 250 + 1);
    return p;
}

class NodeTable : public ::testing::Test {
  protected:
    void make(int nodes, uint8_t forward_type = 2) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.multi_forward_type = forward_type;
        fixture::Options opt;
        opt.capacity = static_cast<uint32_t>(nodes + 1);
        for (int i = 1; i <= nodes; i++) opt.nodes.push_back(peer(static_cast<uint64_t>(i)));
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        attach_loopback_sockets(core);
    }
    void TearDown() override { fixture::destroy(core); }
    vyn_node *n(uint64_t id) { return vyn_node_find(core, id); }
    vyn_core *core = nullptr;
};

TEST_F(NodeTable, RingHoldsAtMost128AndMirrorsItsFlag) {
    make(131);
    for (uint64_t id = 2; id <= 129; id++) EXPECT_GE(vyn_add_forward_node_ring(core, id), 0);
    EXPECT_EQ(core->fwd_ring_count, 128);
    // A 129th node leaves the ring as it is.
    EXPECT_EQ(vyn_add_forward_node_ring(core, 130), -1);
    EXPECT_EQ(core->fwd_ring_count, 128);
    EXPECT_EQ(vyn_check_forward_node_ring(core, 130), -1);
    EXPECT_TRUE(n(2)->type & VYN_NODE_TYPE_INDEX);

    // Removing a node that is not in the ring changes nothing; removing one empties its slot,
    // which the next add fills.
    vyn_del_forward_node_ring(core, 131);
    EXPECT_EQ(core->fwd_ring_count, 128);
    const int slot = vyn_check_forward_node_ring(core, 50);
    vyn_del_forward_node_ring(core, 50);
    EXPECT_EQ(core->fwd_ring_count, 127);
    EXPECT_FALSE(n(50)->type & VYN_NODE_TYPE_INDEX);
    EXPECT_EQ(vyn_add_forward_node_ring(core, 131), slot);
    // Unknown ids are ignored.
    EXPECT_EQ(vyn_add_forward_node_ring(core, 999), -1);
}

TEST_F(NodeTable, ForwardPolicies) {
    make(6, 1);
    for (uint64_t id : {3, 4, 5}) vyn_add_forward_node_ring(core, id);
    vyn_node *dst = n(2);
    // Fault tolerant: the first reachable in slot order, else slot 0's node.
    EXPECT_EQ(vyn_select_forward_node(core, dst), n(3));
    vyn_node_set_udp_bits(n(5), VYN_UDP_REACH4);
    EXPECT_EQ(vyn_select_forward_node(core, dst), n(5));
    vyn_del_forward_node_ring(core, 3);
    vyn_node_clear_udp_bits(n(5), VYN_UDP_REACH4);
    EXPECT_EQ(vyn_select_forward_node(core, dst), nullptr);  // slot 0 is empty now
    vyn_add_forward_node_ring(core, 3);

    // Load balance: the reachable ones in turn.
    core->conf->multi_forward_type = 2;
    for (uint64_t id : {3, 4, 5}) vyn_node_set_udp_bits(n(id), VYN_UDP_REACH6);
    std::vector<uint64_t> picks;
    for (int i = 0; i < 6; i++) picks.push_back(vyn_select_forward_node(core, dst)->node_id);
    for (int i = 0; i < 3; i++) EXPECT_EQ(picks[i], picks[i + 3]);
    EXPECT_NE(picks[0], picks[1]);
    EXPECT_NE(picks[1], picks[2]);
    EXPECT_NE(picks[0], picks[2]);

    // Latency: the node worker's choice while it is reachable.
    core->conf->multi_forward_type = 4;
    core->min_latency_fwd_id = 4;
    EXPECT_EQ(vyn_select_forward_node(core, dst), n(4));
    vyn_node_clear_udp_bits(n(4), VYN_UDP_REACHABLE);
    EXPECT_EQ(vyn_select_forward_node(core, dst), n(3));

    // The MDS store's assignment comes first when MDS forwarding is on.
    core->mds_forwarding = 1;
    dst->mds_fwd_node_id = 5;
    EXPECT_EQ(vyn_select_forward_node(core, dst), n(5));
    EXPECT_EQ(vyn_select_forward_node(core, nullptr), nullptr);
}

TEST_F(NodeTable, ForwardingPicksThePathByStatusAndLatency) {
    make(2);
    Receiver r4(false), r6(true);
    vyn_node *node = n(2);
    reach_at(core, node, r4);
    reach_at(core, node, r6);
    vyn_payload16 *f = vyn_payload16_init(9, 100);
    struct Case {
        uint64_t lat4, lat6;
        bool over4;
    };
    const Case cases[] = {{300, 500, true}, {0, 500, false}, {500, 300, false}, {300, 0, true}};
    for (const Case &c : cases) {
        node->latency4 = c.lat4;
        node->latency6 = c.lat6;
        EXPECT_EQ(vyn_forward_payload_to_node(core, node, f), 0);
        EXPECT_EQ(!r4.take(100).empty(), c.over4) << c.lat4 << "/" << c.lat6;
        EXPECT_EQ(!r6.take(100).empty(), !c.over4) << c.lat4 << "/" << c.lat6;
    }
    // A node reachable by no path gets nothing.
    vyn_node_clear_udp_bits(node, VYN_UDP_REACHABLE);
    EXPECT_EQ(vyn_forward_payload_to_node(core, node, f), 0);
    EXPECT_TRUE(r4.take(50).empty());
    EXPECT_TRUE(r6.take(50).empty());
    vyn_payload16_free(f);
}

uint64_t send_drops(const vyn_core *core) {
    return vyn_core_drops(core, VYN_DROP_SEND_NO_BUFFER) +
           vyn_core_drops(core, VYN_DROP_SEND_UNREACHABLE) +
           vyn_core_drops(core, VYN_DROP_SEND_REFUSED);
}

// A datagram the system refuses (here: to the broadcast address from a socket that may not
// broadcast) is counted under a send reason and reported to the caller, whether it leaves at
// once or from the thread's send batch, where the caller learns nothing and only the count
// tells.
TEST_F(NodeTable, ARefusedSendIsCountedAndReported) {
    make(2);
    vyn_node *node = n(2);
    node->addr4.sin_family = AF_INET;
    node->addr4.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    node->addr4.sin_port = htons(9);
    vyn_node_set_udp_bits(node, VYN_UDP_REACH4);
    vyn_payload16 *f = vyn_payload16_init(9, 100);

    EXPECT_EQ(vyn_send_to_node(core, node, f, VYN_SEND_IPV4), -1);
    EXPECT_EQ(vyn_core_drops(core, VYN_DROP_SEND_REFUSED), 1u);
    EXPECT_EQ(vyn_send_to_node_single(core, node, f, VYN_SEND_IPV4), -1);
    EXPECT_EQ(vyn_forward_payload_to_node(core, node, f), -1);
    EXPECT_EQ(send_drops(core), 3u);

    vyn_udp_batch *batch = vyn_udp_batch_create(core->heap, &core->drops);
    ASSERT_NE(batch, nullptr);
    vyn_udp_batch_open(batch);
    EXPECT_EQ(vyn_send_to_node(core, node, f, VYN_SEND_IPV4), 0);
    EXPECT_EQ(vyn_send_to_node(core, node, f, VYN_SEND_IPV4), 0);
    EXPECT_EQ(send_drops(core), 3u);
    vyn_udp_batch_flush();
    EXPECT_EQ(send_drops(core), 5u);
    vyn_udp_batch_open(nullptr);
    vyn_udp_batch_free(core->heap, batch);

    // The reasons by the system's answer.
    EXPECT_EQ(vyn_send_drop_reason(ENOBUFS), VYN_DROP_SEND_NO_BUFFER);
    EXPECT_EQ(vyn_send_drop_reason(EHOSTUNREACH), VYN_DROP_SEND_UNREACHABLE);
    EXPECT_EQ(vyn_send_drop_reason(EACCES), VYN_DROP_SEND_REFUSED);
    EXPECT_STREQ(vyn_drop_reason_names[VYN_DROP_SEND_UNREACHABLE], "send-unreachable");
    vyn_payload16_free(f);
}

TEST_F(NodeTable, OnlyHandshakeFramesAbove1400BytesTravelAsFragments) {
    make(2);
    Receiver r4(false);
    reach_at(core, n(2), r4);
    struct Case {
        uint8_t type;
        uint16_t size;
        bool fragmented;
    };
    // Only handshake frames are put together at the far end: others travel whole.
    const Case cases[] = {{VYN_PAYLOAD_HANDSHAKE, 1400, false},
                          {VYN_PAYLOAD_HANDSHAKE, 1401, true},
                          {VYN_PAYLOAD_IP_FRAME, 1401, false},
                          {VYN_PAYLOAD_FRAGMENT, 1401, false}};
    for (const Case &c : cases) {
        vyn_payload16 *f = vyn_payload16_init(c.type, c.size - 4);
        vyn_forward_payload_to_node(core, n(2), f);
        std::vector<Packet> got;
        for (auto d = r4.take(100); !d.empty(); d = r4.take(20)) got.push_back(d);
        ASSERT_EQ(got.size(), c.fragmented ? 2u : 1u) << c.size;
        if (c.fragmented) {
            for (const auto &d : got) EXPECT_EQ(d[2], VYN_PAYLOAD_FRAGMENT) << c.size;
        } else {
            EXPECT_EQ(got[0].size(), c.size);
            EXPECT_EQ(got[0][2], c.type);
        }
        vyn_payload16_free(f);
    }
}

vyn_address addr4(const char *text, uint16_t port, uint64_t time) {
    vyn_address a =
        vyn_get_address4_from_string((std::string(text) + ":" + std::to_string(port)).c_str());
    a.time = time;
    return a;
}

TEST_F(NodeTable, AddressForRelayFramesByListPriority) {
    make(2);
    vyn_node *node = n(2);
    EXPECT_EQ(vyn_select_available_address4(core, node), nullptr);
    vyn_address s = addr4("10.0.0.1", 1, 5);
    vyn_address_list_update(node->static_addresses.list(), &s);
    EXPECT_EQ(ntohs(vyn_select_available_address4(core, node)->port), ntohs(s.port));
    // Detected: the earliest; pushed: the latest; pushed before detected before static.
    for (uint64_t t : {30, 10, 20}) {
        const std::string a = "10.0.1." + std::to_string(t);
        vyn_address d = addr4(a.c_str(), static_cast<uint16_t>(100 + t), t);
        vyn_address_list_update(node->detected_addresses.list(), &d);
    }
    EXPECT_EQ(ntohs(vyn_select_available_address4(core, node)->port), 110);
    for (uint64_t t : {30, 50, 40}) {
        const std::string a = "10.0.2." + std::to_string(t);
        vyn_address p = addr4(a.c_str(), static_cast<uint16_t>(200 + t), t);
        vyn_address_list_update(node->pushed_addresses.list(), &p);
    }
    EXPECT_EQ(ntohs(vyn_select_available_address4(core, node)->port), 250);
}

TEST_F(NodeTable, NodeOfAnAddressIsFoundOnlyAmongPeers) {
    make(3);
    Receiver r(false);
    reach_at(core, n(3), r);
    EXPECT_EQ(
        vyn_node_find_by_address(core, VYN_AF_INET,
                                 reinterpret_cast<const uint8_t *>(&r.v4.sin_addr), r.v4.sin_port),
        n(3));
    EXPECT_EQ(vyn_node_find_by_address(core, VYN_AF_INET,
                                       reinterpret_cast<const uint8_t *>(&r.v4.sin_addr),
                                       static_cast<uint16_t>(r.v4.sin_port + 1)),
              nullptr);
    vyn_address s = addr4("192.0.2.9", 7000, 1);
    vyn_address_list_update(n(2)->static_addresses.list(), &s);
    vyn_node_address_enter(core, n(2), &s);
    EXPECT_EQ(vyn_node_find_by_address(core, VYN_AF_INET, s.addr, s.port), n(2));
}

// The relay check asks the address index, which follows addresses as peers move: through a
// thousand moves of one peer (many more than the index first has room for), to another peer
// and back to a peer that still holds the address.
TEST_F(NodeTable, AddressIndexFollowsPeersAsTheyMove) {
    make(3);
    auto at = [](int i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        sa.sin_port = htons(static_cast<uint16_t>(20000 + i % 1000));
        return sa;
    };
    auto find = [&](const sockaddr_in &sa) {
        return vyn_node_find_by_address(
            core, VYN_AF_INET, reinterpret_cast<const uint8_t *>(&sa.sin_addr), sa.sin_port);
    };
    auto move = [&](vyn_node *node, const sockaddr_in &sa) {
        node->addr4 = sa;
        vyn_node_address_enter(core, node, &node->addr4);
    };
    for (int i = 0; i < 1000; i++) move(n(2), at(i));
    EXPECT_EQ(find(at(0)), nullptr);
    EXPECT_EQ(find(at(998)), nullptr);
    EXPECT_EQ(find(at(999)), n(2));
    // Node 3 takes the address too, then moves on: node 2 still holds it.
    move(n(3), at(999));
    EXPECT_EQ(find(at(999)), n(3));
    move(n(3), at(5000));
    EXPECT_EQ(find(at(999)), n(2));
    EXPECT_EQ(find(at(5000)), n(3));
    EXPECT_EQ(find(at(7777)), nullptr);
}

// A hot update waiting for the read-write lock holds off the frame-handling passes that come
// after it, which otherwise could keep it waiting for ever.
TEST_F(NodeTable, AWaitingWriterHoldsOffNewReaders) {
    make(1);
    pthread_rwlock_rdlock(&core->rwlock);
    std::thread writer([&] {
        pthread_rwlock_wrlock(&core->rwlock);
        pthread_rwlock_unlock(&core->rwlock);
    });
    EXPECT_TRUE(eventually([&] {
        const int rc = pthread_rwlock_tryrdlock(&core->rwlock);
        if (rc == 0) pthread_rwlock_unlock(&core->rwlock);
        return rc == EBUSY;
    }));
    pthread_rwlock_unlock(&core->rwlock);
    writer.join();
}

TEST_F(NodeTable, IndexAddressRotatesOverUsableEntries) {
    make(1);
    const uint64_t now = 1000;
    for (uint64_t t : {now - 5, now - 100, now - 1}) {
        const std::string text = "10.9.0." + std::to_string(t % 100);
        vyn_address a = addr4(text.c_str(), static_cast<uint16_t>(t % 1000), t);
        vyn_address_list_update(core->index_addresses, &a);
    }
    core->conf->multi_index_type = 2;
    // The stale middle entry is skipped.
    std::vector<uint16_t> picks;
    for (int i = 0; i < 4; i++) picks.push_back(ntohs(vyn_select_index_address(core, now)->port));
    EXPECT_EQ(picks, (std::vector<uint16_t>{995, 999, 995, 999}));
    core->conf->multi_index_type = 1;
    EXPECT_EQ(ntohs(vyn_select_index_address(core, now)->port), 995);
    // None usable: the first.
    EXPECT_EQ(ntohs(vyn_select_index_address(core, now + 500)->port), 995);
}

}  // namespace
