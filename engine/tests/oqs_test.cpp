// The post-quantum layer: every scheme round-trips, changed ciphertexts give the implicit
// rejection secret and changed signatures are refused; and against liboqs itself (its
// WebAssembly build under node): encapsulation both ways, signatures verified both ways, and
// with the random source fixed on both sides, identical key pairs and ciphertexts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "oqs/oqs.h"
#include "temp_dir.h"
#include "test_bytes.h"

// Handed to posix_spawnp so that node inherits this process's environment.
extern char **environ;

namespace {

using nlohmann::json;

// The interop tests pair requests and answers by position in this array, and the fixed-randomness
// test also derives its seed from the index. A scheme added here takes part in all three KEM
// checks that loop over it.
const char *const kKems[] = {OQS_KEM_alg_kyber_768, OQS_KEM_alg_kyber_1024, OQS_KEM_alg_ml_kem_768,
                             OQS_KEM_alg_ml_kem_1024};
const char *const kSigs[] = {OQS_SIG_alg_falcon_512, OQS_SIG_alg_falcon_1024, OQS_SIG_alg_ml_dsa_44,
                             OQS_SIG_alg_ml_dsa_65, OQS_SIG_alg_ml_dsa_87};

// Tells round-3 Kyber from ML-KEM by name. Searching backwards from position 0 can match only at
// the start, so this is a case-sensitive prefix test: "Kyber768" passes and "ML-KEM-768" does not.
bool is_kyber(const std::string &alg) {
    return alg.rfind("Kyber", 0) == 0;
}

// Hashes a followed by b as one message: two updates give the same digest as one update over the
// joined bytes. SHAKE256 has no fixed output size, so the final call is told to squeeze 32 bytes,
// the length of a shared secret.
Bytes shake256(const Bytes &a, const Bytes &b) {
    Bytes out(32);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    EVP_MD_CTX_free(ctx);
    return out;
}

Bytes sha3_256(const Bytes &m) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha3_256(), nullptr);
    return out;
}

// What decapsulation must answer for a ciphertext that does not match: derived from z, the
// last 32 bytes of the secret key, and the ciphertext (through H for round-3 Kyber).
Bytes rejection_secret(const std::string &alg, const Bytes &sk, const Bytes &ct) {
    // Needs a secret key of at least 32 bytes, since the range is counted back from its end.
    const Bytes z(sk.end() - 32, sk.end());
    // Kyber mixes in the 32-byte SHA3-256 digest of the ciphertext, ML-KEM the whole ciphertext.
    // Swapping the two branches would still give 32 plausible bytes, but wrong ones for both
    // families.
    return is_kyber(alg) ? shake256(z, sha3_256(ct)) : shake256(z, ct);
}

// Owns one OQS_KEM handle from construction to destruction. The handle is null for a name the
// library refuses, and the methods read their buffer lengths through it, so a name must be known
// to be enabled before they are called. Pass it by reference: a copy would free the same handle
// twice.
struct Kem {
    OQS_KEM *kem;
    explicit Kem(const char *name) : kem(OQS_KEM_new(name)) {}
    ~Kem() { OQS_KEM_free(kem); }
    // Sizes both buffers from the handle before the library writes into them. A failed ASSERT
    // leaves only this helper; the calling test carries on with whatever the buffers hold.
    void keypair(Bytes &pk, Bytes &sk) const {
        pk.assign(kem->length_public_key, 0);
        sk.assign(kem->length_secret_key, 0);
        ASSERT_EQ(OQS_KEM_keypair(kem, pk.data(), sk.data()), OQS_SUCCESS);
    }
    void encaps(const Bytes &pk, Bytes &ct, Bytes &ss) const {
        ct.assign(kem->length_ciphertext, 0);
        ss.assign(kem->length_shared_secret, 0);
        ASSERT_EQ(OQS_KEM_encaps(kem, ct.data(), ss.data(), pk.data()), OQS_SUCCESS);
    }
    // Success is expected for a changed ciphertext too: implicit rejection shows as a different
    // secret, not as an error code. EXPECT is used because ASSERT cannot return from a function
    // with a result.
    Bytes decaps(const Bytes &sk, const Bytes &ct) const {
        Bytes ss(kem->length_shared_secret);
        EXPECT_EQ(OQS_KEM_decaps(kem, ss.data(), ct.data(), sk.data()), OQS_SUCCESS);
        return ss;
    }
};

