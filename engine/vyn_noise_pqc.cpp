// The post-quantum frames: a signed KEM exchange as phase 1 (PQC_KEM_INIT, PQC_KEM_RESP) and
// signed phase-2 messages (PQC_HANDSHAKE), with the fallback to the classic frames.
#include "vyn_noise_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vyn_binary.h"
#include "vyn_crypto_ds.h"
#include "vyn_crypto_kem.h"
#include "vyn_crypto_pqc_sign.h"
#include "vyn_noise_frames.h"
#include "vyn_payload16.h"
#include "vyn_pqc_algo.h"
#include "vyn_wipe.h"

namespace vyn_noise {

// Runs a key-encapsulation exchange whose shared secret feeds the pre-shared key of phase 2, then
// wraps the Noise messages of phase 2 in signed frames. The initiator stores a fresh key pair in
// peer->pqc_kem and sets key_status to 1; the responder checks the signature, encapsulates, sets
// key_status to 2 and answers; the initiator decapsulates, moves to 2 as well and starts phase 2
// through handle_handshake_request. sign_frame and verify_frame are mirror images and must agree
// on which bytes count as zero. Outgoing frames share the one buffer in the worker's context, so a
// frame has to be built, signed and sent before the next begin_frame.
constexpr uint8_t kPqcFrameVersion = 4;
// Bounds of a post-quantum handshake frame: its Noise message and its signature.
constexpr uint32_t kPqcMessageMax = 256;
// Applies in both directions: sign_frame gives up on a longer signature, and the receivers refuse
// a longer one before they verify. Together with the message bound it keeps the length sums far
// from overflowing 32 bits.
constexpr uint32_t kPqcSignatureMax = 4627;
// Counted by count_pqc_timeout: time-outs 1 to 9 only raise the counter, the tenth activates the
// classic frames.
constexpr uint16_t kPqcRetriesMax = 10;

// The peer's post-quantum signature key, when its holder has one.
static const vyn_node_pqc_ds_keys *peer_sign_keys(const vyn_node *peer) {
    // The holder can exist without a key in it, so both pointers are tested here and callers need
    // only compare the result with null.
    const auto *k = static_cast<const vyn_node_pqc_ds_keys *>(peer->pqc_ds_keys);
    return k != nullptr && k->key != nullptr ? k : nullptr;
}

static const char *kem_name(uint32_t type) {
    // A type without a row still has to give a string, because the result goes straight into %s of
    // the log lines.
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(static_cast<int32_t>(type));
    return row != nullptr ? row->name : "none";
}

// should_use_pqc_frames: whether phase 1 and the handshake messages to the peer take the
// post-quantum frames. Evaluated afresh for every frame written.
bool should_use_pqc_frames(vyn_noise_worker_ctx *ctx, const vyn_node *peer) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    // The tests run from the reasons against to the one reason for, and the first match decides. A
    // peer without a signature key is turned away only when the fallback is configured; without it
    // the function goes on, and sign_frame later signs with Ed25519 for such a peer.
    if (conf->non_pqc_fallback != 0 && peer_sign_keys(peer) == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "should_use_pqc_frames: NO - peer %llu has no pqc-sign-public-key and "
               "non-pqc-fallback-enabled is set\n",
               ull(peer->node_id));
        return false;
    }
    // Set by count_pqc_timeout after too many unanswered requests. It comes before the
    // enterprise-crypto test, since that one would otherwise keep answering yes for a peer that
    // never replies.
    if (peer->pqc_fallback != 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "should_use_pqc_frames: NO - PQC fallback active for peer %llu (retries "
               "exhausted)\n",
               ull(peer->node_id));
        return false;
    }
    // The capability flag and the KEM bits learned from pings and pongs are only logged here. They
    // do not influence the answer, so a peer that has not announced anything yet can still get
    // post-quantum frames.
    NW_LOG(core, VYN_LOG_TYPE_LOG, 5,
           "should_use_pqc_frames: peer=%llu local_kem_algo=%s(%d) peer_pqc_capable=%d "
           "peer_kem_algos=0x%02x\n",
           ull(peer->node_id), kem_name(conf->pqc_kem_algo_type),
           static_cast<int>(conf->pqc_kem_algo_type), peer->pqc_capable, peer->peer_kem_bits);
    // Core creation maps a KEM type without a row to Kyber-768; 0 is kept out as a guard.
    if (conf->pqc_kem_algo_type == 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "should_use_pqc_frames: NO - local PQC disabled\n");
        return false;
    }
    if (peer->enterprise_crypto != 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "should_use_pqc_frames: YES - using KEM=%s for peer %llu (pqc_capable_check "
               "disabled)\n",
               kem_name(conf->pqc_kem_algo_type), ull(peer->node_id));
        return true;
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "should_use_pqc_frames: NO - peer %llu enterprise-crypto disabled\n",
           ull(peer->node_id));
    return false;
}

