// The Noise cipher module: explicit-nonce sealing, the replay window against a slow model and
// under racing threads, and two cores that seal and open each other's frames through their
// chains (counters, replays, reordering, forged frames, relay trailers, the re-key grace slot).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "noise/internal.h"
#include "noise/protocol.h"
#include "vyn_conf.h"
#include "vyn_conf_ip_filter.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pf_filter.h"
#include "vyn_pf_route.h"
#include "vyn_pf_worker.h"
#include "vyn_ring_buffer_fixed.h"

namespace {

struct CipherPair {
    NoiseCipherState *send = nullptr;
    NoiseCipherState *recv = nullptr;
};

// Two key pairs as a completed handshake leaves them: [0] the initiator's, [1] the responder's.
void handshake(CipherPair out[2]) {
    uint8_t priv[2][32], pub[2][32], psk[32];
    for (int i = 0; i < 2; i++) {
        NoiseDHState *dh = nullptr;
        ASSERT_EQ(noise_dhstate_new_by_name(&dh, "25519"), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_dhstate_generate_keypair(dh), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_dhstate_get_keypair(dh, priv[i], 32, pub[i], 32), NOISE_ERROR_NONE);
        noise_dhstate_free(dh);
    }
    memset(psk, 0x5a, sizeof psk);
    NoiseHandshakeState *hs[2] = {nullptr, nullptr};
    const int roles[2] = {NOISE_ROLE_INITIATOR, NOISE_ROLE_RESPONDER};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(noise_handshakestate_new_by_name(&hs[i], "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s",
                                                   roles[i]),
                  NOISE_ERROR_NONE);
        ASSERT_EQ(noise_handshakestate_set_pre_shared_key(hs[i], psk, 32), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_dhstate_set_keypair_private(
                      noise_handshakestate_get_local_keypair_dh(hs[i]), priv[i], 32),
                  NOISE_ERROR_NONE);
    }
    ASSERT_EQ(noise_dhstate_set_public_key(noise_handshakestate_get_remote_public_key_dh(hs[0]),
                                           pub[1], 32),
              NOISE_ERROR_NONE);
    for (auto *h : hs) ASSERT_EQ(noise_handshakestate_start(h), NOISE_ERROR_NONE);
    for (int m = 0; m < 2; m++) {
        uint8_t buf[256];
        NoiseBuffer msg;
        noise_buffer_set_output(msg, buf, sizeof buf);
        ASSERT_EQ(noise_handshakestate_write_message(hs[m], &msg, nullptr), NOISE_ERROR_NONE);
        NoiseBuffer in;
        noise_buffer_set_input(in, buf, msg.size);
        ASSERT_EQ(noise_handshakestate_read_message(hs[1 - m], &in, nullptr), NOISE_ERROR_NONE);
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(noise_handshakestate_split(hs[i], &out[i].send, &out[i].recv), NOISE_ERROR_NONE);
        noise_handshakestate_free(hs[i]);
    }
}

