// Cores whose in-memory tun devices speak as a device with offloads does: every packet behind a
// virtio-net header, TCP and UDP super-packets of up to 64 KiB handed over, coalesced TCP
// segments taken. What one core reads crosses loopback UDP as packets of the tunnel MTU and
// reaches the far device whole, with correct checksums, whatever the grouping.
//
//   test --tun A--> [core A: node 1, 10.7.0.1] --UDP 127.0.0.1--> [core B: node 2, 10.7.0.2]
//                                              \-----------------> [core C: node 3, 10.7.0.3]
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "offload_packets.h"
#include "packet_util.h"
#include "vyn_drv_linux.h"
#include "vyn_node.h"

namespace {

using namespace offload_packets;

constexpr uint8_t kOffloads = VYN_TUN_VNET_HDR | VYN_TUN_OFFLOAD_TCP | VYN_TUN_OFFLOAD_UDP;

class OffloadCores : public ::testing::Test {
  protected:
    void start(int count) {
        std::vector<uint16_t> ports;
        std::vector<fixture::Peer> nodes;
        for (int i = 0; i < count; i++) {
            ports.push_back(free_port());
            fixture::Peer p;
            p.id = static_cast<uint64_t>(i + 1);
            p.tun4 = "10.7.0." + std::to_string(i + 1);
            p.tun6 = "fd07::" + std::to_string(i + 1);
            p.endpoint = "127.0.0.1:" + std::to_string(ports.back());
            nodes.push_back(p);
        }
        for (int i = 0; i < count; i++) {
            vyn_conf conf;
            fixture::default_conf(&conf, "");
            conf.address_families = 1;
            snprintf(conf.listen4, sizeof(conf.listen4), "127.0.0.1");
            conf.listen4_ports[0] = ports[static_cast<size_t>(i)];
            fixture::Options opt;
            opt.local_id = static_cast<uint64_t>(i + 1);
            opt.nodes = nodes;
            opt.tun_offload = kOffloads;
            vyn_core *core = fixture::create(conf, opt);
            ASSERT_NE(core, nullptr);
            ASSERT_EQ(vyn_core_start(core), 0);
            fixture::start_loop(core);
            cores.push_back(core);
        }
        ASSERT_TRUE(eventually([&] {
            for (int i = 1; i < count; i++) {
                if (!vyn_node_udp_reachable(vyn_node_find(cores[0], static_cast<uint64_t>(i + 1))))
                    return false;
            }
            return true;
        }));
    }
    void TearDown() override {
        for (vyn_core *core : cores) fixture::destroy(core);
    }
    // Hands a packet to core i's device as the kernel would: behind its virtio-net header.
    void to_device(int i, const vyn_vnet_hdr &h, const Bytes &packet) {
        Bytes buf(sizeof(h) + packet.size());
        memcpy(buf.data(), &h, sizeof(h));
        memcpy(buf.data() + sizeof(h), packet.data(), packet.size());
        ASSERT_EQ(send(fixture::tun_peer(cores[static_cast<size_t>(i)]), buf.data(), buf.size(), 0),
                  static_cast<ssize_t>(buf.size()));
    }
    // What core i wrote to its device until `bytes` bytes of payload came, as the packets the
    // device makes of each write; counts the writes that carried more than one.
    std::vector<Bytes> from_device(int i, size_t bytes, int *joined = nullptr) {
        std::vector<Bytes> packets;
        size_t got = 0;
        while (got < bytes) {
            const Packet buf = read_packet(fixture::tun_peer(cores[static_cast<size_t>(i)]));
            if (buf.size() < VYN_VNET_HDR_LEN) break;
            vyn_vnet_hdr h;
            memcpy(&h, buf.data(), sizeof(h));
            const Bytes packet(buf.begin() + VYN_VNET_HDR_LEN, buf.end());
            std::vector<Bytes> made{packet};
            if (h.gso_type != VYN_VNET_GSO_NONE) {
                made = split_all(h, packet, VYN_OFFLOAD_PACKET_MAX);
                if (joined != nullptr && made.size() > 1) ++*joined;
            }
            for (const Bytes &p : made) {
                got += p.size() - headers_of(p);
                packets.push_back(p);
            }
        }
        return packets;
    }
    std::vector<vyn_core *> cores;
};

struct Case {
    const char *name;
    Flow flow;
    size_t payload;
    uint16_t gso_size;  // 0: a single packet
    bool partial;       // a single packet whose checksum is left to finish
};

Flow from_a(Flow f) {
    f.dport = 5201;
    return f;
}

const Case kCases[] = {
    {"tcp4 64 KiB", from_a(tcp4()), 64000, 1228, false},
    {"tcp6 odd length", from_a(tcp6()), 3001, 1000, false},
    {"udp4 datagrams", from_a(udp4()), 1200 * 5 + 7, 1200, false},
    {"udp4 single, checksum left to finish", from_a(udp4()), 333, 0, true},
    {"tcp4 single as it is", from_a(tcp4()), 500, 0, false},
};

// The packets the split makes of what the device handed over, and the single packets as they
// are: the far device gets exactly these, one frame each on the wire.
std::vector<Bytes> expected(const Case &c, const Bytes &payload, vyn_vnet_hdr *h, Bytes *in) {
    if (c.gso_size != 0) {
        *in = super_packet(c.flow, payload, c.gso_size, ACK | PSH, h);
        return split_all(*h, *in, 1280);
    }
    *in = packet(c.flow, 1000, payload, ACK | PSH);
    const Bytes whole = *in;
    *h = {};
    if (c.partial) {
        const size_t l4 = l4_of(*in);
        const size_t at = l4 + (c.flow.proto == 6 ? 16 : 6);
        set16(&(*in)[at], pseudo(*in, static_cast<uint32_t>(in->size() - l4)));
        h->flags = VYN_VNET_F_NEEDS_CSUM;
        h->csum_start = static_cast<uint16_t>(l4);
        h->csum_offset = static_cast<uint16_t>(at - l4);
    }
    return {whole};
}

TEST_F(OffloadCores, SuperPacketsCrossAsPacketsOfTheMtuAndArriveWhole) {
    start(2);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = payload_bytes(c.payload, 17);
        vyn_vnet_hdr h;
        Bytes in;
        const std::vector<Bytes> want = expected(c, payload, &h, &in);
        const uint64_t frames_before =
            vyn_node_counter(vyn_node_find(cores[0], 2), &vyn_node::out_packets);
        to_device(0, h, in);
        int joined = 0;
        const std::vector<Bytes> got = from_device(1, c.payload, &joined);
        EXPECT_EQ(got, want);
        for (const Bytes &p : got) {
            EXPECT_TRUE(l4_checksum_ok(p));
            if (!c.flow.v6) {
                EXPECT_TRUE(ipv4_checksum_ok(p));
            }
        }
        // One frame per packet of the tunnel MTU.
        EXPECT_TRUE(eventually([&] {
            return vyn_node_counter(vyn_node_find(cores[0], 2), &vyn_node::out_packets) ==
                   frames_before + want.size();
        }));
        if (c.flow.proto == 6 && want.size() > 8) {
            EXPECT_GT(joined, 0) << "the far end writes runs of segments in one";
        }
    }
}

