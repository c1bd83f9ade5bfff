/*
 * Splits a large frame into datagrams that each carry a full header, and checks such headers on
 * arrival. The sender draws one session id per frame, fills a single buffer again for each piece
 * and passes it to the caller's send function. The validator decodes a header into host order and
 * accepts it only if count, index, length and total agree exactly, so that a fragment's place
 * follows from its index alone. Both sides rely on the same 1400-byte step. Apart from the session
 * counter in the core, no state is kept between calls.
 */
#include "vyn_fragment.h"

#include <cstdlib>
#include <cstring>

#include "vyn_binary.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"

namespace {

// uint64_t is unsigned long on some platforms, while %llu needs unsigned long long.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

#define FRAG_LOG(core, type, level, ...) \
    VYN_LOGF((core)->log, type, VYN_LOG_ID_FRAGMENT, level, __VA_ARGS__)

}  // namespace

// The atomic add gives concurrent senders different ids; relaxed order is enough because no other
// data depends on the counter. When it wraps, old is 0xffffffff and old + 1 is 0, so a second add
// is made, which yields 1 if no other thread came between.
uint32_t vyn_fragment_generate_session_id(vyn_core *core) {
    uint32_t old = __atomic_fetch_add(&core->fragment_session_counter, 1, __ATOMIC_RELAXED);
    if (old + 1 == 0)
        old = __atomic_fetch_add(&core->fragment_session_counter, 1, __ATOMIC_RELAXED);
    return old + 1;
}

int vyn_fragment_send(const vyn_fragment_request *r) {
    // Tested before anything is logged, since logging goes through the core.
    if (r == nullptr || r->core == nullptr || r->node == nullptr || r->frame == nullptr ||
        r->send == nullptr)
        return -3;
    vyn_core *core = r->core;
    const uint32_t frag = r->fragment_size == 0 ? VYN_FRAGMENT_DATA_MAX : r->fragment_size;
    if (r->size == 0) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Fragment send failed: payload_size=0\n");
        return VYN_FRAG_ERR_SIZE;
    }
    // A frame of exactly the fragment size is refused too, as it fits in one datagram.
    if (r->size <= frag) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Fragment send failed: payload_size=%u <= fragment_size=%u (use direct send)\n",
                 r->size, frag);
        return VYN_FRAG_ERR_SIZE;
    }
    if (r->size > VYN_FRAGMENT_MAX_TOTAL) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Fragment send failed: payload_size=%u > max=%u\n",
                 r->size, VYN_FRAGMENT_MAX_TOTAL);
        return VYN_FRAG_ERR_TOTAL;
    }
    // Rounds up: 3000 bytes at 1400 give 4399 / 1400 = 3 fragments. The total was bounded above,
    // so the sum cannot overflow.
    const uint32_t n = (r->size + frag - 1) / frag;
    if (n > VYN_FRAGMENT_MAX_COUNT) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Fragment send failed: num_fragments=%u > max=%u\n",
                 n, VYN_FRAGMENT_MAX_COUNT);
        return VYN_FRAG_ERR_COUNT;
    }
    // Receivers place fragment k at k x 1400: another fragment size would not reassemble.
    if (frag > VYN_FRAGMENT_DATA_MAX) return VYN_FRAG_ERR_SIZE;
    const size_t room = frag + VYN_FRAGMENT_HEADER_LEN;
    // One buffer serves all fragments: it is overwritten on the next round and freed after the
    // loop, so send must be done with the bytes when it returns.
    auto *buf = static_cast<uint8_t *>(malloc(room));
    if (buf == nullptr) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Fragment send failed: malloc failed for size=%zu\n",
                 room);
        return VYN_FRAG_ERR_ALLOC;
    }
    // Drawn only after every check and the allocation, so a refused request uses up no id.
    const uint32_t session = vyn_fragment_generate_session_id(core);
    FRAG_LOG(core, VYN_LOG_TYPE_LOG, 3,
             "Fragment send: session_id=0x%08x, dst_uuid=%llu, payload_size=%u, num_frags=%u, "
             "frag_size=%u\n",
             session, ull(r->node->node_id), r->size, n, frag);
    const auto *whole = reinterpret_cast<const uint8_t *>(r->frame);
    const uint64_t local = core->local_node != nullptr ? core->local_node->node_id : 0;
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t offset = k * frag;
        // Only the last fragment can be shorter: 3000 bytes leave as 1400, 1400 and 200, from
        // offsets 0, 1400 and 2800.
        const uint32_t len = r->size - offset < frag ? r->size - offset : frag;
        buf[2] = VYN_PAYLOAD_FRAGMENT;
        buf[3] = 0;
        vyn_put_be64(buf + 4, local);
        vyn_put_be64(buf + 12, r->node->node_id);
        vyn_put_be32(buf + 20, session);
        buf[24] = r->inner_type;
        buf[25] = r->inner_sub_type;
        vyn_put_be16(buf + 26, n);
        vyn_put_be16(buf + 28, k);
        vyn_put_be16(buf + 30, len);
        vyn_put_be32(buf + 32, r->size);
        memcpy(buf + VYN_FRAGMENT_HEADER_LEN, whole + offset, len);
        // Counts the header as well: a last piece of 200 bytes gives 236.
        vyn_put_be16(buf, len + VYN_FRAGMENT_HEADER_LEN);
        FRAG_LOG(core, VYN_LOG_TYPE_DEBUG, 5,
                 "Sending fragment: session_id=0x%08x, frag_idx=%u/%u, frag_size=%u, offset=%u\n",
                 session, k, n, len, offset);
        r->send(core, r->node, reinterpret_cast<const vyn_payload16 *>(buf), r->kind);
    }
    free(buf);
    FRAG_LOG(core, VYN_LOG_TYPE_LOG, 3,
             "Fragment send complete: session_id=0x%08x, sent %u fragments\n", session, n);
    // Means that every fragment was handed to send, not that any arrived.
    return 0;
}