// The signature counterpart of Kem, with the same ownership rule: one handle, freed once, null for
// a refused name.
struct Sig {
    OQS_SIG *sig;
    explicit Sig(const char *name) : sig(OQS_SIG_new(name)) {}
    ~Sig() { OQS_SIG_free(sig); }
    void keypair(Bytes &pk, Bytes &sk) const {
        pk.assign(sig->length_public_key, 0);
        sk.assign(sig->length_secret_key, 0);
        ASSERT_EQ(OQS_SIG_keypair(sig, pk.data(), sk.data()), OQS_SUCCESS);
    }
    // The buffer starts at the scheme's maximum and is cut to the length the library reports.
    // Falcon signatures vary in length, so without the cut verify would be given trailing zeros as
    // part of the signature.
    Bytes sign(const Bytes &sk, const Bytes &msg) const {
        Bytes s(sig->length_signature);
        size_t n = 0;
        EXPECT_EQ(OQS_SIG_sign(sig, s.data(), &n, msg.data(), msg.size(), sk.data()), OQS_SUCCESS);
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, s.size());
        s.resize(n);
        return s;
    }
    // Folds every status but success into false, so a mismatch and a call that failed for another
    // reason look the same to the caller.
    bool verify(const Bytes &pk, const Bytes &msg, const Bytes &s) const {
        return OQS_SIG_verify(sig, msg.data(), msg.size(), s.data(), s.size(), pk.data()) ==
               OQS_SUCCESS;
    }
};

// Pins the sizes of each scheme as literals, so a change of parameter set is caught even where a
// round trip would still agree with itself.
TEST(oqs, KemRoundTripAndImplicitRejection) {
    struct Expect {
        const char *name;
        size_t pk, sk, ct;
    } rows[] = {{"Kyber768", 1184, 2400, 1088},
                {"Kyber1024", 1568, 3168, 1568},
                {"ML-KEM-768", 1184, 2400, 1088},
                {"ML-KEM-1024", 1568, 3168, 1568}};
    for (const Expect &e : rows) {
        SCOPED_TRACE(e.name);
        Kem k(e.name);
        ASSERT_NE(k.kem, nullptr);
        EXPECT_STREQ(k.kem->method_name, e.name);
        EXPECT_EQ(k.kem->length_public_key, e.pk);
        EXPECT_EQ(k.kem->length_secret_key, e.sk);
        EXPECT_EQ(k.kem->length_ciphertext, e.ct);
        EXPECT_EQ(k.kem->length_shared_secret, 32u);
        Bytes pk, sk, ct, ss;
        k.keypair(pk, sk);
        k.encaps(pk, ct, ss);
        EXPECT_EQ(k.decaps(sk, ct), ss);
        // Secret key layout: indcpa secret, public key, H(pk), z.
        EXPECT_EQ(Bytes(sk.end() - 64 - pk.size(), sk.end() - 64), pk);
        // For Kyber768 the 2400-byte key holds the public key at 1152 to 2335, this hash at 2336
        // to 2367 and z at 2368 to 2399. rejection_secret relies on that last position.
        EXPECT_EQ(Bytes(sk.end() - 64, sk.end() - 32), sha3_256(pk));
        // First, middle and last byte: 0, 544 and 1087 for a 1088-byte ciphertext. A comparison
        // that skipped either end of the ciphertext would show here.
        for (size_t pos : {size_t{0}, ct.size() / 2, ct.size() - 1}) {
            Bytes bad = ct;
            bad[pos] ^= 0x04;
            const Bytes got = k.decaps(sk, bad);
            EXPECT_NE(got, ss);
            EXPECT_EQ(got, rejection_secret(e.name, sk, bad)) << pos;
        }
    }
    // The classic handshake calls Kyber-768 directly; it is the same scheme.
    Bytes pk(OQS_KEM_kyber_768_length_public_key), sk(OQS_KEM_kyber_768_length_secret_key),
        ct(OQS_KEM_kyber_768_length_ciphertext), ss(32), ss2(32);
    ASSERT_EQ(OQS_KEM_kyber_768_keypair(pk.data(), sk.data()), OQS_SUCCESS);
    ASSERT_EQ(OQS_KEM_kyber_768_encaps(ct.data(), ss.data(), pk.data()), OQS_SUCCESS);
    // Crosses the two entry points: keys and ciphertext come from the direct functions,
    // decapsulation goes through the named handle.
    EXPECT_EQ(Kem("Kyber768").decaps(sk, ct), ss);
    ASSERT_EQ(OQS_KEM_kyber_768_decaps(ss2.data(), ct.data(), sk.data()), OQS_SUCCESS);
    EXPECT_EQ(ss2, ss);
    EXPECT_EQ(OQS_KEM_kyber_768_encaps(nullptr, ss.data(), pk.data()), OQS_ERROR);
}