// Signs bytes 4 to `end` of the frame in the worker's buffer (its TTL byte zero while signing)
// and appends the signature at `end`: the configured post-quantum scheme when the local secret
// key and the peer's public key are both there, else Ed25519. The signature's length, or 0.
static size_t sign_frame(vyn_noise_worker_ctx *ctx, const vyn_node *peer, uint32_t end, int ttl_at,
                         const char *who) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    // Works on the shared buffer rather than on a pointer from the caller, so begin_frame must
    // have been called for this very frame, with everything up to `end` filled in. Fields inside
    // that range written later must be ones that verify_frame zeroes, or the signature will not
    // match.
    uint8_t *b = bytes(ctx->frame);
    uint8_t type = VYN_PQC_DS_ED25519;
    const uint8_t *secret = core->ed25519_private_key;
    const bool local_key = conf->pqc_sign_private_key != nullptr;
    const bool peer_key = peer_sign_keys(peer) != nullptr;
    // The peer's public key takes no part in signing. It is required because the peer's choice of
    // scheme is expected to mirror ours: having each other's keys is what lets both ends settle on
    // the post-quantum scheme without negotiating it.
    if (conf->pqc_ds_algo_type != 0 && local_key && peer_key) {
        type = static_cast<uint8_t>(conf->pqc_ds_algo_type);
        secret = conf->pqc_sign_private_key;
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "%s: Using PQC DS algo=%s (%d) for node %llu\n", who,
               vyn_ds_algo_name(type), static_cast<int>(type), ull(peer->node_id));
    } else if (conf->pqc_ds_algo_type != 0) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "%s: Falling back to ED25519 for node %llu - local pqc-ds-algo=%s but missing "
               "%s%s(peer may reject this signature)\n",
               who, ull(peer->node_id),
               vyn_ds_algo_name(static_cast<uint8_t>(conf->pqc_ds_algo_type)),
               local_key ? "" : "local pqc-sign-private-key, ",
               peer_key ? "" : "peer pqc-sign-public-key ");
    } else {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "%s: Falling back to ED25519 for node %llu\n", who,
               ull(peer->node_id));
    }
    size_t len = 0;
    // Relays change the TTL on the way, so it is signed as zero. The signed range starts at byte 4
    // and is end - 4 bytes long: with `end` at 1000 it covers bytes 4 to 999, and the signature
    // starts at byte 1000.
    b[ttl_at] = 0;
    const int rc = vyn_ds_sign(core, type, ctx->signature, &len, b + 4, end - 4, secret,
                               core->ed25519_public_key);
    // Put back before the result is looked at, and as the full starting TTL rather than the byte's
    // earlier value, so the frame leaves with a fresh TTL whatever was there.
    b[ttl_at] = VYN_NOISE_TTL;
    // The signature is first written to its own buffer and joins the frame only after its length
    // is known to fit. A length of 0 counts as failure too, since 0 is what callers take as "not
    // signed".
    if (rc != 0 || len == 0 || len > kPqcSignatureMax || end + len > ctx->frame_room) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "%s: %s signing FAILED for node %llu\n", who,
               vyn_ds_algo_name(type), ull(peer->node_id));
        return 0;
    }
    memcpy(b + end, ctx->signature, len);
    return len;
}

