// Two engine cores in one process carry packets between their in-memory tun devices over
// loopback UDP, with every thread of the real data path running (select thread, packet-filter
// worker, node worker, primary loop).
//
//   test --tun A--> [core A: node 1, 10.1.0.1] --UDP 127.0.0.1--> [core B: node 2, 10.1.0.2]
//                                                                      --tun B--> test
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>

#include "core_fixture.h"
#include "core_sockets.h"
#include "packet_util.h"
#include "temp_dir.h"
#include "vyn_binary.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_route.h"
#include "vyn_pf_worker.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_subnet.h"

namespace {

vyn_conf loopback_conf(uint16_t port) {
    vyn_conf c;
    fixture::default_conf(&c, "");
    c.address_families = 1;
    snprintf(c.listen4, sizeof(c.listen4), "127.0.0.1");
    c.listen4_ports[0] = port;
    return c;
}

std::vector<fixture::Peer> two_nodes(uint16_t port1, uint16_t port2) {
    fixture::Peer a;
    a.id = 1;
    a.tun4 = "10.1.0.1";
    a.tun6 = "fd00::a01:1";
    a.endpoint = "127.0.0.1:" + std::to_string(port1);
    fixture::Peer b;
    b.id = 2;
    b.tun4 = "10.1.0.2";
    b.tun6 = "fd00::a01:2";
    b.endpoint = "127.0.0.1:" + std::to_string(port2);
    return {a, b};
}

class TwoCores : public ::testing::Test {
  protected:
    void SetUp() override {
        threads_before = thread_count();
        fds_before = fd_count();
        const uint16_t pa = free_port(), pb = free_port();
        fixture::Options oa;
        oa.local_id = 1;
        oa.nodes = two_nodes(pa, pb);
        fixture::Options ob = oa;
        ob.local_id = 2;
        a = fixture::create(loopback_conf(pa), oa);
        b = fixture::create(loopback_conf(pb), ob);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(vyn_core_start(a), 0);
        ASSERT_EQ(vyn_core_start(b), 0);
        fixture::start_loop(a);
        fixture::start_loop(b);
    }
    void TearDown() override {
        fixture::destroy(a);
        fixture::destroy(b);
        // Every thread of both instances has been joined and every descriptor closed.
        EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
        EXPECT_EQ(fd_count(), fds_before);
    }
    bool reachable() {
        return vyn_node_udp_reachable(vyn_node_find(a, 2)) &&
               vyn_node_udp_reachable(vyn_node_find(b, 1));
    }
    vyn_core *a = nullptr;
    vyn_core *b = nullptr;
    size_t threads_before = 0;
    size_t fds_before = 0;
};

TEST_F(TwoCores, PeersFindEachOtherAndCarryPacketsBothWays) {
    // The node workers ping at once and learn both paths from the pongs.
    ASSERT_TRUE(eventually([&] { return reachable(); }));

    const int tun_a = fixture::tun_peer(a);
    const int tun_b = fixture::tun_peer(b);
    struct Case {
        int from, to;
        Packet packet;
    };
    const Case cases[] = {
        {tun_a, tun_b, ipv4_packet("10.1.0.1", "10.1.0.2", 100)},
        {tun_b, tun_a, ipv4_packet("10.1.0.2", "10.1.0.1", 1200)},
        {tun_a, tun_b, ipv6_packet("fd00::a01:1", "fd00::a01:2", 64)},
        {tun_b, tun_a, ipv6_packet("fd00::a01:2", "fd00::a01:1", 1000)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(send(c.from, c.packet.data(), c.packet.size(), 0),
                  static_cast<ssize_t>(c.packet.size()));
        EXPECT_EQ(read_packet(c.to), c.packet);
    }
    // A packet is counted just after it was handed on, so the count may trail its arrival.
    EXPECT_TRUE(eventually([&] {
        return vyn_node_counter(vyn_node_find(a, 2), &vyn_node::out_packets) == 2u &&
               vyn_node_counter(vyn_node_find(b, 1), &vyn_node::in_packets) == 2u;
    }));
    EXPECT_EQ(vyn_node_counter(vyn_node_find(a, 2), &vyn_node::out_packets), 2u);
    EXPECT_EQ(vyn_node_counter(vyn_node_find(b, 1), &vyn_node::in_packets), 2u);
}

TEST_F(TwoCores, BurstsArriveWholeAndInOrder) {
    ASSERT_TRUE(eventually([&] { return reachable(); }));
    const int tun_a = fixture::tun_peer(a);
    const int tun_b = fixture::tun_peer(b);
    // Bursts of what one pass of the select thread takes, and more.
    constexpr int kBursts = 3, kPackets = 100;
    for (int burst = 0; burst < kBursts; burst++) {
        for (int i = 0; i < kPackets; i++) {
            Packet p = ipv4_packet("10.1.0.1", "10.1.0.2", 500, static_cast<uint8_t>(i));
            ASSERT_EQ(send(tun_a, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        }
        for (int i = 0; i < kPackets; i++) {
            Packet p = read_packet(tun_b);
            ASSERT_EQ(p.size(), 528u) << "burst " << burst << " packet " << i;
            EXPECT_EQ(p[100], static_cast<uint8_t>(i)) << "burst " << burst << " packet " << i;
        }
    }
}

uint64_t all_drops(const vyn_core *core) {
    uint64_t n = 0;
    for (int r = 0; r < VYN_DROP_REASONS; r++)
        n += vyn_core_drops(core, static_cast<vyn_drop_reason>(r));
    return n;
}

TEST_F(TwoCores, TunPacketsThatGoNowhereAreCountedOnceByTheirReason) {
    ASSERT_TRUE(eventually([&] { return reachable(); }));
    const int tun_a = fixture::tun_peer(a);
    Packet not_ip = ipv4_packet("10.1.0.1", "10.1.0.2", 40);
    not_ip[0] = 0x20;
    Packet cut = ipv4_packet("10.1.0.1", "10.1.0.2", 0);
    cut.resize(12);
    struct Case {
        const char *name;
        Packet packet;
        vyn_drop_reason reason;
    };
    const Case cases[] = {
        {"unknown address", ipv4_packet("10.1.0.1", "10.9.9.9", 40), VYN_DROP_NO_ROUTE},
        {"the local address", ipv4_packet("10.1.0.1", "10.1.0.1", 40), VYN_DROP_NO_ROUTE},
        {"no IP packet", not_ip, VYN_DROP_NOT_IP},
        {"IPv4 header cut short", cut, VYN_DROP_TRUNCATED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = vyn_core_drops(a, c.reason), total = all_drops(a);
        send(tun_a, c.packet.data(), c.packet.size(), 0);
        EXPECT_TRUE(eventually([&] { return vyn_core_drops(a, c.reason) == before + 1; }));
        EXPECT_EQ(all_drops(a), total + 1);
    }
    EXPECT_EQ(vyn_node_counter(a->local_node, &vyn_node::tun_packets_drop), std::size(cases));
    EXPECT_TRUE(read_packet(fixture::tun_peer(b), 200).empty());
}

// With two packet-filter workers on each side, both run at once on the frames of one peer:
// every packet arrives and every one is counted.
TEST(TwoPacketFilterWorkers, CarryAndCountEveryPacket) {
    const uint16_t pa = free_port(), pb = free_port();
    vyn_core *cores[2] = {};
    for (int i = 0; i < 2; i++) {
        vyn_conf conf = loopback_conf(i == 0 ? pa : pb);
        conf.pf_worker_count = 2;
        fixture::Options opt;
        opt.local_id = static_cast<uint64_t>(i + 1);
        opt.nodes = two_nodes(pa, pb);
        cores[i] = fixture::create(conf, opt);
        ASSERT_NE(cores[i], nullptr);
        ASSERT_EQ(vyn_core_start(cores[i]), 0);
        fixture::start_loop(cores[i]);
    }
    vyn_core *a = cores[0], *b = cores[1];
    ASSERT_TRUE(eventually([&] {
        return vyn_node_udp_reachable(vyn_node_find(a, 2)) &&
               vyn_node_udp_reachable(vyn_node_find(b, 1));
    }));
    const int tun_a = fixture::tun_peer(a), tun_b = fixture::tun_peer(b);
    constexpr uint64_t kPackets = 2000;
    uint64_t arrived = 0;
    for (uint64_t i = 0; i < kPackets; i++) {
        const Packet p = ipv4_packet("10.1.0.1", "10.1.0.2", 200, static_cast<uint8_t>(i));
        ASSERT_EQ(send(tun_a, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        // Now and then the far end is emptied, so that no queue on the way overflows.
        if (i % 100 == 99) {
            while (arrived <= i - 50 && !read_packet(tun_b, 30000).empty()) arrived++;
        }
    }
    while (arrived < kPackets && !read_packet(tun_b, 30000).empty()) arrived++;
    EXPECT_EQ(arrived, kPackets);
    // A worker counts a packet just after handing it on, so the last counts may trail the
    // arrivals by a moment.
    EXPECT_TRUE(eventually([&] {
        return vyn_node_counter(vyn_node_find(a, 2), &vyn_node::out_packets) == kPackets &&
               vyn_node_counter(b->local_node, &vyn_node::in_packets) == kPackets &&
               vyn_node_counter(vyn_node_find(b, 1), &vyn_node::in_bytes) == kPackets * 228;
    }));
    EXPECT_EQ(vyn_node_counter(vyn_node_find(a, 2), &vyn_node::out_packets), kPackets);
    // A worker counts a packet right after its write to the tun device: the last count may
    // follow the read of the last packet by a moment.
    EXPECT_TRUE(eventually([&] {
        return vyn_node_counter(b->local_node, &vyn_node::in_packets) == kPackets &&
               vyn_node_counter(vyn_node_find(b, 1), &vyn_node::in_bytes) == kPackets * 228;
    }));
    EXPECT_EQ(vyn_node_counter(b->local_node, &vyn_node::in_packets), kPackets);
    EXPECT_EQ(vyn_node_counter(vyn_node_find(b, 1), &vyn_node::in_bytes), kPackets * 228);
    for (vyn_core *core : cores) fixture::destroy(core);
}

// A tun device that fails its reads with EIO while g_tun_broken is set, and is the in-memory
// device otherwise.
std::atomic<bool> g_tun_broken{false};
ssize_t broken_read(vyn_tun_dev *dev, void *buf, size_t size) {
    if (g_tun_broken.load()) {
        errno = EIO;
        return -1;
    }
    return fixture::memory_tun.read(dev, buf, size);
}
const vyn_tun_drv kBrokenTun = [] {
    vyn_tun_drv d = fixture::memory_tun;
    d.read = broken_read;
    return d;
}();

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A read that fails for another reason than "nothing there" is counted every time and logged
// once until the device reads again, and the device is not waited on meanwhile: a descriptor
// in error polls ready at once, every time, so watching it would spin.
TEST(TunReadFailures, AreCountedLoggedOnceAndNotWatchedUntilTheDeviceReadsAgain) {
    vyn_conf conf = loopback_conf(0);
    conf.pf_worker_count = 1;
    fixture::Options opt;
    opt.nodes = two_nodes(9, 10);
    opt.drv = &kBrokenTun;
    vyn_core *core = fixture::create(conf, opt);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->tun_drv->open(core), 0);
    ASSERT_GE(core->pf_worker_count, 1);
    vyn_pf_array *chain = vyn_pf_worker_chain(core->pf_workers[0]);
    ASSERT_EQ(vyn_pf_chain_attach_tun(core, chain, 0, false), 0);
    core->log->output = VYN_LOG_OUT_CONSOLE;
    core->log->ids[VYN_LOG_ID_PF].console = 1;
    const int fd = core->tun_fd;
    const int peer = fixture::tun_peer(core);
    const Packet p = ipv4_packet("10.1.0.1", "10.1.0.9", 100, 1);
    struct Step {
        const char *what;
        bool broken;
        bool packet;  // one waits on the device
        int reads;    // reads that gave a packet
        uint64_t failures;
        size_t logged;
        bool watched;
    } steps[] = {
        {"a device that reads", false, false, 0, 0, 0, true},
        {"the first failure", true, true, 0, 1, 1, false},
        {"the next one", true, false, 0, 2, 0, false},
        {"the device reads again", false, false, 1, 2, 0, true},
        {"nothing there", false, false, 0, 2, 0, true},
        {"a new run of failures", true, false, 0, 3, 1, false},
        {"nothing there ends it", false, false, 0, 3, 0, true},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        g_tun_broken = st.broken;
        if (st.packet) {
            ASSERT_EQ(send(peer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(vyn_pf_tun_read(core, chain, 8), st.reads);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vyn_core_drops(core, VYN_DROP_TUN_READ), st.failures);
        EXPECT_EQ(occurrences(err, "tun read on queue 0 failed"), st.logged);
        EXPECT_EQ(vyn_pf_tun_watch(chain, fd), st.watched ? fd : -1);
    }
    g_tun_broken = false;
    core->tun_drv->close(core);
    fixture::destroy(core);
}

TEST_F(TwoCores, StopEndsThePrimaryLoopWithoutWaitingOutItsSleep) {
    const auto t0 = std::chrono::steady_clock::now();
    fixture::destroy(a);
    a = nullptr;
    // The loop sleeps a minute between turns; a stop wakes it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Starts that cannot succeed fail that core alone, start nothing and leave nothing behind.
TEST(CoreStart, FailuresReleaseEverything) {
    struct Case {
        const char *name;
        std::function<void(vyn_conf &)> conf;
        const vyn_tun_drv *drv;
    };
    static vyn_tun_drv failing_tun = fixture::memory_tun;
    failing_tun.open = [](vyn_tun_dev *) { return -1; };
    uint16_t held_port = 0;
    const int held = loopback_socket(&held_port);
    const Case cases[] = {
        {"port in use",
         [&](vyn_conf &c) {
             snprintf(c.listen4, sizeof(c.listen4), "127.0.0.1");
             c.listen4_ports[0] = held_port;
         },
         nullptr},
        {"tun cannot be made", [](vyn_conf &) {}, &failing_tun},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t threads = thread_count();
        const size_t fds = fd_count();
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        c.conf(conf);
        fixture::Options opt;
        opt.nodes = two_nodes(1, 2);
        opt.drv = c.drv;
        vyn_core *core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_NE(vyn_core_start(core), 0);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(vyn_worker_check(core->primary_worker), 0);
        EXPECT_EQ(core->tun_fd, -1);
        fixture::destroy(core);
        EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
        EXPECT_EQ(fd_count(), fds);
    }
    close(held);
}

// The largest packet the frames of each memory profile carry travels whole; a packet one byte
// longer (an MTU raised on the device behind the engine's back) is counted as too large and
// never leaves cut short.
TEST(TunPackets, TheMtuLimitOfEveryMemoryProfileHolds) {
    for (const uint8_t profile : {1, 0, 3, 4}) {
        SCOPED_TRACE(static_cast<int>(profile));
        vyn_conf conf = loopback_conf(0);
        conf.memory_profile = profile;
        vyn_conf_apply_memory_profile(&conf);
        const uint32_t limit = vyn_conf_mtu_limit(profile);
        conf.mtu = static_cast<int32_t>(limit);
        conf.node_worker = 0;
        conf.pf_queue_len[0] = conf.pf_queue_len[1] = 15;
        fixture::Options opt;
        opt.nodes = two_nodes(1, 2);
        vyn_core *core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(vyn_core_start(core), 0);
        Receiver peer(false);
        const int buf = 1 << 20;
        setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        reach_at(core, vyn_node_find(core, 2), peer);
        const int tun = fixture::tun_peer(core);

        const Packet whole = ipv4_packet("10.1.0.1", "10.1.0.2", limit - 28);
        ASSERT_EQ(send(tun, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
        EXPECT_EQ(peer.take(30000).size(), VYN_IPFRAME_HEADER + whole.size());
        const Packet longer = ipv4_packet("10.1.0.1", "10.1.0.2", limit - 27);
        ASSERT_EQ(send(tun, longer.data(), longer.size(), 0), static_cast<ssize_t>(longer.size()));
        EXPECT_TRUE(eventually([&] { return vyn_core_drops(core, VYN_DROP_TOO_LARGE) == 1; }));
        EXPECT_TRUE(peer.take(100).empty());
        fixture::destroy(core);
    }
}

// A frame from a peer that is larger than a queue slot of the packet-filter worker, which is
// sized for this node's own MTU (a frame in transit, a peer with a larger MTU), is taken by the
// select thread's own chain; only one above the payload block size is counted as too large.
TEST(NetworkFrames, OneLargerThanAQueueSlotGoesThroughTheSelectThreadsChain) {
    vyn_conf conf = loopback_conf(0);
    conf.node_worker = 0;
    conf.pf_worker_count = 1;
    fixture::Options opt;
    opt.nodes = two_nodes(1, 2);
    vyn_core *core = fixture::create(conf, opt);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(vyn_core_start(core), 0);
    Receiver peer(false);
    reach_at(core, vyn_node_find(core, 2), peer);
    // With the worker stopped (not asleep), every frame that fits goes to its queue rather than
    // being handled on the select thread.
    vyn_worker *pf = core->pf_workers[0];
    vyn_worker_stop(pf);
    vyn_worker_join(pf);
    const uint32_t slot_room =
        static_cast<uint32_t>(pf->receive_queue->slot_size) - VYN_QUEUE_SLOT_HEADER_LEN;
    // Node 2's frame for itself, through this node.
    auto transit = [](size_t size) {
        Packet f(size, 0x3c);
        vyn_payload16_set_size(reinterpret_cast<vyn_payload16 *>(f.data()),
                               static_cast<uint16_t>(f.size()));
        f[2] = VYN_PAYLOAD_IP_FRAME;
        f[3] = 0;
        auto *h = vyn_ipframe(f.data());
        h->mark[0] = 'S';
        h->mark[1] = 'U';
        h->ttl = 5;
        vyn_put_be64(h->src_id, 2);
        vyn_put_be64(h->dst_id, 2);
        return f;
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(core->conf->bound4_ports[0]);
    Receiver sender(false);
    const Packet large = transit(slot_room + 1);
    sendto(sender.fd, large.data(), large.size(), 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof(to));
    Packet expected = large;
    vyn_ipframe(expected.data())->ttl = 4;
    EXPECT_EQ(peer.take(), expected);
    const Packet too_large = transit(core->conf->payload_block_size + 1);
    sendto(sender.fd, too_large.data(), too_large.size(), 0,
           reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    EXPECT_TRUE(eventually([&] { return vyn_core_drops(core, VYN_DROP_TOO_LARGE) == 1; }));
    EXPECT_EQ(vyn_core_drops(core, VYN_DROP_QUEUE_FULL), 0u);
    EXPECT_TRUE(peer.take(100).empty());
    fixture::destroy(core);
}

// The threadsafe death-test style runs a test again in a child, whose folder no destructor
// removes after _exit.
[[noreturn]] static void leave_child(const TempDir &dir, int code) {
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    _exit(code);
}

// A release that finds a packet-filter worker still busy (a stop that gave up waiting for it)
// lets it end before the node table and the frame buffers go. Run in a child process: what
// this guards against is a crash.
TEST(CoreRelease, WaitsForBusyWorkersBeforeFreeingWhatTheyUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            vyn_conf conf;
            fixture::default_conf(&conf, dir.path());
            conf.node_worker = 0;
            fixture::Options opt;
            opt.dir = dir.path();
            opt.nodes = two_nodes(1, 2);
            vyn_core *core = fixture::create(conf, opt);
            if (core == nullptr || core->tun_drv->open(core) != 0) leave_child(dir, 2);
            // A queue full of IP frames from node 2 for the local node: handling each reads
            // the node table.
            vyn_worker *pf = core->pf_workers[0];
            const Packet ip = ipv4_packet("10.1.0.2", "10.1.0.1", 64);
            Packet frame(VYN_IPFRAME_HEADER + ip.size(), 0);
            vyn_payload16_set_size(reinterpret_cast<vyn_payload16 *>(frame.data()),
                                   static_cast<uint16_t>(frame.size()));
            frame[2] = VYN_PAYLOAD_IP_FRAME;
            frame[4] = 'S';
            frame[5] = 'U';
            frame[7] = 4;
            frame[15] = 2;
            frame[23] = 1;
            memcpy(&frame[VYN_IPFRAME_HEADER], ip.data(), ip.size());
            while (void *slot = vyn_ring_buffer_fixed_push(pf->receive_queue)) {
                auto *s = static_cast<vyn_queue_slot *>(slot);
                s->kind = VYN_QUEUE_KIND_RECEIVED;
                memcpy(s->frame, frame.data(), frame.size());
                vyn_ring_buffer_fixed_push_submit(pf->receive_queue);
            }
            // Without a select thread the worker need not wait for one.
            vyn_worker_started(core->primary_worker);
            if (pf->start(pf) != 0) leave_child(dir, 3);
            while (std::atomic_ref<uint32_t>(pf->receive_queue->read).load() == 0) sched_yield();
            vyn_worker_stop(pf);
            vyn_core_release(core);
            leave_child(dir, 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CoreStart, UnknownRouteModuleFailsCreation) {
    vyn_conf conf;
    fixture::default_conf(&conf, "");
    snprintf(conf.pf_route, sizeof(conf.pf_route), "pf_nope");
    fixture::Options opt;
    opt.nodes = two_nodes(1, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fixture::create(conf, opt), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pf_route 'pf_nope' not exist"),
              std::string::npos);
}

TEST(CoreStart, SubnetRoutesAreAddedAtStart) {
    vyn_conf conf;
    fixture::default_conf(&conf, "");
    snprintf(conf.listen4, sizeof(conf.listen4), "127.0.0.1");
    conf.address_families = 1;
    fixture::Options opt;
    opt.nodes = two_nodes(1, 2);
    opt.subnets = {"192.168.7.0/24", "fd42::/64"};
    vyn_core *core = fixture::create(conf, opt);
    ASSERT_NE(core, nullptr);
    // A local subnet gets no system route.
    core->subnets->entries[1].local = 0;
    vyn_subnet local{};
    local.type = VYN_AF_INET;
    inet_pton(AF_INET, "10.20.0.0", local.addr);
    local.local = 1;
    vyn_subnet_list_update(core->subnets, &local);
    ASSERT_EQ(vyn_core_start(core), 0);
    const auto r = fixture::routes(core);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].add && !r[0].v6 && r[0].dst == "192.168.7.0" && r[0].prefix == 24);
    EXPECT_TRUE(r[1].add && r[1].v6 && r[1].dst == "fd42::" && r[1].prefix == 64);
    fixture::destroy(core);
}

}  // namespace