TEST(NoiseCipherAt, MatchesTheStatefulCipherAndLeavesFailuresUntouched) {
    CipherPair p[2];
    ASSERT_NO_FATAL_FAILURE(handshake(p));
    // A peer that keeps one nonce per frame (the stateful cipher) reads what the data path
    // seals with the frame counter, and the other way round.
    const uint64_t nonces[] = {0, 1, 7, 1000000, (uint64_t{1} << 40) + 3};
    for (uint64_t n : nonces) {
        std::vector<uint8_t> a(100 + 16, 0x42), b(100 + 16, 0x42);
        ASSERT_EQ(noise_cipherstate_set_nonce(p[0].send, n), NOISE_ERROR_NONE);
        NoiseBuffer buf;
        noise_buffer_set_inout(buf, a.data(), 100, a.size());
        ASSERT_EQ(noise_cipherstate_encrypt(p[0].send, &buf), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_cipherstate_encrypt_at(p[0].send, n, b.data(), 100), NOISE_ERROR_NONE);
        EXPECT_EQ(a, b) << n;
        const std::vector<uint8_t> sealed = b;
        EXPECT_EQ(noise_cipherstate_decrypt_at(p[1].recv, n + 1, b.data(), b.size()),
                  NOISE_ERROR_MAC_FAILURE);
        EXPECT_EQ(b, sealed) << "a failed open leaves the frame for another key";
        ASSERT_EQ(noise_cipherstate_decrypt_at(p[1].recv, n, b.data(), b.size()), NOISE_ERROR_NONE);
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 100),
                  std::vector<uint8_t>(100, 0x42));
    }
    uint8_t x[32] = {0};
    EXPECT_EQ(noise_cipherstate_encrypt_at(p[0].send, ~uint64_t{0}, x, 16),
              NOISE_ERROR_INVALID_NONCE);
    EXPECT_EQ(noise_cipherstate_decrypt_at(p[1].recv, 0, x, 15), NOISE_ERROR_INVALID_LENGTH);
    for (auto &c : p) {
        noise_cipherstate_free(c.send);
        noise_cipherstate_free(c.recv);
    }
}

// The window against a plain model: a counter is taken once, unless it is the window's width
// or more behind the newest one taken.
TEST(NoiseReplayWindow, AgreesWithAModelOnReorderedRepeatedAndOldCounters) {
    auto slot = std::make_unique<vyn_noise_slot>();
    memset(slot.get(), 0, sizeof(*slot));
    std::set<uint64_t> seen;
    uint64_t top = 0;
    std::mt19937_64 rng(7);
    uint64_t head = 0;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 300000; i++) {
        head += rng() % 3;
        const uint64_t back = rng() % 5 == 0 ? rng() % 6000 : rng() % 64;
        const uint64_t c = back > head ? 0 : head - back;
        const bool model =
            !(top > VYN_NOISE_REPLAY_WINDOW && c < top - VYN_NOISE_REPLAY_WINDOW) && !seen.count(c);
        ASSERT_EQ(vyn_noise_replay_check(slot.get(), c), model) << i << " counter " << c;
        ASSERT_EQ(vyn_noise_replay_accept(slot.get(), c), model) << i << " counter " << c;
        if (model) {
            seen.insert(c);
            top = std::max(top, c + 1);
            accepted++;
        } else {
            refused++;
        }
    }
    EXPECT_GT(accepted, 100000);
    EXPECT_GT(refused, 10000);
    EXPECT_GE(VYN_NOISE_REPLAY_WINDOW, 2048u);
    // Far jumps: the whole window moves on.
    EXPECT_TRUE(vyn_noise_replay_accept(slot.get(), top + 1000000));
    EXPECT_FALSE(vyn_noise_replay_accept(slot.get(), top));
    EXPECT_TRUE(vyn_noise_replay_accept(slot.get(), top + 1000000 - 100));
}

TEST(NoiseReplayWindow, RacingThreadsTakeEachCounterAtMostOnce) {
    auto slot = std::make_unique<vyn_noise_slot>();
    memset(slot.get(), 0, sizeof(*slot));
    constexpr uint64_t kCounters = 200000;
    std::vector<std::atomic<int>> taken(kCounters);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<uint64_t>(t));
            for (uint64_t c = 0; c < kCounters; c++) {
                // Each thread walks the same stream with small local reordering.
                const uint64_t k = std::min(kCounters - 1, c + rng() % 8);
                if (vyn_noise_replay_accept(slot.get(), k)) taken[k]++;
            }
        });
    }
    for (auto &th : threads) th.join();
    uint64_t total = 0;
    for (auto &t : taken) {
        ASSERT_LE(t.load(), 1);
        total += static_cast<uint64_t>(t.load());
    }
    EXPECT_GT(total, kCounters / 2);
}

