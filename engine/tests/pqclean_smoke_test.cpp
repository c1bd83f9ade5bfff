// The post-quantum library the build makes from the PQClean sources: one KEM and one
// signature scheme go through a full round trip, and tampering is noticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <crypto_kem/ml-kem-768/clean/api.h>
#include <crypto_sign/ml-dsa-44/clean/api.h>
}

// Takes one key-encapsulation scheme and one signature scheme through their C calls, with buffers
// sized by each scheme's own constants. The first test makes a key pair, encapsulates to the
// public key, decapsulates with the secret key, then repeats the last step on a changed
// ciphertext. The second signs a short message and verifies it untouched, with a changed message
// and with a changed signature. A call whose output later steps need is asserted, so a failure
// there ends the test.
TEST(PqClean, MlKem768RoundTrip) {
    std::vector<uint8_t> pk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES);
    std::vector<uint8_t> sk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES);
    std::vector<uint8_t> ct(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES);
    std::vector<uint8_t> ss_enc(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES);
    std::vector<uint8_t> ss_dec(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES);
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk.data(), sk.data()), 0);
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), ss_enc.data(), pk.data()), 0);
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_dec.data(), ct.data(), sk.data()), 0);
    EXPECT_EQ(ss_enc, ss_dec);
    // The buffers start zeroed, so two secrets that were not written would also compare equal.
    EXPECT_NE(ss_enc, std::vector<uint8_t>(ss_enc.size(), 0));

    // A changed ciphertext decapsulates to the implicit-rejection secret, not the real one.
    ct[17] ^= 0x01;
    // The call still returns 0, so a caller learns of the change from the differing secret and not
    // from the return code.
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_dec.data(), ct.data(), sk.data()), 0);
    EXPECT_NE(ss_enc, ss_dec);
}

TEST(PqClean, MlDsa44SignVerify) {
    std::vector<uint8_t> pk(PQCLEAN_MLDSA44_CLEAN_CRYPTO_PUBLICKEYBYTES);
    std::vector<uint8_t> sk(PQCLEAN_MLDSA44_CLEAN_CRYPTO_SECRETKEYBYTES);
    std::vector<uint8_t> sig(PQCLEAN_MLDSA44_CLEAN_CRYPTO_BYTES);
    const std::vector<uint8_t> msg = {'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e'};
    size_t siglen = 0;
    ASSERT_EQ(PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair(pk.data(), sk.data()), 0);
    ASSERT_EQ(PQCLEAN_MLDSA44_CLEAN_crypto_sign_signature(sig.data(), &siglen, msg.data(),
                                                          msg.size(), sk.data()),
              0);
    ASSERT_EQ(siglen, sig.size());
    EXPECT_EQ(PQCLEAN_MLDSA44_CLEAN_crypto_sign_verify(sig.data(), siglen, msg.data(), msg.size(),
                                                       pk.data()),
              0);

    // Flipping 0x20 turns 'h' into 'H'; the copy keeps msg intact for the next check.
    auto tampered = msg;
    tampered[0] ^= 0x20;
    EXPECT_NE(PQCLEAN_MLDSA44_CLEAN_crypto_sign_verify(sig.data(), siglen, tampered.data(),
                                                       tampered.size(), pk.data()),
              0);
    // The original message is used again, so the failure comes from the signature. sig stays
    // damaged, which makes this the last step.
    sig[100] ^= 0x01;
    EXPECT_NE(PQCLEAN_MLDSA44_CLEAN_crypto_sign_verify(sig.data(), siglen, msg.data(), msg.size(),
                                                       pk.data()),
              0);
}
