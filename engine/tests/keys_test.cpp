// Node key derivations, key files, the default settings, the key makers and the library's
// one-time set-up.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ed25519/ed25519.h"
#include "oqs/oqs.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "vyn_engine.h"
#include "vyn_instance.h"
#include "vyn_keys.h"
#include "vyn_pqc_algo.h"

namespace {

// Compares the engine's key functions with values written out by hand or recomputed through
// OpenSSL. The small helpers build passcodes, times and time seeds; in the derivation test these
// are combined with an exchanged secret into a 64-byte key. The file test writes text into a
// KeyFolder and reads it back through the engine, checking the returned code and the reported
// path. The settings test changes defaults that belong to the whole process, so it saves them
// first and restores them at the end. Generated keys are checked by using them, not only by their
// format.
Bytes sha512_of(const Bytes &m) {
    Bytes out(64);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

// The 0xcc fill makes sure that zero bytes in a result were written by the engine and were not
// there before.
Bytes passcode(const char *text) {
    Bytes p(4, 0xcc);
    vyn_build_passcode(p.data(), text);
    return p;
}

// An optional 0x is skipped. If at least eight hex digits follow, the first eight become four
// bytes; otherwise the first four characters are taken as they are and padded with zeros. A bare
// "0x" has nothing after the prefix and is kept as text, while "0xzz" loses its prefix and gives
// 'z', 'z', 0, 0.
TEST(keys, PasscodeFromText) {
    const struct {
        const char *text;
        Bytes expect;
    } cases[] = {
        {"0x1a2b3c4d", {0x1a, 0x2b, 0x3c, 0x4d}},
        {"1a2b3c4d", {0x1a, 0x2b, 0x3c, 0x4d}},
        {"AbCdEf01", {0xab, 0xcd, 0xef, 0x01}},
        {"1a2b3c4d5e", {0x1a, 0x2b, 0x3c, 0x4d}},  // only the first eight count
        {"0x", {'0', 'x', 0, 0}},
        {"1a2b3c4", {'1', 'a', '2', 'b'}},  // seven digits: raw characters
        {"1234", {'1', '2', '3', '4'}},
        {"7", {'7', 0, 0, 0}},
        {"0xzz", {'z', 'z', 0, 0}},
        {"", {0, 0, 0, 0}},
        {nullptr, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(passcode(c.text), c.expect) << (c.text ? c.text : "(null)");
    }
}

// Takes the calendar year and a month from 1 to 12, where struct tm counts years from 1900 and
// months from 0. timegm reads the fields as UTC, so the time zone of the machine has no effect.
int64_t utc_time(int year, int mon, int day, int hour, int min) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    return static_cast<int64_t>(timegm(&tm));
}

// The expected seed is the SHA-512 of the number as four big-endian bytes; 200 is hashed as 00 00
// 00 c8.
Bytes seed_of(uint32_t n) {
    return sha512_of({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

TEST(keys, TimeSeedAndPeriods) {
    // 2024-03-05 10:17 UTC: month 2, years 124, day of year 64, hour 10.
    const int64_t t = utc_time(2024, 3, 5, 10, 17);
    Bytes seed(64);
    vyn_compute_time_seed(seed.data(), t, VYN_KEY_UPDATE_HOUR);
    // The fields are added up, not joined: 2 + 124 + 64 + 10 = 200, and the minute version adds 17
    // to give 217. Month and day of year count from zero, so 5 March of a leap year is 31 + 29 + 5
    // - 1 = 64.
    EXPECT_EQ(seed, seed_of(2 + 124 + 64 + 10));
    vyn_compute_time_seed(seed.data(), t, VYN_KEY_UPDATE_MINUTE);
    EXPECT_EQ(seed, seed_of(2 + 124 + 64 + 10 + 17));

    // Periods are the hour or minute plus one, so they start at 1 and a stored 0 can stand for no
    // period yet.
    EXPECT_EQ(vyn_key_update_period(t, VYN_KEY_UPDATE_HOUR), 11);
    EXPECT_EQ(vyn_key_update_period(t, VYN_KEY_UPDATE_MINUTE), 18);
    int32_t last = 0;
    EXPECT_NE(vyn_check_key_update_period(&last, t, VYN_KEY_UPDATE_HOUR), 0);  // first always
    // 10:18 is still in hour 10. The zero also shows that the call before stored its period in
    // last; with last still 0 the result would be nonzero.
    EXPECT_EQ(vyn_check_key_update_period(&last, t + 60, VYN_KEY_UPDATE_HOUR), 0);
    // UTC midnight: the hourly period falls from 24 to 1.
    last = 0;
    vyn_check_key_update_period(&last, utc_time(2024, 3, 5, 23, 59), VYN_KEY_UPDATE_HOUR);
    // The result is the new period minus the stored one, here 1 - 24 = -23. A caller has to test
    // for nonzero, because a test for a positive value would miss the change at midnight.
    EXPECT_EQ(vyn_check_key_update_period(&last, utc_time(2024, 3, 6, 0, 0), VYN_KEY_UPDATE_HOUR),
              -23);
}

TEST(keys, CryptoKeyAndKey512) {
    uint8_t pk_a[32], sk_a[64], pk_b[32], sk_b[64];
    const uint8_t seed_a[32] = {1}, seed_b[32] = {2};
    ed25519_create_keypair(pk_a, sk_a, seed_a);
    ed25519_create_keypair(pk_b, sk_b, seed_b);
    Bytes ss_a(32), ss_b(32);
    // Each side combines its own secret key with the other's public key, which gives both the same
    // 32 bytes.
    ed25519_key_exchange(ss_a.data(), pk_b, sk_a);
    ed25519_key_exchange(ss_b.data(), pk_a, sk_b);
    const Bytes pass = passcode("0x01020304");

    // One minute apart within the same hour: the minute seeds come from 217 and 218 and therefore
    // differ.
    const int64_t t0 = utc_time(2024, 3, 5, 10, 17), t1 = t0 + 60;
    Bytes seed0(64), seed1(64);
    vyn_compute_time_seed(seed0.data(), t0, VYN_KEY_UPDATE_MINUTE);
    vyn_compute_time_seed(seed1.data(), t1, VYN_KEY_UPDATE_MINUTE);
    auto key = [&](const Bytes &seed, const Bytes &ss, uint8_t interval) {
        Bytes k(64);
        vyn_compute_crypto_key(k.data(), seed.data(), ss.data(), pass.data(), interval);
        return k;
    };
    // Both ends derive the same key; with no interval it is SHA-512(ss || ss || passcode).
    Bytes in = ss_a;
    // Without an interval the shared secret also takes the place of the time seed, so the hash
    // input keeps its length of 32 + 32 + 4 = 68 bytes.
    in.insert(in.end(), ss_a.begin(), ss_a.end());
    in.insert(in.end(), pass.begin(), pass.end());
    EXPECT_EQ(key(seed0, ss_a, VYN_KEY_UPDATE_NONE), sha512_of(in));
    EXPECT_EQ(key(seed0, ss_a, VYN_KEY_UPDATE_NONE), key(seed0, ss_b, VYN_KEY_UPDATE_NONE));
    // Different seeds give the same key here, which shows that the seed is ignored when there is
    // no interval.
    EXPECT_EQ(key(seed0, ss_a, VYN_KEY_UPDATE_NONE), key(seed1, ss_a, VYN_KEY_UPDATE_NONE));
    EXPECT_EQ(key(seed0, ss_a, VYN_KEY_UPDATE_MINUTE), key(seed0, ss_b, VYN_KEY_UPDATE_MINUTE));
    EXPECT_NE(key(seed0, ss_a, VYN_KEY_UPDATE_MINUTE), key(seed1, ss_a, VYN_KEY_UPDATE_MINUTE));
    // Only the first 32 of the seed's 64 bytes enter the hash, followed by the shared secret and
    // the passcode. The order matters, as both ends must hash the same bytes.
    Bytes timed(seed0.begin(), seed0.begin() + 32);
    timed.insert(timed.end(), ss_a.begin(), ss_a.end());
    timed.insert(timed.end(), pass.begin(), pass.end());
    // seed0 was computed for the minute but is passed with the hour interval. The key still
    // follows from the seed as given, so choosing the right seed is up to the caller.
    EXPECT_EQ(key(seed0, ss_a, VYN_KEY_UPDATE_HOUR), sha512_of(timed));

    Bytes k512(64);
    // This key needs no exchange: it is the hash of 36 bytes, the public key followed by the
    // passcode.
    vyn_compute_key512(k512.data(), pk_a, pass.data());
    Bytes expect(pk_a, pk_a + 32);
    expect.insert(expect.end(), pass.begin(), pass.end());
    EXPECT_EQ(k512, sha512_of(expect));
}

// A folder with the two subfolders the key files go to.
class KeyFolder : public TempDir {
  public:
    // The folders have to exist before write is called, since opening an output stream does not
    // create directories.
    KeyFolder() {
        std::filesystem::create_directories(file("dodozeda"));
        std::filesystem::create_directories(file("ed25519"));
    }
    // Replaces any earlier content. The temporary stream closes at the end of the statement, so
    // the text is in the file before the engine opens it.
    void write(const std::string &rel, const std::string &text) const {
        std::ofstream(file(rel)) << text;
    }
};

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(c));
    return s;
}

TEST(keys, KeyFiles) {
    uint8_t pk[32], sk[64];
    const uint8_t seed[32] = {42};
    ed25519_create_keypair(pk, sk, seed);
    const std::string sk_hex = to_hex(sk, 64), pk_hex = to_hex(pk, 32);
    const uint64_t id = 1234567890123ull;
    const std::string priv = "dodozeda/1234567890123.private";
    const std::string pub = "dodozeda/1234567890123.public";

    // Each case breaks one thing and leaves the rest good, so the code returned points to that one
    // fault. The last case uses 64 valid hex digits, which pass the length and digit checks and
    // fail only when compared with the private key.
    struct Case {
        const char *name;
        std::string priv_text, pub_text;  // "-" for a missing file
        int32_t expect;
    } cases[] = {
        {"good, any case, trailing text", upper(sk_hex) + "\n", pk_hex + "ignored", 0},
        {"no private file", "-", pk_hex, VYN_KEY_FILE_PRIVATE_OPEN},
        {"127 characters", sk_hex.substr(0, 127), pk_hex, VYN_KEY_FILE_PRIVATE_SHORT},
        {"private not hex", "g" + sk_hex.substr(1), pk_hex, VYN_KEY_FILE_PRIVATE_HEX},
        {"no public file", sk_hex, "-", VYN_KEY_FILE_PUBLIC_OPEN},
        {"short public", sk_hex, pk_hex.substr(0, 63), VYN_KEY_FILE_PUBLIC_SHORT},
        {"public not hex", sk_hex, pk_hex.substr(0, 63) + "x", VYN_KEY_FILE_PUBLIC_HEX},
        {"public key of another pair", sk_hex, std::string(64, 'b'), VYN_KEY_FILE_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that a file written by one case cannot stand in for a
        // file missing in the next.
        KeyFolder dir;
        if (c.priv_text != "-") dir.write(priv, c.priv_text);
        if (c.pub_text != "-") dir.write(pub, c.pub_text);
        uint8_t got_sk[64] = {}, got_pk[32] = {};
        char path[VYN_KEY_FILE_PATH_SIZE];
        EXPECT_EQ(vyn_read_local_keypair(dir.path().c_str(), id, got_sk, got_pk, path), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(Bytes(got_sk, got_sk + 64), Bytes(sk, sk + 64));
            EXPECT_EQ(Bytes(got_pk, got_pk + 32), Bytes(pk, pk + 32));
        } else {
            // Relies on the numeric order of the codes: those about the private file are at or
            // above VYN_KEY_FILE_PRIVATE_HEX and the others below. A mismatch is reported with the
            // path of the public file. A new code has to keep this order.
            const bool about_private = c.expect >= VYN_KEY_FILE_PRIVATE_HEX;
            EXPECT_EQ(std::string(path), dir.path() + "/" + (about_private ? priv : pub));
        }
    }
    EXPECT_STREQ(vyn_key_file_error_format(VYN_KEY_FILE_PRIVATE_SHORT),
                 "load node private file[%s] key error\n");

    KeyFolder dir;
    char path[VYN_KEY_FILE_PATH_SIZE];
    uint8_t got[32] = {};
    // The path is filled in even when the file cannot be opened, so a caller can name it in a
    // message.
    EXPECT_EQ(vyn_read_peer_public_key(dir.path().c_str(), 7, got, path), -1);
    EXPECT_EQ(std::string(path), dir.path() + "/ed25519/7.public");
    // 60 digits are fewer than the 64 a 32-byte key needs, which gives a different code from a
    // missing file.
    dir.write("ed25519/7.public", pk_hex.substr(0, 60));
    EXPECT_EQ(vyn_read_peer_public_key(dir.path().c_str(), 7, got, path), -2);
    dir.write("ed25519/7.public", pk_hex);
    EXPECT_EQ(vyn_read_peer_public_key(dir.path().c_str(), 7, got, path), 0);
    EXPECT_EQ(Bytes(got, got + 32), Bytes(pk, pk + 32));
    // A bad digit is not reported; the bytes before it are kept.
    uint8_t partial[32];
    memset(partial, 0xee, sizeof partial);
    // Ten good digits make bytes 0 to 4, and the two bad characters fall on byte 5. The text still
    // has 64 characters, so the length check passes, and the 0xee fill shows that byte 5 was not
    // written.
    dir.write("ed25519/7.public", pk_hex.substr(0, 10) + "zz" + pk_hex.substr(12));
    EXPECT_EQ(vyn_read_peer_public_key(dir.path().c_str(), 7, partial, path), 0);
    EXPECT_EQ(Bytes(partial, partial + 5), Bytes(pk, pk + 5));
    EXPECT_EQ(partial[5], 0xee);
}

TEST(keys, DefaultPasscodeAndPreSharedKeyAreSettings) {
    uint8_t psk[32], saved_psk[32], pass[4], saved_pass[4];
    // Both defaults are read before the first change, because they are needed to put the settings
    // back at the end.
    vyn_default_psk(saved_psk);
    vyn_default_passcode(saved_pass);
    // The built-in pre-shared key is 14 ASCII letters, zero-padded.
    size_t letters = 0;
    while (letters < 32 && isalpha(saved_psk[letters])) ++letters;
    EXPECT_EQ(letters, 14u);
    EXPECT_EQ(Bytes(saved_psk + 14, saved_psk + 32), Bytes(18, 0));

    EXPECT_EQ(vyn_set_default_psk("another-text"), 0);
    vyn_default_psk(psk);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(psk), 12), "another-text");
    EXPECT_EQ(Bytes(psk + 12, psk + 32), Bytes(20, 0));
    // The key holds 32 bytes, so 33 characters are refused, as are non-ASCII bytes and null. The
    // check after these calls shows that a refused value leaves the earlier setting in place.
    EXPECT_EQ(vyn_set_default_psk(std::string(33, 'a').c_str()), -1);
    EXPECT_EQ(vyn_set_default_psk("caf\xc3\xa9"), -1);
    EXPECT_EQ(vyn_set_default_psk(nullptr), -1);
    vyn_default_psk(psk);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(psk), 12), "another-text");