// PQC_KEM_INIT: a fresh key pair of the configured KEM, its public key signed.
void send_pqc_kem_init(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const auto type = static_cast<int32_t>(core->conf->pqc_kem_algo_type);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Using PQC KEM path for node %llu (KEM=%s)\n",
           ull(peer->node_id), kem_name(static_cast<uint32_t>(type)));
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(type);
    if (row == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC PreSharedKey: Invalid KEM algo %d for node %llu\n",
               static_cast<int>(type), ull(peer->node_id));
        return;
    }
    // Each request gets its own key pair, so the state of an earlier one goes first. An answer to
    // that earlier request no longer matches the key held from here on. The failures below leave
    // the peer without KEM state, and this function has not yet touched key_status.
    drop_kem(peer);
    vyn_node_pqc_kem *kem =
        vyn_node_pqc_kem_alloc(row->public_key_size, row->secret_key_size, row->ciphertext_size);
    if (kem == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey: Failed to allocate KEM for node %llu\n", ull(peer->node_id));
        return;
    }
    vyn_pqc_kem_ctx *kctx = vyn_pqc_kem_ctx_new(type);
    if (kctx == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey: Failed to create KEM context for node %llu\n",
               ull(peer->node_id));
        vyn_node_pqc_kem_free(kem);
        return;
    }
    const int32_t rc = vyn_pqc_kem_keypair(kctx, kem->public_key, kem->secret_key);
    vyn_pqc_kem_ctx_free(kctx);
    if (rc != 0) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey: Keypair generation failed for node %llu\n", ull(peer->node_id));
        vyn_node_pqc_kem_free(kem);
        return;
    }
    // From here the peer owns the state, so later failures release it through drop_kem instead of
    // freeing `kem` directly.
    peer->pqc_kem = kem;
    const auto pk = static_cast<uint32_t>(row->public_key_size);
    // The size given here leaves out the signature, whose length is not known yet; the final size
    // is set after signing. Layout of the head: version at 20, KEM type at 21, TTL at 22, public
    // key length at 23 and 24, signature length at 25 and 26.
    uint8_t *b = begin_frame(ctx, peer, PQC_KEM_INIT, VYN_PQC_HEAD_SIZE + pk);
    b[20] = kPqcFrameVersion;
    b[21] = static_cast<uint8_t>(type);
    vyn_put_be16(b + 23, pk);
    memcpy(b + VYN_PQC_HEAD_SIZE, kem->public_key, pk);
    const size_t sig = sign_frame(ctx, peer, VYN_PQC_HEAD_SIZE + pk, 22, "PQC Init");
    if (sig == 0) {
        drop_kem(peer);
        return;
    }
    // Written after signing on purpose: the field was still zero from begin_frame when the
    // signature was made, and verify_frame zeroes it again before checking.
    vyn_put_be16(b + 25, static_cast<uint32_t>(sig));
    vyn_payload16_set_size(ctx->frame, static_cast<uint16_t>(VYN_PQC_HEAD_SIZE + pk + sig));
    // Marks the request as open, which handle_pqc_kem_resp demands before it accepts an answer. It
    // is set only once a signed frame exists, and before sending, so the state is in place when
    // the answer arrives.
    peer->key_status = 1;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Sending PQC presharedkey initiator to node %llu (sub_type=0x81, sig_len=%zu, algo=%s "
           "pk_size=%zu)\n",
           ull(peer->node_id), sig, row->name, static_cast<size_t>(pk));
    // The result is not looked at. A frame that could not leave is treated like one lost on the
    // way: key_status stays at 1 and phase 1 is tried again later.
    send_to_peer(ctx, peer, "PQC PreSharedKey (0x81)");
}

// PQC_KEM_RESP: the ciphertext of the peer's KEM state (unsigned: only the holder of the
// initiator's secret key can use it, and phase 2 authenticates both sides).
static void send_pqc_presharedkey_frame_responder(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const vyn_node_pqc_kem *kem = kem_of(peer);
    const vyn_pqc_kem_algo_info *row =
        vyn_pqc_kem_get_algo_info(static_cast<int32_t>(core->conf->pqc_kem_algo_type));
    // The ciphertext has to be in place already: handle_pqc_kem_init stores it in the peer's state
    // just before calling this. Nothing is encapsulated here.
    if (kem == nullptr || kem->ciphertext == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey response: No KEM state for node %llu\n", ull(peer->node_id));
        return;
    }
    // The frame names the configured KEM while the bytes come from the stored state, so the two
    // must agree in size. For Kyber-768 both are 1088 bytes.
    if (row == nullptr || row->ciphertext_size != kem->ciphertext_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey response: Invalid KEM algo for node %llu\n", ull(peer->node_id));
        return;
    }
    const auto ct = static_cast<uint32_t>(kem->ciphertext_size);
    // The signature length at 25 and 26 stays zero from begin_frame, and the size given here is
    // already final because no signature follows.
    uint8_t *b = begin_frame(ctx, peer, PQC_KEM_RESP, VYN_PQC_HEAD_SIZE + ct);
    b[20] = kPqcFrameVersion;
    b[21] = static_cast<uint8_t>(core->conf->pqc_kem_algo_type);
    vyn_put_be16(b + 23, ct);
    memcpy(b + VYN_PQC_HEAD_SIZE, kem->ciphertext, ct);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Send PQC PreSharedKey response (0x82) src %llu ---> dst %llu algo=%s ct_size=%zu\n",
           ull(local_id(core)), ull(peer->node_id), row->name, static_cast<size_t>(ct));
    send_to_peer(ctx, peer, "PQC PreSharedKey response (0x82)");
}

