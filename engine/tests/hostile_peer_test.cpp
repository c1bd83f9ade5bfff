// A peer written from the wire format alone, against one engine core that runs as
// bench/vyn_start_node runs it with "crypto": "noise" (every data-path thread, the node and
// handshake workers; no index, tracer or reassembly worker). The peer keys the link by the
// Noise handshake as its initiator, sends hostile frames, and then a frame for itself through
// the node, which the node must send back on.
//
//   peer (node 1, 127.0.0.1:p)  <--UDP-->  [core: node 2, 127.0.0.1:n, pf workers, tun]
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "ed25519/ed25519.h"
#include "noise/protocol.h"
#include "packet_util.h"
#include "vyn_binary.h"
#include "vyn_keys.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPeer = 1, kNode = 2;
constexpr uint8_t kNodeFrame = 9, kHandshakeFrame = 6;
constexpr uint8_t kPing = 1, kPong = 2, kNoiseHandshake = 0x02;
constexpr uint32_t kPingData = 432, kPongData = 440;
constexpr uint32_t kHandshakeSize = 351, kMsgAt = 31, kMsgLenAt = 285;
constexpr uint8_t kPrologue[13] = {'V', 'Y', 'N', 'H', 'A', 'N', 'D', 'S', 'H', 'A', 'K', 'E', 0};
constexpr uint32_t kTag = 16;