    EXPECT_EQ(vyn_set_default_passcode("0xa0b0c0d0"), 0);
    vyn_default_passcode(pass);
    EXPECT_EQ(Bytes(pass, pass + 4), (Bytes{0xa0, 0xb0, 0xc0, 0xd0}));

    // The saved bytes can be passed as a C string because the letters are followed by zero
    // padding, as checked above. The passcode goes back as eight hex digits, which are parsed into
    // the same four bytes.
    ASSERT_EQ(vyn_set_default_psk(reinterpret_cast<char *>(saved_psk)), 0);
    ASSERT_EQ(vyn_set_default_passcode(to_hex(saved_pass, 4).c_str()), 0);
    vyn_default_psk(psk);
    EXPECT_EQ(Bytes(psk, psk + 32), Bytes(saved_psk, saved_psk + 32));
}

// The length has to match exactly, so a missing terminator or a short text fails too. The casts
// keep negative char values away from the ctype functions, where they would be undefined.
bool lower_hex(const char *s, size_t n) {
    if (strlen(s) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!isxdigit(static_cast<unsigned char>(s[i])) ||
            isupper(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// Checks with OpenSSL alone, from the raw 32-byte public key; any result other than 1 counts as a
// failure.
bool openssl_ed25519_verifies(const Bytes &pk, const Bytes &sig, const Bytes &msg) {
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), 32);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    const bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(keys, MakeKeysEd25519) {
    // Two hex digits for each byte and a terminator: 2 * 64 + 1 = 129 for the expanded secret key
    // and 2 * 32 + 1 = 65 for the public key.
    char priv1[129], pub1[65], priv2[129], pub2[65];
    ASSERT_EQ(make_keys(priv1, pub1), 0);
    ASSERT_EQ(make_keys(priv2, pub2), 0);
    EXPECT_TRUE(lower_hex(priv1, 128));
    EXPECT_TRUE(lower_hex(pub1, 64));
    // Two calls in a row must not return the same pair.
    EXPECT_STRNE(priv1, priv2);
    EXPECT_STRNE(pub1, pub2);
    // The public text belongs to the secret text: a signature made with both verifies under
    // OpenSSL with the public key alone.
    const Bytes sk = from_hex(priv1), pk = from_hex(pub1), msg = {'h', 'i'};
    Bytes sig(64);
    ed25519_sign1(sig.data(), msg.data(), msg.size(), pk.data(), sk.data());
    EXPECT_TRUE(openssl_ed25519_verifies(pk, sig, msg));
    EXPECT_EQ(make_keys(nullptr, pub1), -1);
}

TEST(keys, MakeKeysNoise) {
    char priv[65], pub[65];
    ASSERT_EQ(make_keys_noise(priv, pub), 0);
    EXPECT_TRUE(lower_hex(priv, 64));
    EXPECT_TRUE(lower_hex(pub, 64));
    const Bytes sk = from_hex(priv);
    // OpenSSL computes the X25519 public key from the secret text on its own, so a pair whose
    // halves do not belong together is noticed.
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), 32);
    Bytes derived(32);
    size_t n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, derived.data(), &n), 1);
    EVP_PKEY_free(k);
    EXPECT_EQ(to_hex(derived), pub);
}

