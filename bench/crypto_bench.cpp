// The engine's cryptography against its reference points, in one run:
//   - ChaCha20-Poly1305 seal of 1400-byte packets through a Noise cipher state and through
//     bare OpenSSL EVP (target: ours at least 0.9 of OpenSSL's throughput);
//   - complete Noise IK handshakes (both sides) per second;
//   - Ed25519 sign and verify, ours and OpenSSL's (target: ours within 2x);
//   - key pair, encapsulation, decapsulation, signing and verification per scheme.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ed25519/ed25519.h"
#include "noise/protocol.h"
#include "oqs/oqs.h"

namespace {

// Plaintext size for both seal benchmarks; their buffers are 16 bytes longer to hold the Poly1305
// tag.
constexpr size_t kPacket = 1400;
constexpr char kProtocol[] = "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s";

// Prepares one side of a handshake up to the point where messages can be exchanged; the caller
// frees it. In IK the initiator must know the responder's static public key beforehand, while the
// responder learns the initiator's from the first message and so passes null for `remote_pub`.
// Prologue, pre-shared key and keys must all be set before the start call.
NoiseHandshakeState *handshake(int role, const uint8_t *priv, const uint8_t *remote_pub) {
    NoiseHandshakeState *hs = nullptr;
    noise_handshakestate_new_by_name(&hs, kProtocol, role);
    // Twelve letters and the terminating zero fill the 13 bytes. Both sides must use the same
    // prologue and pre-shared key, or the messages fail to authenticate.
    const uint8_t prologue[13] = "benchprologu";
    const uint8_t psk[32] = {1};
    noise_handshakestate_set_prologue(hs, prologue, sizeof prologue);
    noise_handshakestate_set_pre_shared_key(hs, psk, sizeof psk);
    noise_dhstate_set_keypair_private(noise_handshakestate_get_local_keypair_dh(hs), priv, 32);
    if (remote_pub) {
        noise_dhstate_set_public_key(noise_handshakestate_get_remote_public_key_dh(hs), remote_pub,
                                     32);
    }
    noise_handshakestate_start(hs);
    return hs;
}

// Static keys of both sides, generated once so that key generation stays out of the timed loops.
// Only the responder's public key is kept, since that is the one the other side needs in advance.
struct StaticKeys {
    uint8_t ini[32], resp[32], resp_pub[32];
    StaticKeys() {
        NoiseDHState *dh = nullptr;
        noise_dhstate_new_by_name(&dh, "25519");
        noise_dhstate_generate_keypair(dh);
        noise_dhstate_get_keypair(dh, resp, 32, resp_pub, 32);
        // The same object makes the second pair and overwrites the first, so the responder's keys
        // must have been copied out by now.
        noise_dhstate_generate_keypair(dh);
        uint8_t pub[32];
        noise_dhstate_get_keypair(dh, ini, 32, pub, 32);
        noise_dhstate_free(dh);
    }
};

// One full IK handshake; returns the initiator's sending cipher (or null).
NoiseCipherState *run_handshake(const StaticKeys &k, NoiseCipherState **ini_recv) {
    NoiseHandshakeState *ini = handshake(NOISE_ROLE_INITIATOR, k.ini, k.resp_pub);
    NoiseHandshakeState *resp = handshake(NOISE_ROLE_RESPONDER, k.resp, nullptr);
    // With empty payloads the first message takes 32 + 48 + 16 = 96 bytes (ephemeral key,
    // encrypted static key, tag) and the second 32 + 16 = 48, so both fit.
    uint8_t buf[256];
    NoiseBuffer msg;
    noise_buffer_set_output(msg, buf, sizeof buf);
    noise_handshakestate_write_message(ini, &msg, nullptr);
    // The buffer just written is read as it stands: the write left the message's length in `msg`.
    noise_handshakestate_read_message(resp, &msg, nullptr);
    // Makes the whole array available again for the reply, which goes the other way.
    noise_buffer_set_output(msg, buf, sizeof buf);
    noise_handshakestate_write_message(resp, &msg, nullptr);
    noise_handshakestate_read_message(ini, &msg, nullptr);
    // Starting from null lets the caller recognise a handshake that produced no cipher.
    NoiseCipherState *send = nullptr, *rs = nullptr, *rr = nullptr;
    noise_handshakestate_split(ini, &send, ini_recv);
    noise_handshakestate_split(resp, &rs, &rr);
    // Only the initiator's two ciphers are handed out, and the caller frees them; the responder's
    // pair is split off to complete its side and dropped at once.
    noise_cipherstate_free(rs);
    noise_cipherstate_free(rr);
    noise_handshakestate_free(ini);
    noise_handshakestate_free(resp);
    return send;
}

void SealNoiseCipherState(benchmark::State &state) {
    StaticKeys keys;
    NoiseCipherState *recv = nullptr;
    NoiseCipherState *cs = run_handshake(keys, &recv);
    std::vector<uint8_t> packet(kPacket + 16, 0x5a);
    for (auto _ : state) {
        NoiseBuffer b;
        // Set anew for each packet, because encryption in place grows the buffer's size from 1400
        // to 1416. The bytes are not restored: each round encrypts the previous output, which
        // costs the same. The cipher state advances its nonce itself.
        noise_buffer_set_inout(b, packet.data(), kPacket, packet.size());
        if (noise_cipherstate_encrypt_with_ad(cs, nullptr, 0, &b) != NOISE_ERROR_NONE) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(packet.data());
    }
    // Counts plaintext without the tag, as the OpenSSL benchmark does, so that the two throughputs
    // compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
    noise_cipherstate_free(cs);
    noise_cipherstate_free(recv);
}
BENCHMARK(SealNoiseCipherState);

void SealOpenSslEvp(benchmark::State &state) {
    uint8_t key[32] = {3}, iv[12] = {}, tag[16];
    std::vector<uint8_t> packet(kPacket + 16, 0x5a);
    // Fetched once, so that no algorithm lookup falls into the timed loop.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Sets the key only; the loop then changes just the nonce, matching a Noise cipher state that
    // keeps its key from packet to packet.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    uint64_t n = 0;
    for (auto _ : state) {
        // The nonce is four zero bytes followed by the 64-bit packet counter, which on a
        // little-endian machine is the layout Noise uses for ChaChaPoly.
        memcpy(iv + 4, &n, 8);
        ++n;
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, packet.data(), &len, packet.data(), kPacket);
        // Adds no ciphertext for this cipher, but the tag can be fetched only after it.
        EVP_EncryptFinal_ex(ctx, packet.data() + kPacket, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        // Puts the tag behind the ciphertext, so that both benchmarks produce the same 1416-byte
        // layout.
        memcpy(packet.data() + kPacket, tag, 16);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(SealOpenSslEvp);

// Each iteration creates, runs and frees both sides, so one item is a complete handshake including
// its allocations and fresh ephemeral keys. Only the static keys are reused.
void NoiseIkHandshake(benchmark::State &state) {
    StaticKeys keys;
    for (auto _ : state) {
        NoiseCipherState *recv = nullptr;
        NoiseCipherState *send = run_handshake(keys, &recv);
        if (!send || !recv) {
            state.SkipWithError("handshake failed");
            break;
        }
        noise_cipherstate_free(send);
        noise_cipherstate_free(recv);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NoiseIkHandshake);

// One key pair in the forms both libraries take. Everything comes from the same random seed, so
// the two implementations work on the same key and the same 100-byte message.
struct EdKeys {
    uint8_t seed[32], pk[32], sk[64];
    std::vector<uint8_t> msg = std::vector<uint8_t>(100, 0x42);
    EVP_PKEY *ossl_priv, *ossl_pub;
    EdKeys() {
        RAND_bytes(seed, sizeof seed);
        ed25519_create_keypair(pk, sk, seed);
        // OpenSSL's raw Ed25519 private key is the 32-byte seed, not the 64-byte expanded `sk`.
        ossl_priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
        ossl_pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
    }
    ~EdKeys() {
        EVP_PKEY_free(ossl_priv);
        EVP_PKEY_free(ossl_pub);
    }
};

void Ed25519SignOurs(benchmark::State &state) {
    EdKeys k;
    uint8_t sig[64];
    for (auto _ : state) {
        ed25519_sign1(sig, k.msg.data(), k.msg.size(), k.pk, k.sk);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ed25519SignOurs);

void Ed25519SignOpenSsl(benchmark::State &state) {
    EdKeys k;
    uint8_t sig[64];
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Reset each time, because the call reads the buffer's size from `n` and writes the
        // signature's length back.
        size_t n = sizeof sig;
        // Part of the timed work, since the context is set up again for each signature. The digest
        // is null because Ed25519 fixes its own hash.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k.ossl_priv);
        EVP_DigestSign(ctx, sig, &n, k.msg.data(), k.msg.size());
        benchmark::DoNotOptimize(sig);
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ed25519SignOpenSsl);

void Ed25519VerifyOurs(benchmark::State &state) {
    EdKeys k;
    uint8_t sig[64];
    ed25519_sign1(sig, k.msg.data(), k.msg.size(), k.pk, k.sk);
    for (auto _ : state) {
        if (ed25519_verify(sig, k.msg.data(), k.msg.size(), k.pk) != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ed25519VerifyOurs);

void Ed25519VerifyOpenSsl(benchmark::State &state) {
    EdKeys k;
    uint8_t sig[64];
    // The signature comes from our implementation, so this run also shows that OpenSSL accepts it.
    ed25519_sign1(sig, k.msg.data(), k.msg.size(), k.pk, k.sk);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k.ossl_pub);
        if (EVP_DigestVerify(ctx, sig, 64, k.msg.data(), k.msg.size()) != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ed25519VerifyOpenSsl);

// Registers one benchmark per scheme and operation under names such as "Kem/<scheme>/encaps". It
// has to run before the benchmarks are started, as main does.
void register_pq_benchmarks() {
    for (const char *name : {OQS_KEM_alg_kyber_768, OQS_KEM_alg_kyber_1024, OQS_KEM_alg_ml_kem_768,
                             OQS_KEM_alg_ml_kem_1024}) {
        const std::string n = name;
        for (const char *op : {"keypair", "encaps", "decaps"}) {
            const std::string o = op;
            // The names are captured by value: the lambda runs long after this loop's strings are
            // gone.
            benchmark::RegisterBenchmark(
                ("Kem/" + n + "/" + o).c_str(), [n, o](benchmark::State &st) {
                    OQS_KEM *kem = OQS_KEM_new(n.c_str());
                    std::vector<uint8_t> pk(kem->length_public_key), sk(kem->length_secret_key),
                        ct(kem->length_ciphertext), ss(kem->length_shared_secret);
                    // A valid key pair and ciphertext are made before timing, so that
                    // encapsulation and decapsulation can each be measured alone.
                    OQS_KEM_keypair(kem, pk.data(), sk.data());
                    OQS_KEM_encaps(kem, ct.data(), ss.data(), pk.data());
                    for (auto _ : st) {
                        if (o == "keypair") OQS_KEM_keypair(kem, pk.data(), sk.data());
                        if (o == "encaps") OQS_KEM_encaps(kem, ct.data(), ss.data(), pk.data());
                        if (o == "decaps") OQS_KEM_decaps(kem, ss.data(), ct.data(), sk.data());
                        benchmark::DoNotOptimize(ss.data());
                    }
                    st.SetItemsProcessed(st.iterations());
                    OQS_KEM_free(kem);
                });
        }
    }
    for (const char *name : {OQS_SIG_alg_falcon_512, OQS_SIG_alg_falcon_1024, OQS_SIG_alg_ml_dsa_44,
                             OQS_SIG_alg_ml_dsa_65, OQS_SIG_alg_ml_dsa_87}) {
        const std::string n = name;
        for (const char *op : {"sign", "verify"}) {
            const std::string o = op;
            benchmark::RegisterBenchmark(
                ("Sig/" + n + "/" + o).c_str(), [n, o](benchmark::State &st) {
                    OQS_SIG *sig = OQS_SIG_new(n.c_str());
                    std::vector<uint8_t> pk(sig->length_public_key), sk(sig->length_secret_key),
                        s(sig->length_signature), msg(200, 0x11);
                    size_t len = 0;
                    OQS_SIG_keypair(sig, pk.data(), sk.data());
                    // Gives the verify run a signature to check. `len` takes the actual length,
                    // which for Falcon can be below the maximum that sizes the buffer, and
                    // verification needs the actual one.
                    OQS_SIG_sign(sig, s.data(), &len, msg.data(), msg.size(), sk.data());
                    for (auto _ : st) {
                        if (o == "sign") {
                            OQS_SIG_sign(sig, s.data(), &len, msg.data(), msg.size(), sk.data());
                        } else if (OQS_SIG_verify(sig, msg.data(), msg.size(), s.data(), len,
                                                  pk.data()) != OQS_SUCCESS) {
                            st.SkipWithError("verify failed");
                            break;
                        }
                        benchmark::DoNotOptimize(s.data());
                    }
                    st.SetItemsProcessed(st.iterations());
                    OQS_SIG_free(sig);
                });
        }
    }
}

// Keeps every run's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Stores the time of each plain run and then passes everything on, so the usual table still
    // appears. Aggregates such as mean or median are skipped, and with repetitions the last run of
    // a name replaces the earlier ones.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Divides their time by ours, so higher means ours is faster: 1000 ns against OpenSSL's 900 ns
    // prints 0.90. The names must equal the registered benchmark names.
    void ratio(const char *what, const char *ours, const char *theirs, const char *target) {
        // A benchmark left out by a command-line filter has no entry, and its ratio is then not
        // printed. Testing with count first keeps the lookups below from inserting zeros.
        if (!ns_.count(ours) || !ns_.count(theirs) || ns_[ours] <= 0) return;
        printf("%-44s %.2f  (%s)\n", what, ns_[theirs] / ns_[ours], target);
    }

  private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    register_pq_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Running with this reporter fills the times that the ratios below read, so they must come
    // after it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nspeed of ours relative to OpenSSL (1.00 = equal, higher is faster):\n");
    reporter.ratio("ChaCha20-Poly1305 seal, 1400 bytes", "SealNoiseCipherState", "SealOpenSslEvp",
                   "target >= 0.90");
    // 0.50 means that ours takes twice OpenSSL's time, which is the 2x limit.
    reporter.ratio("Ed25519 sign", "Ed25519SignOurs", "Ed25519SignOpenSsl", "target >= 0.50");
    reporter.ratio("Ed25519 verify", "Ed25519VerifyOurs", "Ed25519VerifyOpenSsl", "target >= 0.50");
    benchmark::Shutdown();
    return 0;
}
