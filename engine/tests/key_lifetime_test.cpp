// The lifetime of the Noise cipher states while the packet threads use them. Two cores in one
// process key each other on the post-quantum road with light re-keying; on each side one
// thread seals what it reads from the tun device and another opens what arrives, through the
// packet-filter workers' own passes, while the test thread drives the handshake workers on a
// fake clock: re-keys, restarts inside a re-key's grace and post-quantum restarts.
//
// The test seam of the cipher module holds a pass between loading a state and using it, for
// the states a step is about to retire: the pass must not use a state after it was freed (the
// sanitize build stops at once; elsewhere the use fails or picks up another key), every frame
// on the wire must open under a key a slot held, and no key may seal two frames with one
// counter. The hold ends when the handshake side starts to wait for the passes, or, where it
// does not wait, once the step is over; the order of events decides, not the clock.
//
//   side 0 (node 1, initiator)                          side 1 (node 2, responder)
//   tun -> pf_worker 0 (sealer) --UDP--> test thread --> pf_worker 1 (opener) -> tun
//   tun <- pf_worker 1 (opener) <-- test thread <--UDP-- pf_worker 0 (sealer) <- tun
//   handshake worker <------------- test thread ------------> handshake worker
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "core_sockets.h"
#include "fake_clock.h"
#include "noise/internal.h"
#include "noise/protocol.h"
#include "vyn_node.h"
#include "vyn_noise_handshake_worker.h"
#include "vyn_pf.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pf_worker.h"
#include "vyn_pqc_algo.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"