TEST(keys, MakeKeysPostQuantum) {
    const struct {
        const char *name;
        size_t pk, sk;
    } cases[] = {{"ml-dsa-44", 1312, 2560}, {"dilithium2", 1312, 2560},
                 {"ml-dsa-65", 1952, 4032}, {"ml-dsa-87", 2592, 4896},
                 {"falcon-512", 897, 1281}, {"falcon-1024", 1793, 2305}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sizes include the terminator, for example 2 * 2560 + 1 = 5121 for the ml-dsa-44
        // secret. The buffers are filled with 'x', so if the terminator were left out, lower_hex
        // would find the text too long.
        std::string priv(2 * c.sk + 1, 'x'), pub(2 * c.pk + 1, 'x');
        ASSERT_EQ(make_keys_pqc_ds(c.name, priv.data(), pub.data()), 0);
        EXPECT_TRUE(lower_hex(priv.c_str(), 2 * c.sk));
        EXPECT_TRUE(lower_hex(pub.c_str(), 2 * c.pk));
        // The pair works: sign with the secret text, verify with the public text.
        const int32_t type = vyn_pqc_ds_parse_algo_name(c.name);
        OQS_SIG *sig = OQS_SIG_new(vyn_pqc_ds_get_algo_info(type)->oqs_name);
        const Bytes sk = from_hex(priv.c_str()), pk = from_hex(pub.c_str()), msg = {9, 9};
        // length_signature is the largest size. Falcon signatures vary in length, so verification
        // has to use the n that signing returned.
        Bytes s(sig->length_signature);
        size_t n = 0;
        ASSERT_EQ(OQS_SIG_sign(sig, s.data(), &n, msg.data(), msg.size(), sk.data()), OQS_SUCCESS);
        EXPECT_EQ(OQS_SIG_verify(sig, msg.data(), msg.size(), s.data(), n, pk.data()), OQS_SUCCESS);
        OQS_SIG_free(sig);
    }
    // A key encapsulation name, names without a post-quantum signature, an upper-case spelling and
    // an empty name are all refused. The small buffers suffice because nothing is written on
    // refusal.
    for (const char *name : {"ml-kem-768", "none", "ed25519", "ML-DSA-44", ""}) {
        char priv[16] = "untouched", pub[16] = "untouched";
        EXPECT_EQ(make_keys_pqc_ds(name, priv, pub), -1) << name;
        EXPECT_STREQ(priv, "untouched");
        EXPECT_STREQ(pub, "untouched");
    }
    char buf[16];
    // Each argument is null in turn. The refusal has to come before any output, as 16 bytes could
    // not hold a key.
    EXPECT_EQ(make_keys_pqc_ds(nullptr, buf, buf), -1);
    EXPECT_EQ(make_keys_pqc_ds("ml-dsa-44", nullptr, buf), -1);
    EXPECT_EQ(make_keys_pqc_ds("ml-dsa-44", buf, nullptr), -1);
}

TEST(keys, LibraryInitialisesOnceForAllThreads) {
    std::vector<std::thread> threads;
    // 99 is not a result the test accepts, so a slot that no thread wrote would fail. Each thread
    // writes its own element and the results are read after all joins, so no lock is needed.
    std::vector<int32_t> results(8, 99);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = vyn_lib_init(); });
    }
    for (auto &t : threads) t.join();
    for (int32_t r : results) EXPECT_EQ(r, 0);
    // A later call, after the set-up is done, also reports success and not an error.
    EXPECT_EQ(vyn_lib_init(), 0);
}

}  // namespace