// Two cores, 1 and 2, each with the other as a peer, keyed by one handshake.
class NoiseChain : public ::testing::Test {
  protected:
    void SetUp() override {
        for (uint64_t local = 1; local <= 2; local++) {
            vyn_conf conf;
            fixture::default_conf(&conf, "");
            conf.crypto = VYN_CRYPTO_NOISE;
            conf.pf_worker_count = 2;
            fixture::Options opt;
            opt.local_id = local;
            for (uint64_t i = 1; i <= 3; i++) {
                fixture::Peer p;
                p.id = i;
                p.tun4 = "10.1.0." + std::to_string(i);
                opt.nodes.push_back(p);
            }
            vyn_core *c = fixture::create(conf, opt);
            ASSERT_NE(c, nullptr);
            core[local - 1] = c;
            attach_loopback_sockets(c);
            ASSERT_EQ(c->tun_drv->open(c), 0);
            chain[local - 1] = vyn_pf_chain_build(c);
            ASSERT_NE(chain[local - 1], nullptr);
            for (uint64_t i = 1; i <= 3; i++) {
                if (i != local) reach_at(c, vyn_node_find(c, i), rx[2 - local]);
            }
        }
        ASSERT_NO_FATAL_FAILURE(key(0));
    }
    void TearDown() override {
        for (int i = 0; i < 2; i++) {
            if (chain[i] != nullptr) {
                vyn_pf_release(core[i], chain[i]);
                vyn_pf_array_free(chain[i]);
            }
            fixture::destroy(core[i]);
        }
    }
    vyn_node *peer(int side) { return vyn_node_find(core[side], side == 0 ? 2 : 1); }
    // A fresh key pair in slot i of both sides, made active.
    void key(int i) {
        CipherPair p[2];
        ASSERT_NO_FATAL_FAILURE(handshake(p));
        for (int s = 0; s < 2; s++) {
            vyn_node *n = peer(s);
            vyn_noise_slot_install(core[s], n, i, p[s].send, p[s].recv);
            vyn_noise_slot_activate(n, i);
            n->handshake_status = 2;
        }
    }
    // A tun packet of side 0 for node 2, as it leaves on the wire (empty when none left).
    Packet seal(const Packet &ip) {
        Packet frame(VYN_IPFRAME_HEADER + ip.size() + 128);
        memcpy(frame.data() + VYN_IPFRAME_HEADER, ip.data(), ip.size());
        auto *f = reinterpret_cast<vyn_payload16 *>(frame.data());
        vyn_payload16_set_size(f, static_cast<uint16_t>(VYN_IPFRAME_HEADER + ip.size()));
        vyn_pf_tun(core[0], chain[0], f);
        return rx[1].take(100);
    }
    // A frame arriving at side 1; the packet its tun device receives (empty when dropped).
    Packet open(Packet frame) {
        frame.resize(frame.size() + 64);
        vyn_sockaddress src{};
        vyn_pf_inet(core[1], chain[1], reinterpret_cast<vyn_payload16 *>(frame.data()), &src);
        return read_packet(fixture::tun_peer(core[1]), 50);
    }
    uint64_t drops(int side, int reason) { return core[side]->drops.count[reason]; }
    vyn_core *core[2] = {nullptr, nullptr};
    vyn_pf_array *chain[2] = {nullptr, nullptr};
    Receiver rx[2]{Receiver(false), Receiver(false)};  // where side 0 and side 1 are reached
};

uint64_t counter_of(const Packet &frame) {
    uint64_t v;
    memcpy(&v, &frame[24], 8);
    return v;
}

