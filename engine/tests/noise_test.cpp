// The Noise layer: the published IK vectors with the older pre-shared-key rules byte for byte,
// refusal of every wrong key or changed byte, and the cipher state's nonce rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "noise/protocol.h"
#include "test_bytes.h"

namespace {

// The vectors carry this same name, and the sizes used below follow from it: 32-byte X25519 keys
// and BLAKE2s hashes, and 16-byte ChaChaPoly tags.
constexpr char kProtocol[] = "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s";

// One party's inputs. The tests fill it by position, so the field order matters. An empty
// ephemeral leaves the library to generate one; remote_static stays empty for a responder, which
// learns the initiator's key from message 1.
struct Side {
    Bytes prologue, psk, static_key, ephemeral, remote_static;
};

// One handshake state set up as the engine does it, plus an optional fixed ephemeral.
NoiseHandshakeState *make_state(int role, const Side &side) {
    // EXPECT is used throughout because ASSERT returns without a value and so does not compile in
    // a function that returns a pointer. A failed creation gives null, which the tests check
    // before they go on.
    NoiseHandshakeState *hs = nullptr;
    EXPECT_EQ(noise_handshakestate_new_by_name(&hs, kProtocol, role), NOISE_ERROR_NONE);
    if (!hs) return nullptr;
    EXPECT_EQ(noise_handshakestate_set_prologue(hs, side.prologue.data(), side.prologue.size()),
              NOISE_ERROR_NONE);
    EXPECT_TRUE(noise_handshakestate_needs_pre_shared_key(hs));
    EXPECT_EQ(noise_handshakestate_set_pre_shared_key(hs, side.psk.data(), side.psk.size()),
              NOISE_ERROR_NONE);
    EXPECT_TRUE(noise_handshakestate_needs_local_keypair(hs));
    NoiseDHState *local = noise_handshakestate_get_local_keypair_dh(hs);
    EXPECT_EQ(noise_dhstate_get_private_key_length(local), 32u);
    EXPECT_EQ(noise_dhstate_set_keypair_private(local, side.static_key.data(), 32),
              NOISE_ERROR_NONE);
    // In IK only the initiator must know the other side's static key beforehand, so the state
    // itself tells whether remote_static is read; for a responder the empty vector is never
    // touched.
    if (noise_handshakestate_needs_remote_public_key(hs)) {
        NoiseDHState *remote = noise_handshakestate_get_remote_public_key_dh(hs);
        EXPECT_EQ(noise_dhstate_get_public_key_length(remote), 32u);
        EXPECT_EQ(noise_dhstate_set_public_key(remote, side.remote_static.data(), 32),
                  NOISE_ERROR_NONE);
    }
    // A random ephemeral would change every message from run to run; fixing it is what lets the
    // output be compared with published bytes.
    if (!side.ephemeral.empty()) {
        EXPECT_EQ(noise_dhstate_set_keypair_private(noise_handshakestate_get_fixed_ephemeral_dh(hs),
                                                    side.ephemeral.data(), 32),
                  NOISE_ERROR_NONE);
    }
    // Start goes last: it refuses a state that still lacks a key its role needs.
    EXPECT_EQ(noise_handshakestate_start(hs), NOISE_ERROR_NONE);
    return hs;
}

// Writes `payload` from `from` and reads it at `to`; returns the wire bytes.
Bytes pass_message(NoiseHandshakeState *from, NoiseHandshakeState *to, const Bytes &payload,
                   int *read_err = nullptr) {
    // The two states must be in step, one due to write and the other due to read, so calling this
    // out of turn shows up here and not as a puzzling decrypt error.
    EXPECT_EQ(noise_handshakestate_get_action(from), NOISE_ACTION_WRITE_MESSAGE);
    EXPECT_EQ(noise_handshakestate_get_action(to), NOISE_ACTION_READ_MESSAGE);
    // Message 1 adds 96 bytes to its payload and message 2 adds 48, so payloads of up to 416 bytes
    // fit either way.
    uint8_t buf[512];
    NoiseBuffer msg, pl;
    noise_buffer_set_output(msg, buf, sizeof buf);
    noise_buffer_set_input(pl, const_cast<uint8_t *>(payload.data()), payload.size());
    EXPECT_EQ(noise_handshakestate_write_message(from, &msg, &pl), NOISE_ERROR_NONE);
    // Copied out before the read, so the caller gets the bytes as written whatever the reader does
    // to the buffer it is handed.
    Bytes wire(buf, buf + msg.size);
    uint8_t out[512];
    NoiseBuffer got;
    noise_buffer_set_output(got, out, sizeof out);
    int err = noise_handshakestate_read_message(to, &msg, &got);
    if (read_err) {
        *read_err = err;
    } else {
        EXPECT_EQ(err, NOISE_ERROR_NONE);
        EXPECT_EQ(Bytes(out, out + got.size), payload);
    }
    return wire;
}

// Owns both ends of a handshake. The null checks matter because an ASSERT can leave a test before
// either state exists.
struct Pair {
    NoiseHandshakeState *ini = nullptr;
    NoiseHandshakeState *resp = nullptr;
    ~Pair() {
        if (ini) noise_handshakestate_free(ini);
        if (resp) noise_handshakestate_free(resp);
    }
};

// Owns the two transport ciphers of one side, named from that side's view: what the initiator's
// send seals, the responder's recv opens, and the other way round.
struct Ciphers {
    NoiseCipherState *send = nullptr, *recv = nullptr;
    ~Ciphers() {
        if (send) noise_cipherstate_free(send);
        if (recv) noise_cipherstate_free(recv);
    }
};

// Encrypts in place without associated data, so the buffer starts 16 bytes larger than the
// plaintext to take the tag: 3 bytes in, 19 out. Each success moves the cipher's nonce on by one,
// so the order of calls decides which nonce a message gets.
Bytes seal(NoiseCipherState *cs, const Bytes &plain) {
    Bytes buf(plain.size() + 16);
    memcpy(buf.data(), plain.data(), plain.size());
    NoiseBuffer b;
    noise_buffer_set_inout(b, buf.data(), plain.size(), buf.size());
    EXPECT_EQ(noise_cipherstate_encrypt_with_ad(cs, nullptr, 0, &b), NOISE_ERROR_NONE);
    buf.resize(b.size);
    return buf;
}

// Decrypts in place and, on success, cuts the tag off, so 19 bytes become 3. On failure the length
// is left alone, so the caller can try the same data again.
int open(NoiseCipherState *cs, Bytes &data) {
    NoiseBuffer b;
    noise_buffer_set_input(b, data.data(), data.size());
    int err = noise_cipherstate_decrypt_with_ad(cs, nullptr, 0, &b);
    if (err == NOISE_ERROR_NONE) data.resize(b.size);
    return err;
}

TEST(noise, PublishedVectorsByteForByte) {
    ASSERT_EQ(noise_init(), NOISE_ERROR_NONE);
    const auto doc = nlohmann::json::parse(read_file(
        ZELVOR_SOURCE_DIR "/engine/tests/vectors/NoisePSK_IK_25519_ChaChaPoly_BLAKE2s.json"));
    const auto &vectors = doc.at("vectors");
    // An exact count, since the loop below would pass without checking anything if the list were
    // empty.
    ASSERT_EQ(vectors.size(), 2u);
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.at("init_psk").get<std::string>());
        ASSERT_EQ(v.at("name"), kProtocol);
        Pair p;
        p.ini = make_state(NOISE_ROLE_INITIATOR,
                           {from_hex(v.at("init_prologue")), from_hex(v.at("init_psk")),
                            from_hex(v.at("init_static")), from_hex(v.at("init_ephemeral")),
                            from_hex(v.at("init_remote_static"))});
        p.resp = make_state(NOISE_ROLE_RESPONDER, {from_hex(v.at("resp_prologue")),
                                                   from_hex(v.at("resp_psk")),
                                                   from_hex(v.at("resp_static")),
                                                   from_hex(v.at("resp_ephemeral")),
                                                   {}});
        ASSERT_TRUE(p.ini && p.resp);
        const auto &msgs = v.at("messages");
        ASSERT_GE(msgs.size(), 2u);
        // Messages 0 and 1 are the handshake. Each is compared as hex with the vector, while
        // pass_message checks that the other side recovers the payload.
        EXPECT_EQ(to_hex(pass_message(p.ini, p.resp, from_hex(msgs[0].at("payload")))),
                  msgs[0].at("ciphertext"));
        EXPECT_EQ(to_hex(pass_message(p.resp, p.ini, from_hex(msgs[1].at("payload")))),
                  msgs[1].at("ciphertext"));
        ASSERT_EQ(noise_handshakestate_get_action(p.ini), NOISE_ACTION_SPLIT);
        ASSERT_EQ(noise_handshakestate_get_action(p.resp), NOISE_ACTION_SPLIT);

