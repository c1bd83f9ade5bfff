// The classic handshake: phase 1 with the classic frames (a Kyber-768 encapsulation, or the
// default pre-shared key), and phase 2 itself, whichever frames carry its messages.
#include "vyn_noise_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "vyn_keys.h"
#include "vyn_noise_frames.h"
#include "vyn_payload16.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_wipe.h"

namespace vyn_noise {

// Both peers must hold the same 13 bytes: twelve letters and a zero.
constexpr uint8_t kPrologue[13] = {'V', 'Y', 'N', 'H', 'A', 'N', 'D', 'S', 'H', 'A', 'K', 'E', 0};

// Phase 1 ------------------------------------------------------------------------------------

static void send_classic_psk_init(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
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

static int create_state(vyn_noise_worker_ctx *ctx, vyn_node *peer, int role) {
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
// behind keeps the previous keys for the grace period. What the inactive slot still holds (the
// keys of two handshakes ago, when a restart or re-key completes inside a re-key's grace) goes
// first, once no packet thread can hold it any more.
static void install_pair(vyn_core *core, vyn_node *peer, NoiseCipherState *send,
                         NoiseCipherState *recv) {
    const int i = (__atomic_load_n(&peer->active_cipher, __ATOMIC_ACQUIRE) & 1) ^ 1;
    vyn_noise_slot_clear(core, peer, i);
    vyn_noise_slot_install(core, peer, i, send, recv);
    vyn_noise_slot_activate(peer, i);
}

static void complete_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer) {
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
    vyn_noise_channel *ch = vyn_noise_channel_of(core, peer);
    const bool restarted = ch != nullptr && ch->peer_restarted != 0;
    if (ch != nullptr) ch->peer_restarted = 0;
    if (rekey || had_keys) {
        printf("[REKEY] Node %llu: Rekey completed (cipher %u -> %u)\n", ull(peer->node_id),
               static_cast<unsigned>(old), static_cast<unsigned>(old ^ 1));
        fflush(stdout);
        // After a post-quantum restart the previous keys go at the next turn (once no packet
        // thread holds them for a frame any more); a classic NOISE_HANDSHAKE
        // carries no re-key flag, so a light re-key and a restart look alike there, and the
        // grace keeps the frames in flight of a re-key.
        peer->grace_end = ctx->now + (restarted ? 0 : grace_sec(core));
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
static bool write_classic_handshake(vyn_noise_worker_ctx *ctx, vyn_node *peer,
                                    NoiseHandshakeState *hs) {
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
    vyn_put_be16(b + VYN_NOISE_MSG_LEN_OFFSET, static_cast<uint32_t>(msg.size));
    NW_LOG(core, VYN_LOG_TYPE_LOG, 3, "Send Handshake src %llu ---> dst %llu \n",
           ull(local_id(core)), ull(peer->node_id));
    send_to_peer(ctx, peer, "Handshake");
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
    const uint32_t len = vyn_get_be16(b + VYN_NOISE_MSG_LEN_OFFSET);
    read_handshake_message(ctx, peer, b + VYN_NOISE_MSG_OFFSET, len, VYN_NOISE_MSG_MAX, false);
}

static void enterprise_mismatch(vyn_noise_worker_ctx *ctx, vyn_node *peer, bool responder) {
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

}  // namespace vyn_noise