uint64_t wall_usec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The peer: its socket, its keys and its half of the keyed link.
class Peer {
  public:
    Peer() {
        fd_ = loopback_socket(&port_);
        fixture::node_keys(kPeer, ed_pub_, ed_priv_);
        NoiseDHState *dh = nullptr;
        noise_dhstate_new_by_name(&dh, "25519");
        noise_dhstate_generate_keypair(dh);
        noise_dhstate_get_keypair(dh, noise_priv_, 32, noise_pub_, 32);
        noise_dhstate_free(dh);
    }
    ~Peer() {
        close(fd_);
        if (hs_ != nullptr) noise_handshakestate_free(hs_);
        if (send_ != nullptr) noise_cipherstate_free(send_);
        if (recv_ != nullptr) noise_cipherstate_free(recv_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint16_t port() const { return port_; }
    const uint8_t *noise_public_key() const { return noise_pub_; }
    void node_at(uint16_t port) {
        node_.sin_family = AF_INET;
        node_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        node_.sin_port = htons(port);
    }

    void send(const Packet &frame) const {
        sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&node_),
               sizeof(node_));
    }
    // Frames in one system call, as a peer with traffic sends them.
    void send(const std::vector<Packet> &frames) const {
        std::vector<mmsghdr> msgs(frames.size());
        std::vector<iovec> iov(frames.size());
        for (size_t i = 0; i < frames.size(); i++) {
            iov[i] = {const_cast<uint8_t *>(frames[i].data()), frames[i].size()};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&node_);
            msgs[i].msg_hdr.msg_namelen = sizeof(node_);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (size_t sent = 0; sent < msgs.size();) {
            const int n =
                sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(msgs.size() - sent), 0);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    // A signed node ping; returns its stamp.
    uint64_t ping() {
        Packet f = node_frame(kPing, kPingData);
        const uint64_t ts = stamp();
        vyn_put_be64(&f[4 + 16], ts);
        snprintf(reinterpret_cast<char *>(&f[4 + 304]), 64, "%llu --PING-> %llu",
                 static_cast<unsigned long long>(kPeer), static_cast<unsigned long long>(kNode));
        ed25519_sign1(&f[4 + 368], &f[4], 368, ed_pub_, ed_priv_);
        send(f);
        return ts;
    }

    // Message 1 of the handshake in a NOISE_HANDSHAKE frame, with a fresh initiator state.
    void start_handshake(const uint8_t node_noise_key[32]) {
        if (hs_ != nullptr) noise_handshakestate_free(hs_);
        hs_ = nullptr;
        noise_handshakestate_new_by_name(&hs_, "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s",
                                         NOISE_ROLE_INITIATOR);
        uint8_t psk[VYN_DEFAULT_PSK_SIZE];
        vyn_default_psk(psk);
        noise_handshakestate_set_prologue(hs_, kPrologue, sizeof kPrologue);
        noise_handshakestate_set_pre_shared_key(hs_, psk, 32);
        noise_dhstate_set_keypair_private(noise_handshakestate_get_local_keypair_dh(hs_),
                                          noise_priv_, 32);
        noise_dhstate_set_public_key(noise_handshakestate_get_remote_public_key_dh(hs_),
                                     node_noise_key, 32);
        noise_handshakestate_start(hs_);
        Packet f(kHandshakeSize, 0);
        head(f, kHandshakeFrame, kNoiseHandshake);
        vyn_put_be64(&f[4], kPeer);
        vyn_put_be64(&f[12], kNode);
        vyn_put_be64(&f[20], wall_usec());
        f[28] = 255;
        NoiseBuffer msg;
        noise_buffer_set_output(msg, &f[kMsgAt], 254);
        noise_handshakestate_write_message(hs_, &msg, nullptr);
        vyn_put_be16(&f[kMsgLenAt], static_cast<uint16_t>(msg.size));
        send(f);
    }
    bool keyed() const { return send_ != nullptr; }

    // An IP frame from the peer: the header and the packet, sealed with the counter when asked.
    Packet ip_frame(uint8_t sub, uint8_t ttl, uint64_t src, uint64_t dst, uint64_t counter,
                    const Packet &packet, bool sealed) const {
        Packet f(VYN_IPFRAME_HEADER + packet.size() + (sealed ? kTag : 0), 0);
        head(f, VYN_PAYLOAD_IP_FRAME, sub);
        f[4] = 'S';
        f[5] = 'U';
        f[6] = VYN_CRYPTO_NOISE;
        f[7] = ttl;
        vyn_put_be64(&f[8], src);
        vyn_put_be64(&f[16], dst);
        vyn_put_le64(&f[24], counter);
        memcpy(&f[VYN_IPFRAME_HEADER], packet.data(), packet.size());
        if (sealed) {
            noise_cipherstate_encrypt_at(send_, counter, &f[VYN_IPFRAME_HEADER],
                                         static_cast<uint32_t>(packet.size()));
        }
        return f;
    }

    // Takes what arrives until `done` holds or the time is over: node pings are answered, the
    // handshake's message 2 keys the link, node pongs and IP frames are kept.
    bool serve(Clock::time_point until, const std::function<bool()> &done) {
        for (;;) {
            if (done()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n >= 4) take(Packet(buf, buf + n));
        }
    }

    std::vector<uint64_t> pongs;  // the stamps the node's pongs echo
    std::vector<Packet> ip_frames;

  private:
    static void head(Packet &f, uint8_t type, uint8_t sub) {
        vyn_put_be16(&f[0], static_cast<uint16_t>(f.size()));
        f[2] = type;
        f[3] = sub;
    }
    Packet node_frame(uint8_t sub, uint32_t data_len) const {
        Packet f(4 + data_len, 0);
        head(f, kNodeFrame, sub);
        vyn_put_be64(&f[4], kPeer);
        vyn_put_be64(&f[12], kNode);
        return f;
    }
    // Node frame stamps only rise.
    uint64_t stamp() {
        last_stamp_ = std::max(last_stamp_ + 1, wall_usec());
        return last_stamp_;
    }
    void take(const Packet &f) {
        if (f[2] == kNodeFrame && f[3] == kPing && f.size() >= 4 + kPingData) {
            Packet pong = node_frame(kPong, kPongData);
            vyn_put_be64(&pong[4 + 16], stamp());
            memcpy(&pong[4 + 24], &f[4 + 16], 8);  // the ping's stamp
            pong[4 + 121] = 32;
            pong[4 + 122] = 1;
            const uint8_t tun4[4] = {10, 1, 0, 1};
            memcpy(&pong[4 + 124], tun4, 4);
            vyn_put_be16(&pong[4 + 128], port_);
            snprintf(reinterpret_cast<char *>(&pong[4 + 312]), 64, "%llu --PONG-> %llu",
                     static_cast<unsigned long long>(kPeer),
                     static_cast<unsigned long long>(kNode));
            ed25519_sign1(&pong[4 + 376], &pong[4], 376, ed_pub_, ed_priv_);
            send(pong);
        } else if (f[2] == kNodeFrame && f[3] == kPong && f.size() >= 4 + kPongData) {
            pongs.push_back(vyn_get_be64(&f[4 + 24]));
        } else if (f[2] == kHandshakeFrame && f[3] == kNoiseHandshake &&
                   f.size() == kHandshakeSize && hs_ != nullptr && send_ == nullptr) {
            NoiseBuffer msg;
            noise_buffer_set_input(msg, const_cast<uint8_t *>(&f[kMsgAt]),
                                   vyn_get_be16(&f[kMsgLenAt]));
            if (noise_handshakestate_read_message(hs_, &msg, nullptr) == NOISE_ERROR_NONE &&
                noise_handshakestate_get_action(hs_) == NOISE_ACTION_SPLIT) {
                noise_handshakestate_split(hs_, &send_, &recv_);
            }
        } else if (f[2] == VYN_PAYLOAD_IP_FRAME) {
            ip_frames.push_back(f);
        } else if (f[2] == VYN_PAYLOAD_FRAGMENT && f.size() >= 36 &&
                   f[24] == VYN_PAYLOAD_IP_FRAME) {
            // Fragment k of a frame holds its bytes from k x 1400.
            const uint32_t count = vyn_get_be16(&f[26]), k = vyn_get_be16(&f[28]),
                           len = vyn_get_be16(&f[30]), total = vyn_get_be32(&f[32]);
            Pieces &p = pieces_[vyn_get_be32(&f[20])];
            if (p.frame.empty()) p.frame.assign(total, 0);
            if (k < count && f.size() == 36 + len && k * 1400 + len <= p.frame.size()) {
                memcpy(&p.frame[k * 1400], &f[36], len);
                p.got.insert(k);
            }
            if (p.got.size() == count) {
                ip_frames.push_back(p.frame);
                pieces_.erase(vyn_get_be32(&f[20]));
            }
        }
    }

    struct Pieces {
        Packet frame;
        std::set<uint32_t> got;
    };
    std::map<uint32_t, Pieces> pieces_;  // by session id
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in node_{};
    uint8_t ed_pub_[32], ed_priv_[64];
    uint8_t noise_priv_[32], noise_pub_[32];
    uint64_t last_stamp_ = 0;
    NoiseHandshakeState *hs_ = nullptr;
    NoiseCipherState *send_ = nullptr;
    NoiseCipherState *recv_ = nullptr;
};

std::string drop_counts(const vyn_core *core) {
    std::string s;
    for (int r = 0; r < VYN_DROP_REASONS; r++) {
        const uint64_t n = vyn_core_drops(core, static_cast<vyn_drop_reason>(r));
        if (n != 0) s += std::string(vyn_drop_reason_names[r]) + "=" + std::to_string(n) + " ";
    }
    return s;
}

class HostilePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.crypto = VYN_CRYPTO_NOISE;
        conf.noise_worker = 1;
        conf.address_families = 1;
        snprintf(conf.listen4, sizeof(conf.listen4), "127.0.0.1");
        conf.index_worker = 0;
        conf.index_service_worker = 0;
        conf.pkt_tracer_worker = 0;
        conf.discover_in_lan_worker = 0;
        conf.reassembly_worker = 0;
        fixture::Options opt;
        opt.local_id = kNode;
        for (uint64_t id : {kPeer, kNode}) {
            fixture::Peer p;
            p.id = id;
            p.tun4 = "10.1.0." + std::to_string(id);
            if (id == kPeer) p.endpoint = "127.0.0.1:" + std::to_string(peer.port());
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        NoiseDHState *dh = nullptr;
        ASSERT_EQ(noise_dhstate_new_by_name(&dh, "25519"), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_dhstate_generate_keypair(dh), NOISE_ERROR_NONE);
        ASSERT_EQ(
            noise_dhstate_get_keypair(dh, core->noise_private_key, 32, core->noise_public_key, 32),
            NOISE_ERROR_NONE);
        noise_dhstate_free(dh);
        memcpy(vyn_node_find(core, kPeer)->noise_public_key, peer.noise_public_key(), 32);
        ASSERT_EQ(vyn_core_start(core), 0);
        fixture::start_loop(core);
        peer.node_at(core->conf->bound4_ports[0]);
    }
    void TearDown() override { fixture::destroy(core); }