TEST_F(NoiseChain, FramesAreSealedWithTheirCounterAndOpenOnce) {
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 300, 0x77);
    std::vector<Packet> wire;
    for (int i = 0; i < 4; i++) {
        wire.push_back(seal(ip));
        ASSERT_EQ(wire.back().size(), VYN_IPFRAME_HEADER + ip.size() + 16);
        EXPECT_EQ(counter_of(wire.back()), static_cast<uint64_t>(i));
        EXPECT_EQ(
            std::search(wire.back().begin(), wire.back().end(), ip.begin() + 28, ip.begin() + 60),
            wire.back().end())
            << "no plaintext on the wire";
    }
    EXPECT_EQ(peer(0)->bytes_since_rekey, 4 * ip.size());
    // Reordered inside the window: every frame opens, each once.
    for (int i : {2, 0, 3, 1}) EXPECT_EQ(open(wire[i]), ip) << i;
    for (int i : {0, 3}) EXPECT_TRUE(open(wire[i]).empty()) << "replay of " << i;
    EXPECT_EQ(drops(1, VYN_DROP_REPLAY), 2u);
    EXPECT_EQ(peer(1)->last_recv_counter, 3u);

    // A forged frame (one bit of the ciphertext, or the counter) is refused and does not use
    // up the counter of the genuine one.
    Packet next = seal(ip);
    Packet forged = next;
    forged[40] ^= 1;
    EXPECT_TRUE(open(forged).empty());
    Packet moved = next;
    moved[24] ^= 0x10;
    EXPECT_TRUE(open(moved).empty());
    EXPECT_EQ(peer(1)->decrypt_failures, 2u);
    EXPECT_EQ(drops(1, VYN_DROP_DECRYPT), 2u);
    EXPECT_EQ(open(next), ip);

    // Far behind the newest counter: out of the window.
    Packet old = seal(ip);
    for (uint64_t i = 0; i < VYN_NOISE_REPLAY_WINDOW + 1; i++) seal(ip);
    EXPECT_EQ(open(seal(ip)), ip);
    EXPECT_TRUE(open(old).empty());
}

TEST_F(NoiseChain, UnkeyedPeersCarryNothing) {
    peer(0)->handshake_status = 0;
    EXPECT_TRUE(seal(ipv4_packet("10.1.0.1", "10.1.0.2", 50)).empty());
    EXPECT_EQ(drops(0, VYN_DROP_NOT_KEYED), 1u);
    // A re-key in progress keeps the active slot serving.
    peer(0)->rekey_state = PENDING_P2;
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 50);
    Packet w = seal(ip);
    ASSERT_FALSE(w.empty());
    peer(1)->handshake_status = 0;
    EXPECT_TRUE(open(w).empty());
    peer(1)->rekey_state = INPROGRESS_P2;
    EXPECT_EQ(open(w), ip);
    // Node 3 never completed a handshake with either side.
    EXPECT_TRUE(seal(ipv4_packet("10.1.0.1", "10.1.0.3", 50)).empty());
}

// Frames from the network meet the IP filter once the cipher module has opened them: a rule on
// the inner packet holds, which it could not on the sealed bytes.
TEST_F(NoiseChain, NetworkFramesAreFilteredAfterTheyAreOpened) {
    vyn_pf_release(core[1], chain[1]);
    vyn_pf_array_free(chain[1]);
    core[1]->conf->pf_filter = 1;
    chain[1] = vyn_pf_chain_build(core[1]);
    ASSERT_NE(chain[1], nullptr);
    const std::string text = R"({"ip-filter-conf": [{"ruleId": 1, "action": "deny",
        "protocol": "icmp", "src-subnet-v4": "10.1.0.1", "src-subnet-v4-netmask": "255.255.255.255"}]})";
    json_object *doc = vyn_json_parse_text(text.c_str());
    ASSERT_NE(doc, nullptr);
    core[1]->ip_filters->count = 0;
    ASSERT_GE(ip_filter_config_from_json(core[1], doc, core[1]->ip_filters), 0);
    json_object_put(doc);
    vyn_pf_filter_flush(core[1]);

    Packet icmp = ipv4_packet("10.1.0.1", "10.1.0.2", 40, 0x21);
    icmp[9] = 1;
    const Packet udp = ipv4_packet("10.1.0.1", "10.1.0.2", 40, 0x21);
    const uint64_t filtered = drops(1, VYN_DROP_FILTERED);
    EXPECT_TRUE(open(seal(icmp)).empty());
    EXPECT_EQ(drops(1, VYN_DROP_FILTERED), filtered + 1);
    EXPECT_EQ(open(seal(udp)), udp);
    EXPECT_EQ(drops(1, VYN_DROP_FILTERED), filtered + 1);
    EXPECT_EQ(drops(1, VYN_DROP_DECRYPT), 0u) << "both frames opened";
}