// PQC_HANDSHAKE: the next Noise message, signed; the re-key flag while a re-key runs.
bool write_pqc_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer, NoiseHandshakeState *hs) {
    vyn_core *core = ctx->core;
    // The receiver uses this bit to decide whether our old keys are still in use or lost, so it
    // has to reflect the re-key state at the moment of writing.
    const uint8_t flags = in_rekey(peer) ? 1 : 0;
    // This head is longer than that of the KEM frames: version at 20, flags at 21, the time in
    // microseconds at 22 to 29, TTL at 30, message length at 31 and 32, signature length at 33 and
    // 34. The offsets passed to sign_frame and verify_frame must follow it.
    uint8_t *b = begin_frame(ctx, peer, PQC_HANDSHAKE, VYN_PQC_HANDSHAKE_HEAD_SIZE);
    b[20] = kPqcFrameVersion;
    b[21] = flags;
    vyn_put_be64(b + 22, ctx->now_usec);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Send PQC Handshake src %llu ---> dst %llu KEM=%s flags=0x%02x\n", ull(local_id(core)),
           ull(peer->node_id), kem_name(core->conf->pqc_kem_algo_type), flags);
    NoiseBuffer msg;
    // The message is written straight into the frame behind the head, without a copy, and msg.size
    // then holds its real length. With no payload the two messages of this pattern take 96 and 48
    // bytes, well below the limit.
    noise_buffer_set_output(msg, b + VYN_PQC_HANDSHAKE_HEAD_SIZE, kPqcMessageMax);
    const int err = noise_handshakestate_write_message(hs, &msg, nullptr);
    size_t sig = 0;
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC handshake write - %s\n", text);
    } else {
        // Unlike the signature length, the message length is covered by the signature, so it must
        // be in the frame before sign_frame runs.
        vyn_put_be16(b + 31, static_cast<uint32_t>(msg.size));
        sig = sign_frame(ctx, peer, VYN_PQC_HANDSHAKE_HEAD_SIZE + static_cast<uint32_t>(msg.size),
                         30, "PQC Handshake");
    }
    // Reached both when Noise failed and when signing failed. Writing has advanced the Noise
    // state, so the same message cannot be produced again; the state is freed and the status set
    // to 0 so that phase 2 can start over with a new one.
    if (sig == 0) {
        free_handshake(peer);
        set_handshake_status(peer, 0);
        return false;
    }
    vyn_put_be16(b + 33, static_cast<uint32_t>(sig));
    vyn_payload16_set_size(ctx->frame,
                           static_cast<uint16_t>(VYN_PQC_HANDSHAKE_HEAD_SIZE + msg.size + sig));
    send_to_peer(ctx, peer, "PQC Handshake (0x88)");
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "PQC Handshake src[%llu]->dst[%llu] sig_len=%zu flags=0x%02x\n", ull(local_id(core)),
           ull(peer->node_id), sig, flags);
    return true;
}

// Post-quantum frames: receiving ----------------------------------------------------------------

// Verifies the signature that follows bytes 4 to `end` of a received frame, with its TTL byte
// and signature length field zero while checking (both restored).
static bool verify_frame(vyn_noise_worker_ctx *ctx, uint8_t *b, uint32_t end, int ttl_at,
                         int sig_len_at, uint8_t type, const uint8_t *signature, size_t sig_len,
                         const uint8_t *key) {
    // The three bytes are saved because the check works in place on the received frame, which is
    // why the handlers take it as writable. The signature itself lies outside the checked range:
    // with a 96-byte Noise message, `end` is the head size plus 96 and the signature begins right
    // there.
    const uint8_t ttl = b[ttl_at], l0 = b[sig_len_at], l1 = b[sig_len_at + 1];
    b[ttl_at] = 0;
    b[sig_len_at] = 0;
    b[sig_len_at + 1] = 0;
    const int rc = vyn_ds_verify(ctx->core, type, b + 4, end - 4, signature, sig_len, key);
    // Restored before the result is returned, so the frame reads as it was received whether or not
    // the signature matched.
    b[ttl_at] = ttl;
    b[sig_len_at] = l0;
    b[sig_len_at + 1] = l1;
    return rc == 0;
}

// Returns nothing, so a handler can count the drop and leave in one statement. In the handlers
// below each refusal comes before the peer's state is touched, so a refused frame leaves a running
// handshake and its keys alone.
static void refuse(vyn_noise_worker_ctx *ctx, vyn_drop_reason reason) {
    vyn_core_count_drop(ctx->core, reason);
}

