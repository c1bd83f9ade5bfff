#include "vyn_noise_handshake_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ed25519/ed25519.h"
#include "noise/protocol.h"
#include "oqs/oqs.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_crypto_ds.h"
#include "vyn_crypto_kem.h"
#include "vyn_crypto_pqc_sign.h"
#include "vyn_fwd_ring.h"
#include "vyn_keys.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_noise_frames.h"
#include "vyn_payload16.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pqc_algo.h"
#include "vyn_random.h"
#include "vyn_reassembly_session.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_wipe.h"
#include "vyn_worker.h"

namespace {

constexpr char kProtocol[] = "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s";
// Both peers must hold the same 13 bytes: twelve letters and a zero.
constexpr uint8_t kPrologue[13] = {'V', 'Y', 'N', 'H', 'A', 'N', 'D', 'S', 'H', 'A', 'K', 'E', 0};
constexpr uint32_t kKyberSecretKey = OQS_KEM_kyber_768_length_secret_key;
constexpr uint8_t kPqcFrameVersion = 4;
// Bounds of a post-quantum handshake frame: its Noise message and its signature.
constexpr uint32_t kPqcMessageMax = 256;
constexpr uint32_t kPqcSignatureMax = 4627;
// Room for a signature as the schemes write it (some above the table's bound).
constexpr uint32_t kSignatureRoom = 8192;
constexpr uint16_t kPqcRetriesMax = 10;
constexpr uint64_t kPqcFallbackSec = 3600;
// How long an initial handshake waits for an answer that may be under way before a peer's
// report that it has none restarts it (whole seconds: one to two seconds in time).
constexpr uint64_t kLostMessageGraceSec = 2;

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

#define NW_LOG(core, type, level, ...) \
    VYN_LOGF((core)->log, type, VYN_LOG_ID_NOISE, level, __VA_ARGS__)

vyn_noise_worker_ctx *ctx_of(vyn_worker *w) {
    return static_cast<vyn_noise_worker_ctx *>(w->ctx);
}

uint8_t *bytes(vyn_payload16 *f) {
    return reinterpret_cast<uint8_t *>(f);
}

const char *on_off(uint8_t v) {
    return v == 1 ? "enabled" : "disabled";
}

uint64_t local_id(const vyn_core *core) {
    return core->local_node != nullptr ? core->local_node->node_id : 0;
}

void noise_error_text(int err, char out[101]) {
    noise_strerror(err, out, 101);
}

// The Kyber secret key of a running phase-1 exchange: process memory, wiped when it goes.
void drop_kyber_secret(vyn_node *peer) {
    if (peer->kyber_secret_key == nullptr) return;
    vyn_wipe(peer->kyber_secret_key, kKyberSecretKey);
    free(peer->kyber_secret_key);
    peer->kyber_secret_key = nullptr;
}

void free_handshake(vyn_node *peer) {
    if (peer->handshake == nullptr) return;
    noise_handshakestate_free(static_cast<NoiseHandshakeState *>(peer->handshake));
    peer->handshake = nullptr;
}

vyn_node_pqc_kem *kem_of(const vyn_node *peer) {
    return static_cast<vyn_node_pqc_kem *>(peer->pqc_kem);
}

// The post-quantum phase-1 state goes whenever the classic pre-shared key takes over, so that
// both sides key phase 2 from the same source.
void drop_kem(vyn_node *peer) {
    if (peer->pqc_kem == nullptr) return;
    vyn_node_pqc_kem_free(kem_of(peer));
    peer->pqc_kem = nullptr;
}

void set_status(vyn_node *peer, uint32_t handshake, uint32_t key) {
    __atomic_store_n(&peer->handshake_status, handshake, __ATOMIC_RELEASE);
    peer->key_status = key;
}

void set_handshake_status(vyn_node *peer, uint32_t handshake) {
    __atomic_store_n(&peer->handshake_status, handshake, __ATOMIC_RELEASE);
}

// A new frame of the sub type in the worker's buffer: zeroed, ids and TTL set.
uint8_t *begin_frame(vyn_noise_worker_ctx *ctx, const vyn_node *peer, uint8_t sub, uint32_t size) {
    uint8_t *b = bytes(ctx->frame);
    memset(b, 0, size);
    vyn_payload16_set_size(ctx->frame, static_cast<uint16_t>(size));
    ctx->frame->type = VYN_PAYLOAD_HANDSHAKE;
    ctx->frame->sub_type = sub;
    vyn_put_be64(b + 4, local_id(ctx->core));
    vyn_put_be64(b + 12, peer->node_id);
    const int ttl = vyn_noise_ttl_offset(sub);
    if (ttl >= 0) b[ttl] = VYN_NOISE_TTL;
    return b;
}

bool reachable(const vyn_node *n) {
    return vyn_node_connection_status(n) == VYN_NODE_CONNECTED;
}

// Whether a frame for the peer can leave now: directly, or through a forward node that is
// itself connected. A lone forward node is chosen whatever its state, and a relay whose
// websocket is still connecting drops what it is handed, so its state is looked at here.
bool path_up(vyn_core *core, vyn_node *peer) {
    if (reachable(peer)) return true;
    const vyn_node *fwd = vyn_select_forward_node(core, peer);
    return fwd != nullptr && fwd != peer && reachable(fwd);
}

// Sends the frame in the buffer to the peer: directly when reachable, else through its forward
// node; "what" names the frame in the log lines.
int send_to_peer(vyn_noise_worker_ctx *ctx, vyn_node *peer, const char *what) {
    vyn_core *core = ctx->core;
    if (reachable(peer)) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "Sending %s %llu Direct \n", what, ull(peer->node_id));
        return vyn_forward_payload_to_node(core, peer, ctx->frame);
    }
    vyn_node *fwd = vyn_select_forward_node(core, peer);
    if (fwd == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 3, "Sending %s %llu via Forward Node is NULL \n", what,
               ull(peer->node_id));
        return -1;
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send %s src %llu ---> dst %llu via fwd %llu \n", what,
           ull(local_id(core)), ull(peer->node_id), ull(fwd->node_id));
    return vyn_forward_payload_to_node(core, fwd, ctx->frame);
}

void send_error_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t code, const char *text) {
    uint8_t *b = begin_frame(ctx, peer, NOISE_ERROR, VYN_NOISE_ERROR_SIZE);
    b[20] = code;
    // The text field is NUL-padded and followed by a zero terminator byte.
    memcpy(b + 21, text, strnlen(text, 254));
    send_to_peer(ctx, peer, "Error");
}

// Phase 1 -------------------------------------------------------------------------------------

void send_classic_psk_init(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    if (peer->kyber_secret_key == nullptr) {
        peer->kyber_secret_key = static_cast<uint8_t *>(malloc(kKyberSecretKey));
        if (peer->kyber_secret_key == nullptr) return;
    }
    memset(peer->kyber_public_key, 0, sizeof peer->kyber_public_key);
    // A key pair that could not be made is never offered: a failed KEM never becomes a key.
    if (OQS_KEM_kyber_768_keypair(peer->kyber_public_key, peer->kyber_secret_key) != OQS_SUCCESS) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Kyber-768 key pair for node %llu failed\n",
               ull(peer->node_id));
        drop_kyber_secret(peer);
        return;
    }
    peer->key_status = 1;
    uint8_t *b = begin_frame(ctx, peer, NOISE_PSK_INIT, VYN_NOISE_PSK_INIT_SIZE);
    memcpy(b + VYN_NOISE_KEY_OFFSET, peer->kyber_public_key, sizeof peer->kyber_public_key);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send PreSharedKey Handshake src %llu ---> dst %llu \n",
           ull(local_id(core)), ull(peer->node_id));
    send_to_peer(ctx, peer, "PreSharedKey Handshake");
}

void use_default_psk(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    vyn_node_secrets *sec = vyn_node_secrets_of(core, peer);
    if (sec != nullptr) vyn_default_psk(sec->psk);
    drop_kem(peer);
    peer->key_status = 2;
    // The default key is a setting every node shares: anyone holding it can run phase 2 with
    // a configured static key, so its use is said once per instance.
    if (!ctx->default_psk_noted) {
        ctx->default_psk_noted = true;
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
               "the default pre-shared key is in use (first for node %llu)\n", ull(peer->node_id));
    }
}

// Post-quantum frames: sending ------------------------------------------------------------------

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(uint16_t{p[0]} << 8 | p[1]);
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The peer's post-quantum signature key, when its holder has one.
const vyn_node_pqc_ds_keys *peer_sign_keys(const vyn_node *peer) {
    const auto *k = static_cast<const vyn_node_pqc_ds_keys *>(peer->pqc_ds_keys);
    return k != nullptr && k->key != nullptr ? k : nullptr;
}

const char *kem_name(uint32_t type) {
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(static_cast<int32_t>(type));
    return row != nullptr ? row->name : "none";
}