TEST_F(NoiseChain, GraceSlotOpensLateFramesOfThePreviousKeys) {
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 120);
    Packet late = seal(ip);
    Packet late2 = seal(ip);
    ASSERT_NO_FATAL_FAILURE(key(1));
    Packet fresh = seal(ip);
    EXPECT_EQ(counter_of(fresh), 0u) << "new keys start a new counter";
    EXPECT_EQ(open(fresh), ip);
    EXPECT_TRUE(open(late).empty()) << "no grace: the previous keys are not used";
    for (int s = 0; s < 2; s++) peer(s)->rekey_state = REKEY_GRACE;
    EXPECT_EQ(open(late), ip);
    EXPECT_TRUE(open(late).empty()) << "the grace slot keeps its own window";
    for (int s = 0; s < 2; s++) peer(s)->rekey_state = REKEY_NONE;
    EXPECT_TRUE(open(late2).empty());
}

TEST_F(NoiseChain, RelayTrailerMovesBehindTheTag) {
    vyn_node *d = peer(0);
    d->relay_mode = VYN_RELAY_FORCE;
    d->relay_routes[0][0] = 2;  // one hop: the destination itself, so the frame reaches rx[1]
    d->relay_hops[0] = 1;
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 90);
    Packet w = seal(ip);
    ASSERT_EQ(w.size(), VYN_IPFRAME_HEADER + ip.size() + 16 + 16);
    EXPECT_EQ(w[3] & VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY, VYN_PAYLOAD_SUB_TYPE_IPFRAME_RELAY);
    const uint8_t *t = &w[VYN_IPFRAME_HEADER + ip.size() + 16];
    EXPECT_EQ(t[7], 2);
    EXPECT_EQ(t[15], 1);
    EXPECT_EQ(open(w), ip);
}

// Frames that side 1's first worker holds in its queue, as the select thread leaves them.
void queue_frames(vyn_worker *w, const std::vector<Packet> &frames) {
    for (size_t i = 0; i < frames.size(); i++) {
        auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_push(w->receive_queue));
        ASSERT_NE(slot, nullptr);
        memset(&slot->src, 0, sizeof(slot->src));
        slot->kind = VYN_QUEUE_KIND_RECEIVED;
        memcpy(slot->frame, frames[i].data(), frames[i].size());
        vyn_pf_worker_offer(slot, static_cast<uint32_t>(i + 1));
        vyn_ring_buffer_fixed_push_submit(w->receive_queue);
    }
}

