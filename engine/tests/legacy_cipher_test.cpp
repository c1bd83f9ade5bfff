// The legacy cipher modules and the dump module: the arc4 keystream against bytes computed
// independently (its exchange of a byte with itself zeroes it, so RC4 implementations cannot
// serve as the reference), the XOR cipher, and both modules in a chain between the tun device
// and a peer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "arc4.h"
#include "core_fixture.h"
#include "core_sockets.h"
#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_core_keys.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_crypto_xor.h"
#include "vyn_pf_route.h"

namespace {

Packet unhex(const std::string &hex) {
    Packet out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    return out;
}

Packet keystream(const Packet &key, size_t n) {
    vyn_arc4_state st;
    arc4_setup(&st, key.data(), key.size());
    Packet out(n, 0);
    arc4_crypt(&st, out.data(), out.size());
    return out;
}

// A second, plainly written model of the same cipher: an exchange of a slot with itself
// clears it, any other exchange swaps.
Packet model(const Packet &key, size_t n) {
    uint8_t s[256];
    for (int k = 0; k < 256; k++) s[k] = static_cast<uint8_t>(k);
    auto exchange = [&](int a, int b) {
        if (a == b) {
            s[a] = 0;
        } else {
            std::swap(s[a], s[b]);
        }
    };
    int j = 0;
    for (int k = 0; k < 256; k++) {
        j = (j + s[k] + key[k % key.size()]) % 256;
        exchange(k, j);
    }
    int i = 0;
    j = 0;
    Packet out;
    for (size_t k = 0; k < n; k++) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        exchange(i, j);
        out.push_back(s[(s[i] + s[j]) % 256]);
    }
    return out;
}

TEST(Arc4, KnownAnswers) {
    Packet counting(64);
    for (int k = 0; k < 64; k++) counting[k] = static_cast<uint8_t>(k);
    // Bytes computed outside the engine (a separate script of the published algorithm with
    // the self-exchange rule).
    EXPECT_EQ(keystream(counting, 48),
              unhex("c93dce54060dc2a132b4e9eca1ccf469654e459be0d9b9c6595380293649187212315f58857a"
                    "c654d49f7cd80e0de5b6"));
    // Key bytes 0 and 1 zero: the schedule's j equals n at n = 1, which zeroes S[1] (RC4
    // would keep 1 there) and changes the keystream.
    Packet zeroes = counting;
    zeroes[0] = zeroes[1] = 0;
    vyn_arc4_state st;
    arc4_setup(&st, zeroes.data(), zeroes.size());
    int zero_bytes = 0;
    for (uint8_t b : st.s) zero_bytes += b == 0;
    EXPECT_GT(zero_bytes, 1);  // no longer a permutation
    EXPECT_EQ(keystream(zeroes, 32),
              unhex("51009be307e73fef148e12268a2d61286cc4f573f8c8e38c7269b856165feddf"));
}

TEST(Arc4, MatchesThePlainModelOnRandomKeys) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        Packet key(64);
        for (auto &b : key) b = static_cast<uint8_t>(rng() % 4);  // small bytes: many j == n
        ASSERT_EQ(keystream(key, 300), model(key, 300)) << round;
    }
}

TEST(Xor, KeyRepeatsEvery64BytesAndTwiceRestores) {
    uint8_t key[64];
    for (int k = 0; k < 64; k++) key[k] = static_cast<uint8_t>(0x80 + k);
    Packet data(130, 0);
    vyn_xor_crypt(data.data(), data.size(), key);
    EXPECT_EQ(data[0], 0x80);
    EXPECT_EQ(data[63], 0x80 + 63);
    EXPECT_EQ(data[64], 0x80);
    EXPECT_EQ(data[129], 0x81);
    vyn_xor_crypt(data.data(), data.size(), key);
    EXPECT_EQ(data, Packet(130, 0));
}

// A local node 1 and a peer 2 reachable on loopback, with a cipher module in the chain.
class Cipher : public ::testing::TestWithParam<uint8_t> {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.crypto = GetParam();
        conf.key_update_interval = VYN_KEY_UPDATE_HOUR;  // keys follow the time seed
        fixture::Options opt;
        opt.local_id = 1;
        for (uint64_t i = 1; i <= 2; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
        for (size_t k = 0; k < sizeof core->time_seed; k++) core->time_seed[k] = uint8_t(k * 7);
        for (uint64_t i = 1; i <= 2; i++) vyn_build_crypto_key(core, vyn_node_find(core, i));
        attach_loopback_sockets(core);
        ASSERT_EQ(core->tun_drv->open(core), 0);
        chain = vyn_pf_chain_build(core);
        ASSERT_NE(chain, nullptr);
        rx = std::make_unique<Receiver>(false);
        reach_at(core, vyn_node_find(core, 2), *rx);
    }
    void TearDown() override {
        if (chain != nullptr) {
            vyn_pf_release(core, chain);
            vyn_pf_array_free(chain);
        }
        fixture::destroy(core);
    }
    // The frame the peer receives for a tun packet.
    Packet send(const Packet &ip) {
        Packet frame(VYN_IPFRAME_HEADER + ip.size());
        memcpy(frame.data() + VYN_IPFRAME_HEADER, ip.data(), ip.size());
        auto *f = reinterpret_cast<vyn_payload16 *>(frame.data());
        vyn_payload16_set_size(f, static_cast<uint16_t>(frame.size()));
        vyn_pf_tun(core, chain, f);
        return rx->take(2000);
    }
    vyn_core *core = nullptr;
    vyn_pf_array *chain = nullptr;
    std::unique_ptr<Receiver> rx;
};

