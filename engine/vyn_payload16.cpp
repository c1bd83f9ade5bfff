/*
 * Builds and copies frames that start with a big-endian total size, and rebuilds such frames from
 * a byte stream. The gatherer keeps its place between calls in gathered: 0 is idle, 1 means the
 * first size byte waits in size_bytes, and from 2 on the bytes lie in the frame buffer. A chunk
 * may end anywhere or carry several frames; each finished frame goes to the callback before the
 * next one overwrites the buffer.
 */
#include "vyn_payload16.h"

#include <cstdlib>
#include <cstring>

vyn_payload16 *vyn_payload16_init(uint8_t type, size_t data_len) {
    // The bound is tested before the header length is added, so neither the sum nor the 16-bit
    // size can wrap. For 10 data bytes the block and the size field are both 14.
    if (data_len > VYN_PAYLOAD16_MAX_SIZE - VYN_PAYLOAD16_HEADER_LEN) return nullptr;
    auto *p = static_cast<vyn_payload16 *>(calloc(1, data_len + VYN_PAYLOAD16_HEADER_LEN));
    if (p == nullptr) return nullptr;
    vyn_payload16_set_data_len(p, static_cast<uint16_t>(data_len));
    p->type = type;
    return p;
}

vyn_payload16 *vyn_payload16_create(uint8_t type, const void *data, size_t data_len) {
    vyn_payload16 *p = vyn_payload16_init(type, data_len);
    if (p != nullptr && data_len > 0) memcpy(p->data, data, data_len);
    return p;
}

vyn_payload16 *vyn_payload16_dup(const vyn_payload16 *p) {
    size_t size = vyn_payload16_size(p);
    // A size field below the header length still copies a whole header, so the type of the copy
    // can be read.
    if (size < VYN_PAYLOAD16_HEADER_LEN) size = VYN_PAYLOAD16_HEADER_LEN;
    auto *copy = static_cast<vyn_payload16 *>(malloc(size));
    if (copy != nullptr) memcpy(copy, p, size);
    return copy;
}

void vyn_payload16_free(vyn_payload16 *p) {
    free(p);
}

vyn_payload16_ctx *vyn_payload16_ctx_init(uint32_t capacity) {
    auto *ctx = static_cast<vyn_payload16_ctx *>(calloc(1, sizeof(vyn_payload16_ctx)));
    if (ctx == nullptr) return nullptr;
    // At least the header, so that the size bytes always have a place.
    size_t room = capacity < VYN_PAYLOAD16_HEADER_LEN ? VYN_PAYLOAD16_HEADER_LEN : capacity;
    ctx->frame = static_cast<vyn_payload16 *>(calloc(1, room));
    if (ctx->frame == nullptr) {
        free(ctx);
        return nullptr;
    }
    // The limit stays as asked even where the buffer was rounded up: a capacity of 2 gets 4 bytes
    // of room, yet every frame is refused.
    ctx->capacity = capacity;
    return ctx;
}

void vyn_payload16_ctx_free(vyn_payload16_ctx *ctx) {
    if (ctx == nullptr) return;
    free(ctx->frame);
    free(ctx);
}

namespace {

int check_size(const vyn_payload16_ctx *ctx, uint32_t size) {
    if (size < VYN_PAYLOAD16_HEADER_LEN) return VYN_PAYLOAD16_BAD_SIZE;
    if (size > ctx->capacity) return VYN_PAYLOAD16_TOO_LARGE;
    return 0;
}

// A bad size field leaves nothing to resynchronise on within the frame, so the gatherer goes
// back to idle and reads the next chunk as the start of a frame; a stale size must not swallow
// the frames that follow.
int fail(vyn_payload16_ctx *ctx, int rc) {
    ctx->gathered = 0;
    return rc;
}

}  // namespace

int vyn_payload16_handle(const void *data, size_t len, vyn_payload16_ctx *ctx,
                         vyn_payload16_cb cb) {
    const auto *p = static_cast<const uint8_t *>(data);
    auto *buf = reinterpret_cast<uint8_t *>(ctx->frame);

    // A chunk that is exactly one frame skips the gathering, as 14 bytes starting 00 0e do.
    if (ctx->gathered == 0 && len > VYN_PAYLOAD16_HEADER_LEN &&
        static_cast<size_t>(p[0] << 8 | p[1]) == len) {
        int rc = check_size(ctx, static_cast<uint32_t>(len));
        if (rc != 0) return rc;
        memcpy(buf, p, len);
        cb(ctx->frame, ctx->arg);
        return 0;
    }

    while (len > 0) {
        if (ctx->gathered < 2) {
            if (ctx->gathered == 0) {
                if (len < 2) {
                    ctx->size_bytes[0] = p[0];
                    ctx->gathered = 1;
                    return 0;
                }
                ctx->size_bytes[0] = p[0];
                ctx->size_bytes[1] = p[1];
                p += 2;
                len -= 2;
            } else {
                ctx->size_bytes[1] = p[0];
                p += 1;
                len -= 1;
            }
            int rc = check_size(
                ctx, static_cast<uint32_t>(ctx->size_bytes[0] << 8 | ctx->size_bytes[1]));
            if (rc != 0) return fail(ctx, rc);
            ctx->gathered = 2;
            buf[0] = ctx->size_bytes[0];
            buf[1] = ctx->size_bytes[1];
            if (len == 0) return 0;
        }
        const uint32_t size = static_cast<uint32_t>(buf[0] << 8 | buf[1]);
        const uint32_t gathered = static_cast<uint32_t>(ctx->gathered);
        // Tested before the subtraction, which would wrap if gathered were past size and let
        // memcpy overrun the buffer.
        if (size > ctx->capacity || gathered > size) return fail(ctx, VYN_PAYLOAD16_OVERFLOW);
        const size_t need = size - gathered;
        if (len < need) {
            memcpy(buf + gathered, p, len);
            ctx->gathered += static_cast<int>(len);
            return 0;
        }
        memcpy(buf + gathered, p, need);
        p += need;
        len -= need;
        // Idle again before the callback runs; the loop then takes the rest of the chunk as a new
        // frame.
        ctx->gathered = 0;
        cb(ctx->frame, ctx->arg);
    }
    return 0;
}