// Why a post-quantum signature did not verify, when the scheme and the signature's length say.
static void explain_refused_signature(vyn_core *core, const char *frame, const vyn_node *peer,
                                      uint8_t type, uint32_t sig, bool pq) {
    // An Ed25519 length where a post-quantum one was expected is what sign_frame produces when the
    // sender lacks a key or has no scheme configured. Another length points to a key that does not
    // match. Without a post-quantum scheme on this side there is nothing to add to the caller's
    // log line.
    if (pq && sig == VYN_ED25519_SIG_SIZE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "%s: DS algo MISMATCH - local expects %s but node %llu sent sig_len=%u (ED25519). "
               "Check that pqc-ds-algo-type is configured on the remote peer\n",
               frame, vyn_ds_algo_name(type), ull(peer->node_id), sig);
    } else if (pq) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "%s: %s signature verification failed for node %llu (sig_len=%u). Check that "
               "pqc-sign-public-key in route-conf matches the remote peer's private key\n",
               frame, vyn_ds_algo_name(type), ull(peer->node_id), sig);
    }
}

// PQC_KEM_INIT at the responder: a signed public key of the configured KEM.
void handle_pqc_kem_init(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t *b, uint32_t size) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    const auto local_type = static_cast<int32_t>(conf->pqc_kem_algo_type);
    if (b[20] != kPqcFrameVersion) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC_KEM_INIT: Invalid frame version %d (expected %d)\n", b[20], kPqcFrameVersion);
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    // The KEM is not negotiated: both nodes must be configured with the same type, and a different
    // one is refused rather than adopted.
    if (b[21] != local_type) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: Algorithm mismatch recv=%d local=%d\n",
               b[21], static_cast<int>(local_type));
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(local_type);
    if (row == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: Invalid algorithm %d\n",
               static_cast<int>(local_type));
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    const uint32_t pk = vyn_get_be16(b + 23), sig_wire = vyn_get_be16(b + 25);
    NW_LOG(core, VYN_LOG_TYPE_DEBUG, 3,
           "[v4 PQC_KEM_INIT recv] src=%llu data_size=%u pk_size=%u sig_size_wire=%u\n",
           ull(peer->node_id), size - 4, pk, sig_wire);
    const auto *keys = static_cast<const vyn_node_pqc_ds_keys *>(peer->pqc_ds_keys);
    const bool pq = conf->pqc_ds_algo_type != 0 && keys != nullptr && keys->key != nullptr &&
                    keys->present != 0;
    uint8_t type = VYN_PQC_DS_ED25519;
    const uint8_t *key = peer->public_key;
    // With Ed25519 the length is fixed and the value on the wire is not used; only the
    // post-quantum schemes take theirs from the frame, after the range check below.
    uint32_t sig = VYN_ED25519_SIG_SIZE;
    if (pq) {
        type = static_cast<uint8_t>(conf->pqc_ds_algo_type);
        key = keys->key;
        sig = sig_wire;
        if (sig == 0 || sig > kPqcSignatureMax) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                   "PQC_KEM_INIT: Invalid sig_size %u in frame from node %llu\n", sig,
                   ull(peer->node_id));
            return refuse(ctx, VYN_DROP_SIZE_MISMATCH);
        }
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "PQC_KEM_INIT: verifying signature from node %llu with %s\n",
           ull(peer->node_id), vyn_ds_algo_name(type));
    // Comes before the length check below, so that sum is built from a known key size. For
    // Kyber-768 the field must be exactly 1184.
    if (pk != row->public_key_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: pk_size mismatch wire=%u algo=%zu\n", pk,
               static_cast<size_t>(row->public_key_size));
        return refuse(ctx, VYN_DROP_SIZE_MISMATCH);
    }
    // Bytes beyond the signature are tolerated; what matters is that key and signature lie fully
    // inside the frame before either is read.
    if (size < VYN_PQC_HEAD_SIZE + pk + sig) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC_KEM_INIT: Short frame from node %llu (got=%u expected=%zu)\n",
               ull(peer->node_id), size, static_cast<size_t>(VYN_PQC_HEAD_SIZE + pk + sig));
        return refuse(ctx, VYN_DROP_TRUNCATED);
    }
    if (!verify_frame(ctx, b, VYN_PQC_HEAD_SIZE + pk, 22, 25, type, b + VYN_PQC_HEAD_SIZE + pk, sig,
                      key)) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC Resp: %s signature INVALID from node %llu (sig_len=%u)\n",
               vyn_ds_algo_name(type), ull(peer->node_id), sig);
        explain_refused_signature(core, "PQC_KEM_INIT", peer, type, sig, pq);
        return refuse(ctx, VYN_DROP_BAD_SIGNATURE);
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "PQC Resp: %s signature VERIFIED for node %llu\n",
           vyn_ds_algo_name(type), ull(peer->node_id));
    // The peer is starting phase 1 again while this side has a handshake running or complete, so
    // that handshake makes way. This waits until the signature is verified, because an unverified
    // frame must not disturb a working link.
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 0) {
        restart_keep_traffic(ctx, peer);
    }
    // A repeated request carries a new public key, so the earlier ciphertext and secret are of no
    // use. If a later step fails, no answer is sent and the initiator has to ask again.
    drop_kem(peer);
    vyn_node_pqc_kem *kem =
        vyn_node_pqc_kem_alloc(row->public_key_size, row->secret_key_size, row->ciphertext_size);
    if (kem == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: Failed to allocate KEM for node %llu\n",
               ull(peer->node_id));
        return;
    }
    vyn_pqc_kem_ctx *kctx = vyn_pqc_kem_ctx_new(local_type);
    if (kctx == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: Failed to create KEM context\n");
        vyn_node_pqc_kem_free(kem);
        return;
    }
    // Fills both outputs from the peer's public key: the ciphertext goes back in the answer, the
    // shared secret stays here for phase 2. The key was checked to have the exact size the KEM
    // reads.
    const int32_t rc =
        vyn_pqc_kem_encaps(kctx, kem->ciphertext, kem->shared_secret, b + VYN_PQC_HEAD_SIZE);
    vyn_pqc_kem_ctx_free(kctx);
    // A failed encapsulation never keys anything: the state goes with whatever it holds.
    if (rc != 0) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: Encapsulation failed for node %llu\n",
               ull(peer->node_id));
        vyn_node_pqc_kem_free(kem);
        return;
    }
    peer->pqc_kem = kem;
    // The responder is done with phase 1 before its answer has even left. Should the answer get
    // lost, the initiator's next request simply runs through this handler again and replaces the
    // state.
    peer->key_status = 2;
    // Opens the window in which handle_error accepts a mismatch report although no request of ours
    // is open: an answer given at second 1000 lets such a report through until second 1030.
    if (vyn_noise_channel *ch = vyn_noise_channel_of(core, peer)) ch->phase1_answer_time = ctx->now;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "PQC_KEM_INIT: Encapsulated shared secret for node %llu, sending response\n",
           ull(peer->node_id));
    send_pqc_presharedkey_frame_responder(ctx, peer);
}

