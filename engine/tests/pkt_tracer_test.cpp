// The packet tracer: trace starts from the command thread, requests and replies between the
// nodes, the trace store of the initiator, and the frames it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "core_sockets.h"
#include "vyn_fwd_ring.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

// Each test runs a core as node 1 with tracing switched on, while loopback receivers stand in for
// nodes 2 and 3. start() hands the tracer a request as the command side would, arrive() queues a
// frame as if a peer had sent it, and pass() runs the worker once by hand at a clock time the test
// picks. What the worker sent is then taken from the receivers, and what it stored is read through
// trace(). Each test queues its input first, then calls pass(), and only then checks the results
// of that input.
constexpr int kNodes = 3;

// Copies the bytes instead of casting the pointer, because the fields lie at offsets such as 4 and
// 12 of a byte vector, where an 8-byte load need not be aligned. The value is read in the byte
// order of the host.
uint64_t le(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void put_le(uint8_t *p, uint64_t v) {
    memcpy(p, &v, 8);
}

// A trace frame of a sub type as a peer sends it (data_len may be short to test refusal).
Packet trace_frame(uint8_t sub, uint64_t a, uint64_t b, uint64_t code, uint64_t usec,
                   uint32_t data_len = VYN_TRACE_DATA_LEN) {
    // The first two bytes hold the size of the whole frame, header included, high byte first: with
    // data_len 100 the frame has 104 bytes, so they are 0x00 and 0x68.
    Packet f(4 + data_len, 0);
    f[0] = static_cast<uint8_t>(f.size() >> 8);
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = VYN_PAYLOAD_IP_FRAME;
    f[3] = sub;
    // The four fields fill offsets 4 to 35. Shorter data would make these writes run past the end
    // of the vector, so such a frame keeps zeros. In a request, a is the initiator and b the
    // destination; in a reply, a is the node that answers and b the initiator.
    if (data_len >= 32) {
        put_le(&f[4], a);
        put_le(&f[12], b);
        put_le(&f[20], code);
        put_le(&f[28], usec);
    }
    return f;
}

class Tracer : public ::testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.pkt_tracer_worker = 1;
        fixture::Options opt;
        opt.local_id = 1;
        for (uint64_t i = 1; i <= kNodes; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        ASSERT_NE(core->pkt_tracer_worker, nullptr);
        w = core->pkt_tracer_worker;
        attach_loopback_sockets(core);
        // Only the peers get a receiver; node 1 is the core under test.
        for (uint64_t i = 2; i <= kNodes; i++) {
            rx[i] = std::make_unique<Receiver>(false);
            reach_at(core, vyn_node_find(core, i), *rx[i]);
        }
    }
    void TearDown() override { fixture::destroy(core); }
    // The worker takes the same moment twice, in seconds and in microseconds: 3000000 becomes 3
    // and 3000000. The tests find the first in end_time and the second in local_usec and in the
    // frames sent.
    void pass(uint64_t usec = 5000000) { vyn_pkt_tracer_pass(w, usec / 1000000, usec); }
    // A result of 0 means only that the request was taken. A destination that cannot be traced is
    // accepted here too, and shows later as a code without a trace. A dst of 0 leaves the choice
    // of the node to the address text.
    void start(uint64_t dst, uint64_t code, const char *ipv4 = "") {
        vyn_pkt_trace_request r{};
        r.dst_node_id = dst;
        snprintf(r.dst_ipv4, sizeof r.dst_ipv4, "%s", ipv4);
        r.requestor_code = code;
        ASSERT_EQ(vyn_pkt_tracer_start(core, &r), 0);
    }
    // A frame arriving from peer `from` (its source address is the peer's).
    void arrive(uint64_t from, const Packet &frame) {
        vyn_sockaddress src{};
        src.family = VYN_AF_INET;
        src.addr.v4 = vyn_node_find(core, from)->addr4;
        vyn_queue_slot *slot = make_worker_receive_queue_data(
            w, &src, 0, reinterpret_cast<const vyn_payload16 *>(frame.data()));
        ASSERT_NE(slot, nullptr);
        vyn_ring_buffer_fixed_push_submit(w->receive_queue);
    }
    // Gives 0 for a stored trace, -1 when no trace has this code or out is null, and -2 when the
    // tracer is switched off in the configuration.
    int trace(uint64_t code, vyn_pkt_trace_data *out) {
        return get_pkt_trace_data(core, code, out);
    }
    vyn_core *core = nullptr;
    vyn_worker *w = nullptr;
    // Indexed by node id, hence the extra element; entries 0 and 1 stay null and must not be used.
    std::unique_ptr<Receiver> rx[kNodes + 1];
};

