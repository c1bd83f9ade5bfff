// The engine's own Ed25519 and SHA-512: the published vectors, OpenSSL as an oracle on random
// keys and messages, and the refusals a verifier owes (changed bytes, S >= L, bad points).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "ed25519/ed25519.h"
#include "ed25519/sha512.h"
#include "test_bytes.h"

namespace {

// Runs the engine's hash and signature functions on an input and compares the bytes with a fixed
// hex string or with what OpenSSL gives for the same input. OpenSslKey holds a private key built
// from the same 32-byte seed the engine gets, and the free helpers hash, verify and exchange keys
// through OpenSSL alone. The random inputs come from generators with constant seeds, so a failure
// repeats on the next run. A keypair has to be created before signing or exchanging, because those
// calls take the 64-byte expanded key and not the seed.
Bytes openssl_sha512(const Bytes &m) {
    Bytes out(64);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

TEST(keys, Sha512Fips180Vectors) {
    // The long message has 112 bytes. Padding needs at least 17 more (one marker byte and a
    // 16-byte length), which makes 129, so the padding spills into a second 128-byte block.
    const std::string two_blocks =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
        "nopqrsmnopqrstnopqrstu";
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
         "877eec2f63b931bd47417a81a538327af927da3e"},
        {two_blocks,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
         "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    for (const auto &c : cases) {
        uint8_t out[64];
        ASSERT_EQ(
            sha512(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), out), 0);
        EXPECT_EQ(to_hex(out, 64), c.digest) << c.message;
    }
    uint8_t out[64];
    EXPECT_EQ(sha512(nullptr, 0, nullptr), 1);
    EXPECT_EQ(sha512_init1(nullptr), 1);
    sha512_context ctx;
    sha512_init1(&ctx);
    // A null input with a nonzero length is refused, yet the context stays usable: the final step
    // after it still succeeds.
    EXPECT_EQ(sha512_update1(&ctx, nullptr, 5), 1);
    EXPECT_EQ(sha512_final1(&ctx, out), 0);
}

TEST(keys, Sha512StepsAgreeWithOpenSslAcrossBlockBoundaries) {
    std::mt19937 rng(7);
    // The lengths sit on both sides of the padding limit and the block size. 111 + 17 = 128 just
    // fills one block while 112 needs a second; 239 and 240 do the same one block later.
    for (size_t len : {1u, 111u, 112u, 113u, 127u, 128u, 129u, 239u, 240u, 256u, 1000u}) {
        Bytes m(len);
        for (auto &b : m) b = static_cast<uint8_t>(rng());
        // Fed in uneven pieces to exercise the buffering.
        sha512_context ctx;
        ASSERT_EQ(sha512_init1(&ctx), 0);
        for (size_t pos = 0; pos < len;) {
            // A piece has 1 to 70 bytes, less than a block, so blocks are completed from bytes
            // kept between calls. The minimum stops the last piece at the end of the message.
            const size_t n = std::min<size_t>(len - pos, 1 + rng() % 70);
            ASSERT_EQ(sha512_update1(&ctx, m.data() + pos, n), 0);
            pos += n;
        }
        Bytes out(64);
        ASSERT_EQ(sha512_final1(&ctx, out.data()), 0);
        EXPECT_EQ(out, openssl_sha512(m)) << len;
    }
}