// should_use_pqc_frames: whether phase 1 and the handshake messages to the peer take the
// post-quantum frames. Evaluated afresh for every frame written.
bool should_use_pqc_frames(vyn_noise_worker_ctx *ctx, const vyn_node *peer) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    if (conf->non_pqc_fallback != 0 && peer_sign_keys(peer) == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "should_use_pqc_frames: NO - peer %llu has no pqc-sign-public-key and "
               "non-pqc-fallback-enabled is set\n",
               ull(peer->node_id));
        return false;
    }
    if (peer->pqc_fallback != 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "should_use_pqc_frames: NO - PQC fallback active for peer %llu (retries "
               "exhausted)\n",
               ull(peer->node_id));
        return false;
    }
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
size_t sign_frame(vyn_noise_worker_ctx *ctx, const vyn_node *peer, uint32_t end, int ttl_at,
                  const char *who) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    uint8_t *b = bytes(ctx->frame);
    uint8_t type = VYN_PQC_DS_ED25519;
    const uint8_t *secret = core->ed25519_private_key;
    const bool local_key = conf->pqc_sign_private_key != nullptr;
    const bool peer_key = peer_sign_keys(peer) != nullptr;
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
    b[ttl_at] = 0;
    const int rc = vyn_ds_sign(core, type, ctx->signature, &len, b + 4, end - 4, secret,
                               core->ed25519_public_key);
    b[ttl_at] = VYN_NOISE_TTL;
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
    peer->pqc_kem = kem;
    const auto pk = static_cast<uint32_t>(row->public_key_size);
    uint8_t *b = begin_frame(ctx, peer, PQC_KEM_INIT, VYN_PQC_HEAD_SIZE + pk);
    b[20] = kPqcFrameVersion;
    b[21] = static_cast<uint8_t>(type);
    put16(b + 23, pk);
    memcpy(b + VYN_PQC_HEAD_SIZE, kem->public_key, pk);
    const size_t sig = sign_frame(ctx, peer, VYN_PQC_HEAD_SIZE + pk, 22, "PQC Init");
    if (sig == 0) {
        drop_kem(peer);
        return;
    }
    put16(b + 25, static_cast<uint32_t>(sig));
    vyn_payload16_set_size(ctx->frame, static_cast<uint16_t>(VYN_PQC_HEAD_SIZE + pk + sig));
    peer->key_status = 1;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Sending PQC presharedkey initiator to node %llu (sub_type=0x81, sig_len=%zu, algo=%s "
           "pk_size=%zu)\n",
           ull(peer->node_id), sig, row->name, static_cast<size_t>(pk));
    send_to_peer(ctx, peer, "PQC PreSharedKey (0x81)");
}

// PQC_KEM_RESP: the ciphertext of the peer's KEM state (unsigned: only the holder of the
// initiator's secret key can use it, and phase 2 authenticates both sides).
void send_pqc_presharedkey_frame_responder(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const vyn_node_pqc_kem *kem = kem_of(peer);
    const vyn_pqc_kem_algo_info *row =
        vyn_pqc_kem_get_algo_info(static_cast<int32_t>(core->conf->pqc_kem_algo_type));
    if (kem == nullptr || kem->ciphertext == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey response: No KEM state for node %llu\n", ull(peer->node_id));
        return;
    }
    if (row == nullptr || row->ciphertext_size != kem->ciphertext_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC PreSharedKey response: Invalid KEM algo for node %llu\n", ull(peer->node_id));
        return;
    }
    const auto ct = static_cast<uint32_t>(kem->ciphertext_size);
    uint8_t *b = begin_frame(ctx, peer, PQC_KEM_RESP, VYN_PQC_HEAD_SIZE + ct);
    b[20] = kPqcFrameVersion;
    b[21] = static_cast<uint8_t>(core->conf->pqc_kem_algo_type);
    put16(b + 23, ct);
    memcpy(b + VYN_PQC_HEAD_SIZE, kem->ciphertext, ct);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Send PQC PreSharedKey response (0x82) src %llu ---> dst %llu algo=%s ct_size=%zu\n",
           ull(local_id(core)), ull(peer->node_id), row->name, static_cast<size_t>(ct));
    send_to_peer(ctx, peer, "PQC PreSharedKey response (0x82)");
}

// Phase 1 of the initiator: the post-quantum frame when the peer takes those, else the classic
// one.
void send_presharedkey_frame_initiator(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    if (should_use_pqc_frames(ctx, peer)) {
        send_pqc_kem_init(ctx, peer);
        return;
    }
    // A classic phase 1 keys phase 2 with the classic key at both ends.
    drop_kem(peer);
    send_classic_psk_init(ctx, peer);
}

// Phase 2 -------------------------------------------------------------------------------------

void run_handshake_sequence(vyn_noise_worker_ctx *ctx, vyn_node *peer);

int create_state(vyn_noise_worker_ctx *ctx, vyn_node *peer, int role) {
    vyn_core *core = ctx->core;
    free_handshake(peer);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Create Handshake for node[%llu] \n", ull(peer->node_id));
    NoiseHandshakeState *hs = nullptr;
    char text[101];
    int err = noise_handshakestate_new_by_name(
        &hs, kProtocol,
        role == VYN_NOISE_ROLE_INITIATOR ? NOISE_ROLE_INITIATOR : NOISE_ROLE_RESPONDER);
    if (err != NOISE_ERROR_NONE) {
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "handshake name - %s\n", text);
        return -1;
    }
    const char *step = "handshake prologue - %s\n";
    err = noise_handshakestate_set_prologue(hs, kPrologue, sizeof kPrologue);
    if (err == NOISE_ERROR_NONE && noise_handshakestate_needs_pre_shared_key(hs)) {
        // A post-quantum phase 1 keys phase 2 with its shared secret, else the classic key.
        const vyn_node_pqc_kem *kem = kem_of(peer);
        const vyn_node_secrets *sec = vyn_node_secrets_of(core, peer);
        const uint8_t *psk = kem != nullptr   ? kem->shared_secret
                             : sec != nullptr ? sec->psk
                                              : nullptr;
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Setting PSK for node %llu: source=%s\n",
               ull(peer->node_id), kem != nullptr ? "pqc_kem" : "legacy");
        step = "handshake set pre-shared-key failed - %s\n";
        err = psk == nullptr ? NOISE_ERROR_INVALID_STATE
                             : noise_handshakestate_set_pre_shared_key(hs, psk, 32);
    }
    if (err == NOISE_ERROR_NONE && noise_handshakestate_needs_local_keypair(hs)) {
        step = "handshake set private key - %s\n";
        err = noise_dhstate_set_keypair_private(noise_handshakestate_get_local_keypair_dh(hs),
                                                core->noise_private_key, 32);
    }
    if (err == NOISE_ERROR_NONE && noise_handshakestate_needs_remote_public_key(hs)) {
        step = "handshake set public responder key - %s\n";
        err = noise_dhstate_set_public_key(noise_handshakestate_get_remote_public_key_dh(hs),
                                           peer->noise_public_key, 32);
    }
    if (err == NOISE_ERROR_NONE) {
        step = "handshake start - %s\n";
        err = noise_handshakestate_start(hs);
    }
    if (err != NOISE_ERROR_NONE) {
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, step, text);
        noise_handshakestate_free(hs);
        set_handshake_status(peer, 0);
        return -1;
    }
    peer->handshake = hs;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Handshake for node[%llu] set start handshake \n",
           ull(peer->node_id));
    set_handshake_status(peer, 1);
    if (peer->rekey_state == PENDING_P2) {
        __atomic_store_n(&peer->rekey_state, uint32_t{INPROGRESS_P2}, __ATOMIC_RELEASE);
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Rekey state PENDING_P2 -> INPROGRESS_P2 for node %llu\n",
               ull(peer->node_id));
    }
    peer->handshake_start_time = ctx->now;
    return 0;
}

int handle_handshake_request(vyn_noise_worker_ctx *ctx, vyn_node *peer, int initiate) {
    vyn_core *core = ctx->core;
    const int role = vyn_noise_role(core, peer->node_id);
    const uint32_t status = __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED);
    if (role == VYN_NOISE_ROLE_RESPONDER) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "Respond Handshake for local[%llu] node[%llu] INITIATOR \n", ull(local_id(core)),
               ull(peer->node_id));
    } else if (initiate) {
        if (status == 2) return 0;
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "Initiate Handshake for local[%llu] node[%llu] INITIATOR \n", ull(local_id(core)),
               ull(peer->node_id));
        if (status == 1 && ctx->now - peer->handshake_start_time >= VYN_NOISE_RETRY_SEC) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
                   "No Handshake response for %d sec for node %llu, restart handshake\n",
                   static_cast<int>(VYN_NOISE_RETRY_SEC), ull(peer->node_id));
            free_handshake(peer);
            set_status(peer, 0, 0);
            return 0;
        }
    } else {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 4,
               "Do not Initiate Handshake for local[%llu] node[%llu] INITIATOR \n",
               ull(local_id(core)), ull(peer->node_id));
    }
    if (status == 2) return 0;
    if (status == 0 && create_state(ctx, peer, role) != 0) return -1;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Check for Handshake for node[%llu] \n", ull(peer->node_id));
    run_handshake_sequence(ctx, peer);
    return 0;
}