TEST_F(Tracer, DirectPeerGivesOneHopAndCompletes) {
    start(2, 77);
    // The time of this pass, one second, is the time the request must carry at offset 28.
    pass(1000000);
    const Packet req = rx[2]->take(2000);
    ASSERT_EQ(req.size(), 4 + VYN_TRACE_DATA_LEN);
    EXPECT_EQ(req[3], VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE);
    EXPECT_EQ(le(&req[4]), 1u);
    EXPECT_EQ(le(&req[12]), 2u);
    EXPECT_EQ(le(&req[20]), 77u);
    EXPECT_EQ(le(&req[28]), 1000000u);
    // The data beyond the four fields must be zero, so nothing left over in a buffer goes out to a
    // peer.
    EXPECT_EQ(Packet(req.begin() + 36, req.end()), Packet(VYN_TRACE_DATA_LEN - 32, 0));

    vyn_pkt_trace_data t;
    ASSERT_EQ(trace(77, &t), 0);
    EXPECT_EQ(t.status, VYN_TRACE_IN_PROGRESS);
    EXPECT_EQ(t.hop_count, 0);

    // The answering node is the destination, so this one reply both adds a hop and ends the trace.
    // The hop keeps the peer's clock (1200000) beside the local one (3000000).
    arrive(2, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 2, 1, 77, 1200000));
    pass(3000000);
    ASSERT_EQ(trace(77, &t), 0);
    EXPECT_EQ(t.status, VYN_TRACE_COMPLETED);
    EXPECT_EQ(t.end_time, 3u);
    ASSERT_EQ(t.hop_count, 1);
    EXPECT_EQ(t.hops[0].node_id, 2u);
    EXPECT_EQ(t.hops[0].remote_usec, 1200000u);
    EXPECT_EQ(t.hops[0].local_usec, 3000000u);
}

TEST_F(Tracer, ForwardNodeRepliesAndPassesTheRequestOn) {
    // Node 3 is not reachable; node 2 is a forward node.
    vyn_node_clear_udp_bits(vyn_node_find(core, 3), VYN_UDP_REACHABLE);
    ASSERT_GE(vyn_add_forward_node_ring(core, 2), 0);
    start(3, 5);
    pass();
    const Packet req = rx[2]->take(2000);
    ASSERT_EQ(req.size(), 4 + VYN_TRACE_DATA_LEN);
    // The frame goes to node 2 but still names node 3 as its destination, which tells the forward
    // node where to pass it on.
    EXPECT_EQ(le(&req[12]), 3u);
    EXPECT_TRUE(rx[3]->take(100).empty());
    // The forward node answers; the destination's reply comes back through it.
    arrive(2, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 2, 1, 5, 10));
    pass();
    vyn_pkt_trace_data t;
    ASSERT_EQ(trace(5, &t), 0);
    EXPECT_EQ(t.status, VYN_TRACE_IN_PROGRESS);
    // The frame arrives from node 2's address but names node 3 as the answering node. The hop and
    // the completion follow the field in the frame, not the sender.
    arrive(2, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 3, 1, 5, 20));
    pass();
    ASSERT_EQ(trace(5, &t), 0);
    EXPECT_EQ(t.status, VYN_TRACE_COMPLETED);
    ASSERT_EQ(t.hop_count, 2);
    EXPECT_EQ(t.hops[0].node_id, 2u);
    EXPECT_EQ(t.hops[1].node_id, 3u);
}

TEST_F(Tracer, AsAForwardNodeItRepliesAndPassesOnUnchanged) {
    // A request from node 2 for node 3: node 1 replies to 2 and passes the request to 3.
    const Packet req = trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE, 2, 3, 9, 123);
    arrive(2, req);
    pass(7000000);
    const Packet reply = rx[2]->take(2000);
    ASSERT_EQ(reply.size(), 4 + VYN_TRACE_DATA_LEN);
    EXPECT_EQ(reply[3], VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY);
    EXPECT_EQ(le(&reply[4]), 1u);
    EXPECT_EQ(le(&reply[12]), 2u);
    EXPECT_EQ(le(&reply[20]), 9u);
    EXPECT_EQ(le(&reply[28]), 7000000u);
    // Compared as a whole frame: even the initiator's time, 123, must survive, although the reply
    // above carries this node's own time.
    EXPECT_EQ(rx[3]->take(2000), req);
    // A reply for another initiator is passed on and adds no hop here.
    const Packet other = trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 3, 2, 9, 5);
    arrive(3, other);
    pass();
    EXPECT_EQ(rx[2]->take(2000), other);
    vyn_pkt_trace_data t;
    // Node 1 started no trace with code 9, and relaying must not create one.
    EXPECT_EQ(trace(9, &t), -1);
}