TEST(oqs, UnavailableSchemesAreRefused) {
    EXPECT_FALSE(OQS_KEM_alg_is_enabled(OQS_KEM_alg_bike_l1));
    EXPECT_EQ(OQS_KEM_new(OQS_KEM_alg_bike_l1), nullptr);
    // Names must match in letter case as well: "Kyber768" opens in the test above, this spelling
    // must not.
    EXPECT_EQ(OQS_KEM_new("kyber768"), nullptr);
    EXPECT_EQ(OQS_KEM_new(nullptr), nullptr);
    EXPECT_EQ(OQS_SIG_new("Dilithium2"), nullptr);
    EXPECT_EQ(OQS_KEM_keypair(nullptr, nullptr, nullptr), OQS_ERROR);
    // The interop tests build Kem and Sig from these lists without checking the handle for null,
    // so each entry has to be enabled.
    for (const char *name : kKems) EXPECT_TRUE(OQS_KEM_alg_is_enabled(name)) << name;
    for (const char *name : kSigs) EXPECT_TRUE(OQS_SIG_alg_is_enabled(name)) << name;
}

TEST(oqs, SigSignVerifyAndRefuseChanges) {
    struct Expect {
        const char *name;
        size_t pk, sk, sig;
    } rows[] = {{"Falcon-512", 897, 1281, 752},
                {"Falcon-1024", 1793, 2305, 1462},
                {"ML-DSA-44", 1312, 2560, 2420},
                {"ML-DSA-65", 1952, 4032, 3309},
                {"ML-DSA-87", 2592, 4896, 4627}};
    const Bytes msg = {'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e', 0x81};
    for (const Expect &e : rows) {
        SCOPED_TRACE(e.name);
        Sig s(e.name);
        ASSERT_NE(s.sig, nullptr);
        EXPECT_EQ(s.sig->length_public_key, e.pk);
        EXPECT_EQ(s.sig->length_secret_key, e.sk);
        EXPECT_EQ(s.sig->length_signature, e.sig);
        Bytes pk, sk;
        s.keypair(pk, sk);
        Bytes sig = s.sign(sk, msg);
        EXPECT_TRUE(s.verify(pk, msg, sig));
        Bytes other = msg;
        other.back() ^= 1;
        EXPECT_FALSE(s.verify(pk, other, sig));
        // One flipped bit in the middle of the signature. This spoils sig for good, which is why
        // the wrong-key check below signs afresh.
        sig[sig.size() / 2] ^= 0x10;
        EXPECT_FALSE(s.verify(pk, msg, sig));
        Bytes pk2, sk2;
        s.keypair(pk2, sk2);
        EXPECT_FALSE(s.verify(pk2, msg, s.sign(sk, msg)));
    }
}

// ---- liboqs under node ----

