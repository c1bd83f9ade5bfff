// The Linux tun driver and two engines on real tun devices, each in a network namespace of its
// own, joined by a veth pair:
//
//   [ns 0] tun zvtun 10.7.0.1 fd07::1            [ns 1] tun zvtun 10.7.0.2 fd07::2
//          core A (node 1) :9001  eth0 10.99.0.1 ---- eth0 10.99.0.2  core B (node 2) :9001
//                                                     lo 192.168.77.1/24 (routed behind B)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <string>

#include "core_fixture.h"
#include "netns.h"
#include "packet_util.h"
#include "vyn_core.h"
#include "vyn_drv_linux.h"
#include "vyn_interface.h"
#include "vyn_node.h"

using zelvor::test::NetnsTopology;

namespace {

// An empty endpoint leaves the peer without an address to send to; the TunDriver tests pass one
// because they check only the local device and never start the core.
fixture::Peer node(uint64_t id, const char *tun4, const char *tun6, const std::string &endpoint) {
    fixture::Peer p;
    p.id = id;
    p.tun4 = tun4;
    p.tun6 = tun6;
    p.endpoint = endpoint;
    return p;
}

vyn_conf tun_conf(const char *if_name) {
    vyn_conf c;
    fixture::default_conf(&c, "");
    // The size bound cuts an over-long name to fit the field and still ends it with a zero byte.
    snprintf(c.if_name, sizeof(c.if_name), "%s", if_name);
    return c;
}

// The command's exit status is dropped and only its text comes back; a test that depends on
// success calls topo.run itself and checks for 0.
std::string run_out(const NetnsTopology &topo, int host, const std::vector<std::string> &argv) {
    std::string out;
    topo.run(host, argv, &out);
    return out;
}

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// Fills the caller's four bytes in network order and returns the same buffer, so a call can stand
// inside an argument list and the buffer can be used again afterwards, as dst and mask are for the
// delete below.
uint8_t *ip4(const char *text, uint8_t out[4]) {
    inet_pton(AF_INET, text, out);
    return out;
}

TEST(TunDriver, OpensTheDeviceWithItsAddressesRoutesAndCloses) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topo(2);
    // The driver calls below run on this thread, so the thread itself must be in host 0; topo.run
    // and run_out take the host as an argument instead.
    NetnsTopology::Enter in(topo, 0);
    fixture::Options opt;
    opt.drv = &vyn_tun_drv_linux;
    opt.nodes = {node(1, "10.7.0.1", "fd07::1", ""), node(2, "10.7.0.2", "fd07::2", "")};
    vyn_core *core = fixture::create(tun_conf("zvtun"), opt);
    ASSERT_NE(core, nullptr);

    ASSERT_EQ(open_tun_linux(core), 0);
    // Kept so that the refused second open can be shown to have left the same descriptor in place.
    const int fd = core->tun_fd;
    EXPECT_GE(fd, 0);
    const std::string addr = run_out(topo, 0, {"ip", "addr", "show", "dev", "zvtun"});
    EXPECT_TRUE(has(addr, "inet 10.7.0.1/24")) << addr;
    EXPECT_TRUE(has(addr, "inet6 fd07::1/96")) << addr;
    EXPECT_TRUE(has(addr, "mtu 1280")) << addr;
    EXPECT_TRUE(has(addr, ",UP")) << addr;
    EXPECT_EQ(vyn_check_interface_exist("zvtun"), 0);
    // A second open leaves the open device alone.
    EXPECT_EQ(open_tun_linux(core), -1);
    EXPECT_EQ(core->tun_fd, fd);

    uint8_t dst[4], mask[4];
    EXPECT_EQ(create_route_v4_linux(core, ip4("192.168.50.0", dst), ip4("255.255.255.0", mask)), 0);
    EXPECT_TRUE(has(run_out(topo, 0, {"ip", "route"}), "192.168.50.0/24 via 10.7.0.1 dev zvtun"));
    EXPECT_EQ(delete_route_v4_linux(core, dst, mask), 0);
    EXPECT_FALSE(has(run_out(topo, 0, {"ip", "route"}), "192.168.50.0/24"));