namespace {

// Yields a waiting thread may spend before the test calls it stuck: a guard against a
// deadlock, never the verdict.
constexpr uint64_t kGuard = 20'000'000;

using Key = std::array<uint8_t, 32>;

// What the seam sees, shared with the packet threads.
struct Seam {
    std::atomic<const void *> target[2] = {nullptr, nullptr};
    std::atomic<bool> hold{false};
    std::atomic<int> held{0};  // passes held on a target so far
    std::atomic<bool> stuck{false};
    std::mutex lock;
    std::set<uint64_t> generations;
    std::vector<Key> keys;  // every key a frame was about to be sealed or opened with
};
Seam g_seam;

void on_loaded(const void *p) {
    const auto *state = static_cast<const NoiseCipherState *>(p);
    {
        std::lock_guard<std::mutex> lock(g_seam.lock);
        if (g_seam.generations.insert(state->generation).second) {
            Key k;
            memcpy(k.data(), state->key, k.size());
            g_seam.keys.push_back(k);
        }
    }
    if (!g_seam.hold.load() || (p != g_seam.target[0].load() && p != g_seam.target[1].load())) {
        return;
    }
    g_seam.held++;
    for (uint64_t spins = 0; g_seam.hold.load(); spins++) {
        if (spins > kGuard) {
            g_seam.stuck = true;
            break;
        }
        sched_yield();
    }
}

void on_waiting() {
    g_seam.hold = false;
}

const vyn_noise_seam kSeam = {on_loaded, on_waiting};

template <typename T>
void store(T *field, T v) {
    __atomic_store_n(field, v, __ATOMIC_RELEASE);
}

class KeyLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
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
            conf.non_pqc_fallback = 0;
            conf.pqc_kem_algo_type = VYN_PQC_KEM_KYBER_768;
            conf.pqc_ds_algo_type = VYN_PQC_DS_ED25519;
            conf.reassembly_worker = 1;
            conf.pqc_rekey_mode = 1;
            conf.pqc_rekey_interval = 60;
            conf.pqc_rekey_grace = 5;
            conf.pf_worker_count = 2;
            fixture::Options opt;
            opt.local_id = static_cast<uint64_t>(s + 1);
            for (uint64_t i = 1; i <= 2; i++) {
                fixture::Peer p;
                p.id = i;
                p.tun4 = "10.1.0." + std::to_string(i);
                opt.nodes.push_back(p);
            }
            vyn_core *c = fixture::create(conf, opt);
            ASSERT_NE(c, nullptr);
            core[s] = c;
            attach_loopback_sockets(c);
            ASSERT_EQ(c->tun_drv->open(c), 0);
            ASSERT_EQ(vyn_pf_chain_attach_tun(c, vyn_pf_worker_chain(c->pf_workers[0]), 0, false),
                      0);
            c->enterprise_crypto = 1;
            memcpy(c->noise_private_key, priv[s], 32);
            vyn_node *p = peer(s);
            p->enterprise_crypto = 1;
            memcpy(p->noise_public_key, pub[1 - s], 32);
            reach_at(c, p, rx[1 - s]);
            worker[s] = vyn_worker_create(&vyn_noise_handshake_worker_mod, c);
            ASSERT_NE(worker[s], nullptr);
            c->noise_handshake_worker = worker[s];
        }
        __atomic_store_n(&vyn_noise_test_seam, &kSeam, __ATOMIC_RELEASE);
    }
    void TearDown() override {
        stop_threads();
        __atomic_store_n(&vyn_noise_test_seam, static_cast<const vyn_noise_seam *>(nullptr),
                         __ATOMIC_RELEASE);
        for (vyn_core *c : core) fixture::destroy(c);
        for (auto &[key, state] : references) noise_cipherstate_free(state);
        std::lock_guard<std::mutex> lock(g_seam.lock);
        g_seam.keys.clear();
        g_seam.generations.clear();
        g_seam.held = 0;
        g_seam.stuck = false;
    }

    vyn_node *peer(int s) { return vyn_node_find(core[s], s == 0 ? 2 : 1); }
    int active(int s) { return __atomic_load_n(&peer(s)->active_cipher, __ATOMIC_ACQUIRE) & 1; }
    void *state(int s, int slot, int dir) { return peer(s)->cipher[slot][dir]; }
    bool complete() { return peer(0)->handshake_status == 2 && peer(1)->handshake_status == 2; }

    // The packet threads: on each side one seals what the test writes to the tun device,
    // another opens what the test thread hands it.
    void start_threads() {
        for (int s = 0; s < 2; s++) {
            threads.emplace_back([this, s] { seal_loop(s); });
            threads.emplace_back([this, s] { open_loop(s); });
        }
    }
    void stop_threads() {
        running = false;
        g_seam.hold = false;
        for (auto &t : threads) t.join();
        threads.clear();
    }
    void seal_loop(int s) {
        const std::string from = "10.1.0." + std::to_string(s + 1);
        const std::string to = "10.1.0." + std::to_string(2 - s);
        // Each packet carries its number, so that one of them can be told apart.
        Packet ip = ipv4_packet(from.c_str(), to.c_str(), 200, static_cast<uint8_t>(s));
        const int tun = fixture::tun_peer(core[s]);
        Packet buf(65536);
        for (uint64_t n = 0; running; n++) {
            if (budget[s].load() > 0) {
                budget[s]--;
                memcpy(&ip[28], &n, sizeof n);
                send(tun, ip.data(), ip.size(), MSG_DONTWAIT);
            }
            vyn_pf_worker_pass(core[s]->pf_workers[0]);
            for (;;) {
                const ssize_t got = recv(tun, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got <= 0) break;
                delivered[s]++;
                uint64_t number;
                memcpy(&number, &buf[28], sizeof number);
                if (s == 1 && got >= 36 && number == late_number.load()) late_seen = true;
            }
            drains[s]++;
            sched_yield();
        }
    }
    void open_loop(int s) {
        while (running) {
            if (vyn_pf_worker_pass(core[s]->pf_workers[1]) == 0) sched_yield();
            passes[s]++;
        }
    }

    // The key a slot holds now.
    static Key key_of(const void *p) {
        Key k;
        memcpy(k.data(), static_cast<const NoiseCipherState *>(p)->key, k.size());
        return k;
    }
    // The index among the keys the seam saw under which the sealed frame opens (and the key
    // and the packet), or -1.
    int key_index(const Packet &frame, Key *key, Packet *ip) {
        if (frame.size() < VYN_IPFRAME_HEADER + 16) return -1;
        const uint64_t counter = vyn_ipframe_counter(vyn_ipframe(frame.data()));
        std::vector<Key> seen;
        {
            std::lock_guard<std::mutex> lock(g_seam.lock);
            seen = g_seam.keys;
        }
        Packet copy;
        for (int i = static_cast<int>(seen.size()) - 1; i >= 0; i--) {
            NoiseCipherState *&ref = references[seen[i]];
            if (ref == nullptr) {
                ref = noise_internal::cipherstate_new();
                if (noise_internal::cipherstate_init_key(ref, seen[i].data()) != 0) return -1;
            }
            copy.assign(frame.begin() + VYN_IPFRAME_HEADER, frame.end());
            if (noise_cipherstate_decrypt_at(ref, counter, copy.data(), copy.size()) ==
                NOISE_ERROR_NONE) {
                *key = seen[i];
                ip->assign(copy.begin(), copy.end() - 16);
                return i;
            }
        }
        return -1;
    }
    // A data frame on its way to side s: checked, then handed to the opener (or withheld).
    void data_frame(int s, const Packet &p) {
        Key key;
        Packet ip;
        const int k = key_index(p, &key, &ip);
        frames++;
        if (k < 0) {
            unknown_key++;
            return;
        }
        const uint64_t counter = vyn_ipframe_counter(vyn_ipframe(p.data()));
        if (!nonces.insert({k, counter}).second) reused_nonce++;
        const bool current = key_of(state(0, active(0), 0)) == key;
        // While the late frame waits for its turn, other frames of its keys stay away, so
        // that the late one is what side 1 opens with them.
        if (s == 1 && only_current && !current) return;
        if (withhold && s == 1 && current) {
            late = p;
            uint64_t number;
            memcpy(&number, &ip[28], sizeof number);
            late_number = number;
            withhold = false;
            return;
        }
        deliver(s, p);
    }
    void deliver(int s, const Packet &p) {
        vyn_worker *w = core[s]->pf_workers[1];
        vyn_sockaddress src{};
        if (make_worker_receive_queue_data(
                w, &src, 0, reinterpret_cast<const vyn_payload16 *>(p.data())) != nullptr) {
            vyn_ring_buffer_fixed_push_submit(w->receive_queue);
        }
    }
    // Everything that arrived for either side goes where the side's select thread would send it.
    void pump() {
        for (int s = 0; s < 2; s++) {
            budget[s] = 32;
            for (Packet p = rx[s].take(0); !p.empty(); p = rx[s].take(0)) {
                if (p.size() < VYN_PAYLOAD16_HEADER_LEN) continue;
                if (p[2] == VYN_PAYLOAD_IP_FRAME) {
                    data_frame(s, p);
                } else if (p[2] == VYN_PAYLOAD_FRAGMENT) {
                    auto *ctx = static_cast<vyn_reassembly_ctx *>(core[s]->reassembly_worker->ctx);
                    __atomic_store_n(&worker[s]->state, 1, __ATOMIC_RELEASE);
                    vyn_reassembly_handle(ctx, p.data(), static_cast<uint32_t>(p.size()), nullptr);
                    __atomic_store_n(&worker[s]->state, 0, __ATOMIC_RELEASE);
                } else if (p[2] == VYN_PAYLOAD_HANDSHAKE) {
                    vyn_sockaddress src{};
                    if (make_worker_receive_queue_data(
                            worker[s], &src, 0,
                            reinterpret_cast<const vyn_payload16 *>(p.data())) != nullptr) {
                        vyn_ring_buffer_fixed_push_submit(worker[s]->receive_queue);
                    }
                }
            }
        }
    }
    void rounds(int n) {
        for (int i = 0; i < n; i++) {
            for (int s = 0; s < 2; s++) {
                pump();
                vyn_noise_worker_turn(worker[s]);
            }
        }
    }
    // Rounds until done holds (at most max of them).
    bool rounds_until(const std::function<bool()> &done, int max = 40) {
        for (int i = 0; i < max; i++) {
            if (done()) return true;
            rounds(1);
        }
        return done();
    }
    // Waits, pumping, until done holds.
    bool pump_until(const std::function<bool()> &done) {
        for (uint64_t spins = 0; !done(); spins++) {
            if (spins > kGuard) return false;
            pump();
            sched_yield();
        }
        return true;
    }
    // Holds the first pass that loads one of the states, runs the step, then lets go (if the
    // handshake side has not waited for the pass already).
    void held_step(const void *a, const void *b, const std::function<void()> &feed,
                   const std::function<void()> &step) {
        const int before = g_seam.held.load();
        g_seam.target[0] = a;
        g_seam.target[1] = b;
        g_seam.hold = true;
        feed();
        ASSERT_TRUE(pump_until([&] { return g_seam.held.load() > before; }))
            << "no pass loaded the state";
        step();
        g_seam.hold = false;
        g_seam.target[0] = nullptr;
        g_seam.target[1] = nullptr;
    }
    // Side 0 starts over, as after a restart of its instance: its next handshake announces no
    // re-key, so side 1 takes it for a restart.
    void restart_side_0() {
        vyn_node *p = peer(0);
        store(&p->handshake_status, 0u);
        store(&p->key_status, 0u);
        p->handshake_start_time = 0;
    }
    // Until both sides seal with keys other than the ones given.
    bool rekeyed(void *send0, void *send1) {
        return complete() && state(0, active(0), 0) != send0 && state(1, active(1), 0) != send1;
    }

    FakeClock clock{1700000000};
    vyn_core *core[2] = {nullptr, nullptr};
    vyn_worker *worker[2] = {nullptr, nullptr};
    Receiver rx[2]{Receiver(false), Receiver(false)};  // where side 0 and side 1 are reached
    std::map<Key, NoiseCipherState *> references;      // the seam's keys, as states of the test
    std::vector<std::thread> threads;
    std::atomic<bool> running{true};
    std::atomic<int> budget[2] = {0, 0};  // packets the sealer may write before the next pump
    std::atomic<uint64_t> delivered[2] = {0, 0}, passes[2] = {0, 0}, drains[2] = {0, 0};
    // The frame of the previous keys that reaches side 1 late, and its packet.
    bool withhold = false;
    bool only_current = false;
    Packet late;
    std::atomic<uint64_t> late_number{~uint64_t{0}};
    std::atomic<bool> late_seen{false};
    uint64_t frames = 0, unknown_key = 0, reused_nonce = 0;
    std::set<std::pair<int, uint64_t>> nonces;  // key index and counter of every frame
};