// Runs a list of operations through oqs_interop.mjs; fails the test when node cannot.
json liboqs_js(const json &ops) {
    const std::string npm = ZELVOR_NPM_DIR;
    // A missing package is a failure, not a skip. The empty array returned here makes the caller's
    // size assertion stop the test before it indexes any answer.
    if (!std::filesystem::exists(npm + "/node_modules/@oqs/liboqs-js/package.json")) {
        ADD_FAILURE() << "liboqs-js is not installed in " << npm << " (run scripts/setup)";
        return json::array();
    }
    TempDir dir;
    if (dir.path().empty()) {
        ADD_FAILURE() << "mkdtemp failed";
        return json::array();
    }
    const std::string request = dir.file("request.json");
    const std::string reply = dir.file("reply.json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node is started to read it.
    std::ofstream(request) << ops.dump();
    const std::string script = ZELVOR_SOURCE_DIR "/engine/tests/oqs_interop.mjs";
    const char *argv[] = {"node",          script.c_str(), npm.c_str(),
                          request.c_str(), reply.c_str(),  nullptr};
    pid_t pid = 0;
    // Stays -1 when the spawn fails, so that case takes the same failure branch as a non-zero
    // exit.
    int status = -1;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, const_cast<char **>(argv), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    json out = json::array();
    if (status == 0) {
        // With exceptions turned off, malformed JSON gives a discarded value instead of throwing
        // out of the test.
        out = json::parse(read_file(reply), nullptr, false);
    } else {
        ADD_FAILURE() << "node exited with status " << status;
    }
    EXPECT_EQ(out.size(), ops.size());
    // An operation that reports an error fails the test but keeps its place in the array, so the
    // answers after it still line up with their requests.
    for (const json &r : out) EXPECT_FALSE(r.contains("error")) << r.dump();
    // Callers get either one answer per operation, in order, or nothing.
    return out.size() == ops.size() ? out : json::array();
}

// A missing field gives empty bytes rather than an exception, so the comparison that uses it fails
// under its own scheme's trace.
Bytes hexfield(const json &j, const char *key) {
    return j.contains(key) ? from_hex(j.at(key).get<std::string>()) : Bytes{};
}

TEST(oqs, InteropKemEncapsulationBothWaysWithLiboqs) {
    struct Ours {
        Bytes pk, sk;
    };
    std::vector<Ours> ours;
    json ops = json::array();
    for (const char *alg : kKems) {
        Ours o;
        Kem(alg).keypair(o.pk, o.sk);
        // Two operations per scheme: answer 2i is their encapsulation to our key, answer 2i + 1
        // their own key pair. For the third scheme, i = 2, those are answers 4 and 5.
        ops.push_back({{"op", "encaps"}, {"alg", alg}, {"pk", to_hex(o.pk)}});
        ops.push_back({{"op", "keypair"}, {"alg", alg}});
        ours.push_back(o);
    }
    const json first = liboqs_js(ops);
    ASSERT_EQ(first.size(), ops.size());

    // Theirs to ours: our decapsulation of their ciphertext. Ours to theirs: encapsulate to
    // their key, and let them decapsulate it and a changed copy.
    json second = json::array();
    std::vector<Bytes> our_ss, bad_ct, their_sk;
    for (size_t i = 0; i < std::size(kKems); ++i) {
        SCOPED_TRACE(kKems[i]);
        const Kem k(kKems[i]);
        const json &enc = first[2 * i];
        EXPECT_EQ(k.decaps(ours[i].sk, hexfield(enc, "ct")), hexfield(enc, "ss"));

        const Bytes pk = hexfield(first[2 * i + 1], "pk"), sk = hexfield(first[2 * i + 1], "sk");
        Bytes ct, ss;
        k.encaps(pk, ct, ss);
        Bytes bad = ct;
        bad[7] ^= 0x80;
        // The second round keeps the same stride: the intact ciphertext at 2i, the changed one at
        // 2i + 1.
        second.push_back(
            {{"op", "decaps"}, {"alg", kKems[i]}, {"sk", to_hex(sk)}, {"ct", to_hex(ct)}});
        second.push_back(
            {{"op", "decaps"}, {"alg", kKems[i]}, {"sk", to_hex(sk)}, {"ct", to_hex(bad)}});
        our_ss.push_back(ss);
        bad_ct.push_back(bad);
        their_sk.push_back(sk);
    }
    const json answers = liboqs_js(second);
    ASSERT_EQ(answers.size(), second.size());
    for (size_t i = 0; i < std::size(kKems); ++i) {
        SCOPED_TRACE(kKems[i]);
        EXPECT_EQ(hexfield(answers[2 * i], "ss"), our_ss[i]);
        const Bytes rejected = hexfield(answers[2 * i + 1], "ss");
        EXPECT_NE(rejected, our_ss[i]);
        // Three results must agree on the rejected ciphertext: the answer from liboqs, the formula
        // in rejection_secret, and our own decapsulation with their key.
        EXPECT_EQ(rejected, rejection_secret(kKems[i], their_sk[i], bad_ct[i]));
        EXPECT_EQ(Kem(kKems[i]).decaps(their_sk[i], bad_ct[i]), rejected);
    }
}

TEST(oqs, InteropSignaturesVerifyBothWaysWithLiboqs) {
    const Bytes msg = {'P', 'Q', 'C', '_', 'K', 'E', 'M', '_', 'I', 'N', 'I', 'T', 0, 1, 2};
    json ops = json::array();
    for (const char *alg : kSigs) {
        const Sig s(alg);
        Bytes pk, sk;
        s.keypair(pk, sk);
        const Bytes sig = s.sign(sk, msg);
        Bytes bad = sig;
        bad[sig.size() / 3] ^= 0x01;
        // Three operations per scheme: 3i verifies our good signature, 3i + 1 the changed one, and
        // 3i + 2 has liboqs make a key pair and sign the same message.
        ops.push_back({{"op", "verify"},
                       {"alg", alg},
                       {"pk", to_hex(pk)},
                       {"msg", to_hex(msg)},
                       {"sig", to_hex(sig)}});
        ops.push_back({{"op", "verify"},
                       {"alg", alg},
                       {"pk", to_hex(pk)},
                       {"msg", to_hex(msg)},
                       {"sig", to_hex(bad)}});
        ops.push_back({{"op", "keypair_sign"}, {"alg", alg}, {"msg", to_hex(msg)}});
    }
    const json r = liboqs_js(ops);
    ASSERT_EQ(r.size(), ops.size());
    for (size_t i = 0; i < std::size(kSigs); ++i) {
        SCOPED_TRACE(kSigs[i]);
        // Each default is the wrong answer for its line, so a reply without "valid" fails both
        // checks instead of passing one.
        EXPECT_EQ(r[3 * i].value("valid", false), true);
        EXPECT_EQ(r[3 * i + 1].value("valid", true), false);
        const Sig s(kSigs[i]);
        const Bytes pk = hexfield(r[3 * i + 2], "pk");
        Bytes sig = hexfield(r[3 * i + 2], "sig");
        // Must stop here when empty: the byte flipped below would otherwise lie outside the
        // buffer.
        ASSERT_FALSE(sig.empty());
        EXPECT_TRUE(s.verify(pk, msg, sig));
        sig[sig.size() / 3] ^= 0x01;
        EXPECT_FALSE(s.verify(pk, msg, sig));
    }
}

// The deterministic random stream that oqs_interop.mjs feeds liboqs with the same seed.
struct Stream {
    uint64_t seed = 0, pos = 0;
};
// Global because the random callback receives only a buffer and a length, so the position has to
// live outside it.
Stream g_stream;
// Continues from where the last call stopped, so the bytes depend on how many were drawn before,
// not on how the draws were split. With seed 3, position 0 gives (13 + 303) & 0xff = 60 and
// position 1 gives 227. The XOR with the high part of the position keeps the stream from simply
// repeating every 256 bytes.
void stream_source(uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i, ++g_stream.pos) {
        out[i] = static_cast<uint8_t>(
            ((g_stream.pos * 167 + 13 + g_stream.seed * 101) ^ (g_stream.pos >> 8)) & 0xff);
    }
}