    uint8_t net6[16];
    inet_pton(AF_INET6, "fd99:1::", net6);
    // The IPv6 calls take a prefix length in bits, where the IPv4 ones take a mask of four bytes.
    EXPECT_EQ(create_route_v6_linux(core, net6, 64), 0);
    EXPECT_TRUE(has(run_out(topo, 0, {"ip", "-6", "route"}), "fd99:1::/64 dev zvtun"));
    // The kernel's refusal of a route that exists is reported, not taken for success.
    EXPECT_EQ(create_route_v6_linux(core, net6, 64), -1);
    // One delete is enough: of the two creates above only the first added a route.
    EXPECT_EQ(delete_route_v6_linux(core, net6, 64), 0);
    EXPECT_FALSE(has(run_out(topo, 0, {"ip", "-6", "route"}), "fd99:1::/64"));

    EXPECT_EQ(close_tun_linux(core), 0);
    // Closing must both reset the descriptor to -1 and make the device vanish; the check for the
    // interface returns 0 when it is found and -1 when it is not.
    EXPECT_EQ(core->tun_fd, -1);
    EXPECT_EQ(vyn_check_interface_exist("zvtun"), -1);
    fixture::destroy(core);
}

TEST(TunDriver, IPv4OnlyAddsNoIPv6Address) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topo(2);
    NetnsTopology::Enter in(topo, 0);
    vyn_conf conf = tun_conf("zvtun4");
    // Both nodes below still carry IPv6 tunnel addresses, so it is this setting alone that keeps
    // fd07::1 off the device.
    conf.address_families = 1;
    fixture::Options opt;
    opt.drv = &vyn_tun_drv_linux;
    opt.nodes = {node(1, "10.7.0.1", "fd07::1", ""), node(2, "10.7.0.2", "fd07::2", "")};
    vyn_core *core = fixture::create(conf, opt);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(open_tun_linux(core), 0);
    const std::string addr = run_out(topo, 0, {"ip", "addr", "show", "dev", "zvtun4"});
    EXPECT_TRUE(has(addr, "inet 10.7.0.1/24")) << addr;
    EXPECT_FALSE(has(addr, "fd07::1")) << addr;
    fixture::destroy(core);
}

// Kernels that lack what the driver asks for, played through its set-up seam.
int refuse_udp_segmentation(int fd, unsigned long request, unsigned long arg) {
    // Only an offload request with at least one of these two bits is refused. A request of 0x21
    // fails with EINVAL, while 0x01 goes on to the real ioctl, so a driver that asks again for
    // less can still be granted TCP segmentation.
    if (request == TUNSETOFFLOAD && (arg & (0x20 | 0x40)) != 0) {
        errno = EINVAL;
        return -1;
    }
    return ioctl(fd, request, arg);
}
int refuse_segmentation(int fd, unsigned long request, unsigned long arg) {
    // Refuses the request whatever its bits, so no smaller set of offloads can succeed; the
    // matching case expects offload 0 and no virtio-net header, but still three queues.
    if (request == TUNSETOFFLOAD) {
        errno = EINVAL;
        return -1;
    }
    return ioctl(fd, request, arg);
}
int refuse_queues(int fd, unsigned long request, unsigned long arg) {
    // TUNSETIFF carries a pointer to an ifreq in its argument, so the flags are read through it.
    // The same request without IFF_MULTI_QUEUE passes, which leaves the driver a way to open the
    // device with one queue.
    if (request == TUNSETIFF &&
        (reinterpret_cast<const ifreq *>(arg)->ifr_flags & IFF_MULTI_QUEUE) != 0) {
        errno = EINVAL;
        return -1;
    }
    return ioctl(fd, request, arg);
}

