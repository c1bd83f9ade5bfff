// The handshake worker between two engine cores in one process: frames cross on loopback UDP,
// each core's worker runs its turns on a fake clock. Both roles, the default and the Kyber
// pre-shared key, the enterprise mismatch, the 20-second resend and restart, a static key that
// is not the configured one, and a restart after completion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "fake_clock.h"
#include "noise/protocol.h"
#include "vyn_keys.h"
#include "vyn_node.h"
#include "vyn_noise_frames.h"
#include "vyn_noise_handshake_worker.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

struct Options {
    bool enterprise[2] = {false, false};  // core switch and the peer's byte, per side
    bool fallback = false;
    bool wrong_static_key_at_responder = false;
    bool rekey = false;  // light re-keying every 60 seconds, grace 5 seconds
};

class Handshake : public ::testing::Test {
  protected:
    void make(const Options &o) {
        uint8_t priv[2][32], pub[2][32];
        for (int i = 0; i < 2; i++) {
            NoiseDHState *dh = nullptr;
            ASSERT_EQ(noise_dhstate_new_by_name(&dh, "25519"), NOISE_ERROR_NONE);
            ASSERT_EQ(noise_dhstate_generate_keypair(dh), NOISE_ERROR_NONE);
            ASSERT_EQ(noise_dhstate_get_keypair(dh, priv[i], 32, pub[i], 32), NOISE_ERROR_NONE);
            noise_dhstate_free(dh);
        }
        for (int s = 0; s < 2; s++) {
            vyn_conf conf;
            fixture::default_conf(&conf, "");
            conf.crypto = VYN_CRYPTO_NOISE;
            // Enterprise peers without post-quantum signature keys take the classic frames.
            conf.non_pqc_fallback = 1;
            if (o.rekey) {
                conf.pqc_rekey_mode = 1;
                conf.pqc_rekey_interval = 60;
                conf.pqc_rekey_grace = 5;
            }
            fixture::Options opt;
            opt.local_id = static_cast<uint64_t>(s + 1);
            for (uint64_t i = 1; i <= 2; i++) {
                fixture::Peer p;
                p.id = i;
                p.tun4 = "10.1.0." + std::to_string(i);
                opt.nodes.push_back(p);
            }
            core[s] = fixture::create(conf, opt);
            ASSERT_NE(core[s], nullptr);
            attach_loopback_sockets(core[s]);
            core[s]->enterprise_crypto = o.enterprise[s];
            core[s]->enterprise_crypto_fallback = o.fallback;
            memcpy(core[s]->noise_private_key, priv[s], 32);
            vyn_node *p = peer(s);
            p->enterprise_crypto = o.enterprise[s];
            memcpy(p->noise_public_key, pub[1 - s], 32);
            reach_at(core[s], p, rx[1 - s]);
            worker[s] = vyn_worker_create(&vyn_noise_handshake_worker_mod, core[s]);
            ASSERT_NE(worker[s], nullptr);
            ASSERT_EQ(worker[s]->ctx != nullptr, true);
            core[s]->noise_handshake_worker = worker[s];
        }
        if (o.wrong_static_key_at_responder) peer(1)->noise_public_key[5] ^= 0x40;
    }
    void TearDown() override {
        for (vyn_core *c : core) fixture::destroy(c);
    }
    vyn_node *peer(int s) { return vyn_node_find(core[s], s == 0 ? 2 : 1); }
    // Frames that left toward side s are queued at its worker (unless dropped), then it turns.
    void turn(int s, bool drop_incoming = false) {
        for (Packet p = rx[s].take(5); !p.empty(); p = rx[s].take(5)) {
            sent[1 - s].push_back(p[3]);
            if (drop_incoming) continue;
            vyn_sockaddress src{};
            ASSERT_NE(make_worker_receive_queue_data(
                          worker[s], &src, 0, reinterpret_cast<const vyn_payload16 *>(p.data())),
                      nullptr);
            vyn_ring_buffer_fixed_push_submit(worker[s]->receive_queue);
        }
        vyn_noise_worker_turn(worker[s]);
    }
    void rounds(int n, bool drop_to_initiator = false, bool drop_to_responder = false) {
        for (int i = 0; i < n; i++) {
            turn(0, drop_to_initiator);
            turn(1, drop_to_responder);
        }
    }
    void *active_send(int s) { return peer(s)->cipher[peer(s)->active_cipher][0]; }
    // A frame from node 2 to node 1 as a peer (or someone posing as one) sends it, handed to
    // side 0's worker.
    void inject(Packet f) {
        vyn_sockaddress src{};
        ASSERT_NE(make_worker_receive_queue_data(worker[0], &src, 0,
                                                 reinterpret_cast<const vyn_payload16 *>(f.data())),
                  nullptr);
        vyn_ring_buffer_fixed_push_submit(worker[0]->receive_queue);
        vyn_noise_worker_turn(worker[0]);
    }
    static Packet frame_from_2(uint8_t sub, uint32_t size) {
        Packet f(size, 0);
        f[0] = static_cast<uint8_t>(size >> 8);
        f[1] = static_cast<uint8_t>(size);
        f[2] = VYN_PAYLOAD_HANDSHAKE;
        f[3] = sub;
        f[11] = 2;
        f[19] = 1;
        return f;
    }
    bool complete() { return peer(0)->handshake_status == 2 && peer(1)->handshake_status == 2; }
    int count(int side, uint8_t sub) {
        int n = 0;
        for (uint8_t s : sent[side]) n += s == sub;
        return n;
    }
    // A packet sealed by side 0 opens at side 1 (and the other way): both hold one key pair.
    void expect_traffic() {
        for (int s = 0; s < 2; s++) {
            vyn_node *a = peer(s), *b = peer(1 - s);
            auto *send = static_cast<NoiseCipherState *>(a->cipher[a->active_cipher][0]);
            auto *recv = static_cast<NoiseCipherState *>(b->cipher[b->active_cipher][1]);
            ASSERT_NE(send, nullptr);
            ASSERT_NE(recv, nullptr);
            uint8_t buf[64 + 16] = {0};
            memset(buf, 0x33, 64);
            ASSERT_EQ(noise_cipherstate_encrypt_at(send, 9, buf, 64), NOISE_ERROR_NONE);
            EXPECT_EQ(noise_cipherstate_decrypt_at(recv, 9, buf, sizeof buf), NOISE_ERROR_NONE);
        }
    }
    FakeClock clock{1700000000};
    vyn_core *core[2] = {nullptr, nullptr};
    vyn_worker *worker[2] = {nullptr, nullptr};
    Receiver rx[2]{Receiver(false), Receiver(false)};
    std::vector<uint8_t> sent[2];  // sub types each side sent
};