        uint8_t hi[32], hr[32];
        ASSERT_EQ(noise_handshakestate_get_handshake_hash(p.ini, hi, 32), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_handshakestate_get_handshake_hash(p.resp, hr, 32), NOISE_ERROR_NONE);
        // Equal hashes show that both sides saw the same transcript. The vector's own value is
        // compared only where the file has one.
        EXPECT_EQ(Bytes(hi, hi + 32), Bytes(hr, hr + 32));
        if (v.contains("handshake_hash")) {
            EXPECT_EQ(to_hex(hi, 32), v.at("handshake_hash"));
        }

        Ciphers ci, cr;
        ASSERT_EQ(noise_handshakestate_split(p.ini, &ci.send, &ci.recv), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_handshakestate_split(p.resp, &cr.send, &cr.recv), NOISE_ERROR_NONE);
        EXPECT_EQ(noise_handshakestate_get_action(p.ini), NOISE_ACTION_COMPLETE);
        EXPECT_EQ(noise_cipherstate_get_mac_length(ci.send), 16u);
        // Transport messages alternate, starting with the initiator: 2 goes from it, 3 from the
        // responder, 4 from it again. Each direction counts its own nonces, so messages 2 and 3
        // both use nonce 0 and message 4 uses nonce 1.
        for (size_t i = 2; i < msgs.size(); ++i) {
            const bool from_ini = i % 2 == 0;
            const Bytes plain = from_hex(msgs[i].at("payload"));
            Bytes wire = seal(from_ini ? ci.send : cr.send, plain);
            // Compared before open, which overwrites wire with the plaintext.
            EXPECT_EQ(to_hex(wire), msgs[i].at("ciphertext")) << "message " << i;
            ASSERT_EQ(open(from_ini ? cr.recv : ci.recv, wire), NOISE_ERROR_NONE);
            EXPECT_EQ(wire, plain);
        }
    }
}