// A worker with nothing of its own opens frames at the back of a busy one's queue while the
// busy one passes them from the front: every frame reaches the device once and in order, and
// what the helper refuses is counted as the chain counts it.
TEST_F(NoiseChain, FramesOpenedAheadByAnotherWorkerArriveOnceAndInOrder) {
    vyn_worker *owner = core[1]->pf_workers[0];
    vyn_worker *helper = core[1]->pf_workers[1];
    auto run = [&](size_t count, bool at_once) {
        // A frame opened before, to come again among the others.
        const Packet before = ipv4_packet("10.1.0.1", "10.1.0.2", 60, 0xee);
        const Packet seen = seal(before);
        ASSERT_EQ(open(seen), before);
        std::vector<Packet> ips, wire;
        for (size_t i = 0; i < count; i++) {
            ips.push_back(
                ipv4_packet("10.1.0.1", "10.1.0.2", 100 + i % 500, static_cast<uint8_t>(i)));
            wire.push_back(seal(ips.back()));
            ASSERT_FALSE(wire.back().empty());
        }
        // A forged frame and the replay among them.
        wire[count - 4][40] ^= 1;
        wire[count - 3] = seen;
        const uint64_t decrypt = drops(1, VYN_DROP_DECRYPT), replay = drops(1, VYN_DROP_REPLAY);
        ASSERT_NO_FATAL_FAILURE(queue_frames(owner, wire));
        int ahead = 0;
        if (at_once) {
            std::thread helping([&] {
                while (!vyn_ring_buffer_fixed_empty(owner->receive_queue)) {
                    ahead += vyn_pf_worker_help(helper);
                }
            });
            while (!vyn_ring_buffer_fixed_empty(owner->receive_queue)) vyn_pf_worker_pass(owner);
            helping.join();
        } else {
            ahead = vyn_pf_worker_help(helper);
            EXPECT_EQ(ahead, static_cast<int>(count)) << "the whole queue, from its back";
            vyn_pf_worker_pass(owner);
        }
        for (size_t i = 0; i < count; i++) {
            if (i == count - 4 || i == count - 3) continue;
            ASSERT_EQ(read_packet(fixture::tun_peer(core[1]), 1000), ips[i]) << i;
        }
        EXPECT_TRUE(read_packet(fixture::tun_peer(core[1]), 50).empty());
        EXPECT_EQ(drops(1, VYN_DROP_DECRYPT), decrypt + 1);
        EXPECT_EQ(drops(1, VYN_DROP_REPLAY), replay + 1);
        std::cout << "[ figures  ] " << ahead << " of " << count << " opened ahead\n";
    };
    ASSERT_NO_FATAL_FAILURE(run(24, false));
    ASSERT_NO_FATAL_FAILURE(run(2000, true));
}

// A full queue of one peer's frames holds more of them than the replay window spans. The helper
// starts at the back, with the newest frames: were it to open those, the slot's window would
// move past the oldest ones before their worker reached them, and each would be refused as a
// replay. Every frame arrives, in order, and none is refused, with the helper opening the
// whole queue at once or both workers at work together.
TEST_F(NoiseChain, OpeningAheadAFullQueueOfOnePeerRefusesNoFrameAsAReplay) {
    vyn_worker *owner = core[1]->pf_workers[0];
    vyn_worker *helper = core[1]->pf_workers[1];
    const uint32_t full = owner->receive_queue->mask;
    ASSERT_GT(full, VYN_NOISE_REPLAY_WINDOW);
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "both at work" : "the helper first");
        std::vector<Packet> ips, wire;
        for (uint32_t i = 0; i < full; i++) {
            ips.push_back(
                ipv4_packet("10.1.0.1", "10.1.0.2", 40 + i % 200, static_cast<uint8_t>(i)));
            wire.push_back(seal(ips.back()));
            ASSERT_FALSE(wire.back().empty());
        }
        ASSERT_NO_FATAL_FAILURE(queue_frames(owner, wire));
        ASSERT_TRUE(vyn_ring_buffer_fixed_free(owner->receive_queue) == 0) << "the queue is full";
        int ahead = 0;
        if (at_once) {
            std::thread helping([&] {
                while (!vyn_ring_buffer_fixed_empty(owner->receive_queue)) {
                    ahead += vyn_pf_worker_help(helper);
                }
            });
            while (!vyn_ring_buffer_fixed_empty(owner->receive_queue)) vyn_pf_worker_pass(owner);
            helping.join();
        } else {
            ahead = vyn_pf_worker_help(helper);
            EXPECT_GE(ahead, static_cast<int>(VYN_NOISE_REPLAY_WINDOW) - 1)
                << "what lies within the oldest frame's window is opened ahead";
            while (!vyn_ring_buffer_fixed_empty(owner->receive_queue)) vyn_pf_worker_pass(owner);
        }
        for (uint32_t i = 0; i < full; i++) {
            ASSERT_EQ(read_packet(fixture::tun_peer(core[1]), 1000), ips[i]) << i;
        }
        EXPECT_EQ(drops(1, VYN_DROP_REPLAY), 0u);
        EXPECT_EQ(drops(1, VYN_DROP_DECRYPT), 0u);
        std::cout << "[ figures  ] " << ahead << " of " << full << " opened ahead\n";
    }
}