TEST_F(Tracer, RefusedStartsAndFramesStoreNothing) {
    start(1, 1);               // the local node
    start(9, 2);               // a node nobody knows
    start(0, 3, "10.1.0.99");  // an address nobody has
    start(0, 4, "not an ip");
    pass();
    vyn_pkt_trace_data t;
    for (uint64_t code = 1; code <= 4; code++) EXPECT_EQ(trace(code, &t), -1) << code;
    // By tun address: stored.
    start(0, 6, "10.1.0.3");
    pass();
    ASSERT_EQ(trace(6, &t), 0);
    EXPECT_EQ(t.dst_node_id, 3u);

    // A short reply, and a reply from an address that is no peer, change nothing.
    arrive(3, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 3, 1, 6, 1, 100));
    pass();
    vyn_sockaddress stranger{};
    stranger.family = VYN_AF_INET;
    stranger.addr.v4.sin_family = AF_INET;
    stranger.addr.v4.sin_port = htons(1);
    inet_pton(AF_INET, "127.0.0.9", &stranger.addr.v4.sin_addr);
    // This reply would count if it came from a peer. It is queued without arrive(), which can only
    // use the address of a known node.
    const Packet good = trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 3, 1, 6, 1);
    ASSERT_NE(make_worker_receive_queue_data(w, &stranger, 0,
                                             reinterpret_cast<const vyn_payload16 *>(good.data())),
              nullptr);
    vyn_ring_buffer_fixed_push_submit(w->receive_queue);
    // A reply whose code matches nothing.
    arrive(3, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 3, 1, 999, 1));
    pass();
    ASSERT_EQ(trace(6, &t), 0);
    EXPECT_EQ(t.hop_count, 0);
    EXPECT_EQ(t.status, VYN_TRACE_IN_PROGRESS);
    EXPECT_EQ(trace(6, nullptr), -1);
}

TEST_F(Tracer, TheStoreHolds100TracesThenStartsOver) {
    // All hundred requests wait in the queue together and are handled by one pass.
    for (uint64_t code = 1; code <= 100; code++) start(2, code);
    pass();
    vyn_pkt_trace_data t;
    EXPECT_EQ(trace(1, &t), 0);
    EXPECT_EQ(trace(100, &t), 0);
    start(2, 101);
    pass();
    EXPECT_EQ(trace(101, &t), 0);
    EXPECT_EQ(trace(1, &t), -1);
    // Code 100 is gone as well as code 1: the full store is emptied as a whole, rather than giving
    // up its oldest trace.
    EXPECT_EQ(trace(100, &t), -1);
}

TEST_F(Tracer, HopsStopAt100AndTheSwitchOffAnswersMinusTwo) {
    start(3, 42);
    pass();
    // Node 2 is not the destination, so these replies only add hops and the trace stays open. The
    // 20 beyond the limit must be dropped without harm to the stored trace.
    for (int i = 0; i < 120; i++) {
        arrive(2, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 2, 1, 42, i));
    }
    pass();
    vyn_pkt_trace_data t;
    ASSERT_EQ(trace(42, &t), 0);
    EXPECT_EQ(t.hop_count, VYN_TRACE_HOPS);
    // The destination's own reply still completes the trace.
    arrive(3, trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY, 3, 1, 42, 1));
    pass();
    ASSERT_EQ(trace(42, &t), 0);
    EXPECT_EQ(t.status, VYN_TRACE_COMPLETED);
    // The trace is still stored, but the switch is read at each query, so the answer changes at
    // once.
    core->conf->pkt_tracer_worker = 0;
    EXPECT_EQ(trace(42, &t), -2);
}

// With the Noise channel, trace frames are taken only from a peer whose handshake is
// complete, and sent only to one.
TEST_F(Tracer, WithTheNoiseChannelOnlyPeersWithACompleteHandshakeTakePart) {
    core->conf->crypto = VYN_CRYPTO_NOISE;
    vyn_node *two = vyn_node_find(core, 2);
    vyn_node *three = vyn_node_find(core, 3);
    // Node 3 is ready from the start, so whatever is held back in the loop is held back because of
    // node 2.
    three->handshake_status = 2;
    const Packet req = trace_frame(VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE, 2, 3, 31, 123);
    // Both values below 2 count as incomplete. Each round checks that a request from node 2 is
    // counted as a drop, is neither answered nor relayed, and that a local start towards node 2
    // sends nothing.
    for (uint32_t status : {0u, 1u}) {
        two->handshake_status = status;
        const uint64_t before = core->drops.count[VYN_DROP_UNKNOWN_NODE];
        arrive(2, req);
        pass();
        EXPECT_EQ(core->drops.count[VYN_DROP_UNKNOWN_NODE], before + 1) << status;
        EXPECT_TRUE(rx[2]->take(100).empty()) << "no reply, status " << status;
        EXPECT_TRUE(rx[3]->take(100).empty()) << "not passed on, status " << status;
        start(2, 40 + status);
        pass();
        EXPECT_TRUE(rx[2]->take(100).empty()) << "no request to a pending peer";
    }
    two->handshake_status = 2;
    // The very frame refused above now brings both a reply and a relayed copy, so the handshake
    // state alone made the difference.
    arrive(2, req);
    pass();
    const Packet reply = rx[2]->take(2000);
    ASSERT_EQ(reply.size(), 4 + VYN_TRACE_DATA_LEN);
    EXPECT_EQ(reply[3], VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY);
    EXPECT_EQ(rx[3]->take(2000), req);
}

}  // namespace
