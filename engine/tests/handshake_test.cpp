// The handshake worker between two engine cores in one process: frames cross on loopback UDP
// (the large post-quantum ones as fragments, put together by each core's reassembly code), each
// core's worker runs its turns on a fake clock. Both roles, the default and the Kyber
// pre-shared key, the enterprise mismatch, the 20-second resend and restart, a responder without
// a path back, a static key that is not the configured one, a restart after completion, and the
// post-quantum road: its KEMs and signature schemes, the fallback to the classic frames, and
// frames at and past their bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "ed25519/ed25519.h"
#include "fake_clock.h"
#include "noise/protocol.h"
#include "oqs/oqs.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_crypto_ds.h"
#include "vyn_crypto_kem.h"
#include "vyn_keys.h"
#include "vyn_node.h"
#include "vyn_noise_frames.h"
#include "vyn_noise_handshake_worker.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pqc_algo.h"
#include "vyn_primary_worker.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_time.h"
#include "vyn_worker.h"

namespace {

struct Options {
    bool enterprise[2] = {false, false};  // core switch and the peer's byte, per side
    bool fallback = false;
    bool wrong_static_key_at_responder = false;
    bool rekey = false;  // light re-keying every 60 seconds, grace 5 seconds
    // The post-quantum road, per side: its KEM type (0 keeps the classic frames), its signature
    // type, whether it holds its own signature secret key and the peer's public key.
    uint32_t kem[2] = {0, 0};
    uint32_t ds[2] = {0, 0};
    bool own_sign_key[2] = {false, false};
    bool peer_sign_key[2] = {false, false};
    bool non_pqc_fallback = true;
};

// A post-quantum signature key pair of a scheme.
struct SignKeys {
    std::vector<uint8_t> pub, priv;
};

SignKeys sign_keys(uint32_t ds) {
    const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(static_cast<int32_t>(ds));
    if (row == nullptr) return {};
    OQS_SIG *sig = OQS_SIG_new(row->oqs_name);
    if (sig == nullptr) return {};
    SignKeys k{std::vector<uint8_t>(sig->length_public_key),
               std::vector<uint8_t>(sig->length_secret_key)};
    if (OQS_SIG_keypair(sig, k.pub.data(), k.priv.data()) != OQS_SUCCESS) k = {};
    OQS_SIG_free(sig);
    return k;
}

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
            conf.non_pqc_fallback = o.non_pqc_fallback ? 1 : 0;
            conf.pqc_kem_algo_type = o.kem[s];
            conf.pqc_ds_algo_type = o.ds[s];
            conf.reassembly_worker = 1;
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
            if (o.ds[s] != 0) {
                keys[s] = sign_keys(o.ds[s]);
                ASSERT_FALSE(keys[s].pub.empty());
            }
            if (o.own_sign_key[s]) {
                core[s]->conf->pqc_sign_private_key = keys[s].priv.data();
                core[s]->conf->pqc_sign_private_key_len = keys[s].priv.size();
            }
            ASSERT_NE(core[s]->reassembly_worker, nullptr);
            worker[s] = vyn_worker_create(&vyn_noise_handshake_worker_mod, core[s]);
            ASSERT_NE(worker[s], nullptr);
            ASSERT_EQ(worker[s]->ctx != nullptr, true);
            core[s]->noise_handshake_worker = worker[s];
        }
        if (o.wrong_static_key_at_responder) peer(1)->noise_public_key[5] ^= 0x40;
        for (int s = 0; s < 2; s++) {
            if (o.peer_sign_key[s]) give_sign_key(s, keys[1 - s].pub);
        }
    }
    // Side s holds `pub` as the peer's post-quantum signature key.
    void give_sign_key(int s, const std::vector<uint8_t> &pub) {
        vyn_node *p = peer(s);
        auto *k = static_cast<vyn_node_pqc_ds_keys *>(p->pqc_ds_keys);
        if (k == nullptr) {
            k = static_cast<vyn_node_pqc_ds_keys *>(vyn_heap_zalloc(core[s]->heap, sizeof *k));
            ASSERT_NE(k, nullptr);
            p->pqc_ds_keys = k;
        }
        vyn_node_pqc_ds_keys_free(k);
        ASSERT_EQ(vyn_node_pqc_ds_keys_alloc(k, pub.size()), 0);
        memcpy(k->key, pub.data(), pub.size());
        k->present = 1;
    }
    void TearDown() override {
        for (vyn_core *c : core) {
            // The configuration's key buffer is this test's.
            if (c != nullptr) c->conf->pqc_sign_private_key = nullptr;
            fixture::destroy(c);
        }
    }
    // A fragment frame goes to the core's reassembly, which hands a complete handshake frame
    // to the worker's reassembly queue (it takes frames only from a running worker).
    void reassemble(int s, const Packet &p, const vyn_sockaddress *from = nullptr) {
        auto *ctx = static_cast<vyn_reassembly_ctx *>(core[s]->reassembly_worker->ctx);
        __atomic_store_n(&worker[s]->state, 1, __ATOMIC_RELEASE);
        vyn_reassembly_handle(ctx, p.data(), static_cast<uint32_t>(p.size()), from);
        __atomic_store_n(&worker[s]->state, 0, __ATOMIC_RELEASE);
    }
    vyn_node *peer(int s) { return vyn_node_find(core[s], s == 0 ? 2 : 1); }
    // Frames that left toward side s are queued at its worker (unless dropped), then it turns.
    void turn(int s, bool drop_incoming = false) {
        for (Packet p = rx[s].take(5); !p.empty(); p = rx[s].take(5)) {
            const bool fragment = p[2] == VYN_PAYLOAD_FRAGMENT;
            if (fragment) fragments[1 - s]++;
            // A fragmented frame counts once, as the sub type it carries.
            if (!fragment) sent[1 - s].push_back(p[3]);
            if (fragment && p[28] == 0 && p[29] == 0) sent[1 - s].push_back(p[25]);
            if (drop_incoming) continue;
            if (fragment) {
                forge_fragments(s, p);
                // The real fragments come from the peer's own socket.
                const vyn_sockaddress from =
                    address(0x0a000001u + static_cast<uint32_t>(1 - s), 9001);
                reassemble(s, p, &from);
                continue;
            }
            vyn_sockaddress src{};
            ASSERT_NE(make_worker_receive_queue_data(
                          worker[s], &src, 0, reinterpret_cast<const vyn_payload16 *>(p.data())),
                      nullptr);
            vyn_ring_buffer_fixed_push_submit(worker[s]->receive_queue);
        }
        // Relayed forged fragments leave side s ahead of the frames of its turn.
        if (flood == Flood::relayed_squat) relay_squat(s);
        vyn_noise_worker_turn(worker[s]);
    }
    // A stranger hands side s relay-by-address frames (under the built-in passcode every node
    // holds) that name its peer's address and carry one small fragment under side s's own id
    // for each session id 64 down to 1, the ids side s is about to use: at first, and again
    // every 20 seconds. Relayed, they would leave from side s's own socket, the address its
    // real fragments come from.
    void relay_squat(int s) {
        if (relay_squatted_at[s] != 0 && clock.sec() - relay_squatted_at[s] < 20) return;
        relay_squatted_at[s] = clock.sec();
        const uint8_t *pass = core[s]->conf->passcode;
        const sockaddr_in &to = rx[1 - s].v4;  // where side s reaches its peer
        for (uint32_t id = 64; id >= 1; id--) {
            ++flood_session;
            clock.advance_usec(100);
            const Packet inner = forged(1 - s, id, 2, 1500);
            Packet f(VYN_UR0_HEADER + inner.size());
            put16(f, 0, static_cast<uint32_t>(f.size()));
            f[2] = VYN_PAYLOAD_RELAY_BY_ADDRESS;
            memcpy(&f[4], &to.sin_addr, 4);
            memcpy(&f[8], &to.sin_port, 2);
            memcpy(&f[10], pass, 4);
            memcpy(&f[14], inner.data(), inner.size());
            std::vector<uint8_t> slot(VYN_QUEUE_SLOT_HEADER_LEN + f.size(), 0);
            auto *q = reinterpret_cast<vyn_queue_slot *>(slot.data());
            q->src = address(0x0a000009u, 7777);
            memcpy(q->frame, f.data(), f.size());
            vyn_primary_dispatch(core[s], q, static_cast<uint32_t>(f.size()));
        }
    }
    static vyn_sockaddress address(uint32_t ip, uint16_t port) {
        vyn_sockaddress a{};
        a.family = VYN_AF_INET;
        a.addr.v4.sin_family = AF_INET;
        a.addr.v4.sin_port = htons(port);
        a.addr.v4.sin_addr.s_addr = htonl(ip);
        return a;
    }
    // A forged fragment under the peer's id toward side s: the first of a frame of `count`
    // fragments and `total` bytes.
    static Packet forged(int s, uint32_t session, uint16_t count, uint32_t total) {
        const uint16_t len = static_cast<uint16_t>(count == 1 ? total : 1400);
        Packet f(VYN_FRAGMENT_HEADER_LEN + len, 0x42);
        f[0] = static_cast<uint8_t>(f.size() >> 8);
        f[1] = static_cast<uint8_t>(f.size());
        f[2] = VYN_PAYLOAD_FRAGMENT;
        vyn_put_be64(&f[4], s == 0 ? 2 : 1);
        vyn_put_be64(&f[12], s == 0 ? 1 : 2);
        vyn_put_be32(&f[20], session);
        f[24] = VYN_PAYLOAD_HANDSHAKE;
        vyn_put_be16(&f[26], count);
        vyn_put_be16(&f[28], 0);
        vyn_put_be16(&f[30], len);
        vyn_put_be32(&f[32], total);
        return f;
    }
    // What arrives toward side s before the real fragment `real`, by the kind of flood.
    void forge_fragments(int s, const Packet &real) {
        if (flood == Flood::one_port || flood == Flood::new_port_per_session) {
            // 70 forged fragments from one address, each opening a session of the largest
            // frame, newer than the handshake's fragments; with a new source port each time
            // in the second form.
            for (int i = 0; i < 70; i++) {
                ++flood_session;
                const uint16_t port = flood == Flood::one_port
                                          ? 4444
                                          : static_cast<uint16_t>(20000 + flood_session % 1536);
                const vyn_sockaddress from = address(0x7f000009u, port);
                clock.advance_usec(100);
                reassemble(s, forged(s, flood_session, 64, 89600), &from);
            }
        } else if (flood == Flood::squat && real[28] == 0 && real[29] == 0) {
            // Before each real frame, and again every 20 seconds: one small fragment under the
            // peer's id for each session id 64 down to 1 from a third address (the real sender's
            // ids count up from 1), so the lowest ids are the freshest squatters.
            if (squatted_at != 0 && clock.sec() - squatted_at < 20) return;
            squatted_at = clock.sec();
            const vyn_sockaddress from = address(0x0a000009u, 7777);
            for (uint32_t id = 64; id >= 1; id--) {
                ++flood_session;
                clock.advance_usec(100);
                reassemble(s, forged(s, id, 2, 1500), &from);
            }
        }
    }
    // Rounds of both sides, the test clock a quarter of a second on after each, until the
    // handshake completes or `seconds` have passed on that clock.
    bool completes_within(int64_t seconds) {
        const int64_t start = clock.sec();
        while (!complete() && clock.sec() - start < seconds) {
            rounds(1);
            clock.advance_usec(250000);
        }
        return complete() && clock.sec() - start <= seconds;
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
    void inject(Packet f, int side = 0) {
        vyn_sockaddress src{};
        ASSERT_NE(make_worker_receive_queue_data(worker[side], &src, 0,
                                                 reinterpret_cast<const vyn_payload16 *>(f.data())),
                  nullptr);
        vyn_ring_buffer_fixed_push_submit(worker[side]->receive_queue);
        vyn_noise_worker_turn(worker[side]);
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
    vyn_node_pqc_kem *kem(int s) { return static_cast<vyn_node_pqc_kem *>(peer(s)->pqc_kem); }
    // Both cores go and two new ones come with these options.
    void remake(const Options &o) {
        TearDown();
        for (int s = 0; s < 2; s++) {
            core[s] = nullptr;
            worker[s] = nullptr;
            sent[s].clear();
            fragments[s] = 0;
            keys[s] = {};
            while (!rx[s].take(0).empty()) {
            }
        }
        make(o);
    }
    // Options of the post-quantum road on both sides: enterprise crypto, the KEM, the
    // signature scheme and, for a post-quantum scheme, every key.
    static Options pqc(uint32_t kem_type, uint32_t ds_type) {
        Options o;
        o.enterprise[0] = o.enterprise[1] = true;
        o.non_pqc_fallback = false;
        for (int s = 0; s < 2; s++) {
            o.kem[s] = kem_type;
            o.ds[s] = ds_type;
            o.own_sign_key[s] = o.peer_sign_key[s] = ds_type != 0;
        }
        return o;
    }
    // A post-quantum frame of `size` bytes from node src to node dst, its header filled in.
    static Packet pqc_frame(uint8_t sub, uint64_t src, uint64_t dst, uint32_t size) {
        Packet f(size, 0x5c);
        f[0] = static_cast<uint8_t>(size >> 8);
        f[1] = static_cast<uint8_t>(size);
        f[2] = VYN_PAYLOAD_HANDSHAKE;
        f[3] = sub;
        vyn_put_be64(&f[4], src);
        vyn_put_be64(&f[12], dst);
        f[20] = 4;
        return f;
    }
    static void put16(Packet &f, size_t at, uint32_t v) {
        f[at] = static_cast<uint8_t>(v >> 8);
        f[at + 1] = static_cast<uint8_t>(v);
    }
    uint64_t drops(int s, vyn_drop_reason r) { return core[s]->drops.count[r]; }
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
    int fragments[2] = {0, 0};     // fragment frames each side sent
    SignKeys keys[2];              // each side's post-quantum signature key pair
    // Forged fragments that arrive beside the real ones.
    enum class Flood {
        none,
        one_port,
        new_port_per_session,
        squat,
        relayed_squat
    } flood = Flood::none;
    uint32_t flood_session = 0;  // forged fragments sent
    int64_t squatted_at = 0;
    int64_t relay_squatted_at[2] = {0, 0};  // per relaying side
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

TEST_F(Handshake, AFirstMessageLostOnTheWayGoesAgainOnceThePeerReportsNone) {
    // As through a relay that the responder has not reached yet: message 1 is lost, then the
    // responder's first ping says that it has no handshake.
    make({});
    rounds(1, false, true);
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 1);
    EXPECT_EQ(peer(1)->handshake_status, 0u);
    rounds(1);
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 1) << "an answer under way gets time to arrive";
    clock.advance_sec(2);
    rounds(2);
    EXPECT_TRUE(complete()) << "started over long before the 20-second timer";
    EXPECT_EQ(count(0, NOISE_HANDSHAKE), 2);
    expect_traffic();
}