    Peer peer;
    vyn_core *core = nullptr;
};

// The node keeps taking a keyed peer's frames whatever it sent before: after 200 sealed frames
// with random fields and counters, fragments of a sealed frame, and a ping, a frame from the
// peer to itself leaves the node for it once more, one hop down.
TEST_F(HostilePeer, AFrameThroughTheNodeComesBackAfterHostileFrames) {
    static uint32_t run = 0;
    std::mt19937_64 rng(0x5eed0000u + run++);
    SCOPED_TRACE("seed run " + std::to_string(run - 1));

    // Keyed: message 1 again each second until message 2 comes (the node answers only once it
    // has a pong of the peer's, which the peer gives to the node's pings).
    bool keyed = false;
    for (int attempt = 0; attempt < 20 && !keyed; attempt++) {
        peer.start_handshake(core->noise_public_key);
        keyed = peer.serve(Clock::now() + std::chrono::seconds(1), [&] { return peer.keyed(); });
    }
    ASSERT_TRUE(keyed) << drop_counts(core);

    // 200 sealed frames: random sub types, ttls, destinations, sizes, payloads, counters far
    // and near.
    uint64_t near = 0;
    const uint8_t subs[] = {0x00, 0x00, 0x00, 0x02, 0x04, 0x08, 0x01, 0x21};
    for (int i = 0; i < 200; i++) {
        Packet packet(20 + rng() % 1200);
        for (uint8_t &b : packet) b = static_cast<uint8_t>(rng());
        const uint64_t counter = i % 2 == 0 ? rng() >> (rng() % 64) : near + rng() % 8;
        near = counter;
        const uint64_t dst = rng() % 4 == 0 ? kPeer : kNode;
        peer.send(peer.ip_frame(subs[rng() % 8], static_cast<uint8_t>(rng() % 8), kPeer, dst,
                                counter, packet, true));
    }
    // A sealed frame cut into 700-byte fragments.
    Packet big_packet(1900);
    for (uint8_t &b : big_packet) b = static_cast<uint8_t>(rng());
    const Packet whole = peer.ip_frame(0, 5, kPeer, kNode, near + 1, big_packet, true);
    const uint32_t session = static_cast<uint32_t>(rng() | 1);
    const uint16_t count = static_cast<uint16_t>((whole.size() + 699) / 700);
    for (uint16_t k = 0; k < count; k++) {
        const size_t at = size_t{k} * 700;
        const size_t len = std::min<size_t>(700, whole.size() - at);
        Packet frag(36 + len, 0);
        vyn_put_be16(&frag[0], static_cast<uint16_t>(frag.size()));
        frag[2] = VYN_PAYLOAD_FRAGMENT;
        vyn_put_be64(&frag[4], kPeer);
        vyn_put_be64(&frag[12], kNode);
        vyn_put_be32(&frag[20], session);
        frag[24] = VYN_PAYLOAD_IP_FRAME;
        vyn_put_be16(&frag[26], count);
        vyn_put_be16(&frag[28], k);
        vyn_put_be16(&frag[30], static_cast<uint16_t>(len));
        vyn_put_be32(&frag[32], static_cast<uint32_t>(whole.size()));
        memcpy(&frag[36], &whole[at], len);
        peer.send(frag);
    }

    // The node still answers the peer.
    const uint64_t ping = peer.ping();
    ASSERT_TRUE(peer.serve(Clock::now() + std::chrono::seconds(6), [&] {
        return std::find(peer.pongs.begin(), peer.pongs.end(), ping) != peer.pongs.end();
    })) << drop_counts(core);

    // A frame from the peer to itself, through the node: back one hop down, whole or in
    // pieces. Alone, and again right behind a burst of the peer's frames for the node.
    auto comes_back = [&](uint64_t counter, int burst) {
        Packet payload(1460 - VYN_IPFRAME_HEADER);
        for (uint8_t &b : payload) b = static_cast<uint8_t>(rng());
        const Packet transit = peer.ip_frame(0, 5, kPeer, kPeer, counter, payload, false);
        EXPECT_EQ(transit.size(), 1460u);
        Packet expected = transit;
        expected[7] = 4;
        peer.ip_frames.clear();
        std::vector<Packet> frames;
        for (int k = 0; k < burst; k++) {
            frames.push_back(peer.ip_frame(0, 5, kPeer, kNode, ++near, Packet(1000, 0x45), true));
        }
        frames.push_back(transit);
        peer.send(frames);
        return peer.serve(Clock::now() + std::chrono::seconds(6), [&] {
            return std::find(peer.ip_frames.begin(), peer.ip_frames.end(), expected) !=
                   peer.ip_frames.end();
        });
    };
    EXPECT_TRUE(comes_back(0x1234, 0)) << drop_counts(core);
    EXPECT_TRUE(comes_back(0x1235, 64)) << drop_counts(core);
}

}  // namespace