// PQC_KEM_RESP at the initiator: the ciphertext for the key pair it offered.
void handle_pqc_kem_resp(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b,
                         uint32_t size) {
    vyn_core *core = ctx->core;
    const auto local_type = static_cast<int32_t>(core->conf->pqc_kem_algo_type);
    if (b[20] != kPqcFrameVersion) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Invalid frame version %d\n", b[20]);
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    if (b[21] != local_type) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Algorithm mismatch recv=%d local=%d\n",
               b[21], static_cast<int>(local_type));
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    // Only the answer to a request of ours that is still open: a replayed answer would
    // otherwise decapsulate with a wiped key and replace a working pre-shared key.
    vyn_node_pqc_kem *kem = kem_of(peer);
    // The secret key buffer stays allocated after it was wiped, and a responder's state has one
    // too, so the pointers alone do not tell an open request. key_status does: it is 1 only
    // between our request and its accepted answer.
    if (kem == nullptr || kem->secret_key == nullptr || peer->key_status != 1) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC_KEM_RESP: No KEM state for node %llu (did we send init?)\n",
               ull(peer->node_id));
        return refuse(ctx, VYN_DROP_REPLAY);
    }
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(local_type);
    // Decapsulation reads a secret key of the size the algorithm expects, so the stored one must
    // have been made for that size.
    if (row == nullptr || row->secret_key_size != kem->secret_key_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Invalid algorithm %d\n",
               static_cast<int>(local_type));
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    const uint32_t ct = vyn_get_be16(b + 23);
    if (ct != row->ciphertext_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Invalid ct_size %u (expected %zu)\n", ct,
               static_cast<size_t>(row->ciphertext_size));
        return refuse(ctx, VYN_DROP_SIZE_MISMATCH);
    }
    if (size < VYN_PQC_HEAD_SIZE + ct) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC_KEM_RESP: Short frame from node %llu (got=%u expected=%zu)\n",
               ull(peer->node_id), size, static_cast<size_t>(VYN_PQC_HEAD_SIZE + ct));
        return refuse(ctx, VYN_DROP_TRUNCATED);
    }
    vyn_pqc_kem_ctx *kctx = vyn_pqc_kem_ctx_new(local_type);
    if (kctx == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Failed to create KEM context\n");
        return;
    }
    const int32_t rc =
        vyn_pqc_kem_decaps(kctx, kem->shared_secret, b + VYN_PQC_HEAD_SIZE, kem->secret_key);
    vyn_pqc_kem_ctx_free(kctx);
    // With Kyber, a ciphertext made for another key gives no error here but a different secret.
    // Both sides then hold different pre-shared keys, and the mismatch shows when phase 2 fails to
    // open a message.
    if (rc != 0) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Decapsulation failed for node %llu\n",
               ull(peer->node_id));
        // Nothing of a failed decapsulation may key phase 2: the state goes, and the resend
        // timer starts phase 1 over.
        drop_kem(peer);
        return;
    }
    // One answer is all the key pair was made for, and phase 2 needs just the shared secret. The
    // buffer is cleared but kept with the rest of the state, to be freed by drop_kem.
    vyn_wipe(kem->secret_key, kem->secret_key_size);
    peer->key_status = 2;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "PQC_KEM_RESP: Decapsulated shared secret for node %llu, Phase1 complete\n",
           ull(peer->node_id));
    // Phase 2 starts now rather than on the next turn.
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 0) {
        handle_handshake_request(ctx, peer, 1);
    }
}