TEST_F(Handshake, AResponderWithoutAPathBackDoesNotCompleteAlone) {
    // As on a LAN where the initiator heard the responder's announcement first: message 1
    // arrives while the responder has no confirmed path back yet (no pong of the peer's so far).
    make({});
    vyn_node_clear_udp_bits(peer(1), VYN_UDP_REACHABLE);
    rounds(2);
    EXPECT_EQ(peer(1)->handshake_status, 0u) << "message 2 could not leave";
    EXPECT_EQ(peer(0)->handshake_status, 1u);
    // The path comes up: the responder's first ping reports no handshake, and the initiator
    // starts over.
    vyn_node_set_udp_bits(peer(1), VYN_UDP_REACH4);
    clock.advance_sec(2);
    rounds(3);
    EXPECT_TRUE(complete()) << "long before the 20-second timer";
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

// A restart announced by a PQC_HANDSHAKE without the re-key flag: the keys of before go at
// once (at the next turn). The classic NOISE_HANDSHAKE carries no such flag, so a peer's
// light re-key and its restart look alike there: the keys of before stay for the grace.
TEST_F(Handshake, APostQuantumRestartDropsTheOldKeysAtOnceAClassicOneKeepsTheGrace) {
    struct Road {
        const char *name;
        Options options;
        bool kept;
    } roads[] = {{"classic", Options{}, true},
                 {"post-quantum", pqc(VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ED25519), false}};
    for (const Road &r : roads) {
        SCOPED_TRACE(r.name);
        remake(r.options);
        rounds(3);
        ASSERT_TRUE(complete());
        void *first = peer(1)->cipher[peer(1)->active_cipher][0];
        vyn_node *p = peer(0);  // side 0 restarts
        p->handshake_status = 0;
        p->key_status = 0;
        p->handshake_start_time = 0;
        rounds(4);
        ASSERT_TRUE(complete());
        EXPECT_NE(peer(1)->cipher[peer(1)->active_cipher][0], first);
        void *left = peer(1)->cipher[peer(1)->active_cipher ^ 1][0];
        if (r.kept) {
            EXPECT_EQ(left, first) << "kept for the grace";
        } else {
            EXPECT_EQ(left, nullptr);
            EXPECT_EQ(peer(1)->rekey_state, REKEY_NONE);
        }
        expect_traffic();
    }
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

TEST_F(Handshake, PostQuantumRoadsKeyTheLinkFromTheirKem) {
    struct Road {
        const char *name;
        uint32_t kem, ds;
        bool fragmented;  // the signed frames exceed one datagram
    };
    const Road roads[] = {
        {"ML-KEM-1024 + ML-DSA-87", VYN_PQC_KEM_ML_KEM_1024, VYN_PQC_DS_ML_DSA_87, true},
        {"Kyber-768 + Ed25519", VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ED25519, false},
        {"ML-KEM-768 + Falcon-512", VYN_PQC_KEM_ML_KEM_768, VYN_PQC_DS_FALCON_512, true},
    };
    for (const Road &r : roads) {
        SCOPED_TRACE(r.name);
        remake(pqc(r.kem, r.ds));
        rounds(3);
        ASSERT_TRUE(complete());
        EXPECT_EQ(count(0, PQC_KEM_INIT), 1);
        EXPECT_EQ(count(1, PQC_KEM_RESP), 1);
        EXPECT_EQ(count(0, PQC_HANDSHAKE), 1);
        EXPECT_EQ(count(1, PQC_HANDSHAKE), 1);
        EXPECT_EQ(count(0, NOISE_PSK_INIT) + count(0, NOISE_HANDSHAKE) + count(1, NOISE_HANDSHAKE),
                  0);
        EXPECT_EQ(fragments[0] > 0, r.fragmented);
        ASSERT_NE(kem(0), nullptr);
        ASSERT_NE(kem(1), nullptr);
        EXPECT_EQ(0, memcmp(kem(0)->shared_secret, kem(1)->shared_secret, 32));
        const std::vector<uint8_t> zero(kem(0)->secret_key_size, 0);
        EXPECT_EQ(0, memcmp(kem(0)->secret_key, zero.data(), zero.size()))
            << "the initiator's secret key is wiped once used";
        expect_traffic();
    }
}

// Fragments carry no proof of their sender. A flood from one address under the peers' own ids,
// from one port or a new port per session, takes only that address's share of the reassembly
// budget; forged fragments from another address under the ids the real sender is about to use
// open sessions of their own. Each time the post-quantum handshake completes within 3 seconds
// (the retry it would otherwise need comes after 20).
TEST_F(Handshake, AFragmentFloodFromOneAddressDoesNotHoldUpAPostQuantumHandshake) {
    const struct {
        const char *name;
        Flood flood;
    } floods[] = {
        {"one port", Flood::one_port},
        {"a new port per session", Flood::new_port_per_session},
        {"the real sender's session ids from another address", Flood::squat},
    };
    for (const auto &f : floods) {
        SCOPED_TRACE(f.name);
        remake(pqc(VYN_PQC_KEM_ML_KEM_1024, VYN_PQC_DS_ML_DSA_87));
        flood = f.flood;
        flood_session = 0;
        squatted_at = 0;
        EXPECT_TRUE(completes_within(3));
        ASSERT_GT(fragments[0], 0);
        EXPECT_GT(flood_session, 0u);
        if (complete()) expect_traffic();
    }
}

// The same squat through the relay by address: a stranger has each node relay to its peer
// forged fragments under the node's own id, which would then come from the real sender's own
// address. The relay carries no fragment, and the post-quantum handshake of two new nodes, and
// of node 1 restarted (its session ids counting from 1 again) beside a peer that still holds
// the completed one, completes within 3 seconds.
TEST_F(Handshake, RelayedForgedFragmentsDoNotHoldUpAPostQuantumHandshake) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "node 1 restarted" : "two new nodes");
        remake(pqc(VYN_PQC_KEM_ML_KEM_1024, VYN_PQC_DS_ML_DSA_87));
        flood = Flood::none;
        flood_session = 0;
        relay_squatted_at[0] = relay_squatted_at[1] = 0;
        if (restart) {
            ASSERT_TRUE(completes_within(3));
            vyn_node *p = peer(0);
            p->handshake_status = 0;
            p->key_status = 0;
            p->handshake_start_time = 0;
            __atomic_store_n(&core[0]->fragment_session_counter, 0u, __ATOMIC_RELAXED);
            fragments[0] = fragments[1] = 0;
        }
        flood = Flood::relayed_squat;
        EXPECT_TRUE(completes_within(3));
        EXPECT_GT(fragments[0], 0);
        EXPECT_GE(flood_session, 128u);
        EXPECT_GE(drops(0, VYN_DROP_RELAY_FRAGMENT), 64u);
        EXPECT_GE(drops(1, VYN_DROP_RELAY_FRAGMENT), 64u);
        if (complete()) expect_traffic();
        flood = Flood::none;
    }
}