TEST_F(Handshake, LowerIdInitiatesAndBothCompleteWithTheDefaultKey) {
    make({});
    rounds(3);
    ASSERT_TRUE(complete());
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 1);
    EXPECT_EQ(count(1, NOISE_HANDSHAKE), 1);
    EXPECT_EQ(count(0, NOISE_PSK_INIT) + count(1, NOISE_PSK_INIT), 0) << "no phase-1 frame";
    uint8_t def[32];
    vyn_default_psk(def);
    EXPECT_EQ(0, memcmp(vyn_node_secrets_of(core[0], peer(0))->psk, def, 32));
    expect_traffic();
    // Nothing more is sent while the link stands.
    sent[0].clear();
    sent[1].clear();
    clock.advance_sec(25);
    rounds(2);
    EXPECT_TRUE(sent[0].empty() && sent[1].empty());
}

TEST_F(Handshake, EnterpriseCryptoKeysTheLinkByKyber) {
    Options o;
    o.enterprise[0] = o.enterprise[1] = true;
    make(o);
    rounds(3);
    ASSERT_TRUE(complete());
    EXPECT_EQ(count(0, NOISE_PSK_INIT), 1);
    EXPECT_EQ(count(1, NOISE_PSK_RESP), 1);
    EXPECT_EQ(count(1, NOISE_PSK_INIT), 0) << "the higher id never starts phase 1";
    const uint8_t *k0 = vyn_node_secrets_of(core[0], peer(0))->psk;
    const uint8_t *k1 = vyn_node_secrets_of(core[1], peer(1))->psk;
    EXPECT_EQ(0, memcmp(k0, k1, 32));
    uint8_t def[32];
    vyn_default_psk(def);
    EXPECT_NE(0, memcmp(k0, def, 32));
    EXPECT_EQ(peer(0)->kyber_secret_key, nullptr) << "the secret key goes once it was used";
    expect_traffic();
}