// The new pair goes into the inactive slot, which then becomes the active one. The slot left
// behind keeps the previous keys (the packet-filter threads may still hold them for a frame);
// what that slot held before, two handshakes ago, is freed here.
void install_pair(vyn_core *core, vyn_node *peer, NoiseCipherState *send, NoiseCipherState *recv) {
    const int a = __atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1;
    const int i = a ^ 1;
    for (void *&state : peer->cipher[i]) {
        void *old = state;
        if (old != nullptr && old != peer->cipher[a][0] && old != peer->cipher[a][1]) {
            vyn_noise_store(&state, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
            noise_cipherstate_free(static_cast<NoiseCipherState *>(old));
        }
    }
    vyn_noise_slot_install(core, peer, i, send, recv);
    vyn_noise_slot_activate(peer, i);
}

bool in_rekey(const vyn_node *peer) {
    const uint32_t r = __atomic_load_n(&peer->rekey_state, __ATOMIC_RELAXED);
    return r == PENDING_P2 || r == INPROGRESS_P2;
}

// The grace period of the previous keys. Re-keys and restarts alike keep the slot they leave
// for that long, so frames already on their way still open.
uint64_t grace_sec(const vyn_core *core) {
    return core->conf->pqc_rekey_grace != 0 ? core->conf->pqc_rekey_grace : 5;
}

void complete_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const bool rekey = in_rekey(peer);
    const int old = __atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1;
    const bool had_keys = peer->cipher[old][1] != nullptr;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "Handshake completed %llu get cipher\n", ull(peer->node_id));
    if (rekey) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Rekey split: old_idx=%u new_idx=%u for node %llu\n",
               static_cast<unsigned>(old), static_cast<unsigned>(old ^ 1), ull(peer->node_id));
    }
    NoiseCipherState *send = nullptr, *recv = nullptr;
    const int err = noise_handshakestate_split(static_cast<NoiseHandshakeState *>(peer->handshake),
                                               &send, &recv);
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        if (send != nullptr) noise_cipherstate_free(send);
        if (recv != nullptr) noise_cipherstate_free(recv);
        free_handshake(peer);
        if (rekey) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Rekey split failed - %s for node %llu\n", text,
                   ull(peer->node_id));
            peer->rekey_retries++;
            __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
            set_handshake_status(peer, 2);
            return;
        }
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "handshake split - %s\n", text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "Initial handshake split failed for node %llu, status stays PENDING, will retry\n",
               ull(peer->node_id));
        return;
    }
    install_pair(core, peer, send, recv);
    free_handshake(peer);
    peer->pqc_fallback = 0;
    peer->pqc_retries = 0;
    set_handshake_status(peer, 2);
    if (rekey || had_keys) {
        printf("[REKEY] Node %llu: Rekey completed (cipher %u -> %u)\n", ull(peer->node_id),
               static_cast<unsigned>(old), static_cast<unsigned>(old ^ 1));
        fflush(stdout);
        peer->grace_end = ctx->now + grace_sec(core);
        __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_GRACE}, __ATOMIC_RELEASE);
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
               "Rekey complete for node %llu, grace period %u sec, active_idx=%u old_idx=%u\n",
               ull(peer->node_id), static_cast<unsigned>(grace_sec(core)),
               static_cast<unsigned>(old ^ 1), static_cast<unsigned>(old));
    } else {
        printf("[HANDSHAKE] Node %llu: Initial handshake completed\n", ull(peer->node_id));
        fflush(stdout);
        peer->last_rekey_time = ctx->now;
        peer->rekey_attempt_time = 0;
        vyn_noise_store(&peer->bytes_since_rekey, uint64_t{0}, __ATOMIC_RELAXED);
        peer->rekey_retries = 0;
        __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "Handshake COMPLETED for node %llu \n", ull(peer->node_id));
}

// NOISE_HANDSHAKE: the next Noise message in the classic frame. False when it cannot be
// written (the state is then gone and the status back to 0).
bool write_classic_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer, NoiseHandshakeState *hs) {
    vyn_core *core = ctx->core;
    uint8_t *b = begin_frame(ctx, peer, NOISE_HANDSHAKE, VYN_NOISE_HANDSHAKE_SIZE);
    vyn_put_be64(b + 20, ctx->now_usec);
    NoiseBuffer msg;
    noise_buffer_set_output(msg, b + VYN_NOISE_MSG_OFFSET, VYN_NOISE_MSG_MAX);
    const int err = noise_handshakestate_write_message(hs, &msg, nullptr);
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "handshake write - %s\n", text);
        free_handshake(peer);
        set_handshake_status(peer, 0);
        return false;
    }
    b[VYN_NOISE_MSG_LEN_OFFSET] = static_cast<uint8_t>(msg.size >> 8);
    b[VYN_NOISE_MSG_LEN_OFFSET + 1] = static_cast<uint8_t>(msg.size);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send Handshake src %llu ---> dst %llu \n",
           ull(local_id(core)), ull(peer->node_id));
    send_to_peer(ctx, peer, "Handshake");
    return true;
}

// PQC_HANDSHAKE: the next Noise message, signed; the re-key flag while a re-key runs.
bool write_pqc_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer, NoiseHandshakeState *hs) {
    vyn_core *core = ctx->core;
    const uint8_t flags = in_rekey(peer) ? 1 : 0;
    uint8_t *b = begin_frame(ctx, peer, PQC_HANDSHAKE, VYN_PQC_HANDSHAKE_HEAD_SIZE);
    b[20] = kPqcFrameVersion;
    b[21] = flags;
    vyn_put_be64(b + 22, ctx->now_usec);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Send PQC Handshake src %llu ---> dst %llu KEM=%s flags=0x%02x\n", ull(local_id(core)),
           ull(peer->node_id), kem_name(core->conf->pqc_kem_algo_type), flags);
    NoiseBuffer msg;
    noise_buffer_set_output(msg, b + VYN_PQC_HANDSHAKE_HEAD_SIZE, kPqcMessageMax);
    const int err = noise_handshakestate_write_message(hs, &msg, nullptr);
    size_t sig = 0;
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC handshake write - %s\n", text);
    } else {
        put16(b + 31, static_cast<uint32_t>(msg.size));
        sig = sign_frame(ctx, peer, VYN_PQC_HANDSHAKE_HEAD_SIZE + static_cast<uint32_t>(msg.size),
                         30, "PQC Handshake");
    }
    if (sig == 0) {
        free_handshake(peer);
        set_handshake_status(peer, 0);
        return false;
    }
    put16(b + 33, static_cast<uint32_t>(sig));
    vyn_payload16_set_size(ctx->frame,
                           static_cast<uint16_t>(VYN_PQC_HANDSHAKE_HEAD_SIZE + msg.size + sig));
    send_to_peer(ctx, peer, "PQC Handshake (0x88)");
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "PQC Handshake src[%llu]->dst[%llu] sig_len=%zu flags=0x%02x\n", ull(local_id(core)),
           ull(peer->node_id), sig, flags);
    return true;
}

void run_handshake_sequence(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    // A write that leaves the state ready to split (the responder's message 2) completes at
    // once rather than on the next turn.
    for (int round = 0; round < 2; round++) {
        auto *hs = static_cast<NoiseHandshakeState *>(peer->handshake);
        if (hs == nullptr) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Reset handshake status for %llu \n",
                   ull(peer->node_id));
            set_status(peer, 0, 0);
            return;
        }
        const int action = noise_handshakestate_get_action(hs);
        if (action == NOISE_ACTION_SPLIT) {
            complete_handshake(ctx, peer);
            return;
        }
        if (action == NOISE_ACTION_READ_MESSAGE) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 4,
                   "Handshake needs read action for %llu wait for otherside\n", ull(peer->node_id));
            return;
        }
        if (action == NOISE_ACTION_FAILED) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Handshake invalid state %llu restart handshake\n",
                   ull(peer->node_id));
            return;
        }
        if (action != NOISE_ACTION_WRITE_MESSAGE || round > 0) return;
        // A message that cannot leave is not written. The responder's message 2 would complete
        // this side alone while the initiator waits out its 20 seconds; left pending, this side
        // reports so in its first ping once a path is there, and the initiator starts again.
        if (!path_up(core, peer)) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "No path to node %llu for the handshake yet\n",
                   ull(peer->node_id));
            free_handshake(peer);
            set_handshake_status(peer, 0);
            return;
        }
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Handshake needs write action for %llu proceed further\n",
               ull(peer->node_id));
        const bool written = should_use_pqc_frames(ctx, peer)
                                 ? write_pqc_handshake(ctx, peer, hs)
                                 : write_classic_handshake(ctx, peer, hs);
        if (!written) return;
    }
}

// Received frames ------------------------------------------------------------------------------

// The peer starts over while its handshake with us is complete: the current keys keep
// serving traffic (the re-key state says so) until the new handshake completes.
void restart_keep_traffic(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    NW_LOG(ctx->core, VYN_LOG_TYPE_LOG, 3, "Handshake in completed state from %llu\n",
           ull(peer->node_id));
    free_handshake(peer);
    const int a = __atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1;
    if (peer->cipher[a][1] != nullptr) {
        __atomic_store_n(&peer->rekey_state, uint32_t{INPROGRESS_P2}, __ATOMIC_RELEASE);
        peer->handshake_start_time = ctx->now;
    }
    set_handshake_status(peer, 0);
}