TEST_F(Handshake, PostQuantumReKeysTravelAsFlaggedFramesOverTheSameSecret) {
    Options o = pqc(VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ED25519);
    o.rekey = true;
    make(o);
    rounds(3);
    ASSERT_TRUE(complete());
    uint8_t secret[32];
    memcpy(secret, kem(0)->shared_secret, 32);
    void *first = active_send(0);
    clock.advance_sec(60);
    rounds(2);
    ASSERT_TRUE(complete());
    EXPECT_NE(active_send(0), first);
    EXPECT_EQ(peer(0)->rekey_state, REKEY_GRACE);
    EXPECT_EQ(peer(1)->rekey_state, REKEY_GRACE) << "the responder saw the re-key flag";
    EXPECT_EQ(count(0, PQC_HANDSHAKE), 2);
    EXPECT_EQ(count(0, PQC_KEM_INIT), 1) << "a light re-key keeps phase 1";
    EXPECT_EQ(0, memcmp(kem(1)->shared_secret, secret, 32));
    expect_traffic();
}

TEST_F(Handshake, AKemTypeMismatchFallsBackToTheClassicFramesAtTheTenthTimeOut) {
    Options o = pqc(VYN_PQC_KEM_ML_KEM_1024, VYN_PQC_DS_ML_DSA_44);
    o.kem[1] = VYN_PQC_KEM_KYBER_768;
    o.non_pqc_fallback = true;
    make(o);
    rounds(2);
    EXPECT_EQ(count(0, PQC_KEM_INIT), 1);
    EXPECT_EQ(count(1, PQC_KEM_RESP), 0);
    EXPECT_GE(drops(1, VYN_DROP_UNKNOWN_TYPE), 1u) << "refused with the mismatch";
    for (uint16_t t = 1; t <= 9; t++) {
        clock.advance_sec(20);
        rounds(1);
        EXPECT_EQ(peer(0)->pqc_retries, t);
        EXPECT_EQ(peer(0)->pqc_fallback, 0);
    }
    EXPECT_EQ(count(0, PQC_KEM_INIT), 10);
    EXPECT_EQ(count(0, NOISE_PSK_INIT), 0);
    clock.advance_sec(20);
    rounds(3);
    EXPECT_EQ(count(0, PQC_KEM_INIT), 10);
    EXPECT_EQ(count(0, NOISE_PSK_INIT), 1);
    ASSERT_TRUE(complete());
    // Neither side keeps a post-quantum state: both key phase 2 from the Kyber-768 exchange.
    EXPECT_EQ(kem(0), nullptr);
    EXPECT_EQ(kem(1), nullptr);
    EXPECT_EQ(0, memcmp(vyn_node_secrets_of(core[0], peer(0))->psk,
                        vyn_node_secrets_of(core[1], peer(1))->psk, 32));
    EXPECT_EQ(peer(0)->pqc_fallback, 0) << "a completed handshake ends the fallback";
    expect_traffic();
}