// A handshake between two fresh key pairs in which one thing is wrong.
enum class Fault { None, WrongPsk, WrongRemoteStatic, FlipMessage1, FlipMessage2 };

struct FaultCase {
    const char *name;
    Fault fault;
    // The message whose reader must report the fault; the loop counts from 1, so 0 never matches
    // and the handshake runs to its end.
    int failing_message;  // 0 none, 1 or 2
};

// Only the private half is kept. Callers derive the public half with public_of.
Bytes fresh_private() {
    NoiseDHState *dh = nullptr;
    EXPECT_EQ(noise_dhstate_new_by_name(&dh, "25519"), NOISE_ERROR_NONE);
    EXPECT_EQ(noise_dhstate_generate_keypair(dh), NOISE_ERROR_NONE);
    Bytes priv(32), pub(32);
    EXPECT_EQ(noise_dhstate_get_keypair(dh, priv.data(), 32, pub.data(), 32), NOISE_ERROR_NONE);
    noise_dhstate_free(dh);
    return priv;
}

// Derives the X25519 public key with OpenSSL rather than the Noise library, so a handshake that
// succeeds also shows that the two agree on the curve arithmetic.
Bytes public_of(const Bytes &priv) {
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    Bytes pub(32);
    // In: the room in pub. Out: the length written.
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    return pub;
}