bool enterprise(const vyn_core *core, const vyn_node *peer) {
    return core->enterprise_crypto != 0 && peer->enterprise_crypto != 0;
}

// Reads the peer's Noise message (at most `max` bytes) into its handshake state, then writes
// the answer or completes. A failure drops the state and both statuses.
void read_handshake_message(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *m,
                            uint32_t len, uint32_t max, bool pqc) {
    vyn_core *core = ctx->core;
    auto *hs = static_cast<NoiseHandshakeState *>(peer->handshake);
    int err = NOISE_ERROR_INVALID_LENGTH;
    if (len <= max && noise_handshakestate_get_action(hs) == NOISE_ACTION_READ_MESSAGE) {
        NoiseBuffer msg;
        noise_buffer_set_input(msg, const_cast<uint8_t *>(m), len);
        err = noise_handshakestate_read_message(hs, &msg, nullptr);
    }
    // The static key that message 1 carries must be the one configured for the peer: the
    // pre-shared key alone would let anyone who holds it speak as any node of lower id.
    if (err == NOISE_ERROR_NONE &&
        vyn_noise_role(core, peer->node_id) == VYN_NOISE_ROLE_RESPONDER) {
        uint8_t remote[32];
        NoiseDHState *rs = noise_handshakestate_get_remote_public_key_dh(hs);
        if (rs == nullptr ||
            noise_dhstate_get_public_key(rs, remote, sizeof remote) != NOISE_ERROR_NONE ||
            CRYPTO_memcmp(remote, peer->noise_public_key, sizeof remote) != 0) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                   "Handshake from %llu carries a static key that is not its configured one\n",
                   ull(peer->node_id));
            vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
            free_handshake(peer);
            set_handshake_status(peer, 0);
            return;
        }
    }
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        free_handshake(peer);
        set_status(peer, 0, 0);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               pqc ? "PQC handshake read - %s for %llu\n" : "read handshake - %s for %llu\n", text,
               ull(peer->node_id));
        return;
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "processed incoming handshake from %llu proceed further\n",
           ull(peer->node_id));
    handle_handshake_request(ctx, peer, 0);
}

void handle_handshake_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2) {
        restart_keep_traffic(ctx, peer);
    }
    // Message 1 may come before this side's first scan has chosen the default key.
    if (peer->key_status == 0 && !enterprise(core, peer)) use_default_psk(ctx, peer);
    if (peer->key_status != 2) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "not ready for handshake %llu\n", ull(peer->node_id));
        return;
    }
    handle_handshake_request(ctx, peer, 0);
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 0 ||
        peer->handshake == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "not ready for handshake %llu\n", ull(peer->node_id));
        return;
    }
    const uint32_t len =
        uint32_t{b[VYN_NOISE_MSG_LEN_OFFSET]} << 8 | b[VYN_NOISE_MSG_LEN_OFFSET + 1];
    read_handshake_message(ctx, peer, b + VYN_NOISE_MSG_OFFSET, len, VYN_NOISE_MSG_MAX, false);
}

void enterprise_mismatch(vyn_noise_worker_ctx *ctx, vyn_node *peer, bool responder) {
    vyn_core *core = ctx->core;
    char text[256];
    if (responder) {
        snprintf(text, sizeof text,
                 "Enterprise crypto not enabled for responder with uuid %llu. Responder "
                 "configuration: core=%s, node=%s. Initiator retry timer fallbacks to 120 seconds.",
                 ull(local_id(core)), on_off(core->enterprise_crypto),
                 on_off(peer->enterprise_crypto));
    } else {
        snprintf(text, sizeof text,
                 "Enterprise crypto not enabled for initiator with uuid %llu. Initiator "
                 "configuration: core=%s, node=%s.",
                 ull(local_id(core)), on_off(core->enterprise_crypto),
                 on_off(peer->enterprise_crypto));
    }
    NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
           "Enterprise crypto MISMATCH detected! %s node[%llu] (core=%s, node=%s) received Phase1 "
           "%s from %s[%llu].\n",
           responder ? "Responder" : "Initiator", ull(local_id(core)),
           on_off(core->enterprise_crypto), on_off(peer->enterprise_crypto),
           responder ? "request" : "response", responder ? "initiator" : "responder",
           ull(peer->node_id));
    send_error_frame(ctx, peer, 1, text);
    if (core->enterprise_crypto_fallback == 1) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "enterprise-crypto-fallback-enabled is TRUE: using default PSK for node[%llu]\n",
               ull(peer->node_id));
        use_default_psk(ctx, peer);
    } else {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "enterprise-crypto-fallback-enabled is FALSE: NOT using default PSK.\n");
    }
}

// NOISE_PSK_INIT at the responder.
void handle_psk_init(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    if (!enterprise(core, peer)) {
        enterprise_mismatch(ctx, peer, true);
        return;
    }
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 0) {
        restart_keep_traffic(ctx, peer);
    }
    // The initiator chose the classic phase 1 (a fallback): a post-quantum state left from an
    // earlier exchange would key phase 2 differently at the two ends.
    drop_kem(peer);
    vyn_node_secrets *sec = vyn_node_secrets_of(core, peer);
    if (sec == nullptr) return;
    uint8_t ss[32];
    if (OQS_KEM_kyber_768_encaps(peer->kyber_ciphertext, ss, b + VYN_NOISE_KEY_OFFSET) !=
        OQS_SUCCESS) {
        vyn_wipe(ss, sizeof ss);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Kyber-768 encapsulation for node %llu failed\n",
               ull(peer->node_id));
        return;
    }
    memcpy(sec->psk, ss, 32);
    vyn_wipe(ss, sizeof ss);
    peer->key_status = 2;
    if (vyn_noise_channel *ch = vyn_noise_channel_of(core, peer)) ch->phase1_answer_time = ctx->now;
    uint8_t *out = begin_frame(ctx, peer, NOISE_PSK_RESP, VYN_NOISE_PSK_RESP_SIZE);
    memcpy(out + VYN_NOISE_KEY_OFFSET, peer->kyber_ciphertext, sizeof peer->kyber_ciphertext);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "Send PreSharedKey Handshake response src %llu ---> dst %llu \n", ull(local_id(core)),
           ull(peer->node_id));
    send_to_peer(ctx, peer, "PreSharedKey Handshake response");
}

// NOISE_PSK_RESP at the initiator.
void handle_psk_resp(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    if (!enterprise(core, peer)) {
        enterprise_mismatch(ctx, peer, false);
        return;
    }
    // Only the answer to our own request: without the secret key there is nothing to open.
    vyn_node_secrets *sec = vyn_node_secrets_of(core, peer);
    if (peer->key_status != 1 || peer->kyber_secret_key == nullptr || sec == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 3,
               "PreSharedKey Handshake response from %llu without a pending request\n",
               ull(peer->node_id));
        return;
    }
    uint8_t ss[32];
    const OQS_STATUS rc =
        OQS_KEM_kyber_768_decaps(ss, b + VYN_NOISE_KEY_OFFSET, peer->kyber_secret_key);
    drop_kyber_secret(peer);
    if (rc != OQS_SUCCESS) {
        vyn_wipe(ss, sizeof ss);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Kyber-768 decapsulation for node %llu failed\n",
               ull(peer->node_id));
        peer->key_status = 0;
        return;
    }
    memcpy(sec->psk, ss, 32);
    vyn_wipe(ss, sizeof ss);
    drop_kem(peer);
    peer->key_status = 2;
    // Phase 2 starts now rather than on the next turn.
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 0) {
        handle_handshake_request(ctx, peer, 1);
    }
}

// Post-quantum frames: receiving ----------------------------------------------------------------

// Verifies the signature that follows bytes 4 to `end` of a received frame, with its TTL byte
// and signature length field zero while checking (both restored).
bool verify_frame(vyn_noise_worker_ctx *ctx, uint8_t *b, uint32_t end, int ttl_at, int sig_len_at,
                  uint8_t type, const uint8_t *signature, size_t sig_len, const uint8_t *key) {
    const uint8_t ttl = b[ttl_at], l0 = b[sig_len_at], l1 = b[sig_len_at + 1];
    b[ttl_at] = 0;
    b[sig_len_at] = 0;
    b[sig_len_at + 1] = 0;
    const int rc = vyn_ds_verify(ctx->core, type, b + 4, end - 4, signature, sig_len, key);
    b[ttl_at] = ttl;
    b[sig_len_at] = l0;
    b[sig_len_at + 1] = l1;
    return rc == 0;
}

