// The handshake frame family (payload type 6). Every sub type starts with the frame size,
// type and sub type, then the source node id (offset 4) and the destination node id (offset
// 12), big-endian; each has one TTL byte at an offset of its own, set to 255 by the sender and
// decremented by every relay. The classic frames have fixed sizes; bytes no field names are 0.
//
// NOISE_HANDSHAKE (0x02, 351 bytes): 20 sender's time (us), 28 TTL, 31 Noise message (254),
//   285 message length (u16), 287 64 zero bytes.
// NOISE_PING (0x04, 229): 20 websocket send time (us), 28 TTL, 29 status word (u64), 37
//   capability block (64), 101 text (64), 165 zero (64).
// NOISE_PONG (0x08, 237): 20 sender's time, 28 the ping's time, 36 TTL, 37 status word, 45
//   capability block, 109 text, 173 zero.
// NOISE_PSK_INIT (0x10, 1269): 20 Kyber-768 public key (1184), 1204 TTL, 1205 zero.
// NOISE_PSK_RESP (0x20, 1173): 20 Kyber-768 ciphertext (1088), 1108 TTL, 1109 zero.
// NOISE_ERROR (0x40, 342): 20 code, 21 text (255, NUL-padded), 276 zero, 277 TTL, 278 zero.
// PQC_* (0x81, 0x82, 0x84: 22 TTL; 0x88: 30 TTL): variable length.
#pragma once

#include <cstdint>

enum : uint8_t {
    NOISE_HANDSHAKE = 0x02,
    NOISE_PING = 0x04,
    NOISE_PONG = 0x08,
    NOISE_PSK_INIT = 0x10,
    NOISE_PSK_RESP = 0x20,
    NOISE_ERROR = 0x40,
    PQC_KEM_INIT = 0x81,
    PQC_KEM_RESP = 0x82,
    PQC_ERROR = 0x84,
    PQC_HANDSHAKE = 0x88,
};

constexpr uint32_t VYN_NOISE_HANDSHAKE_SIZE = 351;
constexpr uint32_t VYN_NOISE_PING_SIZE = 229;
constexpr uint32_t VYN_NOISE_PONG_SIZE = 237;
constexpr uint32_t VYN_NOISE_PSK_INIT_SIZE = 1269;
constexpr uint32_t VYN_NOISE_PSK_RESP_SIZE = 1173;
constexpr uint32_t VYN_NOISE_ERROR_SIZE = 342;
constexpr uint32_t VYN_PQC_HEAD_SIZE = 27;
constexpr uint32_t VYN_PQC_HANDSHAKE_HEAD_SIZE = 35;

constexpr uint32_t VYN_NOISE_MSG_OFFSET = 31;
constexpr uint32_t VYN_NOISE_MSG_MAX = 254;
constexpr uint32_t VYN_NOISE_MSG_LEN_OFFSET = 285;
constexpr uint32_t VYN_NOISE_KEY_OFFSET = 20;  // PSK_INIT public key, PSK_RESP ciphertext

constexpr uint8_t VYN_NOISE_TTL = 255;

// Handshake status words of pings and pongs.
constexpr uint64_t VYN_NOISE_STATUS_PENDING = 0xCAFE;
constexpr uint64_t VYN_NOISE_STATUS_COMPLETE = 0x195FC;
constexpr uint64_t VYN_NOISE_STATUS_RESTART = 0x32BF8;

// Roles: the lower node id initiates both phases and every re-key.
constexpr int VYN_NOISE_ROLE_INITIATOR = 0xFEED;
constexpr int VYN_NOISE_ROLE_RESPONDER = 0xDEED;

// The TTL offset of a sub type, or -1 for a sub type that is not relayed.
constexpr int vyn_noise_ttl_offset(uint8_t sub_type) {
    switch (sub_type) {
        case NOISE_HANDSHAKE:
        case NOISE_PING:
            return 28;
        case NOISE_PONG:
            return 36;
        case NOISE_PSK_INIT:
            return 1204;
        case NOISE_PSK_RESP:
            return 1108;
        case NOISE_ERROR:
            return 277;
        case PQC_KEM_INIT:
        case PQC_KEM_RESP:
        case PQC_ERROR:
            return 22;
        case PQC_HANDSHAKE:
            return 30;
        default:
            return -1;
    }
}

// The least size of a frame of the sub type (the fixed size of a classic one); 0 when unknown.
constexpr uint32_t vyn_noise_min_size(uint8_t sub_type) {
    switch (sub_type) {
        case NOISE_HANDSHAKE:
            return VYN_NOISE_HANDSHAKE_SIZE;
        case NOISE_PING:
            return VYN_NOISE_PING_SIZE;
        case NOISE_PONG:
            return VYN_NOISE_PONG_SIZE;
        case NOISE_PSK_INIT:
            return VYN_NOISE_PSK_INIT_SIZE;
        case NOISE_PSK_RESP:
            return VYN_NOISE_PSK_RESP_SIZE;
        case NOISE_ERROR:
            return VYN_NOISE_ERROR_SIZE;
        case PQC_KEM_INIT:
        case PQC_KEM_RESP:
        case PQC_ERROR:
            return VYN_PQC_HEAD_SIZE;
        case PQC_HANDSHAKE:
            return VYN_PQC_HANDSHAKE_HEAD_SIZE;
        default:
            return 0;
    }
}
