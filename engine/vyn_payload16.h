// vyn_payload16 frames: building and reading the header, and the stream gatherer that rebuilds
// whole frames from a byte stream that may split or join them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vyn_wire.h"

inline uint16_t vyn_payload16_size(const vyn_payload16 *p) {
    return static_cast<uint16_t>(p->size[0] << 8 | p->size[1]);
}
inline void vyn_payload16_set_size(vyn_payload16 *p, uint16_t size) {
    p->size[0] = static_cast<uint8_t>(size >> 8);
    p->size[1] = static_cast<uint8_t>(size & 0xff);
}
// Data length = size - 4. A size below the header length reads as 0 data bytes.
inline uint16_t vyn_payload16_data_len(const vyn_payload16 *p) {
    uint16_t size = vyn_payload16_size(p);
    return size < VYN_PAYLOAD16_HEADER_LEN ? 0
                                           : static_cast<uint16_t>(size - VYN_PAYLOAD16_HEADER_LEN);
}
inline void vyn_payload16_set_data_len(vyn_payload16 *p, uint16_t data_len) {
    vyn_payload16_set_size(p, static_cast<uint16_t>(data_len + VYN_PAYLOAD16_HEADER_LEN));
}

// A new zeroed frame of data_len + 4 bytes with size and type set; null when data_len does not
// fit the 16-bit size or memory runs out. Freed with vyn_payload16_free.
vyn_payload16 *vyn_payload16_init(uint8_t type, size_t data_len);
// As init, then data copied in.
vyn_payload16 *vyn_payload16_create(uint8_t type, const void *data, size_t data_len);
// A copy of exactly size bytes.
vyn_payload16 *vyn_payload16_dup(const vyn_payload16 *p);
void vyn_payload16_free(vyn_payload16 *p);

// Stream gatherer.
struct vyn_payload16_ctx {
    int gathered;  // bytes of the current frame gathered; 0 when idle
    uint8_t size_bytes[2];
    vyn_payload16 *frame;  // room for capacity bytes
    uint32_t capacity;     // largest whole frame accepted
    void *arg;             // handed to the callback with every frame
};

typedef void (*vyn_payload16_cb)(vyn_payload16 *frame, void *arg);

vyn_payload16_ctx *vyn_payload16_ctx_init(uint32_t capacity);
void vyn_payload16_ctx_free(vyn_payload16_ctx *ctx);

enum : int {
    VYN_PAYLOAD16_BAD_SIZE = -1,   // size field below the header length
    VYN_PAYLOAD16_TOO_LARGE = -3,  // size field above the capacity
    VYN_PAYLOAD16_OVERFLOW = -4,   // body would run past the capacity
};

// Feeds one chunk. Every completed frame is handed to cb on this thread; the buffer is reused
// for the next frame. Returns 0 when the chunk is consumed, or one of the codes above; after an
// error the rest of the chunk is dropped and the gatherer is idle, so the next chunk starts a
// frame.
int vyn_payload16_handle(const void *data, size_t len, vyn_payload16_ctx *ctx, vyn_payload16_cb cb);