// Each thread keeps its cipher context keyed for the last state and direction it used. A
// re-key whose new state stands where the old one stood (here: the very states keyed anew, as
// a state made at a freed one's address would be) must not find that context ready: the next
// frame is sealed under the new key, and a frame of the new key opens.
TEST_F(NoiseChain, AReKeyAtTheOldStatesAddressSealsAndOpensUnderTheNewKey) {
    auto *send = static_cast<NoiseCipherState *>(peer(0)->cipher[0][0]);
    auto *recv = static_cast<NoiseCipherState *>(peer(1)->cipher[0][1]);
    EXPECT_NE(send->generation, 0u);
    // The same key in a state of the test's own, at another address.
    auto reference = [](const uint8_t key[32]) {
        NoiseCipherState *r = noise_internal::cipherstate_new();
        EXPECT_EQ(noise_internal::cipherstate_init_key(r, key), NOISE_ERROR_NONE);
        return std::unique_ptr<NoiseCipherState, int (*)(NoiseCipherState *)>(
            r, noise_cipherstate_free);
    };
    // Whether the frame's packet opens under the key (on a copy).
    auto opens_under = [](const Packet &frame, const NoiseCipherState *key) {
        Packet copy(frame.begin() + VYN_IPFRAME_HEADER, frame.end());
        return noise_cipherstate_decrypt_at(key, counter_of(frame), copy.data(), copy.size()) ==
               NOISE_ERROR_NONE;
    };
    auto rekey_in_place = [&](uint8_t fill) {
        uint8_t key[32];
        memset(key, fill, sizeof key);
        ASSERT_EQ(noise_internal::cipherstate_init_key(send, key), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_internal::cipherstate_init_key(recv, key), NOISE_ERROR_NONE);
    };
    const Packet ip = ipv4_packet("10.1.0.1", "10.1.0.2", 80, 0x3c);

    // Sealing: two frames in a row on this thread, with the re-key between them.
    const auto old_key = reference(send->key);
    const Packet before = seal(ip);
    ASSERT_NO_FATAL_FAILURE(rekey_in_place(0x11));
    const auto new_key = reference(send->key);
    const Packet after = seal(ip);
    ASSERT_FALSE(after.empty());
    ASSERT_TRUE(opens_under(before, old_key.get()));
    EXPECT_TRUE(opens_under(after, new_key.get())) << "sealed under the new key";
    EXPECT_FALSE(opens_under(after, old_key.get()));

    // Opening: a frame of the next key, made before this thread opens one under the current key.
    uint8_t next[32];
    memset(next, 0x22, sizeof next);
    const auto next_key = reference(next);
    Packet later = after;
    const uint64_t counter = counter_of(after) + 1;
    memcpy(&later[24], &counter, 8);
    memcpy(later.data() + VYN_IPFRAME_HEADER, ip.data(), ip.size());
    ASSERT_EQ(noise_cipherstate_encrypt_at(next_key.get(), counter,
                                           later.data() + VYN_IPFRAME_HEADER, ip.size()),
              NOISE_ERROR_NONE);
    ASSERT_EQ(open(after), ip);
    ASSERT_NO_FATAL_FAILURE(rekey_in_place(0x22));
    EXPECT_EQ(open(later), ip) << "opened under the new key";
    EXPECT_EQ(drops(1, VYN_DROP_DECRYPT), 0u);
}

}  // namespace