TEST(noise, EveryWrongKeyOrChangedByteFails) {
    const FaultCase cases[] = {
        {"all right", Fault::None, 0},
        {"wrong psk", Fault::WrongPsk, 1},
        {"wrong remote static", Fault::WrongRemoteStatic, 1},
        {"flipped byte in message 1", Fault::FlipMessage1, 1},
        {"flipped byte in message 2", Fault::FlipMessage2, 2},
    };
    // Both sides get the same 13 bytes, the closing zero included. The prologue is hashed into the
    // handshake, so a difference here would make even the faultless case fail.
    const Bytes prologue = {'z', 'e', 'l', 'v', 'o', 'r', 'p', 'r', 'o', 'l', 'o', 'g', 0};
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ini_priv = fresh_private(), resp_priv = fresh_private();
        Bytes psk(32, 0x42), resp_psk = psk;
        Bytes remote = public_of(resp_priv);
        // One changed bit, 0x42 to 0x43 in the last byte, is enough. The key is mixed in before
        // anything is encrypted, so message 1 already fails.
        if (c.fault == Fault::WrongPsk) resp_psk[31] ^= 1;
        // The initiator then encrypts its static key towards a key the responder does not hold,
        // and the responder cannot open message 1.
        if (c.fault == Fault::WrongRemoteStatic) remote = public_of(fresh_private());
        Pair p;
        p.ini = make_state(NOISE_ROLE_INITIATOR, {prologue, psk, ini_priv, {}, remote});
        p.resp = make_state(NOISE_ROLE_RESPONDER, {prologue, resp_psk, resp_priv, {}, {}});
        ASSERT_TRUE(p.ini && p.resp);

        for (int m = 1; m <= 2; ++m) {
            NoiseHandshakeState *from = m == 1 ? p.ini : p.resp;
            NoiseHandshakeState *to = m == 1 ? p.resp : p.ini;
            uint8_t buf[256];
            NoiseBuffer msg;
            noise_buffer_set_output(msg, buf, sizeof buf);
            ASSERT_EQ(noise_handshakestate_write_message(from, &msg, nullptr), NOISE_ERROR_NONE);
            // With no payload, message 1 is a 32-byte ephemeral, a 32-byte static key with its
            // 16-byte tag, and the tag of the empty payload: 96. Message 2 is an ephemeral and a
            // tag: 48.
            EXPECT_EQ(msg.size, m == 1 ? 96u : 48u);
            if ((m == 1 && c.fault == Fault::FlipMessage1) ||
                (m == 2 && c.fault == Fault::FlipMessage2)) {
                // In message 1 this is byte 48, inside the encrypted static key. In message 2 it
                // is byte 24, inside the ephemeral, which is sent in the clear; the change is
                // caught because it alters the hash and the derived keys, so the payload's tag no
                // longer fits.
                buf[msg.size / 2] ^= 0x01;
            }
            int err = noise_handshakestate_read_message(to, &msg, nullptr);
            if (m == c.failing_message) {
                EXPECT_EQ(err, NOISE_ERROR_MAC_FAILURE);
                // A failed read ends the handshake for that state, so there is no later message to
                // try.
                EXPECT_EQ(noise_handshakestate_get_action(to), NOISE_ACTION_FAILED);
                break;
            }
            ASSERT_EQ(err, NOISE_ERROR_NONE);
        }
        if (c.failing_message == 0) {
            Ciphers ci, cr;
            ASSERT_EQ(noise_handshakestate_split(p.ini, &ci.send, &ci.recv), NOISE_ERROR_NONE);
            ASSERT_EQ(noise_handshakestate_split(p.resp, &cr.send, &cr.recv), NOISE_ERROR_NONE);
            Bytes wire = seal(ci.send, {1, 2, 3});
            ASSERT_EQ(open(cr.recv, wire), NOISE_ERROR_NONE);
            EXPECT_EQ(wire, (Bytes{1, 2, 3}));
        }
    }
}