int vyn_fragment_send_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame, int kind,
                           vyn_fragment_datagram_fn send) {
    // Zero-filled, so fragment_size stays 0 and selects 1400. A null frame leaves size and types
    // at 0 and is turned down by vyn_fragment_send with -3.
    vyn_fragment_request r{};
    r.core = core;
    r.node = node;
    r.frame = frame;
    r.size = frame != nullptr ? vyn_payload16_size(frame) : 0;
    r.inner_type = frame != nullptr ? frame->type : 0;
    r.inner_sub_type = frame != nullptr ? frame->sub_type : 0;
    r.kind = kind;
    r.send = send;
    return vyn_fragment_send(&r);
}

int vyn_fragment_validate_header(vyn_core *core, const uint8_t *f, uint32_t frame_size,
                                 vyn_fragment_header *h) {
    // Must come first: the reads below reach up to byte 35 of the frame.
    if (frame_size < VYN_FRAGMENT_HEADER_LEN) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: frame of %u bytes is shorter than its header\n",
                 frame_size);
        return VYN_FRAG_ERR_FRAME;
    }
    // The fields are filled before they are checked, so the caller may use h only after a result
    // of 0. h->data points into f and is valid no longer than f is.
    h->src_id = vyn_get_be64(f + 4);
    h->dst_id = vyn_get_be64(f + 12);
    h->session_id = vyn_get_be32(f + 20);
    h->inner_type = f[24];
    h->inner_sub_type = f[25];
    h->count = vyn_get_be16(f + 26);
    h->index = vyn_get_be16(f + 28);
    h->length = vyn_get_be16(f + 30);
    h->total = vyn_get_be32(f + 32);
    h->data = f + VYN_FRAGMENT_HEADER_LEN;
    const uint32_t sid = h->session_id;
    if (h->src_id == 0) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Header validation failed: src_uuid=0 (invalid)\n");
        return VYN_FRAG_ERR_ID;
    }
    if (h->dst_id == 0) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Header validation failed: dst_uuid=0 (invalid)\n");
        return VYN_FRAG_ERR_ID;
    }
    if (sid == 0) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1, "Header validation failed: session_id=0 (invalid)\n");
        return VYN_FRAG_ERR_ID;
    }
    // Bounding count here keeps the products below within 89600, and count - 1 from wrapping at 0.
    if (h->count == 0 || h->count > VYN_FRAGMENT_MAX_COUNT) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, total_fragments=%u (must be 1-%u)\n",
                 sid, h->count, VYN_FRAGMENT_MAX_COUNT);
        return VYN_FRAG_ERR_COUNT;
    }
    if (h->index >= h->count) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, frag_idx=%u >= total_frags=%u\n",
                 sid, h->index, h->count);
        return VYN_FRAG_ERR_INDEX;
    }
    if (h->total == 0 || h->total > VYN_FRAGMENT_MAX_TOTAL) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, total_size=%u (must be 1-%u)\n", sid,
                 h->total, VYN_FRAGMENT_MAX_TOTAL);
        return VYN_FRAG_ERR_TOTAL;
    }
    // Each fragment carries at least one byte.
    if (h->total < h->count) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, total_size=%u < total_frags=%u\n",
                 sid, h->total, h->count);
        return VYN_FRAG_ERR_TOTAL_FIT;
    }
    // This test and the next pin the total to the count: three fragments mean 2801 to 4200 bytes,
    // since 2800 would fit in two.
    if (h->total > uint32_t{h->count} * VYN_FRAGMENT_DATA_MAX) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, total_size=%u > max=%u (frags=%u * "
                 "%u)\n",
                 sid, h->total, uint32_t{h->count} * VYN_FRAGMENT_DATA_MAX, h->count,
                 VYN_FRAGMENT_DATA_MAX);
        return VYN_FRAG_ERR_TOTAL_FIT;
    }
    // The number of fragments is the least that holds the total: with one more, some fragment
    // would have to be short, and a short fragment leaves bytes of the buffer unwritten.
    if (h->total <= (uint32_t{h->count} - 1) * VYN_FRAGMENT_DATA_MAX) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, total_size=%u needs fewer than %u "
                 "fragments\n",
                 sid, h->total, h->count);
        return VYN_FRAG_ERR_TOTAL_FIT;
    }
    if (h->length == 0 || h->length > VYN_FRAGMENT_DATA_MAX) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, frag_size=%u (must be 1-%u)\n", sid,
                 h->length, VYN_FRAGMENT_DATA_MAX);
        return VYN_FRAG_ERR_LENGTH;
    }
    // Neither missing nor trailing bytes are accepted, so h->data has exactly length readable
    // bytes.
    if (frame_size != uint32_t{h->length} + VYN_FRAGMENT_HEADER_LEN) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, frag_size=%u != expected=%u "
                 "(pkt_len=%u)\n",
                 sid, h->length, frame_size - VYN_FRAGMENT_HEADER_LEN, frame_size);
        return VYN_FRAG_ERR_FRAME;
    }
    // Cannot pass the total: index is at most count - 1, and the total was found to exceed (count
    // - 1) x 1400. The subtraction below therefore never wraps.
    const uint32_t offset = uint32_t{h->index} * VYN_FRAGMENT_DATA_MAX;
    const uint32_t exact =
        h->total - offset < VYN_FRAGMENT_DATA_MAX ? h->total - offset : VYN_FRAGMENT_DATA_MAX;
    // For a total of 3000, index 0 and 1 must carry 1400 bytes and index 2 must carry 200.
    if (h->length != exact) {
        FRAG_LOG(core, VYN_LOG_TYPE_ERROR, 1,
                 "Header validation failed: session_id=0x%08x, frag_idx=%u, frag_size=%u != "
                 "exact=%u\n",
                 sid, h->index, h->length, exact);
        return VYN_FRAG_ERR_LENGTH;
    }
    FRAG_LOG(core, VYN_LOG_TYPE_LOG, 3,
             "Header validated: src_uuid=%llu, dst_uuid=%llu, session_id=0x%08x, frag_idx=%u/%u, "
             "frag_size=%u, total_size=%u\n",
             ull(h->src_id), ull(h->dst_id), sid, h->index, h->count, h->length, h->total);
    return 0;
}