TEST_F(OffloadCores, ThePacketsOfTwoPeersNeverMix) {
    start(3);
    // Super-packets to B and to C in turn, each a TCP stream of its own.
    Bytes sent[4];
    uint32_t seq[4] = {0, 0, 1, 1};
    for (int round = 0; round < 6; round++) {
        for (uint8_t peer = 2; peer <= 3; peer++) {
            Flow f = from_a(tcp4());
            f.to = peer;
            const Bytes data = payload_bytes(20000, static_cast<uint8_t>(round * 2 + peer));
            vyn_vnet_hdr h;
            Bytes p = super_packet(f, data, 1228, ACK, &h);
            set32(&p[20 + 4], seq[peer]);
            seq[peer] += static_cast<uint32_t>(data.size());
            sent[peer].insert(sent[peer].end(), data.begin(), data.end());
            to_device(0, h, p);
        }
    }
    for (int peer = 2; peer <= 3; peer++) {
        SCOPED_TRACE(peer);
        Bytes got;
        for (const Bytes &p : from_device(peer - 1, sent[peer].size())) {
            EXPECT_EQ(p[19], peer) << "a packet for another peer";
            EXPECT_TRUE(l4_checksum_ok(p));
            got.insert(got.end(), p.begin() + static_cast<long>(headers_of(p)), p.end());
        }
        EXPECT_EQ(got, sent[peer]);
    }
}

}  // namespace