// The device is opened with what the kernel grants: a virtio-net header with TCP and UDP
// segmentation and one queue per packet-filter worker, or less, down to one plain packet per
// read and write on one queue, which is how it was always opened.
TEST(TunDriver, OpensWithTheOffloadsAndQueuesTheKernelGrants) {
    ZELVOR_REQUIRE_ROOT();
    struct Case {
        const char *name;
        // Goes into the driver's setup_ioctl; null plays no refusal.
        int (*kernel)(int, unsigned long, unsigned long);
        uint8_t offload;
        int queues;
        const char *link;  // what `ip -d link` says of the device
    };
    const uint8_t all = VYN_TUN_VNET_HDR | VYN_TUN_OFFLOAD_TCP | VYN_TUN_OFFLOAD_UDP;
    // The three queues expected here come from pf_worker_count, set to 3 below. Segmentation and
    // queues are refused independently: losing one leaves the other as it was.
    const Case cases[] = {
        {"everything", nullptr, all, 3, "vnet_hdr on multi_queue numqueues 3"},
        {"no UDP segmentation", refuse_udp_segmentation, VYN_TUN_VNET_HDR | VYN_TUN_OFFLOAD_TCP, 3,
         "vnet_hdr on multi_queue numqueues 3"},
        {"no segmentation", refuse_segmentation, 0, 3, "vnet_hdr off multi_queue numqueues 3"},
        {"one queue", refuse_queues, all, 1, "vnet_hdr on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NetnsTopology topo(2);
        NetnsTopology::Enter in(topo, 0);
        // A copy, so that the refusal set on the next line does not reach other tests through the
        // shared driver table. The core is given a pointer to it, so it has to live until the core
        // is destroyed at the end of this round.
        vyn_tun_drv drv = vyn_tun_drv_linux;
        drv.setup_ioctl = c.kernel;
        vyn_conf conf = tun_conf("zvoff");
        conf.pf_worker_count = 3;
        fixture::Options opt;
        opt.drv = &drv;
        opt.nodes = {node(1, "10.7.0.1", "fd07::1", ""), node(2, "10.7.0.2", "fd07::2", "")};
        vyn_core *core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(open_tun_linux(core), 0);
        EXPECT_EQ(core->tun_offload, c.offload);
        EXPECT_EQ(core->tun_queues, c.queues);
        for (int q = 0; q < c.queues; q++) EXPECT_GE(vyn_tun_queue_fd(core, q), 0) << q;
        // Valid indexes run from 0 to queues - 1; with three queues, index 3 must give -1 rather
        // than a stray descriptor.
        EXPECT_EQ(vyn_tun_queue_fd(core, c.queues), -1);
        const std::string link = run_out(topo, 0, {"ip", "-d", "link", "show", "dev", "zvoff"});
        EXPECT_TRUE(has(link, c.link)) << link;
        // Checked in both directions: the one-queue case looks only for "vnet_hdr on" above, so
        // this is what proves that its device is not multi-queue.
        EXPECT_EQ(has(link, "multi_queue"), c.queues > 1) << link;
        EXPECT_TRUE(has(link, "mtu 1280")) << link;
        EXPECT_EQ(close_tun_linux(core), 0);
        EXPECT_EQ(core->tun_queues, 0);
        EXPECT_EQ(vyn_check_interface_exist("zvoff"), -1);
        fixture::destroy(core);
    }
}

TEST(TunDriver, FirstFreeNameSkipsTunInterfacesInUse) {
    ZELVOR_REQUIRE_ROOT();
    NetnsTopology topo(2);
    for (int i = 0; i < 4; i++) {
        // Devices made by "ip tuntap add" are persistent and outlive the command, so zvb0 to zvb3
        // stay taken and the first free name is zvb4.
        ASSERT_EQ(
            topo.run(0, {"ip", "tuntap", "add", "dev", "zvb" + std::to_string(i), "mode", "tun"}),
            0);
    }
    NetnsTopology::Enter in(topo, 0);
    char name[16] = {0};
    EXPECT_EQ(vyn_find_interface_name(name, "zvb"), 0);
    EXPECT_STREQ(name, "zvb4");
    // An interface that is not point-to-point is not taken for a tun interface.
    EXPECT_EQ(vyn_check_interface_exist("eth0"), -1);
}

// The driver of both instances: the Linux driver as it is, or played on a kernel without
// segmentation offloads, where the device carries one plain packet per read and write.
struct Device {
    // Becomes the last part of the test's name, where googletest accepts only letters, digits and
    // underscores, so it cannot hold spaces as the case names above do.
    const char *name;
    int (*kernel)(int, unsigned long, unsigned long);
};

// Runs two cores, one in each namespace, for every test of the suite. Host 0 holds node 1 (A) and
// host 1 holds node 2 (B); both share one driver table, which is a member so that it outlives
// them.
class TwoNamespaces : public ::testing::TestWithParam<Device> {
  protected:
    void SetUp() override {
        drv = vyn_tun_drv_linux;
        drv.setup_ioctl = GetParam().kernel;
        // Comes before the topology is made, since that needs root. After a skip TearDown still
        // runs, with topo and both cores null.
        if (!zelvor::test::running_as_root()) GTEST_SKIP() << "needs root (namespaces, tun)";
        topo = std::make_unique<NetnsTopology>(2);
        ASSERT_EQ(topo->run(1, {"ip", "addr", "add", "192.168.77.1/24", "dev", "lo"}), 0);
        const std::string ep_a = topo->host(0).ipv4 + ":9001";
        const std::string ep_b = topo->host(1).ipv4 + ":9001";
        // Both cores get the same list of nodes, in which B owns the routed subnet; only local_id
        // tells each core which entry is its own.
        auto nodes = [&] {
            fixture::Peer b = node(2, "10.7.0.2", "fd07::2", ep_b);
            b.routed = {"192.168.77.0/24"};
            return std::vector<fixture::Peer>{node(1, "10.7.0.1", "fd07::1", ep_a), b};
        };
        vyn_conf conf = tun_conf("zvtun");
        // Both cores can use the same port because each namespace has its own set of ports.
        conf.listen4_ports[0] = 9001;
        conf.listen6_ports[0] = 9001;
        for (int host = 0; host < 2; host++) {
            // The instance's threads, sockets and device belong to the namespace they were
            // made in.
            NetnsTopology::Enter in(*topo, host);
            fixture::Options opt;
            opt.drv = &drv;
            opt.local_id = static_cast<uint64_t>(host + 1);
            opt.nodes = nodes();
            // Only A needs a route into the tunnel for this subnet; on B's host the address sits
            // on the loopback device.
            if (host == 0) opt.subnets = {"192.168.77.0/24"};
            cores[host] = fixture::create(conf, opt);
            ASSERT_NE(cores[host], nullptr);
            ASSERT_EQ(vyn_core_start(cores[host]), 0);
            fixture::start_loop(cores[host]);
        }
    }
    void TearDown() override {
        for (int host = 0; host < 2; host++) {
            // Covers a skipped or half-finished SetUp and a test that destroyed a core itself. It
            // must come before topo is dereferenced, as topo is null after a skip.
            if (cores[host] == nullptr) continue;
            NetnsTopology::Enter in(*topo, host);
            fixture::destroy(cores[host]);
        }
    }
    std::unique_ptr<NetnsTopology> topo;
    // Null means not created or already destroyed; a test that destroys a core must set its entry
    // to null, or TearDown would destroy it twice.
    vyn_core *cores[2] = {nullptr, nullptr};
    vyn_tun_drv drv{};
};

TEST_P(TwoNamespaces, PingsTravelBothWaysAndReachARoutedSubnet) {
    // Each ping sends just two packets, so both directions must be up first, or the packets could
    // be spent before the peers have found each other.
    ASSERT_TRUE(eventually([&] {
        return vyn_node_udp_reachable(vyn_node_find(cores[0], 2)) &&
               vyn_node_udp_reachable(vyn_node_find(cores[1], 1));
    }));
    struct Case {
        int from;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {0, {"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.7.0.2"}},
        {1, {"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.7.0.1"}},
        {0, {"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "fd07::2"}},
        {1, {"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "fd07::1"}},
        // Behind B: the route the start of A added through its tun device, then B's class C map.
        {0, {"ping", "-c", "2", "-i", "0.2", "-W", "2", "192.168.77.1"}},
    };
    for (const Case &c : cases) {
        std::string out;
        // ping exits with 0 once at least one reply came, so a single lost packet does not fail
        // the case.
        EXPECT_EQ(topo->run(c.from, c.argv, &out), 0) << c.argv.back() << "\n" << out;
    }
    EXPECT_TRUE(has(run_out(*topo, 0, {"ip", "route"}), "192.168.77.0/24 via 10.7.0.1 dev zvtun"));
}

// A bulk TCP transfer through the tunnel arrives intact: segmented sends, coalesced receives
// and the batches of both workers keep every byte and its order.
TEST_P(TwoNamespaces, BulkTransferArrivesIntact) {
    ASSERT_TRUE(eventually([&] { return vyn_node_udp_reachable(vyn_node_find(cores[0], 2)); }));
    // Reads until the client closes the connection, then prints the SHA-256 of what arrived. The
    // 20 second limit on accept ends the script if no client ever connects.
    const char *server =
        "import hashlib,socket\n"
        "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('10.7.0.2',5201));s.listen(1);s.settimeout(20);c,_=s.accept();h=hashlib.sha256()\n"
        "while True:\n"
        "  d=c.recv(1<<16)\n"
        "  if not d: break\n"
        "  h.update(d)\n"
        "print(h.hexdigest())\n";
    // The fixed seed gives the same 32 MiB on each run. The digest is printed before connecting,
    // and the connection is tried up to 100 times because the server may not be listening yet; if
    // no try succeeds, c is never set and the script exits with an error.
    const char *client =
        "import hashlib,random,socket,time\n"
        "r=random.Random(7);data=r.randbytes(32<<20);print(hashlib.sha256(data).hexdigest())\n"
        "for _ in range(100):\n"
        "  try:\n"
        "    c=socket.create_connection(('10.7.0.2',5201),timeout=20);break\n"
        "  except OSError: time.sleep(0.1)\n"
        "c.sendall(data);c.close()\n";
    std::string received;
    // Runs alongside the client, with its output appended as it comes; received is declared first
    // so that it outlives the process object whose callback writes to it.
    auto srv = topo->spawn(1, {"python3", "-c", server},
                           [&](const char *bytes, size_t n) { received.append(bytes, n); });
    std::string sent;
    ASSERT_EQ(topo->run(0, {"python3", "-c", client}, &sent), 0) << sent;
    // The server prints its digest only after the stream ends, so its exit is awaited before the
    // two are compared.
    srv->get_exit_status();
    EXPECT_EQ(received, sent);
    // 64 hexadecimal digits and a newline; without this, two empty outputs would count as equal.
    EXPECT_EQ(sent.size(), 65u);
}

TEST_P(TwoNamespaces, StopRemovesTheDeviceAndItsRoutes) {
    {
        NetnsTopology::Enter in(*topo, 0);
        fixture::destroy(cores[0]);
        cores[0] = nullptr;
    }
    EXPECT_FALSE(has(run_out(*topo, 0, {"ip", "link"}), "zvtun"));
    EXPECT_FALSE(has(run_out(*topo, 0, {"ip", "route"}), "192.168.77.0"));
    // With -H ss prints no header line, so empty output means that no UDP socket is left on the
    // port.
    EXPECT_EQ(run_out(*topo, 0, {"ss", "-uanH", "sport", "=", ":9001"}), "");
}

// Each TEST_P above runs twice, once with the offloads the kernel grants and once with
// segmentation refused, so both ways of moving packets through the device face the same checks.
INSTANTIATE_TEST_SUITE_P(Devices, TwoNamespaces,
                         ::testing::Values(Device{"Offloads", nullptr},
                                           Device{"NoSegmentation", refuse_segmentation}),
                         [](const ::testing::TestParamInfo<Device> &i) { return i.param.name; });

}  // namespace