void refuse(vyn_noise_worker_ctx *ctx, vyn_drop_reason reason) {
    vyn_core_count_drop(ctx->core, reason);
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
    const uint32_t pk = get16(b + 23), sig_wire = get16(b + 25);
    NW_LOG(core, VYN_LOG_TYPE_DEBUG, 3,
           "[v4 PQC_KEM_INIT recv] src=%llu data_size=%u pk_size=%u sig_size_wire=%u\n",
           ull(peer->node_id), size - 4, pk, sig_wire);
    const auto *keys = static_cast<const vyn_node_pqc_ds_keys *>(peer->pqc_ds_keys);
    const bool pq = conf->pqc_ds_algo_type != 0 && keys != nullptr && keys->key != nullptr &&
                    keys->present != 0;
    uint8_t type = VYN_PQC_DS_ED25519;
    const uint8_t *key = peer->public_key;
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
    if (pk != row->public_key_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_INIT: pk_size mismatch wire=%u algo=%zu\n", pk,
               static_cast<size_t>(row->public_key_size));
        return refuse(ctx, VYN_DROP_SIZE_MISMATCH);
    }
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
        if (pq && sig == VYN_ED25519_SIG_SIZE) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                   "PQC_KEM_INIT: DS algo MISMATCH - local expects %s but node %llu sent "
                   "sig_len=%u (ED25519). Check that pqc-ds-algo-type is configured on the "
                   "remote peer\n",
                   vyn_ds_algo_name(type), ull(peer->node_id), sig);
        } else if (pq) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                   "PQC_KEM_INIT: %s signature verification failed for node %llu (sig_len=%u). "
                   "Check that pqc-sign-public-key in route-conf matches the remote peer's "
                   "private key\n",
                   vyn_ds_algo_name(type), ull(peer->node_id), sig);
        }
        return refuse(ctx, VYN_DROP_BAD_SIGNATURE);
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "PQC Resp: %s signature VERIFIED for node %llu\n",
           vyn_ds_algo_name(type), ull(peer->node_id));
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 0) {
        restart_keep_traffic(ctx, peer);
    }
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
    peer->key_status = 2;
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
    if (kem == nullptr || kem->secret_key == nullptr || peer->key_status != 1) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "PQC_KEM_RESP: No KEM state for node %llu (did we send init?)\n",
               ull(peer->node_id));
        return refuse(ctx, VYN_DROP_REPLAY);
    }
    const vyn_pqc_kem_algo_info *row = vyn_pqc_kem_get_algo_info(local_type);
    if (row == nullptr || row->secret_key_size != kem->secret_key_size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Invalid algorithm %d\n",
               static_cast<int>(local_type));
        return refuse(ctx, VYN_DROP_UNKNOWN_TYPE);
    }
    const uint32_t ct = get16(b + 23);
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
    if (rc != 0) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "PQC_KEM_RESP: Decapsulation failed for node %llu\n",
               ull(peer->node_id));
        // Nothing of a failed decapsulation may key phase 2: the state goes, and the resend
        // timer starts phase 1 over.
        drop_kem(peer);
        return;
    }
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
    const uint32_t hlen = get16(b + 31), sig = get16(b + 33);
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
        if (pq && sig == VYN_ED25519_SIG_SIZE) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                   "PQC Handshake: DS algo MISMATCH - local expects %s but node %llu sent "
                   "sig_len=%u (ED25519). Check that pqc-ds-algo-type is configured on the "
                   "remote peer\n",
                   vyn_ds_algo_name(type), ull(peer->node_id), sig);
        } else if (pq) {
            NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                   "PQC Handshake: %s signature verification failed for node %llu (sig_len=%u). "
                   "Check that pqc-sign-public-key in route-conf matches the remote peer's "
                   "private key\n",
                   vyn_ds_algo_name(type), ull(peer->node_id), sig);
        }
        return refuse(ctx, VYN_DROP_BAD_SIGNATURE);
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
           "PQC Handshake: Signature verified OK for node %llu (algo=%s)\n", ull(peer->node_id),
           vyn_ds_algo_name(type));
    const bool complete = __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2;
    if (rekey) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "PQC Handshake: REKEY frame from node %llu\n",
               ull(peer->node_id));
        if (complete) {
            restart_keep_traffic(ctx, peer);
            __atomic_store_n(&peer->rekey_state, uint32_t{INPROGRESS_P2}, __ATOMIC_RELEASE);
        }
    } else {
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
    }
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
    read_handshake_message(ctx, peer, b + VYN_PQC_HANDSHAKE_HEAD_SIZE, hlen, kPqcMessageMax, true);
}

// PQC_ERROR: logged, nothing else (this engine sends none).
void handle_pqc_error(vyn_noise_worker_ctx *ctx, const uint8_t *b, uint32_t size) {
    vyn_core *core = ctx->core;
    const uint32_t len = std::min<uint32_t>(get16(b + 23), 255);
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

// Pings, pongs and error frames ------------------------------------------------------------------

constexpr uint32_t kPingStatus = 29;
constexpr uint32_t kPingCapability = 37;
constexpr uint32_t kPingText = 101;
constexpr uint32_t kPingSignature = 165;  // the zero tail: a signed reset request's signature
constexpr uint32_t kPongEcho = 28;
constexpr uint32_t kPongStatus = 37;
constexpr uint32_t kPongCapability = 45;
constexpr uint32_t kPongText = 109;
constexpr uint64_t kPingPeriodSec = 59;
constexpr uint64_t kRequestSpacingSec = 60;
constexpr uint64_t kErrorWindowSec = 30;
constexpr uint64_t kErrorRetrySec = 100;

uint64_t get64(const uint8_t *p) {
    return vyn_get_be64(p);
}

uint8_t capability_bit(uint32_t type) {
    return type >= 1 && type <= 5 ? static_cast<uint8_t>(1u << (type - 1)) : 0;
}

void build_capability(const vyn_core *core, uint8_t *c) {
    c[0] = 0x50;
    c[1] = 0x51;
    c[2] = 0x43;
    c[3] = 0x04;
    c[4] = capability_bit(core->conf->pqc_kem_algo_type);
    c[5] = capability_bit(core->conf->pqc_ds_algo_type);
    vyn_random_data(c + 8, 56);
}

void record_capability(vyn_node *peer, const uint8_t *c) {
    if (c[0] != 0x50 || c[1] != 0x51 || c[2] != 0x43 || c[3] != 0x04) return;
    peer->pqc_capable = 1;
    peer->peer_kem_bits = c[4];
    peer->peer_ds_bits = c[5];
}

// A reset request is signed over the frame from offset 4 to its signature, with the TTL
// (which relays change) as zero.
void request_signature_input(const uint8_t *b, uint8_t out[kPingSignature - 4]) {
    memcpy(out, b + 4, kPingSignature - 4);
    out[28 - 4] = 0;
}

void send_ping_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, int request) {
    vyn_core *core = ctx->core;
    uint8_t *b = begin_frame(ctx, peer, NOISE_PING, VYN_NOISE_PING_SIZE);
    const bool complete = __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2;
    const uint64_t status = request    ? VYN_NOISE_STATUS_RESTART
                            : complete ? VYN_NOISE_STATUS_COMPLETE
                                       : VYN_NOISE_STATUS_PENDING;
    vyn_put_be64(b + kPingStatus, status);
    build_capability(core, b + kPingCapability);
    snprintf(reinterpret_cast<char *>(b + kPingText), 64, "%llu --PING-> %llu", ull(local_id(core)),
             ull(peer->node_id));
    const bool ws_only = !vyn_node_udp_reachable(peer) &&
                         __atomic_load_n(&peer->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP;
    peer->ws_ping_usec = ws_only ? ctx->now_usec : 0;
    vyn_put_be64(b + 20, peer->ws_ping_usec);
    if (request) {
        // The sender's time makes each request new; the signature makes it ours.
        if (!ws_only) vyn_put_be64(b + 20, ctx->now_usec);
        uint8_t msg[kPingSignature - 4];
        request_signature_input(b, msg);
        ed25519_sign1(b + kPingSignature, msg, sizeof msg, core->ed25519_public_key,
                      core->ed25519_private_key);
        NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "Sending Request handshake to initiator Node %llu \n",
               ull(peer->node_id));
    }
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send Ping src %llu ---> dst %llu \n", ull(local_id(core)),
           ull(peer->node_id));
    if (send_to_peer(ctx, peer, "Ping") != 0) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 3,
               "Ping dropped: node %llu unreachable (no direct route and no forward node "
               "available)\n",
               ull(peer->node_id));
    }
    peer->noise_ping_time = ctx->now;
}

// Whether a reset request of the peer is to be honoured. A signed one is (once per sender
// time); an unsigned one only when the peer's frames stopped opening or it reports that it has
// no complete handshake, and at most once a minute, so that a forged ping cannot keep
// resetting a working link while a peer that lost its state still converges.
bool honour_request(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_noise_channel *ch = vyn_noise_channel_of(ctx->core, peer);
    if (ch == nullptr) return false;
    uint8_t msg[kPingSignature - 4];
    request_signature_input(b, msg);
    const uint64_t stamp = get64(b + 20);
    if (ed25519_verify(b + kPingSignature, msg, sizeof msg, peer->public_key) == 1) {
        if (stamp <= ch->request_stamp) return false;
        ch->request_stamp = stamp;
        ch->request_time = ctx->now;
        return true;
    }
    const bool failing = __atomic_load_n(&ch->decrypt_failing, __ATOMIC_RELAXED) != 0;
    if (!failing && ch->peer_pending == 0) return false;
    if (ch->request_time != 0 && ctx->now - ch->request_time < kRequestSpacingSec) return false;
    ch->request_time = ctx->now;
    return true;
}

