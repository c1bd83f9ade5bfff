// The send batch on a path whose MTU is smaller than a segment: the test runs in the first of
// two namespaces (the second is unused), whose loopback device carries at most 1280 bytes.
//
//   [ns 0] lo mtu 1280: sender --> 127.0.0.1:a (receiver A), 127.0.0.1:b (receiver B)
#include <gtest/gtest.h>

#include "netns.h"
#include "packet_util.h"
#include "vyn_alloc.h"
#include "vyn_udp.h"

using zelvor::test::NetnsTopology;

namespace {

// Datagrams larger than the path's MTU cannot leave as one segmented send; each still arrives
// (fragmented on the way), whichever message of the batch they are in.
TEST(UdpBatch, SegmentsThePathCannotCarryLeaveOneByOne) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topo(2);
    NetnsTopology::Enter in(topo, 0);
    ASSERT_EQ(topo.run(0, {"ip", "link", "set", "lo", "mtu", "1280"}), 0);
    Receiver a(false), b(false);
    uint16_t port = 0;
    const int fd = loopback_socket(&port);
    vyn_heap *heap = vyn_heap_create(64, 1);
    ASSERT_NE(heap, nullptr);
    vyn_udp_batch *batch = vyn_udp_batch_create(heap);
    ASSERT_NE(batch, nullptr);

    // First a small datagram to A, then a run of large ones to B that would be one segmented
    // message.
    struct Send {
        const Receiver *to;
        size_t size;
    };
    const Send sends[] = {{&a, 100}, {&b, 1300}, {&b, 1300}, {&b, 1300}};
    vyn_udp_batch_open(batch);
    for (const Send &s : sends) {
        const Packet p(s.size, static_cast<uint8_t>(s.size));
        EXPECT_EQ(vyn_udp_sendto(fd, p.data(), p.size(),
                                 reinterpret_cast<const sockaddr *>(&s.to->v4), sizeof(s.to->v4)),
                  static_cast<ssize_t>(p.size()));
    }
    vyn_udp_batch_flush();
    vyn_udp_batch_open(nullptr);
    for (const Send &s : sends) EXPECT_EQ(s.to->take(1000).size(), s.size);
    EXPECT_TRUE(b.take(100).empty());

    vyn_udp_batch_free(heap, batch);
    vyn_heap_release(heap);
    close(fd);
}

}  // namespace