TEST_F(Handshake, AnUnansweredPostQuantumPeerGetsClassicFramesForAnHourOnlyWithTheSwitch) {
    for (bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "non-pqc-fallback on" : "non-pqc-fallback off");
        Options o = pqc(VYN_PQC_KEM_ML_KEM_768, VYN_PQC_DS_ML_DSA_44);
        o.non_pqc_fallback = fallback;
        remake(o);
        rounds(1, false, true);
        for (int t = 1; t <= 10; t++) {
            clock.advance_sec(20);
            rounds(1, false, true);
        }
        if (!fallback) {
            EXPECT_EQ(count(0, PQC_KEM_INIT), 11);
            EXPECT_EQ(count(0, NOISE_PSK_INIT), 0);
            EXPECT_EQ(peer(0)->pqc_fallback, 0);
            continue;
        }
        EXPECT_EQ(count(0, PQC_KEM_INIT), 10);
        EXPECT_EQ(count(0, NOISE_PSK_INIT), 1);
        EXPECT_EQ(peer(0)->pqc_fallback, 1);
        EXPECT_EQ(kem(0), nullptr) << "the abandoned state goes at once";
        clock.advance_sec(3599);
        rounds(1, false, true);
        EXPECT_EQ(count(0, NOISE_PSK_INIT), 2);
        EXPECT_EQ(peer(0)->pqc_fallback, 1);
        clock.advance_sec(1);
        rounds(1, false, true);
        EXPECT_EQ(peer(0)->pqc_fallback, 0);
        EXPECT_EQ(peer(0)->pqc_retries, 0);
        clock.advance_sec(19);
        rounds(1, false, true);
        EXPECT_EQ(count(0, PQC_KEM_INIT), 11) << "post-quantum again after the hour";
    }
}