// PQC_HANDSHAKE: a signed Noise message, the re-key flag telling a re-key from a restart.
void handle_pqc_handshake_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t *b,
                                uint32_t size) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    const uint8_t flags = b[21];
    const bool rekey = (flags & 0x01) != 0;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Received PQC Handshake frame src %llu ---> dst %llu KEM=%s flags=0x%02x\n",
           ull(peer->node_id), ull(local_id(core)), kem_name(conf->pqc_kem_algo_type), flags);
    if (b[20] != kPqcFrameVersion) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC Handshake: Invalid frame version %d from node %llu (expected %d)\n", b[20],
               ull(peer->node_id), kPqcFrameVersion);
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    // Both lengths are bounded separately before they are added, so the sum compared with the
    // frame size stays small: at most the head plus 256 plus 4627.
    const uint32_t hlen = vyn_get_be16(b + 31), sig = vyn_get_be16(b + 33);
    if (sig == 0 || sig > kPqcSignatureMax) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC Handshake: Invalid sig_size %u from node %llu (max=%d)\n", sig,
               ull(peer->node_id), static_cast<int>(kPqcSignatureMax));
        return refuse(ctx, VYN_DROP_SIZE_MISMATCH);
    }
    if (hlen > kPqcMessageMax) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC Handshake: invalid handshake_len=%u from node %llu (max=%d)\n", hlen,
               ull(peer->node_id), static_cast<int>(kPqcMessageMax));
        return refuse(ctx, VYN_DROP_SIZE_MISMATCH);
    }
    if (size < VYN_PQC_HANDSHAKE_HEAD_SIZE + hlen + sig) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC Handshake: Short frame from node %llu (got=%u expected=%zu)\n",
               ull(peer->node_id), size,
               static_cast<size_t>(VYN_PQC_HANDSHAKE_HEAD_SIZE + hlen + sig));
        return refuse(ctx, VYN_DROP_TRUNCATED);
    }
    const vyn_node_pqc_ds_keys *keys = peer_sign_keys(peer);
    // The choice depends on the peer's public key and the local scheme alone, not on the length in
    // the frame. A sender that fell back to Ed25519 while we hold its post-quantum key therefore
    // fails verification, and explain_refused_signature says why.
    const bool pq = keys != nullptr && conf->pqc_ds_algo_type != 0;
    const uint8_t type =
        pq ? static_cast<uint8_t>(conf->pqc_ds_algo_type) : uint8_t{VYN_PQC_DS_ED25519};
    NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "PQC Handshake: Verifying with %s for node %llu\n",
           vyn_ds_algo_name(type), ull(peer->node_id));
    const uint32_t end = VYN_PQC_HANDSHAKE_HEAD_SIZE + hlen;
    if (!verify_frame(ctx, b, end, 30, 33, type, b + end, sig, pq ? keys->key : peer->public_key)) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC Handshake: Signature verification FAILED for node %llu (algo=%s)\n",
               ull(peer->node_id), vyn_ds_algo_name(type));
        explain_refused_signature(core, "PQC Handshake", peer, type, sig, pq);
        return refuse(ctx, VYN_DROP_BAD_SIGNATURE);
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "PQC Handshake: Signature verified OK for node %llu (algo=%s)\n", ull(peer->node_id),
           vyn_ds_algo_name(type));
    // Taken before the branches below, since restart_keep_traffic may change the status they
    // depend on.
    const bool complete = __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2;
    if (rekey) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "PQC Handshake: REKEY frame from node %llu\n",
               ull(peer->node_id));
        // Only a finished handshake needs to be reopened. In a re-key that is already running,
        // this frame is the next message of the same exchange, and restarting would throw away the
        // state needed to read it.
        if (complete) {
            restart_keep_traffic(ctx, peer);
            // Stored after the restart so that this is the value that remains: phase 2 of a re-key
            // is in progress, and in_rekey can put the flag on our answer.
            __atomic_store_n(&peer->rekey_state, uint32_t{INPROGRESS_P2}, __ATOMIC_RELEASE);
        }
        // The peer still holds its earlier keys during a re-key, so a restart noted before no
        // longer applies.
        if (vyn_noise_channel *ch = vyn_noise_channel_of(core, peer)) ch->peer_restarted = 0;
    } else {
        // A frame without the flag means the peer is not in a re-key, so ours cannot be finished
        // with it. The reset precedes restart_keep_traffic below, because that call uses the
        // re-key state to mark that the old keys keep serving traffic, and a later reset would
        // erase the mark.
        const uint32_t r = __atomic_load_n(&peer->rekey_state, __ATOMIC_RELAXED);
        if (r == PENDING_P2 || r == INPROGRESS_P2 || r == REKEY_GRACE) {
            printf("[REKEY] Node %llu: Peer restart/resync detected, rekey state reset\n",
                   ull(peer->node_id));
            fflush(stdout);
            __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
            peer->rekey_retries = 0;
            peer->rekey_attempt_time = 0;
        }
        if (complete) restart_keep_traffic(ctx, peer);
        // A restarted peer holds none of the keys of before: they go once the new ones are in.
        const int a = __atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1;
        vyn_noise_channel *ch = vyn_noise_channel_of(core, peer);
        if (ch != nullptr && peer->cipher[a][1] != nullptr) ch->peer_restarted = 1;
    }
    // Phase 2 may be set up only once phase 1 has produced a key. The return value is not used;
    // the test below looks at the peer itself, which also covers the case where this call was
    // skipped.
    if (peer->key_status == 2) handle_handshake_request(ctx, peer, 0);
    if (peer->key_status != 2 || __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 0 ||
        peer->handshake == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC Handshake: not ready for handshake %llu\n",
               ull(peer->node_id));
        if (rekey) {
            printf("[REKEY] Node %llu: Rekey error - handshake not ready\n", ull(peer->node_id));
            fflush(stdout);
        }
        return;
    }
    // From here the path is shared with the classic frames: the message is read into the Noise
    // state, which then answers or completes. The signature has shown who sent the frame; the
    // Noise message still has to open with the pre-shared key of phase 1.
    read_handshake_message(ctx, peer, b + VYN_PQC_HANDSHAKE_HEAD_SIZE, hlen, kPqcMessageMax, true);
}