void note_peer_status(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint64_t status) {
    vyn_noise_channel *ch = vyn_noise_channel_of(ctx->core, peer);
    if (ch == nullptr) return;
    ch->peer_pending = status == VYN_NOISE_STATUS_PENDING ? 1 : 0;
    if (ch->peer_pending != 0) ch->pending_report_time = ctx->now;
}

void handle_ping(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    const uint64_t status = get64(b + kPingStatus);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Proccess ping src[%llu] --> dst[%llu] \n",
           ull(peer->node_id), ull(local_id(core)));
    if (status == VYN_NOISE_STATUS_RESTART) {
        if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2 &&
            honour_request(ctx, peer, b)) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "ping src[%llu] handshake status report - %s \n",
                   ull(peer->node_id), "Request");
            restart_keep_traffic(ctx, peer);
            peer->handshake_start_time = 0;
            peer->key_status = 0;
        } else if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2) {
            vyn_core_count_drop(core, VYN_DROP_BAD_SIGNATURE);
        }
    } else {
        note_peer_status(ctx, peer, status);
    }
    uint8_t *o = begin_frame(ctx, peer, NOISE_PONG, VYN_NOISE_PONG_SIZE);
    vyn_put_be64(o + 20, ctx->now_usec);
    memcpy(o + kPongEcho, b + 20, 8);
    vyn_put_be64(o + kPongStatus, __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2
                                      ? VYN_NOISE_STATUS_COMPLETE
                                      : VYN_NOISE_STATUS_PENDING);
    build_capability(core, o + kPongCapability);
    snprintf(reinterpret_cast<char *>(o + kPongText), 64, "%llu --PING-> %llu", ull(local_id(core)),
             ull(peer->node_id));
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send Pong src %llu ---> dst %llu \n", ull(local_id(core)),
           ull(peer->node_id));
    send_to_peer(ctx, peer, "Pong");
    record_capability(peer, b + kPingCapability);
}

void handle_pong(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    const uint64_t echo = get64(b + kPongEcho);
    // Only a ping-to-pong time over a websocket-only path is a latency; otherwise the value
    // stays as it was (0 means not measured).
    if (echo != 0 && echo == peer->ws_ping_usec &&
        (vyn_node_udp_status(peer) & (VYN_UDP_PING6 | VYN_UDP_REACH6)) == 0 &&
        __atomic_load_n(&peer->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP &&
        ctx->now_usec >= echo) {
        peer->latency_ws = ctx->now_usec - echo + 1;
    }
    const uint64_t status = get64(b + kPongStatus);
    note_peer_status(ctx, peer, status);
    if (status == VYN_NOISE_STATUS_COMPLETE &&
        __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 0 &&
        vyn_noise_role(core, peer->node_id) == VYN_NOISE_ROLE_RESPONDER) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Request ping src[%llu] initiate handshake \n",
               ull(peer->node_id));
        send_ping_frame(ctx, peer, 1);
    }
    record_capability(peer, b + kPongCapability);
}

void handle_error(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    if (b[20] != 1) return;
    char text[256];
    memcpy(text, b + 21, 255);
    text[255] = 0;
    NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
           "Enterprise crypto configuration MISMATCH detected with node[%llu]: %s\n",
           ull(peer->node_id), text);
    // Only an answer to a phase-1 exchange that runs, or that this side answered lately: a
    // forged error frame would otherwise move a working peer to the default key.
    vyn_noise_channel *ch = vyn_noise_channel_of(core, peer);
    const bool pending = peer->key_status == 1;
    const bool answered = ch != nullptr && ch->phase1_answer_time != 0 &&
                          ctx->now - ch->phase1_answer_time <= kErrorWindowSec;
    if (!pending && !answered) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "NOISE_ERROR from node[%llu] without a phase-1 exchange: ignored\n",
               ull(peer->node_id));
        vyn_core_count_drop(core, VYN_DROP_REPLAY);
        return;
    }
    peer->key_request_time = ctx->now + kErrorRetrySec;
    if (core->enterprise_crypto_fallback == 1) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
               "enterprise-crypto-fallback-enabled is TRUE: using default PSK for node[%llu]\n",
               ull(peer->node_id));
        drop_kyber_secret(peer);
        use_default_psk(ctx, peer);
    } else {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "enterprise-crypto-fallback-enabled is FALSE: handshake will continue retrying "
               "with 120 sec interval.\n");
    }
}

// Re-keying ----------------------------------------------------------------------------------

void end_grace(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    printf("[REKEY] Node %llu: Grace period expired, freeing old ciphers\n", ull(peer->node_id));
    fflush(stdout);
    __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const int a = __atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1;
    for (void *&state : peer->cipher[a ^ 1]) {
        void *old = state;
        vyn_noise_store(&state, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
        if (old != nullptr && old != peer->cipher[a][0] && old != peer->cipher[a][1]) {
            noise_cipherstate_free(static_cast<NoiseCipherState *>(old));
        }
    }
    peer->last_rekey_time = ctx->now;
    vyn_noise_store(&peer->bytes_since_rekey, uint64_t{0}, __ATOMIC_RELAXED);
    peer->rekey_count++;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "Rekey grace period ended for node %llu, active_idx=%u, rekey_count_light=%llu\n",
           ull(peer->node_id), static_cast<unsigned>(a), ull(peer->rekey_count));
}

void rekey_schedule(vyn_noise_worker_ctx *ctx, vyn_node *peer, bool initiator) {
    vyn_core *core = ctx->core;
    const vyn_conf *conf = core->conf;
    const bool complete = __atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 2;
    if (complete && peer->rekey_state == REKEY_GRACE) {
        if (ctx->now < peer->grace_end) return;
        end_grace(ctx, peer);
    }
    if (!complete || conf->pqc_rekey_mode == 0 || peer->rekey_state != REKEY_NONE) return;
    if (peer->last_rekey_time != 0 && ctx->now - peer->last_rekey_time < 60) return;
    if (peer->rekey_attempt_time != 0 && ctx->now - peer->rekey_attempt_time < 5) return;
    bool fire = false;
    if (conf->pqc_rekey_interval != 0) {
        if (peer->last_rekey_time != 0) {
            fire = ctx->now - peer->last_rekey_time >= conf->pqc_rekey_interval;
        } else {
            fire = peer->handshake_start_time != 0 &&
                   ctx->now - peer->handshake_start_time >= conf->pqc_rekey_interval;
        }
    }
    if (!fire && conf->pqc_rekey_bytes != 0) {
        fire = vyn_noise_load(&peer->bytes_since_rekey, __ATOMIC_RELAXED) >= conf->pqc_rekey_bytes;
    }
    if (!fire || !initiator) return;
    printf("[REKEY] Node %llu: Rekey started\n", ull(peer->node_id));
    fflush(stdout);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "Light rekey initiated for node %llu (rekey_count_light=%llu)\n", ull(peer->node_id),
           ull(peer->rekey_count));
    free_handshake(peer);
    __atomic_store_n(&peer->rekey_state, uint32_t{PENDING_P2}, __ATOMIC_RELEASE);
    peer->handshake_start_time = 0;
    peer->rekey_attempt_time = ctx->now;
    set_handshake_status(peer, 0);
}

// A re-key (or a restart that keeps traffic) that did not complete in 20 seconds: the active
// slot stays valid and the attempt is tried again; the fourth time-out gives up for now.
bool rekey_timed_out(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    if (!in_rekey(peer) || peer->handshake_start_time == 0) return false;
    if (ctx->now - peer->handshake_start_time < VYN_NOISE_RETRY_SEC) return true;
    peer->rekey_retries++;
    free_handshake(peer);
    if (peer->rekey_retries <= 3) {
        NW_LOG(ctx->core, VYN_LOG_TYPE_LOG, 3,
               "Rekey timeout for node %llu (attempt %llu/%d), retrying\n", ull(peer->node_id),
               ull(peer->rekey_retries), 3);
    } else {
        NW_LOG(ctx->core, VYN_LOG_TYPE_ERROR, 1,
               "Rekey FAILED for node %llu after %d retries, aborting. active_cipher_idx=%u still "
               "valid.\n",
               ull(peer->node_id), 3, static_cast<unsigned>(peer->active_cipher));
        printf("[REKEY] Node %llu: Rekey FAILED after %d retries\n", ull(peer->node_id), 3);
        fflush(stdout);
        peer->rekey_retries = 0;
    }
    __atomic_store_n(&peer->rekey_state, uint32_t{REKEY_NONE}, __ATOMIC_RELEASE);
    set_handshake_status(peer, 2);
    peer->rekey_attempt_time = ctx->now;
    return false;
}