TEST_F(Handshake, SignaturesOfAnotherSchemeOrKeyAreRefused) {
    struct Case {
        const char *name;
        Options o;
        // Side 1 holds this key as node 1's instead of node 1's own (empty: the real one).
        uint32_t foreign_key_at_responder;
    };
    Options ed_signer = pqc(VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ML_DSA_65);
    ed_signer.own_sign_key[0] = false;  // node 1 can only sign with Ed25519
    Options ed_verifier = pqc(VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ML_DSA_65);
    ed_verifier.ds[1] = 0;  // node 2 expects Ed25519
    ed_verifier.own_sign_key[1] = ed_verifier.peer_sign_key[1] = false;
    ed_verifier.peer_sign_key[0] = false;
    const Case cases[] = {
        {"Ed25519 where a post-quantum signature is expected", ed_signer, 0},
        {"a post-quantum signature where Ed25519 is expected", ed_verifier, VYN_PQC_DS_ML_DSA_65},
        {"a key that is not the signer's", pqc(VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ML_DSA_65),
         VYN_PQC_DS_ML_DSA_65},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remake(c.o);
        // Node 1 signs with its post-quantum key only when it holds one for node 2.
        if (!c.o.peer_sign_key[0] && c.o.own_sign_key[0]) give_sign_key(0, keys[0].pub);
        if (c.foreign_key_at_responder != 0 && c.o.peer_sign_key[1]) {
            give_sign_key(1, sign_keys(c.foreign_key_at_responder).pub);
        }
        rounds(3);
        EXPECT_FALSE(complete());
        EXPECT_GE(count(0, PQC_KEM_INIT), 1);
        EXPECT_EQ(count(1, PQC_KEM_RESP), 0);
        EXPECT_GE(drops(1, VYN_DROP_BAD_SIGNATURE), 1u);
        EXPECT_EQ(kem(1), nullptr);
        EXPECT_NE(peer(1)->key_status, 2u);
    }
}