TEST_F(KeyLifetime, NoPacketThreadUsesAStateAfterItIsFreedThroughReKeysAndRestarts) {
    ASSERT_TRUE(rounds_until([&] { return complete(); })) << "first handshake";
    start_threads();
    ASSERT_TRUE(pump_until([&] { return delivered[0] > 8 && delivered[1] > 8; }))
        << "traffic flows both ways";
    constexpr int kCycles = 3;
    for (int cycle = 0; cycle < kCycles; cycle++) {
        SCOPED_TRACE(cycle);
        // A re-key, and the end of its grace, while a pass of side 0 holds the send key that
        // the re-key leaves behind.
        void *send0 = state(0, active(0), 0), *send1 = state(1, active(1), 0);
        held_step(
            send0, nullptr, [] {},
            [&] {
                clock.advance_sec(60);
                ASSERT_TRUE(rounds_until([&] { return rekeyed(send0, send1); })) << "re-key";
                clock.advance_sec(5);
                rounds(1);
                EXPECT_EQ(state(0, active(0) ^ 1, 0), nullptr) << "the grace has ended";
            });

        // A frame of the current keys from side 0 is held back, to reach side 1 late.
        withhold = true;
        ASSERT_TRUE(pump_until([&] { return !withhold; }));
        // Another re-key: side 1 keeps that frame's keys for the grace.
        send0 = state(0, active(0), 0);
        send1 = state(1, active(1), 0);
        clock.advance_sec(60);
        ASSERT_TRUE(rounds_until([&] { return rekeyed(send0, send1); })) << "second re-key";
        ASSERT_EQ(peer(1)->rekey_state, REKEY_GRACE);

        // Side 0 restarts inside that grace while a pass of side 1 opens the late frame with
        // the grace keys, which the restart's keys replace.
        late_seen = false;
        only_current = true;
        vyn_ring_buffer_fixed *q = core[1]->pf_workers[1]->receive_queue;
        ASSERT_TRUE(pump_until([&] { return vyn_ring_buffer_fixed_empty(q); }));
        void *grace_recv1 = state(1, active(1) ^ 1, 1);
        send0 = state(0, active(0), 0);
        send1 = state(1, active(1), 0);
        held_step(
            grace_recv1, nullptr, [&] { deliver(1, late); },
            [&] {
                restart_side_0();
                ASSERT_TRUE(rounds_until([&] { return rekeyed(send0, send1); })) << "restart";
            });
        // The late frame opened under the keys it was sealed with.
        const uint64_t opened = passes[1] + 2;
        ASSERT_TRUE(pump_until([&] { return passes[1] >= opened; }));
        const uint64_t drained = drains[1] + 2;
        ASSERT_TRUE(pump_until([&] { return drains[1] >= drained; }));
        EXPECT_TRUE(late_seen) << "the frame of the grace keys reached the tun device";
        only_current = false;
        rounds(1);  // the post-quantum restart's keys of before go at the next turn

        // A post-quantum restart, whose keys of before go at once, while a pass of side 1
        // holds its send key.
        send0 = state(0, active(0), 0);
        send1 = state(1, active(1), 0);
        ASSERT_EQ(state(1, active(1) ^ 1, 0), nullptr);
        held_step(
            send1, nullptr, [] {},
            [&] {
                restart_side_0();
                ASSERT_TRUE(rounds_until([&] { return rekeyed(send0, send1); })) << "restart";
                rounds(1);
                EXPECT_EQ(state(1, active(1) ^ 1, 0), nullptr) << "the keys of before are gone";
                EXPECT_EQ(peer(1)->rekey_state, REKEY_NONE);
            });
        const uint64_t seen = delivered[0] + delivered[1] + 16;
        ASSERT_TRUE(pump_until([&] { return delivered[0] + delivered[1] >= seen; }))
            << "traffic flows on the new keys";
    }
    stop_threads();
    pump();
    EXPECT_FALSE(g_seam.stuck.load());
    EXPECT_EQ(g_seam.held.load(), 3 * kCycles);
    for (int s = 0; s < 2; s++) EXPECT_EQ(peer(s)->encrypt_failures, 0u) << s;
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(unknown_key, 0u) << "frames sealed under a key no slot held";
    EXPECT_EQ(reused_nonce, 0u) << "frames sealed twice under one key and counter";
    std::cout << "[ figures  ] " << frames << " frames under " << g_seam.keys.size()
              << " keys; delivered " << delivered[0] << " and " << delivered[1] << "\n";
}

}  // namespace