int forward_noise_frame(vyn_noise_worker_ctx *ctx, vyn_node *dst, uint8_t *b, uint32_t size) {
    vyn_core *core = ctx->core;
    const uint8_t sub = b[3];
    const int ttl_at = vyn_noise_ttl_offset(sub);
    if (ttl_at < 0 || static_cast<uint32_t>(ttl_at) >= size) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 2, "data channel invalid packet %d\n", sub);
        return -1;
    }
    if (b[ttl_at] < 2) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Dropped handshake packet ttl over \n");
        vyn_core_count_drop(core, VYN_DROP_TTL);
        return -1;
    }
    b[ttl_at]--;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Forward handshake src[%llu] --> dst[%llu] ttl %d \n",
           ull(vyn_get_be64(b + 4)), ull(dst->node_id), b[ttl_at]);
    vyn_node *to = dst;
    if (!reachable(dst)) {
        to = vyn_select_forward_node(core, dst);
        if (to == nullptr ||
            (!vyn_node_udp_reachable(to) &&
             __atomic_load_n(&to->ws_state, __ATOMIC_RELAXED) != VYN_WS_STATE_UP)) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
                   "Forward noise frame Dropped src[%llu] --> dst[%llu] \n",
                   ull(vyn_get_be64(b + 4)), ull(dst->node_id));
            return -1;
        }
        NW_LOG(core, VYN_LOG_TYPE_LOG, 5, "Forward Node %llu \n", ull(to->node_id));
    }
    return vyn_forward_payload_to_node(core, to, reinterpret_cast<vyn_payload16 *>(b));
}

// handle_noise_frame: one received frame, its size from its size field (already checked
// against the bytes that arrived).
void handle_noise_frame(vyn_noise_worker_ctx *ctx, uint8_t *b, uint32_t size) {
    vyn_core *core = ctx->core;
    if (size < 20 || b[2] != VYN_PAYLOAD_HANDSHAKE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 2,
               "handle_noise_frame VYN_PAYLOAD_TYPE_NOISE_FRAME != payload->type[%x]\n",
               size < 3 ? 0u : b[2]);
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    const uint8_t sub = b[3];
    const uint32_t need = vyn_noise_min_size(sub);
    if (need == 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "Unknown noise frame sub_type: 0x%02x\n", sub);
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return;
    }
    // Every read of a frame stays inside it.
    if (size < need) {
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    // Not addressed by node ids: only logged, never relayed.
    if (sub == PQC_ERROR) {
        handle_pqc_error(ctx, b, size);
        return;
    }
    const uint64_t src_id = vyn_get_be64(b + 4), dst_id = vyn_get_be64(b + 12);
    vyn_node *src = vyn_node_find(core, src_id);
    if (src == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "node not found for %llu\n", ull(src_id));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (src == core->local_node) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Skipping for self node %llu\n", ull(src_id));
        return;
    }
    vyn_node *dst = vyn_node_find(core, dst_id);
    if (dst == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Dropped Handshake src[%llu] --> dst[%llu] not found \n",
               ull(src_id), ull(dst_id));
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_NODE);
        return;
    }
    if (dst != core->local_node) {
        forward_noise_frame(ctx, dst, b, size);
        return;
    }
    const bool initiator = vyn_noise_role(core, src_id) == VYN_NOISE_ROLE_INITIATOR;
    switch (sub) {
        case NOISE_HANDSHAKE:
            handle_handshake_frame(ctx, src, b);
            break;
        case NOISE_PSK_INIT:
            // Only the lower id starts phase 1.
            if (!initiator) handle_psk_init(ctx, src, b);
            break;
        case NOISE_PSK_RESP:
            if (initiator) handle_psk_resp(ctx, src, b);
            break;
        case NOISE_PING:
            handle_ping(ctx, src, b);
            break;
        case NOISE_PONG:
            handle_pong(ctx, src, b);
            break;
        case NOISE_ERROR:
            handle_error(ctx, src, b);
            break;
        case PQC_KEM_INIT:
            if (!initiator) handle_pqc_kem_init(ctx, src, b, size);
            break;
        case PQC_KEM_RESP:
            if (initiator) handle_pqc_kem_resp(ctx, src, b, size);
            break;
        case PQC_HANDSHAKE:
            handle_pqc_handshake_frame(ctx, src, b, size);
            break;
        default:
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Noise frame sub_type 0x%02x from %llu not handled\n",
                   sub, ull(src_id));
            break;
    }
}

void handle_reassembled(vyn_noise_worker_ctx *ctx, const vyn_reassembled_slot *slot) {
    vyn_core *core = ctx->core;
    if (slot->frame == nullptr) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Reassembled payload ptr is NULL\n");
        return;
    }
    const uint32_t size = slot->size >= 2 ? (uint32_t{slot->frame[0]} << 8 | slot->frame[1]) : 0;
    if (slot->type != VYN_PAYLOAD_HANDSHAKE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "Reassembled payload wrong orig_type: expected 0x%x, got 0x%x\n",
               VYN_PAYLOAD_HANDSHAKE, slot->type);
    } else if (slot->size < 3 || slot->frame[2] != VYN_PAYLOAD_HANDSHAKE) {
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1,
               "Reassembled payload type mismatch: expected 0x%x, got 0x%x\n",
               VYN_PAYLOAD_HANDSHAKE, slot->size < 3 ? 0u : slot->frame[2]);
    } else if (size > slot->size) {
        vyn_core_count_drop(core, VYN_DROP_SIZE_MISMATCH);
    } else {
        // The frame is handled in the buffer it came in; nothing reads past its size field.
        handle_noise_frame(ctx, slot->frame, size);
    }
    vyn_heap_free(core->heap, slot->frame);
}

bool drain_one(vyn_noise_worker_ctx *ctx, vyn_ring_buffer_fixed *q, bool reassembled) {
    if (q == nullptr) return false;
    void *mem = vyn_ring_buffer_fixed_pop(q);
    if (mem == nullptr) return false;
    if (reassembled) {
        vyn_reassembled_slot slot;
        memcpy(&slot, mem, sizeof slot);
        handle_reassembled(ctx, &slot);
    } else {
        auto *s = static_cast<vyn_queue_slot *>(mem);
        handle_noise_frame(ctx, s->frame,
                           vyn_payload16_size(reinterpret_cast<vyn_payload16 *>(s->frame)));
    }
    vyn_ring_buffer_fixed_pop_submit(q);
    return true;
}

void drain(vyn_worker *w) {
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    pthread_rwlock_rdlock(&ctx->core->rwlock);
    for (uint32_t i = 0; i < VYN_NOISE_DRAIN_PASSES; i++) {
        const bool a = drain_one(ctx, w->receive_queue, false);
        const bool b = drain_one(ctx, w->ws_receive_queue, false);
        const bool c = drain_one(ctx, w->reassembly_queue, true);
        if (!a && !b && !c) break;
    }
    pthread_rwlock_unlock(&ctx->core->rwlock);
}

// A post-quantum phase 1 that went unanswered. With "non-pqc-fallback-enabled" the tenth
// time-out switches the peer to the classic frames for an hour; the post-quantum state goes
// with it, so that both ends key phase 2 from the classic key.
void count_pqc_timeout(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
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
    peer->pqc_fallback_time = ctx->now;
    drop_kem(peer);
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
           "PQC FALLBACK ACTIVATED for node %llu after %u retries, switching to legacy handshake\n",
           ull(peer->node_id), static_cast<unsigned>(peer->pqc_retries));
}

// Whether the first message of our initial handshake was lost: it waits for an answer, and the
// peer reported no handshake with us after it had left. A relay drops what comes for a node
// that has not connected to it yet, so the first message sent the moment our own link came up
// is often lost; the peer's first ping, sent when its link comes up, says so. The grace of a
// few seconds lets an answer already under way arrive first.
bool first_message_lost(vyn_noise_worker_ctx *ctx, const vyn_node *peer) {
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 1 || in_rekey(peer) ||
        __atomic_load_n(&peer->rekey_state, __ATOMIC_RELAXED) != REKEY_NONE ||
        peer->handshake_start_time == 0) {
        return false;
    }
    const vyn_noise_channel *ch = vyn_noise_channel_of(ctx->core, peer);
    return ch != nullptr && ch->peer_pending != 0 &&
           ch->pending_report_time >= peer->handshake_start_time &&
           ctx->now - peer->handshake_start_time >= kLostMessageGraceSec;
}