TEST_F(Handshake, PostQuantumFramesAtAndPastTheirBounds) {
    make(pqc(VYN_PQC_KEM_ML_KEM_1024, VYN_PQC_DS_ML_DSA_87));
    rounds(3);
    ASSERT_TRUE(complete());
    void *keys0 = active_send(0), *keys1 = active_send(1);
    uint8_t secret[32];
    memcpy(secret, kem(1)->shared_secret, 32);
    // PQC_HANDSHAKE from node 2 at node 1: message length, signature length, frame size.
    struct Frame {
        const char *name;
        uint32_t hlen, sig, size;  // size 0: exactly 35 + hlen + sig
        uint8_t version;
        vyn_drop_reason drop;
    };
    const Frame handshakes[] = {
        {"no signature", 48, 0, 0, 4, VYN_DROP_SIZE_MISMATCH},
        {"a signature one byte past the bound", 48, 4628, 0, 4, VYN_DROP_SIZE_MISMATCH},
        {"a signature at the bound that does not verify", 48, 4627, 0, 4, VYN_DROP_BAD_SIGNATURE},
        {"a Noise message past 256 bytes", 257, 64, 0, 4, VYN_DROP_SIZE_MISMATCH},
        {"a frame shorter than its fields", 48, 4627, 35 + 48 + 4626, 4, VYN_DROP_TRUNCATED},
        {"another frame version", 48, 64, 0, 3, VYN_DROP_UNKNOWN_TYPE},
    };
    for (const Frame &h : handshakes) {
        SCOPED_TRACE(h.name);
        Packet f = pqc_frame(PQC_HANDSHAKE, 2, 1, h.size != 0 ? h.size : 35 + h.hlen + h.sig);
        f[20] = h.version;
        f[21] = 0;
        f[30] = 255;
        put16(f, 31, h.hlen);
        put16(f, 33, h.sig);
        const uint64_t before = drops(0, h.drop);
        inject(f, 0);
        EXPECT_EQ(drops(0, h.drop), before + 1);
        EXPECT_EQ(peer(0)->handshake_status, 2u);
        EXPECT_EQ(active_send(0), keys0);
    }
    // PQC_KEM_INIT from node 1 at node 2: a 1568-byte ML-KEM-1024 public key.
    const Frame inits[] = {
        {"no signature", 1568, 0, 0, 4, VYN_DROP_SIZE_MISMATCH},
        {"a signature one byte past the bound", 1568, 4628, 0, 4, VYN_DROP_SIZE_MISMATCH},
        {"a signature at the bound that does not verify", 1568, 4627, 0, 4, VYN_DROP_BAD_SIGNATURE},
        {"a public key of another size", 1184, 4627, 0, 4, VYN_DROP_SIZE_MISMATCH},
        {"a frame shorter than its fields", 1568, 4627, 27 + 1568 + 4626, 4, VYN_DROP_TRUNCATED},
        {"another frame version", 1568, 4627, 0, 5, VYN_DROP_UNKNOWN_TYPE},
    };
    for (const Frame &k : inits) {
        SCOPED_TRACE(k.name);
        Packet f = pqc_frame(PQC_KEM_INIT, 1, 2, k.size != 0 ? k.size : 27 + k.hlen + k.sig);
        f[20] = k.version;
        f[21] = VYN_PQC_KEM_ML_KEM_1024;
        f[22] = 255;
        put16(f, 23, k.hlen);
        put16(f, 25, k.sig);
        const uint64_t before = drops(1, k.drop);
        inject(f, 1);
        EXPECT_EQ(drops(1, k.drop), before + 1);
        EXPECT_EQ(peer(1)->handshake_status, 2u);
        EXPECT_EQ(active_send(1), keys1);
        EXPECT_EQ(0, memcmp(kem(1)->shared_secret, secret, 32));
    }
    // Another KEM type, and an answer to a request that is no longer open (a replay).
    Packet other = pqc_frame(PQC_KEM_INIT, 1, 2, 27 + 1184 + 64);
    other[21] = VYN_PQC_KEM_KYBER_768;
    other[22] = 255;
    put16(other, 23, 1184);
    put16(other, 25, 64);
    uint64_t before = drops(1, VYN_DROP_UNKNOWN_TYPE);
    inject(other, 1);
    EXPECT_EQ(drops(1, VYN_DROP_UNKNOWN_TYPE), before + 1);
    Packet replay = pqc_frame(PQC_KEM_RESP, 2, 1, 27 + 1568);
    replay[21] = VYN_PQC_KEM_ML_KEM_1024;
    replay[22] = 255;
    put16(replay, 23, 1568);
    before = drops(0, VYN_DROP_REPLAY);
    inject(replay, 0);
    EXPECT_EQ(drops(0, VYN_DROP_REPLAY), before + 1);
    EXPECT_EQ(0, memcmp(kem(0)->shared_secret, secret, 32));
    EXPECT_TRUE(complete());
    expect_traffic();
}