TEST(noise, StartRequiresEveryKeyTheProtocolNeeds) {
    const Bytes priv = fresh_private(), psk(32, 7);
    struct Case {
        const char *name;
        int role;
        // Which keys are handed over before the start. Each initiator case leaves out exactly one,
        // so the error can be traced to it.
        bool psk, local, remote;
        int expect;
    } cases[] = {
        {"no psk", NOISE_ROLE_INITIATOR, false, true, true, NOISE_ERROR_PSK_REQUIRED},
        {"no local key", NOISE_ROLE_INITIATOR, true, false, true, NOISE_ERROR_LOCAL_KEY_REQUIRED},
        {"no remote key", NOISE_ROLE_INITIATOR, true, true, false, NOISE_ERROR_REMOTE_KEY_REQUIRED},
        {"responder learns the remote key", NOISE_ROLE_RESPONDER, true, true, false,
         NOISE_ERROR_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NoiseHandshakeState *hs = nullptr;
        ASSERT_EQ(noise_handshakestate_new_by_name(&hs, kProtocol, c.role), NOISE_ERROR_NONE);
        if (c.psk) noise_handshakestate_set_pre_shared_key(hs, psk.data(), 32);
        if (c.local) {
            noise_dhstate_set_keypair_private(noise_handshakestate_get_local_keypair_dh(hs),
                                              priv.data(), 32);
        }
        // No message is exchanged here, so the public half of our own key serves as the remote
        // one.
        if (c.remote) {
            noise_dhstate_set_public_key(noise_handshakestate_get_remote_public_key_dh(hs),
                                         public_of(priv).data(), 32);
        }
        EXPECT_EQ(noise_handshakestate_start(hs), c.expect);
        noise_handshakestate_free(hs);
    }

    // Well-formed names of algorithms this library does not offer are refused, and the pointer
    // stays null, so there is nothing to free.
    NoiseHandshakeState *hs = nullptr;
    EXPECT_EQ(noise_handshakestate_new_by_name(&hs, "NoisePSK_XX_25519_AESGCM_SHA256",
                                               NOISE_ROLE_INITIATOR),
              NOISE_ERROR_UNKNOWN_NAME);
    EXPECT_EQ(hs, nullptr);
    NoiseDHState *dh = nullptr;
    EXPECT_EQ(noise_dhstate_new_by_name(&dh, "448"), NOISE_ERROR_UNKNOWN_NAME);
    char text[128];
    noise_strerror(NOISE_ERROR_MAC_FAILURE, text, sizeof text);
    EXPECT_STREQ(text, "MAC check failed");
}

// A cipher pair keyed by a real handshake, for the nonce rules.
struct Keyed {
    Pair p;
    Ciphers ci, cr;
    // A constructor cannot use ASSERT, so a failure here does not stop the test; each user checks
    // the cipher pointers first.
    Keyed() {
        const Bytes a = fresh_private(), b = fresh_private(), psk(32, 1);
        p.ini = make_state(NOISE_ROLE_INITIATOR, {{}, psk, a, {}, public_of(b)});
        p.resp = make_state(NOISE_ROLE_RESPONDER, {{}, psk, b, {}, {}});
        // Both messages must pass, even with empty payloads, before either side can split.
        pass_message(p.ini, p.resp, {});
        pass_message(p.resp, p.ini, {});
        EXPECT_EQ(noise_handshakestate_split(p.ini, &ci.send, &ci.recv), NOISE_ERROR_NONE);
        EXPECT_EQ(noise_handshakestate_split(p.resp, &cr.send, &cr.recv), NOISE_ERROR_NONE);
    }
};

TEST(noise, NonceExhaustionFailsInsteadOfWrapping) {
    Keyed k;
    // References, because a copied Ciphers would free the same states a second time.
    Ciphers &ci = k.ci, &cr = k.cr;
    ASSERT_TRUE(ci.send && cr.recv);
    // 2^64 - 2 is the last nonce that may be used; Noise reserves 2^64 - 1. Both ends are moved
    // there, since a message opens only under the nonce it was sealed with.
    const uint64_t last = ~0ull - 1;
    ASSERT_EQ(noise_cipherstate_set_nonce(ci.send, last), NOISE_ERROR_NONE);
    ASSERT_EQ(noise_cipherstate_set_nonce(cr.recv, last), NOISE_ERROR_NONE);
    Bytes wire = seal(ci.send, {9, 9});
    EXPECT_EQ(noise_cipherstate_get_nonce(ci.send), ~0ull);
    ASSERT_EQ(open(cr.recv, wire), NOISE_ERROR_NONE);

    uint8_t buf[64] = {1, 2, 3};
    NoiseBuffer b;
    noise_buffer_set_inout(b, buf, 3, sizeof buf);
    // A wrap to 0 would reuse nonces under the same key, which breaks ChaChaPoly. The call must
    // fail instead, leaving the length and the counter as they were.
    EXPECT_EQ(noise_cipherstate_encrypt_with_ad(ci.send, nullptr, 0, &b),
              NOISE_ERROR_INVALID_NONCE);
    EXPECT_EQ(b.size, 3u);
    EXPECT_EQ(noise_cipherstate_get_nonce(ci.send), ~0ull);
    // 19 bytes are the 3 of data plus room for a tag, so the refusal comes from the nonce and not
    // from a message that is too short.
    noise_buffer_set_input(b, buf, 19);
    EXPECT_EQ(noise_cipherstate_decrypt_with_ad(cr.recv, nullptr, 0, &b),
              NOISE_ERROR_INVALID_NONCE);
}

TEST(noise, FailedDecryptKeepsTheDataAndNonceForARetry) {
    Keyed k;
    Ciphers &ci = k.ci, &cr = k.cr;
    ASSERT_TRUE(ci.send && cr.recv);
    const Bytes plain(1400, 0xab);
    Bytes lost = seal(ci.send, plain);  // nonce 0, never arrives
    Bytes wire = seal(ci.send, plain);  // nonce 1
    const Bytes sent = wire;
    // The receiver still expects nonce 0 while this message was sealed with 1, as happens when a
    // packet is lost.
    EXPECT_EQ(open(cr.recv, wire), NOISE_ERROR_MAC_FAILURE);
    // The failed attempt must leave the ciphertext as it was, or the retry below could not
    // succeed.
    EXPECT_EQ(wire, sent);
    EXPECT_EQ(noise_cipherstate_get_nonce(cr.recv), 0u);
    // Skipping the lost message's nonce makes the same bytes open, and the counter then moves on
    // to 2.
    ASSERT_EQ(noise_cipherstate_set_nonce(cr.recv, 1), NOISE_ERROR_NONE);
    ASSERT_EQ(open(cr.recv, wire), NOISE_ERROR_NONE);
    EXPECT_EQ(wire, plain);
    EXPECT_EQ(noise_cipherstate_get_nonce(cr.recv), 2u);

    // Associated data is authenticated too, and the buffer must have room for the MAC.
    uint8_t buf[32] = {5};
    const uint8_t ad[2] = {1, 2}, other_ad[2] = {1, 3};
    NoiseBuffer b;
    noise_buffer_set_inout(b, buf, 5, sizeof buf);
    ASSERT_EQ(noise_cipherstate_encrypt_with_ad(cr.send, ad, 2, &b), NOISE_ERROR_NONE);
    NoiseBuffer r;
    noise_buffer_set_input(r, buf, b.size);
    // Only the second byte of the associated data differs. The failure uses up neither the nonce
    // nor the data, so the next call succeeds on the same buffer with the right bytes.
    EXPECT_EQ(noise_cipherstate_decrypt_with_ad(ci.recv, other_ad, 2, &r), NOISE_ERROR_MAC_FAILURE);
    EXPECT_EQ(noise_cipherstate_decrypt_with_ad(ci.recv, ad, 2, &r), NOISE_ERROR_NONE);
    EXPECT_EQ(r.size, 5u);
    // 5 bytes and a 16-byte tag need 21, one more than the 20 allowed here.
    noise_buffer_set_inout(b, buf, 5, 20);
    EXPECT_EQ(noise_cipherstate_encrypt_with_ad(cr.send, nullptr, 0, &b),
              NOISE_ERROR_INVALID_LENGTH);
}

}  // namespace