// The per-peer schedule of one turn: ping, phase 1, phase 2 in progress, re-keying, then the
// time-outs and the (re)initiation of phase 2.
void schedule_peer(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    vyn_core *core = ctx->core;
    const bool initiator = vyn_noise_role(core, peer->node_id) == VYN_NOISE_ROLE_INITIATOR;
    // Without a path to the peer no frame can leave: starting an exchange now would only make
    // both phases wait out their 20-second timers once the path is there, and a ping spent now
    // would not tell the peer about this side until the next period.
    if (!path_up(core, peer)) return;
    if (ctx->now - peer->noise_ping_time > kPingPeriodSec) send_ping_frame(ctx, peer, 0);
    if (peer->key_status == 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 4,
               "Node[%llu] enterprise crypto settings: core=%s, node=%s\n", ull(peer->node_id),
               on_off(core->enterprise_crypto), on_off(peer->enterprise_crypto));
        if (!enterprise(core, peer)) {
            NW_LOG(
                core, VYN_LOG_TYPE_LOG, 3,
                "Skipping Phase1 for node[%llu] - enterprise crypto disabled, using default PSK\n",
                ull(peer->node_id));
            use_default_psk(ctx, peer);
        }
    }
    // An abandoned post-quantum path is tried again after an hour.
    if (peer->pqc_fallback != 0 && ctx->now - peer->pqc_fallback_time >= kPqcFallbackSec) {
        peer->pqc_fallback = 0;
        peer->pqc_retries = 0;
        NW_LOG(core, VYN_LOG_TYPE_LOG, 1,
               "PQC FALLBACK RESET for node %llu, will retry PQC handshake\n", ull(peer->node_id));
    }
    if (initiator) {
        if (peer->key_status == 0) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
                   "Initiate  Phase1 PreSharedKey Handshake for local[%llu] node[%llu] \n",
                   ull(local_id(core)), ull(peer->node_id));
            send_presharedkey_frame_initiator(ctx, peer);
            peer->key_request_time = ctx->now;
            if (peer->key_status == 1) return;
        } else if (peer->key_status == 1) {
            // An error frame may have put the request time ahead of the clock.
            if (ctx->now < peer->key_request_time + VYN_NOISE_RETRY_SEC) return;
            NW_LOG(core, VYN_LOG_TYPE_LOG, 4,
                   "No PreSharedKey Handshake response for %d sec for node %llu, restart "
                   "PreSharedKey handshake\n",
                   static_cast<int>(VYN_NOISE_RETRY_SEC), ull(peer->node_id));
            count_pqc_timeout(ctx, peer);
            send_presharedkey_frame_initiator(ctx, peer);
            peer->key_request_time = ctx->now;
        }
    }
    if (peer->key_status != 2) return;
    if (initiator && first_message_lost(ctx, peer)) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "Node %llu reports no handshake after ours went out, restart handshake\n",
               ull(peer->node_id));
        free_handshake(peer);
        set_handshake_status(peer, 0);
        peer->handshake_start_time = 0;
    }
    if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 1) {
        run_handshake_sequence(ctx, peer);
    }
    rekey_schedule(ctx, peer, initiator);
    if (rekey_timed_out(ctx, peer)) return;
    const uint64_t elapsed = ctx->now - peer->handshake_start_time;
    if (peer->handshake_start_time == 0 || elapsed >= VYN_NOISE_RETRY_SEC) {
        if (initiator) {
            handle_handshake_request(ctx, peer, 1);
        } else if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) != 2) {
            NW_LOG(core, VYN_LOG_TYPE_LOG, 4, "Responder: waiting for handshake from node %llu\n",
                   ull(peer->node_id));
        }
        if (__atomic_load_n(&peer->handshake_status, __ATOMIC_RELAXED) == 1) {
            run_handshake_sequence(ctx, peer);
        }
    }
}

void schedule(vyn_noise_worker_ctx *ctx) {
    vyn_core *core = ctx->core;
    pthread_rwlock_rdlock(&core->rwlock);
    const uint32_t extent = vyn_node_extent(core);
    const vyn_node *local = core->local_node;
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *peer = vyn_node_at(core, i);
        if (peer == nullptr || peer->in_use == 0 || peer == local) continue;
        if (local != nullptr && (local->type & VYN_NODE_TYPE_SILENT) != 0 &&
            (peer->type & (VYN_NODE_TYPE_FORWARD | VYN_NODE_TYPE_WS_FORWARD)) == 0) {
            continue;
        }
        schedule_peer(ctx, peer);
    }
    pthread_rwlock_unlock(&core->rwlock);
}

void clocks(vyn_noise_worker_ctx *ctx) {
    ctx->now_usec = vyn_timestamp_usec();
    ctx->now = ctx->now_usec / 1000000;
}

void *noise_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    vyn_worker_started(w);
    vyn_worker_wait_primary(w, ctx->core);
    NW_LOG(ctx->core, VYN_LOG_TYPE_LOG, 1, "start %s success!\n", w->name);
    while (vyn_worker_running(w)) {
        clocks(ctx);
        const uint32_t count = ctx->core->node_count;
        drain(w);
        vyn_worker_sleep(w, VYN_NOISE_TURN_SLEEP_USEC);
        if (count == 0) {
            vyn_worker_sleep(w, VYN_NOISE_IDLE_SLEEP_USEC);
            continue;
        }
        clocks(ctx);
        schedule(ctx);
    }
    vyn_worker_leave(w);
    return nullptr;
}

// Frees the buffers of reassembled frames still queued (they are this worker's).
int free_reassembled(vyn_worker *w) {
    int n = 0;
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    while (w->reassembly_queue != nullptr) {
        void *mem = vyn_ring_buffer_fixed_pop(w->reassembly_queue);
        if (mem == nullptr) break;
        vyn_reassembled_slot slot;
        memcpy(&slot, mem, sizeof slot);
        if (slot.frame != nullptr) vyn_heap_free(ctx->core->heap, slot.frame);
        vyn_ring_buffer_fixed_pop_submit(w->reassembly_queue);
        n++;
    }
    return n;
}

void noise_release(vyn_worker *w) {
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    const int n = free_reassembled(w);
    if (n > 0) {
        NW_LOG(core, VYN_LOG_TYPE_LOG, 3,
               "release: freed %d reassembled buffer(s) pushed after in-thread drain\n", n);
    }
    vyn_ring_buffer_fixed **queues[] = {&w->receive_queue, &w->ws_receive_queue,
                                        &w->reassembly_queue};
    for (vyn_ring_buffer_fixed **q : queues) {
        vyn_heap_free(core->heap, *q);
        *q = nullptr;
    }
    vyn_heap_free(core->heap, ctx->frame);
    vyn_heap_free(core->heap, ctx->signature);
    vyn_heap_free(core->heap, ctx);
    w->ctx = nullptr;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s release finish\n", w->name);
}

int noise_init(vyn_worker *w, vyn_core *core) {
    // The protocol name is checked once, here: a Noise layer without it fails this start.
    NoiseHandshakeState *probe = nullptr;
    const int err = noise_handshakestate_new_by_name(&probe, kProtocol, NOISE_ROLE_INITIATOR);
    if (err != NOISE_ERROR_NONE) {
        char text[101];
        noise_error_text(err, text);
        NW_LOG(core, VYN_LOG_TYPE_ERROR, 1, "protocol name - %s\n", text);
        return -1;
    }
    noise_handshakestate_free(probe);
    auto *ctx = static_cast<vyn_noise_worker_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_noise_worker_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    w->ctx = ctx;
    // Room for the largest frame of the configured schemes, whoever set the core's bound.
    uint64_t room = std::max<uint64_t>(
        {core->pqc_max_frame_size, VYN_NOISE_PSK_INIT_SIZE,
         vyn_pqc_max_frame_size(static_cast<uint8_t>(core->conf->pqc_ds_algo_type),
                                static_cast<int32_t>(core->conf->pqc_kem_algo_type))});
    ctx->frame_room = static_cast<uint32_t>(room);
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, room));
    ctx->signature = static_cast<uint8_t *>(vyn_heap_zalloc(core->heap, kSignatureRoom));
    const uint64_t slot = core->conf->payload_block_size + 4u;
    const uint32_t mask = core->conf->noise_queue_len;
    w->receive_queue = vyn_worker_queue_create(core->heap, slot, mask);
    w->ws_receive_queue = vyn_worker_queue_create(core->heap, slot, mask);
    w->reassembly_queue = vyn_worker_queue_create(core->heap, slot, mask);
    w->send_queue = nullptr;
    if (ctx->frame == nullptr || ctx->signature == nullptr || w->receive_queue == nullptr ||
        w->ws_receive_queue == nullptr || w->reassembly_queue == nullptr) {
        noise_release(w);
        return -1;
    }
    ctx->frame->type = VYN_PAYLOAD_HANDSHAKE;
    NW_LOG(core, VYN_LOG_TYPE_LOG, 1, "%s init finish\n", w->name);
    return 0;
}

int noise_start(vyn_worker *w) {
    return vyn_worker_spawn(w, noise_thread);
}

int noise_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    NW_LOG(ctx_of(w)->core, VYN_LOG_TYPE_LOG, 1, "%s stop worker\n", w->name);
    return 0;
}

}  // namespace

int vyn_noise_role(const vyn_core *core, uint64_t peer_id) {
    return local_id(core) < peer_id ? VYN_NOISE_ROLE_INITIATOR : VYN_NOISE_ROLE_RESPONDER;
}

void vyn_noise_worker_turn(vyn_worker *w) {
    vyn_noise_worker_ctx *ctx = ctx_of(w);
    clocks(ctx);
    drain(w);
    schedule(ctx);
}

const vyn_worker vyn_noise_handshake_worker_mod = {
    "noise_handshake_worker", noise_init, noise_release, noise_start, noise_stop,
    vyn_worker_wakeup};
