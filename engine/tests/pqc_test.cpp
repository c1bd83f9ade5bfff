// The post-quantum tables, names and wrappers: what the configuration may name, what the
// handshake may send, and that every wrapper refuses what it must.
#include <gtest/gtest.h>

#include <cstring>

#include "ed25519/ed25519.h"
#include "oqs/oqs.h"
#include "test_bytes.h"
#include "vyn_crypto_ds.h"
#include "vyn_crypto_kem.h"
#include "vyn_crypto_pqc_sign.h"
#include "vyn_pqc_algo.h"

namespace {

// Covers the post-quantum code from the names a configuration may use, through the size tables, to
// the KEM and signature wrappers. Table numbers link the parts: a parser turns a name into a
// number, and the number picks the row, the liboqs scheme and the limits. Number 0 means no KEM on
// one side and Ed25519 on the other. The wrappers are run through full round trips and then given
// damaged, missing or out-of-range input. The signature tests share ds_keypair, and the Falcon
// length test puts a repeatable stream in place of liboqs's random source.
TEST(pqc, NamesAndAliases) {
    const struct {
        const char *text;
        int32_t kem, ds;
    } cases[] = {
        {"kyber-768", 1, 0},   {"Kyber-768", 1, 0},  {"kyber768", 1, 0},    {"Kyber768", 1, 0},
        {"KYBER-768", 0, 0},   {"kyber-1024", 2, 0}, {"Kyber1024", 2, 0},   {"ml-kem-768", 3, 0},
        {"mlkem768", 3, 0},    {"ML-KEM-768", 3, 0}, {"ml-kem-1024", 4, 0}, {"mlkem1024", 4, 0},
        {"bike", 5, 0},        {"bike-l1", 5, 0},    {"BIKE-L1", 5, 0},     {"bikel1", 5, 0},
        {"none", 0, 0},        {"", 0, 0},           {"ml-kem-768 ", 0, 0}, {"falcon-512", 0, 1},
        {"falcon-1024", 0, 2}, {"ml-dsa-44", 0, 3},  {"dilithium2", 0, 3},  {"ml-dsa-65", 0, 4},
        {"dilithium3", 0, 4},  {"ml-dsa-87", 0, 5},  {"dilithium5", 0, 5},  {"ML-DSA-44", 0, 0},
        {"ed25519", 0, 0},     {"Falcon-512", 0, 0},
    };
    // Each text goes through both parsers, so a KEM name must also be unknown as a signature name
    // and the other way round. Only listed spellings count: "Kyber-768" is known while "KYBER-768"
    // is not, and one trailing space is enough to miss.
    for (const auto &c : cases) {
        EXPECT_EQ(vyn_pqc_kem_parse_algo_name(c.text), c.kem) << '"' << c.text << '"';
        EXPECT_EQ(vyn_pqc_ds_parse_algo_name(c.text), c.ds) << '"' << c.text << '"';
    }
    EXPECT_EQ(vyn_pqc_kem_parse_algo_name(nullptr), 0);
    EXPECT_EQ(vyn_pqc_ds_parse_algo_name(nullptr), 0);
    // Number 0 has a printable name here, although the parser also returns 0 for "ed25519", just
    // as it does for an unknown text.
    EXPECT_STREQ(vyn_ds_algo_name(0), "ED25519");
    EXPECT_STREQ(vyn_ds_algo_name(4), "ML-DSA-65");
    EXPECT_STREQ(vyn_ds_algo_name(6), "UNKNOWN");
}

TEST(pqc, TablesAgreeWithTheSchemes) {
    EXPECT_EQ(vyn_pqc_kem_get_algo_info(0), nullptr);
    EXPECT_EQ(vyn_pqc_kem_get_algo_info(6), nullptr);
    EXPECT_EQ(vyn_pqc_kem_get_algo_info(-1), nullptr);
    EXPECT_EQ(vyn_pqc_ds_get_algo_info(0), nullptr);
    EXPECT_EQ(vyn_pqc_ds_get_algo_info(6), nullptr);
    // Unlike the row lookup, the size lookup answers for Ed25519. A number past the table gives 0,
    // a limit that no real signature meets.
    EXPECT_EQ(vyn_ds_max_sig_size(0), 64u);
    EXPECT_EQ(vyn_ds_max_sig_size(1), 666u);
    EXPECT_EQ(vyn_ds_max_sig_size(2), 1280u);
    EXPECT_EQ(vyn_ds_max_sig_size(6), 0u);
    for (int32_t t = 1; t < VYN_PQC_KEM_COUNT; ++t) {
        const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(t);
        ASSERT_NE(row, nullptr);
        // The name stored in a row must lead back to the same row, or a printed name could not be
        // used in a configuration.
        EXPECT_EQ(vyn_pqc_kem_parse_algo_name(row->name), t);
        OQS_KEM *kem = OQS_KEM_new(row->oqs_name);
        // The BIKE-L1 row exists, but liboqs gives no scheme for it, so the loop must move on
        // before it reads any lengths through the null pointer.
        if (t == VYN_PQC_KEM_BIKE_L1) {
            EXPECT_EQ(kem, nullptr) << "BIKE-L1 has no implementation here";
            continue;
        }
        ASSERT_NE(kem, nullptr) << row->oqs_name;
        EXPECT_EQ(kem->length_public_key, row->public_key_size);
        EXPECT_EQ(kem->length_secret_key, row->secret_key_size);
        EXPECT_EQ(kem->length_ciphertext, row->ciphertext_size);
        EXPECT_EQ(kem->length_shared_secret, row->shared_secret_size);
        OQS_KEM_free(kem);
    }
    for (int32_t t = 1; t < VYN_PQC_DS_COUNT; ++t) {
        const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(t);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(vyn_pqc_ds_parse_algo_name(row->name), t);
        OQS_SIG *sig = OQS_SIG_new(row->oqs_name);
        ASSERT_NE(sig, nullptr) << row->oqs_name;
        EXPECT_EQ(sig->length_public_key, row->public_key_size);
        EXPECT_EQ(sig->length_secret_key, row->secret_key_size);
        // Not an equality, because the table may be stricter than the scheme: Falcon-512 is held
        // to 666 bytes, below the bound liboqs reports.
        EXPECT_LE(row->max_signature_size, sig->length_signature);
        OQS_SIG_free(sig);
    }
    // Every pair of rows fits the 6227-byte bound, which ML-DSA-87 with BIKE-L1 reaches.
    for (uint8_t ds = 0; ds < VYN_PQC_DS_COUNT; ++ds) {
        for (int32_t kem = 0; kem < VYN_PQC_KEM_COUNT; ++kem) {
            // The function gives the same number for each pair, 0 included, rather than a sum for
            // the chosen pair. The cast makes ds print as a number, not as a character.
            EXPECT_EQ(vyn_pqc_max_frame_size(ds, kem), 6227u) << int(ds) << "/" << kem;
        }
    }
}

TEST(pqc, KemContextsAndPeerHolders) {
    // Stops at 4 because number 5, BIKE-L1, cannot get a context; that is checked after the loop.
    for (int32_t t = 1; t <= 4; ++t) {
        SCOPED_TRACE(t);
        vyn_pqc_kem_ctx *ctx = vyn_pqc_kem_ctx_new(t);
        ASSERT_NE(ctx, nullptr);
        // Two holders play the two sides: mine owns the key pair, and peer receives the ciphertext
        // and its own copy of the secret.
        vyn_node_pqc_kem *mine = vyn_node_pqc_kem_alloc(ctx->public_key_size, ctx->secret_key_size,
                                                        ctx->ciphertext_size);
        vyn_node_pqc_kem *peer = vyn_node_pqc_kem_alloc(ctx->public_key_size, ctx->secret_key_size,
                                                        ctx->ciphertext_size);
        ASSERT_TRUE(mine && peer);
        EXPECT_EQ(Bytes(mine->shared_secret, mine->shared_secret + 32), Bytes(32, 0));
        // The order is that of a handshake: the public key must exist before encaps can use it,
        // and decaps needs the ciphertext from encaps. Both sides must end with the same 32 bytes.
        ASSERT_EQ(vyn_pqc_kem_keypair(ctx, mine->public_key, mine->secret_key), 0);
        ASSERT_EQ(vyn_pqc_kem_encaps(ctx, peer->ciphertext, peer->shared_secret, mine->public_key),
                  0);
        ASSERT_EQ(vyn_pqc_kem_decaps(ctx, mine->shared_secret, peer->ciphertext, mine->secret_key),
                  0);
        EXPECT_EQ(Bytes(mine->shared_secret, mine->shared_secret + 32),
                  Bytes(peer->shared_secret, peer->shared_secret + 32));
        // A missing buffer or context is reported as -1, tried once for each of the three
        // operations with all the other arguments valid.
        EXPECT_EQ(vyn_pqc_kem_keypair(ctx, nullptr, mine->secret_key), -1);
        EXPECT_EQ(vyn_pqc_kem_encaps(ctx, peer->ciphertext, peer->shared_secret, nullptr), -1);
        EXPECT_EQ(
            vyn_pqc_kem_decaps(nullptr, mine->shared_secret, peer->ciphertext, mine->secret_key),
            -1);
        vyn_node_pqc_kem_free(mine);
        vyn_node_pqc_kem_free(peer);
        vyn_pqc_kem_ctx_free(ctx);
    }
    EXPECT_EQ(vyn_pqc_kem_ctx_new(VYN_PQC_KEM_BIKE_L1), nullptr);
    EXPECT_EQ(vyn_pqc_kem_ctx_new(0), nullptr);
    EXPECT_EQ(vyn_pqc_kem_ctx_new(6), nullptr);
    // A size of zero in any one of the three places refuses the whole holder.
    EXPECT_EQ(vyn_node_pqc_kem_alloc(0, 1, 1), nullptr);
    EXPECT_EQ(vyn_node_pqc_kem_alloc(1, 0, 1), nullptr);
    EXPECT_EQ(vyn_node_pqc_kem_alloc(1, 1, 0), nullptr);
    // Freeing null must do nothing, so cleanup code may free without checking first.
    vyn_node_pqc_kem_free(nullptr);
    vyn_pqc_kem_ctx_free(nullptr);

    // The holder is the caller's; alloc and free only give it a key buffer and take it back.
    vyn_node_pqc_ds_keys keys{};
    ASSERT_EQ(vyn_node_pqc_ds_keys_alloc(&keys, 1312), 0);
    ASSERT_NE(keys.key, nullptr);
    EXPECT_EQ(keys.key_length, 1312u);
    EXPECT_EQ(keys.present, 0);
    EXPECT_EQ(Bytes(keys.key, keys.key + 1312), Bytes(1312, 0));
    // Set by hand so that the checks after the free can tell a full reset from a mere release of
    // the buffer.
    keys.present = 1;
    keys.update_time_us = 5;
    vyn_node_pqc_ds_keys_free(&keys);
    EXPECT_EQ(keys.key, nullptr);
    EXPECT_EQ(keys.key_length, 0u);
    EXPECT_EQ(keys.present, 0);
    EXPECT_EQ(keys.update_time_us, 0);
    // A refused allocation must leave the holder empty, as the free before it did.
    EXPECT_EQ(vyn_node_pqc_ds_keys_alloc(&keys, 0), -1);
    EXPECT_EQ(keys.key, nullptr);
    EXPECT_EQ(vyn_node_pqc_ds_keys_alloc(nullptr, 16), -1);
    vyn_node_pqc_ds_keys_free(nullptr);
}

// Keys for one DS type: Ed25519 from a seed, the others from liboqs.
void ds_keypair(uint8_t type, Bytes &pk, Bytes &sk) {
    if (type == 0) {
        pk.assign(32, 0);
        sk.assign(64, 0);
        const uint8_t seed[32] = {7, 7, 7};
        ed25519_create_keypair(pk.data(), sk.data(), seed);
        return;
    }
    OQS_SIG *sig = OQS_SIG_new(vyn_pqc_ds_get_algo_info(type)->oqs_name);
    pk.assign(sig->length_public_key, 0);
    sk.assign(sig->length_secret_key, 0);
    OQS_SIG_keypair(sig, pk.data(), sk.data());
    OQS_SIG_free(sig);
}

TEST(pqc, SignatureWrapperForEveryType) {
    const Bytes msg(200, 0x3c);
    for (uint8_t type = 0; type < VYN_PQC_DS_COUNT; ++type) {
        SCOPED_TRACE(vyn_ds_algo_name(type));
        Bytes pk, sk;
        ds_keypair(type, pk, sk);
        // Big enough for all the types, because the sign call is not told the size of the buffer.
        Bytes sig(5000);
        size_t len = 0;
        ASSERT_EQ(vyn_ds_sign(nullptr, type, sig.data(), &len, msg.data(), msg.size(), sk.data(),
                              pk.data()),
                  0);
        ASSERT_GT(len, 0u);
        // A signature longer than the table's limit would be refused by the receiving side, so the
        // signer has to stay within it.
        ASSERT_LE(len, vyn_ds_max_sig_size(type)) << "within what peers accept";
        EXPECT_EQ(vyn_ds_verify(nullptr, type, msg.data(), msg.size(), sig.data(), len, pk.data()),
                  0);
        Bytes bad = msg;
        // One flipped bit in the message must spoil the signature.
        bad[100] ^= 1;
        EXPECT_EQ(vyn_ds_verify(nullptr, type, bad.data(), bad.size(), sig.data(), len, pk.data()),
                  -1);
        // The position is taken from the actual length, so the change falls inside the signature
        // whatever its type.
        sig[len / 2] ^= 0x40;
        EXPECT_EQ(vyn_ds_verify(nullptr, type, msg.data(), msg.size(), sig.data(), len, pk.data()),
                  -1);
        EXPECT_EQ(vyn_ds_verify(nullptr, type, msg.data(), msg.size(), sig.data(), 0, pk.data()),
                  -1);
    }
}

// A replayable random source for the schemes: splitmix64 from a chosen start.
uint64_t g_stream;

// Each started block of 8 bytes advances the state once, and what is left of a block is thrown
// away. For n = 10 the first value fills bytes 0 to 7, the second fills bytes 8 and 9, and the
// next call begins with a third. The same start and the same sequence of calls therefore give the
// same bytes.
void stream_source(uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (g_stream += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // Takes the low byte first by shifting, so the stream does not depend on the byte order of
        // the host. The second condition stops at n in a partial block.
        for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(z >> (8 * j));
    }
}

// Ties the replaced random source to a scope: an ASSERT that fails leaves the test early, and the
// destructor still runs, so later tests do not draw from the stream. Copies are forbidden because
// the end of a copy would remove the source while the first object is still in use.
struct StreamSource {
    StreamSource() { OQS_randombytes_custom_algorithm(stream_source); }
    ~StreamSource() { OQS_randombytes_custom_algorithm(nullptr); }
    StreamSource(const StreamSource &) = delete;
    StreamSource &operator=(const StreamSource &) = delete;
};

TEST(pqc, FalconSignaturesFitWhatPeersAccept) {
    // Each start makes the scheme's first signature of `msg` under the key from start 1 longer
    // than the padded length that verification accepts.
    const struct {
        uint8_t type;
        uint64_t start;
    } cases[] = {{VYN_PQC_DS_FALCON_512, 105690}, {VYN_PQC_DS_FALCON_1024, 251}};
    const Bytes msg = {1, 2, 3};
    StreamSource source;
    for (const auto &c : cases) {
        SCOPED_TRACE(vyn_ds_algo_name(c.type));
        const vyn_pqc_ds_algo_info *row = vyn_pqc_ds_get_algo_info(c.type);
        OQS_SIG *scheme = OQS_SIG_new(row->oqs_name);
        ASSERT_NE(scheme, nullptr);
        Bytes pk(scheme->length_public_key), sk(scheme->length_secret_key);
        Bytes sig(scheme->length_signature);
        // The starts in the table fit only this key and this message, so the stream is set back
        // before the keys are made.
        g_stream = 1;
        ASSERT_EQ(OQS_SIG_keypair(scheme, pk.data(), sk.data()), OQS_SUCCESS);
        size_t len = 0;
        g_stream = c.start;
        ASSERT_EQ(OQS_SIG_sign(scheme, sig.data(), &len, msg.data(), msg.size(), sk.data()),
                  OQS_SUCCESS);
        OQS_SIG_free(scheme);
        // Guards the test itself: if the scheme drew its random bytes differently, the signature
        // might be short, and the check of the wrapper below would prove nothing.
        ASSERT_GT(len, row->max_signature_size) << "the start no longer gives a long signature";

        // Winds the stream back so that the wrapper meets the random bytes that just gave an
        // overlong signature. Returning that first result would break the limit checked below.
        g_stream = c.start;
        ASSERT_EQ(
            vyn_pqc_sign(nullptr, sig.data(), &len, msg.data(), msg.size(), sk.data(), c.type), 0);
        EXPECT_LE(len, row->max_signature_size);
        // The shorter result must also be a valid signature, not the long one cut down to size.
        EXPECT_EQ(
            vyn_pqc_verify(nullptr, msg.data(), msg.size(), sig.data(), len, pk.data(), c.type), 0);
    }
}

TEST(pqc, SignatureLengthsAndArgumentsAreChecked) {
    const Bytes msg = {1, 2, 3};
    Bytes pk, sk;
    ds_keypair(0, pk, sk);
    Bytes sig(64);
    size_t len = 0;
    ASSERT_EQ(
        vyn_ds_sign(nullptr, 0, sig.data(), &len, msg.data(), msg.size(), sk.data(), pk.data()), 0);
    ASSERT_EQ(len, 64u);
    // The first 64 bytes are a valid signature, so only the extra byte can cause the refusal.
    // Likewise, 63 is one byte too few.
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_EQ(vyn_ds_verify(nullptr, 0, msg.data(), msg.size(), sig.data(), 63, pk.data()), -1);
    EXPECT_EQ(vyn_ds_verify(nullptr, 0, msg.data(), msg.size(), longer.data(), 65, pk.data()), -1);

    // Ed25519 without the public key: refused, nothing written.
    Bytes untouched(64, 0xee);
    size_t untouched_len = 77;
    EXPECT_EQ(vyn_ds_sign(nullptr, 0, untouched.data(), &untouched_len, msg.data(), msg.size(),
                          sk.data(), nullptr),
              -1);
    EXPECT_EQ(untouched, Bytes(64, 0xee));
    EXPECT_EQ(untouched_len, 77u);

    // Falcon-512 is held to 666 bytes even though the scheme's own bound is larger.
    Bytes fpk, fsk;
    ds_keypair(VYN_PQC_DS_FALCON_512, fpk, fsk);
    // Larger than the limit of 666, so the check with length 667 below still reads inside the
    // buffer.
    Bytes fsig(752);
    ASSERT_EQ(vyn_pqc_sign(nullptr, fsig.data(), &len, msg.data(), msg.size(), fsk.data(),
                           VYN_PQC_DS_FALCON_512),
              0);
    EXPECT_EQ(vyn_pqc_verify(nullptr, msg.data(), msg.size(), fsig.data(), len, fpk.data(),
                             VYN_PQC_DS_FALCON_512),
              0);
    // One byte over the limit must be refused, although 667 is within the scheme's own bound.
    EXPECT_EQ(vyn_pqc_verify(nullptr, msg.data(), msg.size(), fsig.data(), 667, fpk.data(),
                             VYN_PQC_DS_FALCON_512),
              -1);

    // Types outside the table.
    EXPECT_EQ(vyn_pqc_sign(nullptr, fsig.data(), &len, msg.data(), msg.size(), fsk.data(), 0), -1);
    EXPECT_EQ(
        vyn_ds_sign(nullptr, 6, fsig.data(), &len, msg.data(), msg.size(), fsk.data(), fpk.data()),
        -1);
    EXPECT_EQ(vyn_ds_verify(nullptr, 6, msg.data(), msg.size(), fsig.data(), 10, fpk.data()), -1);
}

}  // namespace