// PQC_ERROR: logged, nothing else (this engine sends none).
void handle_pqc_error(vyn_noise_worker_ctx *ctx, const uint8_t *b, uint32_t size) {
    vyn_core *core = ctx->core;
    // Capped so that text and terminator fit the buffer: a field of 300 gives 255 bytes of text
    // and a zero at index 255. The size check below uses the capped length, so the frame needs to
    // hold no more than what is copied.
    const uint32_t len = std::min<uint32_t>(vyn_get_be16(b + 23), 255);
    if (size < VYN_PQC_HEAD_SIZE + len) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC_ERROR: Short frame (got=%u expected=%zu), skipping description\n", size,
               static_cast<size_t>(VYN_PQC_HEAD_SIZE + len));
        return refuse(ctx, VYN_DROP_TRUNCATED);
    }
    char text[256];
    memcpy(text, b + VYN_PQC_HEAD_SIZE, len);
    text[len] = 0;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 2, "Received PQC_ERROR frame: code=%d desc='%s'\n", b[21], text);
}

// A post-quantum phase 1 that went unanswered. With "non-pqc-fallback-enabled" the tenth
// time-out switches the peer to the classic frames for an hour; the post-quantum state goes
// with it, so that both ends key phase 2 from the classic key.
void count_pqc_timeout(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    // Counts only where the switch could happen: not when it already did, not when the fallback is
    // disabled, and not for a peer that gets classic frames anyway.
    if (peer->pqc_fallback != 0 || core->conf->non_pqc_fallback == 0 ||
        !should_use_pqc_frames(ctx, peer)) {
        return;
    }
    peer->pqc_retries++;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "PQC Phase1 timeout for node %llu, retry %u/%d\n",
           ull(peer->node_id), static_cast<unsigned>(peer->pqc_retries),
           static_cast<int>(kPqcRetriesMax));
    if (peer->pqc_retries < kPqcRetriesMax) return;
    peer->pqc_fallback = 1;
    // The start of the fallback period, in the worker's seconds. This function neither ends the
    // period nor resets the counter.
    peer->pqc_fallback_time = ctx->now;
    // Without this a leftover shared secret could still key phase 2 on this side while the peer
    // works with the classic key, and the handshake would not complete.
    drop_kem(peer);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "PQC FALLBACK ACTIVATED for node %llu after %u retries, switching to legacy handshake\n",
           ull(peer->node_id), static_cast<unsigned>(peer->pqc_retries));
}

}  // namespace vyn_noise