TEST_F(Handshake, AClassicPhaseOneAfterAPostQuantumOneDropsTheKemStateOnBothSides) {
    make(pqc(VYN_PQC_KEM_KYBER_768, VYN_PQC_DS_ED25519));
    rounds(3);
    ASSERT_TRUE(complete());
    ASSERT_NE(kem(1), nullptr);
    // Node 1 starts over on the classic frames (as after a fallback).
    vyn_node *p = peer(0);
    p->pqc_fallback = 1;
    p->pqc_fallback_time = vyn_timestamp_usec() / 1000000;
    p->handshake_status = 0;
    p->key_status = 0;
    p->handshake_start_time = 0;
    rounds(3);
    ASSERT_TRUE(complete());
    EXPECT_EQ(count(0, NOISE_PSK_INIT), 1);
    EXPECT_EQ(kem(0), nullptr);
    EXPECT_EQ(kem(1), nullptr);
    EXPECT_EQ(0, memcmp(vyn_node_secrets_of(core[0], peer(0))->psk,
                        vyn_node_secrets_of(core[1], peer(1))->psk, 32));
    expect_traffic();
}

TEST_F(Handshake, AKemThatCannotBeMadeNeverKeysAnything) {
    // liboqs here cannot make BIKE-L1: neither side may come out of phase 1 with a key.
    make(pqc(VYN_PQC_KEM_BIKE_L1, VYN_PQC_DS_ED25519));
    rounds(3);
    EXPECT_EQ(count(0, PQC_KEM_INIT), 0) << "no key pair, nothing offered";
    EXPECT_EQ(kem(0), nullptr);
    EXPECT_NE(peer(0)->key_status, 2u);
    // A well-signed offer of such a key at the responder: no encapsulation, no answer.
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(VYN_PQC_KEM_BIKE_L1);
    ASSERT_NE(row, nullptr);
    const auto pk = static_cast<uint32_t>(row->public_key_size);
    Packet f = pqc_frame(PQC_KEM_INIT, 1, 2, 27 + pk + 64);
    f[21] = VYN_PQC_KEM_BIKE_L1;
    put16(f, 23, pk);
    f[22] = f[25] = f[26] = 0;  // signed with the TTL and the signature length zero
    uint8_t pub[32], priv[64];
    fixture::node_keys(1, pub, priv);
    ed25519_sign1(&f[27 + pk], &f[4], 23 + pk, pub, priv);
    put16(f, 25, 64);
    f[22] = 255;
    inject(f, 1);
    rounds(1);
    EXPECT_EQ(drops(1, VYN_DROP_BAD_SIGNATURE), 0u) << "the signature itself verified";
    EXPECT_EQ(kem(1), nullptr);
    EXPECT_NE(peer(1)->key_status, 2u);
    EXPECT_EQ(count(1, PQC_KEM_RESP), 0);
    EXPECT_FALSE(complete());
}

}  // namespace