TEST_F(Handshake, EnterpriseMismatchWithoutFallbackNeverCompletes) {
    Options o;
    o.enterprise[0] = true;
    make(o);
    rounds(3);
    EXPECT_FALSE(complete());
    EXPECT_EQ(count(1, NOISE_ERROR), 1);
    EXPECT_EQ(peer(0)->key_status, 1u);
    // The error frame answers a request that is pending: the next phase-1 frame waits for
    // 120 seconds rather than 20.
    clock.advance_sec(119);
    rounds(1);
    EXPECT_EQ(count(0, NOISE_PSK_INIT), 1);
    clock.advance_sec(1);
    rounds(1);
    EXPECT_EQ(count(0, NOISE_PSK_INIT), 2);
    EXPECT_FALSE(complete());
}

TEST_F(Handshake, MessageOneUnansweredRestartsAfterTwentySeconds) {
    make({});
    rounds(2, true);  // the responder's message 2 is lost
    EXPECT_EQ(peer(0)->handshake_status, 1u);
    EXPECT_EQ(peer(1)->handshake_status, 2u);
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 1);
    clock.advance_sec(19);
    rounds(1, true);
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 1) << "no resend before 20 seconds";
    clock.advance_sec(1);
    rounds(3);
    EXPECT_TRUE(complete());
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 2);
    expect_traffic();
}

TEST_F(Handshake, AStaticKeyThatIsNotTheConfiguredOneIsRefused) {
    Options o;
    o.wrong_static_key_at_responder = true;
    make(o);
    rounds(3);
    EXPECT_EQ(peer(1)->handshake_status, 0u);
    EXPECT_EQ(peer(0)->handshake_status, 1u);
    EXPECT_EQ(count(1, NOISE_HANDSHAKE), 0) << "the responder never answers";
    EXPECT_GE(core[1]->drops.count[VYN_DROP_BAD_SIGNATURE], 1u);
    EXPECT_EQ(peer(1)->cipher[0][0], nullptr);
    EXPECT_EQ(peer(1)->cipher[1][0], nullptr);
}

TEST_F(Handshake, ARestartAfterCompletionConvergesOnNewKeys) {
    make({});
    rounds(3);
    ASSERT_TRUE(complete());
    void *first = peer(1)->cipher[peer(1)->active_cipher][0];
    // Side 0 restarts (as after a restart of its instance): a new message 1 arrives at a peer
    // whose handshake is complete.
    vyn_node *p = peer(0);
    p->handshake_status = 0;
    p->key_status = 0;
    p->handshake_start_time = 0;
    rounds(3);
    ASSERT_TRUE(complete());
    EXPECT_NE(peer(1)->cipher[peer(1)->active_cipher][0], first);
    expect_traffic();
}

TEST_F(Handshake, PeersThatNeedPostQuantumFramesFailTheStart) {
    vyn_conf conf;
    fixture::default_conf(&conf, "");
    conf.crypto = VYN_CRYPTO_NOISE;
    fixture::Options opt;
    for (uint64_t i = 1; i <= 2; i++) {
        fixture::Peer p;
        p.id = i;
        p.tun4 = "10.1.0." + std::to_string(i);
        opt.nodes.push_back(p);
    }
    core[0] = fixture::create(conf, opt);
    ASSERT_NE(core[0], nullptr);
    vyn_node_find(core[0], 2)->enterprise_crypto = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vyn_worker_create(&vyn_noise_handshake_worker_mod, core[0]), nullptr);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("post-quantum handshake frames not available"),
        std::string::npos);
    core[0]->conf->non_pqc_fallback = 1;
    worker[0] = vyn_worker_create(&vyn_noise_handshake_worker_mod, core[0]);
    EXPECT_NE(worker[0], nullptr);
    core[0]->noise_handshake_worker = worker[0];
}

TEST_F(Handshake, LightReKeysOnTheIntervalWithAGracePeriod) {
    Options o;
    o.rekey = true;
    make(o);
    rounds(3);
    ASSERT_TRUE(complete());
    void *first = active_send(0);
    clock.advance_sec(59);
    rounds(2);
    EXPECT_EQ(active_send(0), first) << "not before the interval";
    clock.advance_sec(1);
    rounds(2);
    ASSERT_TRUE(complete());
    EXPECT_NE(active_send(0), first);
    EXPECT_EQ(peer(0)->rekey_state, REKEY_GRACE);
    EXPECT_EQ(peer(1)->rekey_state, REKEY_GRACE);
    EXPECT_EQ(peer(0)->cipher[peer(0)->active_cipher ^ 1][0], first) << "kept for the grace";
    expect_traffic();
    clock.advance_sec(5);
    rounds(1);
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(peer(s)->rekey_state, REKEY_NONE);
        EXPECT_EQ(peer(s)->cipher[peer(s)->active_cipher ^ 1][0], nullptr);
        EXPECT_EQ(peer(s)->rekey_count, 1u);
    }
    // The next re-key comes an interval after the grace end, not earlier.
    void *second = active_send(0);
    clock.advance_sec(59);
    rounds(2);
    EXPECT_EQ(active_send(0), second);
    clock.advance_sec(1);
    rounds(2);
    EXPECT_NE(active_send(0), second);
    expect_traffic();
}

