// What the parts of the handshake worker share: the worker shell (vyn_noise_handshake_worker:
// queues, dispatch, the per-peer schedule, the frame buffer and its sending), the classic
// handshake (vyn_noise_handshake: both phases with the classic frames, and phase 2 itself),
// the post-quantum frames (vyn_noise_pqc), keep-alive pings and pongs with the error frame
// (vyn_noise_ping) and the re-key timers (vyn_noise_rekey). All of it runs on the worker's
// thread under the core's read lock.
#pragma once

#include <cstdint>

#include "noise/protocol.h"
#include "oqs/oqs.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_crypto_kem.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_noise_frames.h"
#include "vyn_noise_handshake_worker.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_worker.h"

#define NW_LOG(core, type, level, ...) \
    VYN_LOGF((core)->log, type, VYN_LOG_ID_NOISE, level, __VA_ARGS__)

namespace vyn_noise {

constexpr char kProtocol[] = "NoisePSK_IK_25519_ChaChaPoly_BLAKE2s";
constexpr uint32_t kKyberSecretKey = OQS_KEM_kyber_768_length_secret_key;

inline unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

inline vyn_noise_worker_ctx *ctx_of(vyn_worker *w) {
    return static_cast<vyn_noise_worker_ctx *>(w->ctx);
}

inline uint8_t *bytes(vyn_payload16 *f) {
    return reinterpret_cast<uint8_t *>(f);
}

inline const char *on_off(uint8_t v) {
    return v == 1 ? "enabled" : "disabled";
}

inline uint64_t local_id(const vyn_core *core) {
    return core->local_node != nullptr ? core->local_node->node_id : 0;
}

inline void noise_error_text(int err, char out[101]) {
    noise_strerror(err, out, 101);
}

// The worker shell: the peer's handshake state and the frame buffer.
void drop_kyber_secret(vyn_node *peer);
void free_handshake(vyn_node *peer);
vyn_node_pqc_kem *kem_of(const vyn_node *peer);
// The post-quantum phase-1 state goes whenever the classic pre-shared key takes over, so that
// both sides key phase 2 from the same source.
void drop_kem(vyn_node *peer);
void set_status(vyn_node *peer, uint32_t handshake, uint32_t key);
void set_handshake_status(vyn_node *peer, uint32_t handshake);
// A new frame of the sub type in the worker's buffer: zeroed, ids and TTL set.
uint8_t *begin_frame(vyn_noise_worker_ctx *ctx, const vyn_node *peer, uint8_t sub, uint32_t size);
bool reachable(const vyn_node *n);
// Whether a frame for the peer can leave now: directly, or through a forward node that is
// itself connected.
bool path_up(vyn_core *core, vyn_node *peer);
// Sends the frame in the buffer to the peer: directly when reachable, else through its forward
// node; "what" names the frame in the log lines.
int send_to_peer(vyn_noise_worker_ctx *ctx, vyn_node *peer, const char *what);
void send_error_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t code, const char *text);

// The classic handshake.
void use_default_psk(vyn_noise_worker_ctx *ctx, vyn_node *peer);
// Phase 1 of the initiator: the post-quantum frame when the peer takes those, else the classic
// one.
void send_presharedkey_frame_initiator(vyn_noise_worker_ctx *ctx, vyn_node *peer);
int handle_handshake_request(vyn_noise_worker_ctx *ctx, vyn_node *peer, int initiate);
void run_handshake_sequence(vyn_noise_worker_ctx *ctx, vyn_node *peer);
// The peer starts over while its handshake with us is complete: the current keys keep
// serving traffic (the re-key state says so) until the new handshake completes.
void restart_keep_traffic(vyn_noise_worker_ctx *ctx, vyn_node *peer);
bool enterprise(const vyn_core *core, const vyn_node *peer);
// Reads the peer's Noise message (at most `max` bytes) into its handshake state, then writes
// the answer or completes. A failure drops the state and both statuses.
void read_handshake_message(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *m,
                            uint32_t len, uint32_t max, bool pqc);
void handle_handshake_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b);
void handle_psk_init(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b);
void handle_psk_resp(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b);

// The post-quantum frames.
// Whether phase 1 and the handshake messages to the peer take the post-quantum frames.
// Evaluated afresh for every frame written.
bool should_use_pqc_frames(vyn_noise_worker_ctx *ctx, const vyn_node *peer);
void send_pqc_kem_init(vyn_noise_worker_ctx *ctx, vyn_node *peer);
bool write_pqc_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer, NoiseHandshakeState *hs);
void handle_pqc_kem_init(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t *b, uint32_t size);
void handle_pqc_kem_resp(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b,
                         uint32_t size);
void handle_pqc_handshake_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, uint8_t *b,
                                uint32_t size);
void handle_pqc_error(vyn_noise_worker_ctx *ctx, const uint8_t *b, uint32_t size);
void count_pqc_timeout(vyn_noise_worker_ctx *ctx, vyn_node *peer);

// Keep-alive pings and pongs, and the error frame.
// The peer's ping when its period has passed.
void keep_alive(vyn_noise_worker_ctx *ctx, vyn_node *peer);
void send_ping_frame(vyn_noise_worker_ctx *ctx, vyn_node *peer, int request);
void handle_ping(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b);
void handle_pong(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b);
void handle_error(vyn_noise_worker_ctx *ctx, vyn_node *peer, const uint8_t *b);

// The re-key timers.
bool in_rekey(const vyn_node *peer);
// The grace period of the previous keys.
uint64_t grace_sec(const vyn_core *core);
void rekey_schedule(vyn_noise_worker_ctx *ctx, vyn_node *peer, bool initiator);
// A re-key that did not complete in 20 seconds is tried again; true while one still runs.
bool rekey_timed_out(vyn_noise_worker_ctx *ctx, vyn_node *peer);

}  // namespace vyn_noise