TEST(oqs, InteropFixedRandomnessGivesLiboqsKeyPairsAndCiphertexts) {
    json ops = json::array();
    for (size_t i = 0; i < std::size(kKems); ++i) {
        ops.push_back({{"op", "keypair_encaps"}, {"alg", kKems[i]}, {"seed", 3 + i}});
    }
    const json r = liboqs_js(ops);
    ASSERT_EQ(r.size(), ops.size());
    for (size_t i = 0; i < std::size(kKems); ++i) {
        SCOPED_TRACE(kKems[i]);
        const Kem k(kKems[i]);
        Bytes pk, sk, ct, ss;
        // Restarts the stream for each scheme, so bytes drawn by one do not shift the next.
        // Encapsulation then continues from where key generation stopped, so the two calls below
        // must stay in this order.
        g_stream = Stream{3 + i, 0};
        OQS_randombytes_custom_algorithm(stream_source);
        k.keypair(pk, sk);
        k.encaps(pk, ct, ss);
        // Restored before any comparison. A failed ASSERT inside keypair or encaps returns only
        // from that helper, so this line is still reached and later tests do not inherit the fixed
        // stream.
        OQS_randombytes_custom_algorithm(nullptr);
        EXPECT_EQ(to_hex(pk), r[i].at("pk"));
        EXPECT_EQ(to_hex(sk), r[i].at("sk"));
        EXPECT_EQ(to_hex(ct), r[i].at("ct"));
        EXPECT_EQ(to_hex(ss), r[i].at("ss"));
    }
    // The system source is back: two key pairs differ.
    Bytes pk1, sk1, pk2, sk2;
    Kem(kKems[0]).keypair(pk1, sk1);
    Kem(kKems[0]).keypair(pk2, sk2);
    EXPECT_NE(pk1, pk2);
}

}  // namespace