// All fields are hex text. The seed is the 32-byte private key of the standard, not the expanded
// 64-byte key the engine signs with.
struct Rfc8032Case {
    const char *seed, *public_key, *message, *signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(keys, Ed25519Rfc8032Vectors) {
    for (const auto &c : kRfc8032) {
        const Bytes seed = from_hex(c.seed), msg = from_hex(c.message);
        uint8_t pk[32], sk[64], sig[64];
        ed25519_create_keypair(pk, sk, seed.data());
        EXPECT_EQ(to_hex(pk, 32), c.public_key);
        // The expanded key is SHA-512 of the seed with the first half clamped.
        Bytes h = openssl_sha512(seed);
        // Clearing the low three bits makes the scalar a multiple of 8. In the last byte the top
        // bit is cleared and the next one set, so 0xff would become 0x7f.
        h[0] &= 248;
        h[31] = (h[31] & 63) | 64;
        EXPECT_EQ(Bytes(sk, sk + 64), h);
        // Ed25519 signatures are deterministic, so the result can be compared byte for byte
        // instead of only being verified.
        ed25519_sign1(sig, msg.data(), msg.size(), pk, sk);
        EXPECT_EQ(to_hex(sig, 64), c.signature);
        EXPECT_EQ(ed25519_verify(sig, msg.data(), msg.size(), pk), 1);
    }
}

struct OpenSslKey {
    EVP_PKEY *key = nullptr;
    // OpenSSL's raw Ed25519 private key is the seed itself; it does the SHA-512 expansion
    // internally. The object owns the handle and frees it in its destructor.
    explicit OpenSslKey(const uint8_t seed[32])
        : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32)) {}
    ~OpenSslKey() { EVP_PKEY_free(key); }
    Bytes public_key() const {
        Bytes pk(32);
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(key, pk.data(), &n);
        return pk;
    }
    Bytes sign(const Bytes &m) const {
        Bytes sig(64);
        size_t n = 64;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // The digest argument has to stay null, since Ed25519 does its own hashing, and the
        // message goes through the one-shot call in a single piece.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &n, m.data(), m.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

// Only a return of exactly 1 counts as valid; OpenSSL reports a bad signature as 0 and may report
// other errors as negative values, which must not read as true.
bool openssl_verify(const Bytes &pk, const uint8_t sig[64], const Bytes &m) {
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), 32);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    const bool ok = EVP_DigestVerify(ctx, sig, 64, m.data(), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(keys, Ed25519MatchesOpenSslOnRandomKeysAndMessages) {
    std::mt19937 rng(11);
    for (int i = 0; i < 64; ++i) {
        uint8_t seed[32];
        for (auto &b : seed) b = static_cast<uint8_t>(rng());
        // Lengths run from 0 to 299, so messages from empty to more than two hash blocks can
        // occur.
        Bytes msg(rng() % 300);
        for (auto &b : msg) b = static_cast<uint8_t>(rng());
        uint8_t pk[32], sk[64], sig[64];
        ed25519_create_keypair(pk, sk, seed);
        OpenSslKey ref(seed);
        // Stops the test here on a mismatch, because the signature comparisons below mean nothing
        // if the two sides hold different keys.
        ASSERT_EQ(Bytes(pk, pk + 32), ref.public_key());
        ed25519_sign1(sig, msg.data(), msg.size(), pk, sk);
        const Bytes ref_sig = ref.sign(msg);
        EXPECT_EQ(Bytes(sig, sig + 64), ref_sig);
        // Each side verifies the other's signature, so a signer and verifier that share the same
        // mistake would not pass.
        EXPECT_TRUE(openssl_verify(ref.public_key(), sig, msg));
        EXPECT_EQ(ed25519_verify(ref_sig.data(), msg.data(), msg.size(), pk), 1);
    }
}

// S + L for the S of a valid signature: same value modulo L, not canonical.
Bytes add_order(const uint8_t s[32]) {
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    Bytes out(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Bytes are added from the least significant end. For example 0xff + 0xed = 0x1ec stores
        // 0xec and carries 1. A valid S is below L, so the sum stays below 2L, fits in 32 bytes
        // and leaves no final carry.
        carry += s[i] + kL[i];
        out[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    return out;
}

TEST(keys, Ed25519VerificationRefusesEveryForgery) {
    const Bytes seed = from_hex(kRfc8032[2].seed);
    uint8_t pk[32], sk[64], sig[64];
    ed25519_create_keypair(pk, sk, seed.data());
    const Bytes msg = {'n', 'o', 'd', 'e', ' ', 'p', 'i', 'n', 'g'};
    ed25519_sign1(sig, msg.data(), msg.size(), pk, sk);
    // The untouched signature must verify first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(ed25519_verify(sig, msg.data(), msg.size(), pk), 1);

    // Each change edits the signature, message or key in place. The lambdas capture nothing, which
    // lets them convert to a plain function pointer.
    struct Case {
        const char *name;
        void (*change)(uint8_t sig[64], Bytes &msg, uint8_t pk[32]);
    } cases[] = {
        {"changed R", [](uint8_t s[64], Bytes &, uint8_t *) { s[3] ^= 1; }},
        {"changed S", [](uint8_t s[64], Bytes &, uint8_t *) { s[40] ^= 1; }},
        {"changed message", [](uint8_t *, Bytes &m, uint8_t *) { m[0] ^= 1; }},
        {"other key",
         [](uint8_t *, Bytes &, uint8_t p[32]) {
             // The replacement is a well-formed key from another seed, so the refusal has to come
             // from the signature equation and not from decoding the point.
             uint8_t sk2[64], seed2[32] = {1};
             ed25519_create_keypair(p, sk2, seed2);
         }},
        {"S + L",
         [](uint8_t s[64], Bytes &, uint8_t *) {
             // Adding L leaves the curve equation satisfied, because L times the base point is the
             // neutral element. Only a range check on S can refuse this case.
             const Bytes big = add_order(s + 32);
             memcpy(s + 32, big.data(), 32);
         }},
        {"top bit of S", [](uint8_t s[64], Bytes &, uint8_t *) { s[63] |= 0x80; }},
        {"bit 5 of the last byte", [](uint8_t s[64], Bytes &, uint8_t *) { s[63] |= 0x20; }},
        {"key not on the curve",
         [](uint8_t *, Bytes &, uint8_t p[32]) {
             memset(p, 0, 32);
             p[0] = 2;  // y = 2 gives no square root for x
         }},
        {"key with y >= p",
         [](uint8_t *, Bytes &, uint8_t p[32]) {
             // In little-endian order p is 0xed, thirty bytes of 0xff, then 0x7f. Reduced modulo p
             // this value would be y = 1, which does lie on the curve, so unlike the case above it
             // does not lack a square root.
             memset(p, 0xff, 32);
             p[0] = 0xee;  // p + 1 in the low 255 bits
             p[31] = 0x7f;
         }},
    };
    for (const Case &c : cases) {
        // Fresh copies for each case keep one change from carrying over into the next.
        uint8_t s2[64], p2[32];
        memcpy(s2, sig, 64);
        memcpy(p2, pk, 32);
        Bytes m2 = msg;
        c.change(s2, m2, p2);
        EXPECT_EQ(ed25519_verify(s2, m2.data(), m2.size(), p2), 0) << c.name;
    }
    // OpenSSL agrees that S + L is no signature.
    uint8_t s2[64];
    memcpy(s2, sig, 64);
    memcpy(s2 + 32, add_order(sig + 32).data(), 32);
    EXPECT_FALSE(openssl_verify(Bytes(pk, pk + 32), s2, msg));
}

// The peer's point in Montgomery form, computed the way X25519 sees it: OpenSSL's X25519
// public key of the same scalar.
Bytes montgomery_public(const uint8_t sk[64]) {
    // Only the first 32 bytes of the expanded key are the scalar. X25519 clamps its input again,
    // which changes nothing here because the scalar is already clamped.
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk, 32);
    Bytes u(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, u.data(), &n);
    EVP_PKEY_free(k);
    return u;
}

// Does the same exchange with OpenSSL on the scalar half of the key. The peer has to be set after
// the derive context is initialised and before the secret is derived.
Bytes openssl_x25519(const uint8_t sk[64], const Bytes &u) {
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk, 32);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out(32);
    size_t n = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out.data(), &n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(k);
    return out;
}

TEST(keys, ExchangeBothSidesAgreeAndMatchX25519) {
    std::mt19937 rng(5);
    for (int i = 0; i < 16; ++i) {
        uint8_t seed_a[32], seed_b[32], pk_a[32], pk_b[32], sk_a[64], sk_b[64];
        for (int j = 0; j < 32; ++j) {
            seed_a[j] = static_cast<uint8_t>(rng());
            seed_b[j] = static_cast<uint8_t>(rng());
        }
        ed25519_create_keypair(pk_a, sk_a, seed_a);
        ed25519_create_keypair(pk_b, sk_b, seed_b);
        uint8_t ab[32], ba[32];
        ed25519_key_exchange(ab, pk_b, sk_a);
        ed25519_key_exchange(ba, pk_a, sk_b);
        EXPECT_EQ(Bytes(ab, ab + 32), Bytes(ba, ba + 32));
        // The engine takes Edwards public keys and OpenSSL Montgomery ones, so agreement also
        // covers the engine's conversion between the two forms.
        EXPECT_EQ(Bytes(ab, ab + 32), openssl_x25519(sk_a, montgomery_public(sk_b)));
        // The sign bit of the peer's x does not matter.
        pk_b[31] ^= 0x80;
        // The Montgomery coordinate is (1 + y) / (1 - y) and does not contain x. Flipping the sign
        // bit only negates x, so the secret stays the same.
        ed25519_key_exchange(ba, pk_b, sk_a);
        EXPECT_EQ(Bytes(ab, ab + 32), Bytes(ba, ba + 32));
    }
    uint8_t seed[32] = {9}, pk[32], sk[64], out[32];
    ed25519_create_keypair(pk, sk, seed);
    uint8_t y_one[32] = {1};
    // For y = 1 the divisor 1 - y is zero and the expected secret is all zeros. The 0xaa fill
    // shows that the zeros were really written.
    memset(out, 0xaa, sizeof out);
    ed25519_key_exchange(out, y_one, sk);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
}

}  // namespace
