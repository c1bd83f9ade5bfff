// Keep-alive pings and pongs (each side's handshake status, its post-quantum capabilities, a
// signed reset request), and the error frame of an enterprise-crypto mismatch.
#include "vyn_noise_internal.h"

#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "vyn_binary.h"
#include "vyn_noise_frames.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_random.h"

namespace vyn_noise {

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

static uint8_t capability_bit(uint32_t type) {
    return type >= 1 && type <= 5 ? static_cast<uint8_t>(1u << (type - 1)) : 0;
}

static void build_capability(const vyn_core *core, uint8_t *c) {
    c[0] = 0x50;
    c[1] = 0x51;
    c[2] = 0x43;
    c[3] = 0x04;
    c[4] = capability_bit(core->conf->pqc_kem_algo_type);
    c[5] = capability_bit(core->conf->pqc_ds_algo_type);
    vyn_random_data(c + 8, 56);
}

static void record_capability(vyn_node *peer, const uint8_t *c) {
    if (c[0] != 0x50 || c[1] != 0x51 || c[2] != 0x43 || c[3] != 0x04) return;
    peer->pqc_capable = 1;
    peer->peer_kem_bits = c[4];
    peer->peer_ds_bits = c[5];
}

// A reset request is signed over the frame from offset 4 to its signature, with the TTL
// (which relays change) as zero.
static void request_signature_input(const uint8_t *b, uint8_t out[kPingSignature - 4]) {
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
static bool honour_request(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_noise_channel *ch = vyn_noise_channel_of(ctx->core, peer);
    if (ch == nullptr) return false;
    uint8_t msg[kPingSignature - 4];
    request_signature_input(b, msg);
    const uint64_t stamp = vyn_get_be64(b + 20);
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

static void note_peer_status(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint64_t status) {
    vyn_noise_channel *ch = vyn_noise_channel_of(ctx->core, peer);
    if (ch == nullptr) return;
    ch->peer_pending = status == VYN_NOISE_STATUS_PENDING ? 1 : 0;
    if (ch->peer_pending != 0) ch->pending_report_time = ctx->now;
}

void handle_ping(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b) {
    vyn_core *core = ctx->core;
    const uint64_t status = vyn_get_be64(b + kPingStatus);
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
    const uint64_t echo = vyn_get_be64(b + kPongEcho);
    // Only a ping-to-pong time over a websocket-only path is a latency; otherwise the value
    // stays as it was (0 means not measured).
    if (echo != 0 && echo == peer->ws_ping_usec &&
        (vyn_node_udp_status(peer) & (VYN_UDP_PING6 | VYN_UDP_REACH6)) == 0 &&
        __atomic_load_n(&peer->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP &&
        ctx->now_usec >= echo) {
        peer->latency_ws = ctx->now_usec - echo + 1;
    }
    const uint64_t status = vyn_get_be64(b + kPongStatus);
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

void keep_alive(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
    if (ctx->now - peer->noise_ping_time > kPingPeriodSec) send_ping_frame(ctx, peer, 0);
}

}  // namespace vyn_noise