TEST_F(Handshake, UnansweredReKeysKeepTheOldKeysAndTheFourthTimeOutGivesUp) {
    Options o;
    o.rekey = true;
    make(o);
    rounds(3);
    ASSERT_TRUE(complete());
    void *keys = active_send(0);
    clock.advance_sec(60);
    for (uint64_t attempt = 1; attempt <= 4; attempt++) {
        rounds(1, false, true);  // fires (or retries): message 1 is lost
        EXPECT_EQ(peer(0)->rekey_state, INPROGRESS_P2) << attempt;
        clock.advance_sec(20);
        rounds(1, false, true);
        EXPECT_EQ(peer(0)->rekey_state, REKEY_NONE) << attempt;
        EXPECT_EQ(peer(0)->handshake_status, 2u);
        EXPECT_EQ(peer(0)->rekey_retries, attempt == 4 ? 0u : attempt);
        EXPECT_EQ(active_send(0), keys) << "traffic keeps its keys";
        clock.advance_sec(5);
    }
    rounds(3);
    EXPECT_NE(active_send(0), keys) << "the next attempt gets through";
    expect_traffic();
}

TEST_F(Handshake, ARestartedResponderAsksTheInitiatorToStartOver) {
    make({});
    rounds(3);
    ASSERT_TRUE(complete());
    void *keys = active_send(0);
    // Side 1 lost its handshake state (as a restarted instance would).
    vyn_node *p = peer(1);
    p->handshake_status = 0;
    p->key_status = 0;
    clock.advance_sec(60);
    rounds(4);
    EXPECT_TRUE(complete());
    EXPECT_NE(active_send(0), keys);
    expect_traffic();
}

TEST_F(Handshake, ForgedResetRequestsAndErrorFramesChangeNothing) {
    make({});
    rounds(3);
    ASSERT_TRUE(complete());
    void *keys = active_send(0);
    uint8_t psk[32];
    memcpy(psk, vyn_node_secrets_of(core[0], peer(0))->psk, 32);
    // An unsigned request while the peer's frames open and it reports a complete handshake.
    Packet ping = frame_from_2(NOISE_PING, VYN_NOISE_PING_SIZE);
    ping[28] = 255;
    ping[29 + 5] = 0x03;
    ping[29 + 6] = 0x2B;
    ping[29 + 7] = 0xF8;
    inject(ping);
    // The same with a signature by a key that is not node 2's.
    ping[21] = 1;
    for (int i = 0; i < 64; i++) ping[165 + i] = static_cast<uint8_t>(i * 31 + 7);
    inject(ping);
    EXPECT_EQ(peer(0)->handshake_status, 2u);
    EXPECT_EQ(active_send(0), keys);
    EXPECT_EQ(core[0]->drops.count[VYN_DROP_BAD_SIGNATURE], 2u);
    // An enterprise error frame while no phase-1 exchange runs.
    Packet error = frame_from_2(NOISE_ERROR, VYN_NOISE_ERROR_SIZE);
    error[20] = 1;
    memcpy(&error[21], "mismatch", 8);
    error[277] = 255;
    inject(error);
    EXPECT_EQ(peer(0)->key_status, 2u);
    EXPECT_EQ(0, memcmp(vyn_node_secrets_of(core[0], peer(0))->psk, psk, 32));
    // Frames shorter than their sub type are dropped before they are read.
    const uint64_t before = core[0]->drops.count[VYN_DROP_TRUNCATED];
    for (uint8_t sub :
         {NOISE_HANDSHAKE, NOISE_PING, NOISE_PONG, NOISE_PSK_INIT, NOISE_PSK_RESP, NOISE_ERROR}) {
        inject(frame_from_2(sub, 40));
    }
    EXPECT_EQ(core[0]->drops.count[VYN_DROP_TRUNCATED], before + 6);
    EXPECT_TRUE(complete());
}

}  // namespace
