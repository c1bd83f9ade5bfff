// Two engine instances keyed by the Noise handshake, each on a tun device with its offloads
// and one queue per packet-filter worker, carry what the data path makes of the kernel's
// super-packets: MTU-sized pings and a 64 KiB TCP write arrive intact, and 100 MB over four TCP
// streams reach a peer that follows the counter rule to the letter, without a replay window:
// it drops any frame whose counter is below the last one it took. That peer is played by a
// packet socket on the receiving end of the wire, which sees the frames in the order the
// receiver's socket gets them.
//
//   [ns 0]                                         [ns 1]
//   zs_tun0 10.77.0.1/24                           zs_tun1 10.77.0.2/24
//   node 1, UDP 9101                               node 2, UDP 9102
//   eth0 10.99.0.1 ============ veth ============ eth0 10.99.0.2  <- the strict peer's eye
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine_e2e.h"
#include "engine_transfer.h"
#include "netns.h"
#include "vyn_engine.h"

using zelvor::test::NetnsTopology;

namespace {

constexpr uint16_t kPortOf2 = 9102;

std::string config(int self, const engine_e2e::NoiseKeys keys[2], const std::string &peer_ip,
                   const std::string &folder) {
    const int peer = 3 - self;
    return "{\"node-conf\": {" + engine_e2e::noise_node_conf(self, keys[self - 1], folder) +
           ", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
           "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\"}, "
           "\"route-conf\": [" +
           engine_e2e::noise_route(1, keys) + ", " + engine_e2e::noise_route(2, keys) +
           "], \"address-conf\": [{\"attribute\": \"n\", \"node-id\": \"" + std::to_string(peer) +
           "\", \"address-v4\": \"" + peer_ip + "\", \"port\": \"910" + std::to_string(peer) +
           "\"}]}";
}

// The receiving end of a peer without a replay window: for every IP frame to node 2, in the
// order it arrives, a counter below the last one taken from that sender is a frame it drops.
class StrictPeer {
  public:
    explicit StrictPeer(const NetnsTopology &topo) {
        NetnsTopology::Enter enter(topo, 1);
        m_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (m_fd < 0) return;
        const int size = 64 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { watch(); });
    }
    ~StrictPeer() { stop(); }
    bool watching() const { return m_fd >= 0; }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    uint64_t frames = 0;   // IP frames seen
    uint64_t dropped = 0;  // of which the counter rule drops
    uint32_t largest = 0;  // the largest frame, bytes

  private:
    static uint64_t be64(const uint8_t *p) {
        uint64_t v;
        memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    void take(const uint8_t *f, uint32_t size) {
        largest = std::max(largest, size);
        // IP frames of the tunnel; trace frames carry no counter.
        if (size < 32 || f[2] != 4 || (f[3] & 0x60) != 0) return;
        frames++;
        const uint64_t from = be64(f + 8);
        uint64_t counter;
        memcpy(&counter, f + 24, 8);  // little-endian on the wire, as on this host
        auto it = m_last.find(from);
        if (it != m_last.end() && counter < it->second) {
            dropped++;
            return;
        }
        m_last[from] = counter;
    }
    void watch() {
        std::vector<uint8_t> buf(1 << 17);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &len);
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) ||
                from.sll_pkttype == PACKET_OUTGOING) {
                continue;
            }
            const uint8_t *ip = buf.data();
            const uint32_t ihl = (ip[0] & 0x0fu) * 4u;
            if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
            const uint8_t *udp = ip + ihl;
            if (((udp[2] << 8) | udp[3]) != kPortOf2) continue;
            // A segmented datagram comes whole, its frames back to back: one per segment.
            const uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(n), (ip[2] << 8) | ip[3]);
            for (uint32_t off = ihl + 8; off + 4 <= end;) {
                const uint32_t size = (ip[off] << 8) | ip[off + 1];
                if (size < 4 || off + size > end) break;
                take(ip + off, size);
                off += size;
            }
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::map<uint64_t, uint64_t> m_last;
};

class EngineOffload : public engine_e2e::Instances {
  protected:
    void SetUp() override {
        ZELVOR_REQUIRE_ROOT();
        m_topo = std::make_unique<NetnsTopology>(2);
        m_keys[0] = engine_e2e::new_noise_keys();
        m_keys[1] = engine_e2e::new_noise_keys();
        for (int self = 1; self <= 2; ++self) {
            NetnsTopology::Enter enter(*m_topo, self - 1);
            const std::string text =
                config(self, m_keys, m_topo->host(2 - self).ipv4, m_folder.path());
            int64_t index = -1;
            ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
            m_index[self - 1] = index;
        }
        ASSERT_TRUE(engine_e2e::ping_within(*m_topo, 0, "10.77.0.2", 120));
    }
    engine_e2e::NoiseKeys m_keys[2];
};

TEST_F(EngineOffload, TheDevicesCarryVirtioHeadersAndSegments) {
    std::string link;
    m_topo->run(0, {"ip", "-d", "link", "show", "dev", "zs_tun0"}, &link);
    EXPECT_NE(link.find("vnet_hdr on"), std::string::npos) << link;
}

TEST_F(EngineOffload, MtuSizedPingsAndA64KiBWriteArriveIntact) {
    // 1252 bytes of data: 1280-byte packets, the tunnel MTU, which must not be fragmented.
    for (int host : {0, 1}) {
        EXPECT_EQ(m_topo->run(host, {"ping", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1252", "-M",
                                     "do", host == 0 ? "10.77.0.2" : "10.77.0.1"}),
                  0)
            << "from host " << host;
    }
    constexpr uint64_t kTotal = 64 << 10;
    const engine_e2e::Transfer t = engine_e2e::transfer(*m_topo, kTotal);
    ASSERT_EQ(t.failure, "");
    engine_e2e::expect_intact(t, kTotal);
}

TEST_F(EngineOffload, AStrictPeerTakesEveryFrameOfFourStreams) {
    StrictPeer peer(*m_topo);
    ASSERT_TRUE(peer.watching());
    constexpr uint64_t kTotal = 100ull << 20;
    const engine_e2e::Transfer t = engine_e2e::transfer(*m_topo, kTotal, 4);
    peer.stop();
    ASSERT_EQ(t.failure, "");
    engine_e2e::expect_intact(t, kTotal);
    std::cout << "[ figures  ] 100 MB over four streams in " << t.seconds << " s ("
              << engine_e2e::mbit_per_s(t, kTotal) << " Mbit/s); " << peer.frames
              << " frames seen, " << peer.dropped << " below the last counter\n";
    // The watch saw the transfer (a packet socket may miss some under load, never invent).
    EXPECT_GT(peer.frames, kTotal / 1400 / 4);
    EXPECT_EQ(peer.dropped, 0u);
    EXPECT_LE(peer.largest, 1400u) << "one IP packet of the tunnel MTU per frame";
}

}  // namespace