TEST_P(Cipher, PacketsAreEncryptedWithThePeersKeyAndDecryptedOnReturn) {
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 100, 0x11);
    const Packet a = send(ip);
    ASSERT_EQ(a.size(), VYN_IPFRAME_HEADER + ip.size());
    const Packet body(a.begin() + VYN_IPFRAME_HEADER, a.end());
    EXPECT_NE(body, ip);
    // The same keystream for every packet within one key period.
    EXPECT_EQ(send(ip), a);

    // The peer's own encryption of a packet back comes out of the tun device in the clear.
    Packet back = a;
    back[8 + 7] = 2;  // source id 2
    back[16 + 7] = 1;
    const Packet enc = [&] {
        Packet x = send(ipv4_packet("10.1.0.1", "10.1.0.2", 100, 0x22));
        return Packet(x.begin() + VYN_IPFRAME_HEADER, x.end());
    }();
    memcpy(back.data() + VYN_IPFRAME_HEADER, enc.data(), enc.size());
    back[7] = VYN_IPFRAME_TTL;
    vyn_sockaddress src{};
    vyn_pf_inet(core, chain, reinterpret_cast<vyn_payload16 *>(back.data()), &src);
    EXPECT_EQ(read_packet(fixture::tun_peer(core), 2000),
              ipv4_packet("10.1.0.1", "10.1.0.2", 100, 0x22));
}

TEST_P(Cipher, ANewKeyPeriodChangesTheKeystream) {
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 64, 0x33);
    const Packet before = send(ip);
    ASSERT_FALSE(before.empty());
    // The time seed moves on with the period; keys follow (the XOR module reads them anew for
    // every frame, the arc4 module keys every state again before its next frame).
    for (auto &b : core->time_seed) b ^= 0x5a;
    core->key_period += 1;
    if (GetParam() == VYN_CRYPTO_XOR) {
        // The node worker derives the keys again when the period moves on.
        for (uint64_t i = 1; i <= 2; i++) vyn_build_crypto_key(core, vyn_node_find(core, i));
    }
    const Packet after = send(ip);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
}

TEST_P(Cipher, ReleaseReturnsEveryKeyStateToTheHeap) {
    ASSERT_FALSE(send(ipv4_packet("10.1.0.1", "10.1.0.2", 64, 0x44)).empty());
    vyn_pf_release(core, chain);
    vyn_pf_array_free(chain);
    const uint32_t blocks = core->heap->count;
    chain = vyn_pf_chain_build(core);
    ASSERT_NE(chain, nullptr);
    ASSERT_FALSE(send(ipv4_packet("10.1.0.1", "10.1.0.2", 64, 0x44)).empty());
    vyn_pf_release(core, chain);
    vyn_pf_array_free(chain);
    EXPECT_EQ(core->heap->count, blocks) << "a keyed state stayed behind";
    chain = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Legacy, Cipher, ::testing::Values(VYN_CRYPTO_XOR, VYN_CRYPTO_ARC4),
                         [](const auto &info) {
                             return info.param == VYN_CRYPTO_XOR ? "Xor" : "Arc4";
                         });

TEST(Dump, WritesOneLinePerPacketAndChangesNothing) {
    vyn_conf conf;
    fixture::default_conf(&conf, "");
    conf.if_dump = 1;
    fixture::Options opt;
    opt.local_id = 1;
    opt.verbose = true;
    for (uint64_t i = 1; i <= 2; i++) {
        fixture::Peer p;
        p.id = i;
        p.tun4 = "10.1.0." + std::to_string(i);
        opt.nodes.push_back(p);
    }
    vyn_core *core = fixture::create(conf, opt);
    ASSERT_NE(core, nullptr);
    attach_loopback_sockets(core);
    ASSERT_EQ(core->tun_drv->open(core), 0);
    vyn_pf_array *chain = vyn_pf_chain_build(core);
    ASSERT_NE(chain, nullptr);
    Receiver rx(false);
    reach_at(core, vyn_node_find(core, 2), rx);
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 40, 0x44);
    Packet frame(VYN_IPFRAME_HEADER + ip.size());
    memcpy(frame.data() + VYN_IPFRAME_HEADER, ip.data(), ip.size());
    auto *f = reinterpret_cast<vyn_payload16 *>(frame.data());
    vyn_payload16_set_size(f, static_cast<uint16_t>(frame.size()));
    testing::internal::CaptureStdout();
    vyn_pf_tun(core, chain, f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tun seq[1]10.1.0.1 > 10.1.0.2 out:" + std::to_string(frame.size())),
              std::string::npos)
        << out;
    const Packet sent = rx.take(2000);
    ASSERT_EQ(sent.size(), frame.size());
    EXPECT_EQ(Packet(sent.begin() + VYN_IPFRAME_HEADER, sent.end()), ip);
    vyn_pf_release(core, chain);
    vyn_pf_array_free(chain);
    fixture::destroy(core);
}

}  // namespace
