/*
 * Puts fragmented frames back together and hands each finished handshake frame to the handshake
 * worker. A fragment is validated, tied to a known node, matched to its session or given a new
 * one, and copied to its place in that session's buffer; the fragment that brings the count to the
 * full number triggers the hand-over and ends the session. The hash map, the list with its active
 * count and the byte total describe the same sessions, so creation and freeing change them
 * together. Expiry, eviction and shutdown all end sessions through the one freeing routine. The
 * queue counters stand apart: they are atomic and bound how many fragments of a source wait before
 * this code sees them.
 */
#include "vyn_reassembly_session.h"

#include <cstring>

#include "vyn_alloc.h"
#include "vyn_core.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_time.h"
#include "vyn_worker.h"

namespace {

// The log formats use %llu, while uint64_t may be plain unsigned long on a 64-bit platform, so the
// value is converted to the exact type the format expects.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The format string travels inside the variadic part, so a message without values expands
// correctly too. The context's core has to be set before anything here logs.
#define FRAG_LOG(ctx, type, level, ...) \
    VYN_LOGF((ctx)->core->log, type, VYN_LOG_ID_FRAGMENT, level, __VA_ARGS__)

// A session is its sender's node id, its session id and the address its fragments come from:
// a peer sends every fragment of one frame from one socket, so a forged fragment from another
// address opens a session of its own and never takes over the real one.
constexpr uint32_t kKeyLen = 8 + 4 + 4 + 2 + 16;

// Packs the fields at offsets 0, 8, 12, 16 and 18, which makes 34 bytes. They are copied one by
// one because the source struct may carry padding, and stray padding bytes in a hash key would
// make equal sessions look different.
void map_key(uint8_t key[kKeyLen], uint64_t src, uint32_t sid, const vyn_reassembly_source &from) {
    memcpy(key, &src, 8);
    memcpy(key + 8, &sid, 4);
    memcpy(key + 12, &from.family, 4);
    memcpy(key + 16, &from.port, 2);
    memcpy(key + 18, from.addr, 16);
}

// A lookup leaves the update time alone, so merely finding a session does not shield it from
// eviction. Null means that no session has this exact sender, session id, address and port.
vyn_reassembly_session *find(vyn_reassembly_ctx *ctx, uint64_t src, uint32_t sid,
                             const vyn_reassembly_source &from) {
    uint8_t key[kKeyLen];
    map_key(key, src, sid, from);
    vyn_kv32 *kv = vyn_hash32_get(ctx->sessions, key, sizeof key);
    return kv == nullptr ? nullptr : static_cast<vyn_reassembly_session *>(vyn_kv32_get_value(kv));
}

// Removes the session from map, list and byte total, then releases its memory. The pointer is dead
// afterwards, so callers read whatever they still need beforehand.
void session_free(vyn_reassembly_ctx *ctx, vyn_reassembly_session *s) {
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
             "Session freeing: session_id=0x%08x, session_key=0x%08x, state=%d, received=%u/%u, "
             "buffer_size=%u\n",
             s->session_id, s->session_key, s->state, s->received, s->count, s->buffer_size);
    // The key is rebuilt from the session's own fields, so the source id, session id and origin
    // must stay as they were at creation, or the map would keep an entry pointing to freed memory.
    uint8_t key[kKeyLen];
    map_key(key, s->src_id, s->session_id, s->from);
    if (vyn_kv32 *kv = vyn_hash32_del(ctx->sessions, key, sizeof key)) {
        vyn_kv32_release(ctx->sessions, kv);
    }
    // The last session fills the gap, which keeps the list dense but not in order of arrival. With
    // 3 active and slot 0 freed, slot 2 moves to slot 0, active becomes 2 and slot 2 is cleared. A
    // loop that frees while walking the list has to look at the same slot again.
    for (uint32_t i = 0; i < ctx->active; i++) {
        if (ctx->list[i] != s) continue;
        ctx->list[i] = ctx->list[--ctx->active];
        ctx->list[ctx->active] = nullptr;
        break;
    }
    // The full size is given back even when the buffer has gone to the handshake worker: the
    // budget covers only what sessions hold.
    ctx->total_bytes -= s->buffer_size;
    vyn_heap *heap = ctx->core->heap;
    // The buffer is null after a successful hand-over; in the other cases the session still owns
    // it and it is freed here.
    if (s->buffer != nullptr) vyn_heap_free(heap, s->buffer);
    // Copied out because the closing log line runs after the session's memory is released.
    const uint32_t sid = s->session_id, skey = s->session_key;
    vyn_heap_free(heap, s);
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
             "Session freed: session_id=0x%08x, session_key=0x%08x, active_sessions=%u, "
             "total_memory=%llu\n",
             sid, skey, ctx->active, ull(ctx->total_bytes));
}

// Turns a socket address into the form that keys and shares compare. The result starts zeroed, so
// an IPv4 address leaves 12 zero bytes behind it and a null address yields family 0, port 0 and no
// address; comparisons over the whole array depend on that.
vyn_reassembly_source source_of(const vyn_sockaddress *from) {
    vyn_reassembly_source src{};
    if (from == nullptr) return src;
    src.family = from->family;
    if (from->family == VYN_AF_INET) {
        src.port = from->addr.v4.sin_port;
        memcpy(src.addr, &from->addr.v4.sin_addr, 4);
    } else if (from->family == VYN_AF_INET6) {
        src.port = from->addr.v6.sin6_port;
        memcpy(src.addr, &from->addr.v6.sin6_addr, 16);
    }
    return src;
}

// The share is the source's address without its port, so that rotating source ports buys no
// more of the budget; an IPv6 source counts by its /64, which one host is commonly given whole.
bool same_share(const vyn_reassembly_source &a, const vyn_reassembly_source &b) {
    if (a.family != b.family) return false;
    // Eight bytes are the first 64 bits of an IPv6 address. For other families the whole array is
    // compared, which works for IPv4 because its unused bytes are zero.
    const size_t len = a.family == VYN_AF_INET6 ? 8 : sizeof a.addr;
    return memcmp(a.addr, b.addr, len) == 0;
}

// The session updated longest ago within the share of `src` (any source when null).
vyn_reassembly_session *oldest_of(const vyn_reassembly_ctx *ctx, const vyn_reassembly_source *src) {
    // Stays null when the share holds no session, which the callers use to tell that nothing is
    // left to free.
    vyn_reassembly_session *oldest = nullptr;
    for (uint32_t i = 0; i < ctx->active; i++) {
        vyn_reassembly_session *s = ctx->list[i];
        if (src != nullptr && !same_share(s->from, *src)) continue;
        // On equal times the session found first in the list stays chosen.
        if (oldest == nullptr || s->updated_usec < oldest->updated_usec) oldest = s;
    }
    return oldest;
}

// Makes room within the source's share from the sessions of that share. False when none is left.
bool fit_share(vyn_reassembly_ctx *ctx, const vyn_reassembly_source &src, uint32_t total) {
    // Counts the share afresh after each freed session, with the new frame's bytes included from
    // the start. If a source holds three sessions of 512 KiB and asks for 1 MiB, the sum is 2.5
    // MiB; freeing its oldest brings it to exactly 2 MiB, which is allowed. A source with 8
    // sessions loses one whatever their size, since the new one must still fit under the limit.
    for (;;) {
        uint32_t sessions = 0;
        uint64_t bytes = total;
        for (uint32_t i = 0; i < ctx->active; i++) {
            if (!same_share(ctx->list[i]->from, src)) continue;
            sessions++;
            bytes += ctx->list[i]->buffer_size;
        }
        if (sessions < VYN_REASSEMBLY_SOURCE_SESSIONS && bytes <= VYN_REASSEMBLY_SOURCE_BYTES) {
            return true;
        }
        vyn_reassembly_session *own = oldest_of(ctx, &src);
        // Reached when the source has no sessions left and the frame alone is larger than the
        // share; without this exit the loop would never end.
        if (own == nullptr) return false;
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
                 "Source share full: session_id=0x%08x makes room for the same source\n",
                 own->session_id);
        session_free(ctx, own);
    }
}

// The session updated longest ago of the source that holds the most sessions.
vyn_reassembly_session *eviction_victim(const vyn_reassembly_ctx *ctx) {
    // Ranks sources by number of sessions first and by age second. If one source holds 5 sessions
    // and another holds 2 older ones, the oldest of the 5 goes. The nested scans stay cheap
    // because the list is limited to 64 entries.
    vyn_reassembly_session *victim = nullptr;
    uint32_t most = 0;
    for (uint32_t i = 0; i < ctx->active; i++) {
        const vyn_reassembly_source &src = ctx->list[i]->from;
        uint32_t n = 0;
        for (uint32_t j = 0; j < ctx->active; j++) n += same_share(ctx->list[j]->from, src);
        vyn_reassembly_session *own = oldest_of(ctx, &src);
        // The first pass always sets the victim, since a session counts at least itself and so
        // exceeds the initial 0. The tie test therefore never reads a null victim.
        if (n > most || (n == most && own->updated_usec < victim->updated_usec)) {
            most = n;
            victim = own;
        }
    }
    return victim;
}

// Makes room, allocates, and registers the session last, so a failed allocation or map insert
// leaves no trace in the list or the total. Sessions evicted on the way are not brought back when
// a later step fails.
vyn_reassembly_session *session_create(vyn_reassembly_ctx *ctx, const vyn_fragment_header *h,
                                       uint32_t skey, const vyn_reassembly_source &from) {
    // The source's own share comes first, so a source at its limit pays with its own sessions
    // before the common budget can cost another source one.
    if (!fit_share(ctx, from, h->total)) return nullptr;
    if (ctx->total_bytes + h->total > VYN_REASSEMBLY_MAX_BYTES) {
        if (vyn_frag_evict_lru_session(ctx) == 0) {
            FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                     "Memory budget exceeded and LRU eviction failed: limit=%u, current=%llu, "
                     "requested=%u\n",
                     static_cast<unsigned>(VYN_REASSEMBLY_MAX_BYTES), ull(ctx->total_bytes),
                     h->total);
            return nullptr;
        }
        // Only one session is evicted per new frame, and it may be smaller than needed. With
        // 16,000,000 bytes held and 1,000,000 requested, the victim must free at least 222,784
        // bytes to get under 16,777,216; otherwise the new frame is refused.
        if (ctx->total_bytes + h->total > VYN_REASSEMBLY_MAX_BYTES) {
            FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                     "Memory budget still exceeded after LRU eviction: limit=%u, current=%llu, "
                     "requested=%u\n",
                     static_cast<unsigned>(VYN_REASSEMBLY_MAX_BYTES), ull(ctx->total_bytes),
                     h->total);
            return nullptr;
        }
    }
    // Checked after the byte budget, because an eviction made there has already lowered the count.
    // It also keeps the later append within the fixed list.
    if (ctx->active >= VYN_REASSEMBLY_MAX_SESSIONS) {
        if (vyn_frag_evict_lru_session(ctx) == 0) {
            FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                     "Session limit reached and LRU eviction failed: limit=%u\n",
                     VYN_REASSEMBLY_MAX_SESSIONS);
            return nullptr;
        }
        if (ctx->active >= VYN_REASSEMBLY_MAX_SESSIONS) {
            FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                     "Session limit still at capacity after LRU eviction: limit=%u\n",
                     VYN_REASSEMBLY_MAX_SESSIONS);
            return nullptr;
        }
    }
    vyn_heap *heap = ctx->core->heap;
    // The bitmap and the received count are not set below; they rely on this zeroed allocation.
    auto *s = static_cast<vyn_reassembly_session *>(
        vyn_heap_zalloc(heap, sizeof(vyn_reassembly_session)));
    if (s == nullptr) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Failed to allocate memory for reassembly session struct\n");
        return nullptr;
    }
    s->buffer = static_cast<uint8_t *>(vyn_heap_alloc(heap, h->total));
    if (s->buffer == nullptr) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1, "Failed to allocate reassembly buffer: size=%u\n",
                 h->total);
        vyn_heap_free(heap, s);
        return nullptr;
    }
    uint8_t key[kKeyLen];
    map_key(key, h->src_id, h->session_id, from);
    // The map holds the session pointer, not a copy. Nothing has been counted yet, so a failure
    // here only needs the two blocks freed.
    if (vyn_hash32_set(ctx->sessions, key, sizeof key, s, 0) == nullptr) {
        vyn_heap_free(heap, s->buffer);
        vyn_heap_free(heap, s);
        return nullptr;
    }
    s->from = from;
    s->src_id = h->src_id;
    s->session_id = h->session_id;
    s->session_key = skey;
    s->inner_type = h->inner_type;
    s->inner_sub_type = h->inner_sub_type;
    s->count = h->count;
    // Bounds checks use the total and the accounting uses the buffer size. What is added to the
    // byte total must equal what freeing subtracts later, so neither may change during the
    // session's life.
    s->total = s->buffer_size = h->total;
    s->created_usec = s->updated_usec = vyn_timestamp_usec();
    s->state = VYN_REASSEMBLY_ACTIVE;
    ctx->list[ctx->active++] = s;
    ctx->total_bytes += s->buffer_size;
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
             "Session allocated: session_id=0x%08x, session_key=0x%08x, uuid=0x%llx, "
             "buffer_size=%u, active_sessions=%u, total_memory=%llu\n",
             s->session_id, skey, ull(s->src_id), s->buffer_size, ctx->active,
             ull(ctx->total_bytes));
    return s;
}

// The first fragment fixed the buffer size and the number of fragments to wait for, so a later
// header that disagrees must not be applied to this session.
int session_match(vyn_reassembly_ctx *ctx, const vyn_reassembly_session *s,
                  const vyn_fragment_header *h) {
    if (h->count == s->count && h->total == s->total && h->inner_type == s->inner_type &&
        h->inner_sub_type == s->inner_sub_type) {
        return 0;
    }
    FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
             "Session mismatch: session_id=0x%08x, hdr_frags=%u vs session_frags=%u, hdr_size=%u "
             "vs session_size=%u, hdr_type=%u/%u vs session_type=%u/%u\n",
             h->session_id, h->count, s->count, h->total, s->total, h->inner_type,
             h->inner_sub_type, s->inner_type, s->inner_sub_type);
    return VYN_FRAG_ERR_MISMATCH;
}

// Copies one fragment into place. Returns 0 while more are expected, 1 when the count is full, 2
// for a repeated index, or a negative code with the buffer and the bitmap untouched.
int process_chunk(vyn_reassembly_ctx *ctx, vyn_reassembly_session *s,
                  const vyn_fragment_header *h) {
    // The index becomes a shift count for a 64-bit value below, and a shift by 64 or more is
    // undefined in C++.
    if (h->index >= VYN_FRAGMENT_MAX_COUNT) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Fragment index out of bounds: session_id=0x%08x, frag_idx=%u >= max=%u\n",
                 s->session_id, h->index, VYN_FRAGMENT_MAX_COUNT);
        return VYN_FRAG_ERR_INDEX;
    }
    const uint64_t bit = uint64_t{1} << h->index;
    if ((s->bitmap & bit) != 0) {
        // A repeat counts as activity for eviction but not for the timeout, which runs from
        // creation.
        s->updated_usec = vyn_timestamp_usec();
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
                 "Duplicate fragment: session_id=0x%08x, frag_idx=%u/%u\n", s->session_id, h->index,
                 s->count);
        return 2;
    }
    // The position follows from the index alone, so fragments may arrive in any order: index 0
    // lands at 0 and index 2 at twice VYN_FRAGMENT_DATA_MAX.
    const uint32_t offset = uint32_t{h->index} * VYN_FRAGMENT_DATA_MAX;
    // Keeps the copy inside the buffer, which was allocated with exactly the total size.
    if (offset + h->length > s->total) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Fragment bounds error: session_id=0x%08x, frag_idx=%u, offset=%u, data_len=%u, "
                 "total_size=%u\n",
                 s->session_id, h->index, offset, h->length, s->total);
        return VYN_FRAG_ERR_FRAME;
    }
    memcpy(s->buffer + offset, h->data, h->length);
    // The bit and the count move together, so the count is the number of distinct indexes taken
    // and repeats cannot complete a frame early.
    s->bitmap |= bit;
    s->received++;
    s->updated_usec = vyn_timestamp_usec();
    FRAG_LOG(ctx, VYN_LOG_TYPE_DEBUG, 5,
             "Fragment processed: session_id=0x%08x, frag_idx=%u/%u, received=%u/%u, "
             "data_len=%u\n",
             s->session_id, h->index, s->count, s->received, s->count, h->length);
    if (s->received < s->count) return 0;
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3, "Reassembly COMPLETE: session_id=0x%08x, total_size=%u\n",
             s->session_id, s->total);
    return 1;
}

// Only handshake frames are put together; their buffer goes to the handshake worker.
void dispatch(vyn_reassembly_ctx *ctx, vyn_reassembly_session *s) {
    // Each early return leaves the buffer with the session, so the caller's session_free releases
    // it. Only the path that fills a slot gives it away.
    vyn_core *core = ctx->core;
    if (s->inner_type != VYN_PAYLOAD_HANDSHAKE) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 2,
                 "dispatch_reassembled_payload: unsupported orig_type 0x%02x — only "
                 "VYN_PAYLOAD_TYPE_NOISE_FRAME is supported; dropping fragment "
                 "(session_id=0x%08x)\n",
                 s->inner_type, s->session_id);
        ctx->errors++;
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return;
    }
    vyn_worker *w = core->noise_handshake_worker;
    if (w == nullptr || vyn_worker_check(w) == 0) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Noise worker unavailable for reassembled frame (session_id=0x%08x)\n",
                 s->session_id);
        ctx->errors++;
        vyn_core_count_drop(core, VYN_DROP_DISABLED_TYPE);
        return;
    }
    if (w->reassembly_queue == nullptr) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Noise worker ring_buffer_reasm not initialised (session_id=0x%08x)\n",
                 s->session_id);
        ctx->errors++;
        vyn_core_count_drop(core, VYN_DROP_DISABLED_TYPE);
        return;
    }
    void *mem = vyn_ring_buffer_fixed_push(w->reassembly_queue);
    if (mem == nullptr || w->reassembly_queue->slot_size < sizeof(vyn_reassembled_slot)) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Reassembly queue full, dropping buffer: session_id=0x%08x, size=%u\n",
                 s->session_id, s->total);
        ctx->queue_full++;
        vyn_core_count_drop(core, VYN_DROP_QUEUE_FULL);
        return;
    }
    // The slot may be larger than the struct written into it, so all of it is cleared and nothing
    // from an earlier use remains behind the new content.
    memset(mem, 0, w->reassembly_queue->slot_size);
    vyn_reassembled_slot slot{};
    slot.kind = VYN_REASSEMBLED_SLOT_KIND;
    slot.frame = s->buffer;
    slot.size = s->total;
    slot.type = s->inner_type;
    memcpy(mem, &slot, sizeof slot);
    // Without this, the session_free that follows would release memory the queue slot still points
    // to.
    s->buffer = nullptr;  // the handshake worker's now
    // The slot is filled before it is submitted and submitted before the worker is notified, so
    // the woken worker finds a complete entry.
    vyn_ring_buffer_fixed_push_submit(w->reassembly_queue);
    w->notify(w);
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
             "Dispatched reassembled payload: session_id=0x%08x, orig_type=0x%02x, size=%u\n",
             s->session_id, s->inner_type, s->total);
}

}  // namespace

// Folds the values into 32 bits: source id 0x0000000100000002 with session id 4 gives 1 ^ 2 ^ 4 =
// 7. Different senders can fold to the same value, for example ids with swapped halves, so
// sessions are looked up by the full key instead.
uint32_t vyn_reassembly_session_key(uint64_t src_id, uint32_t session_id) {
    return static_cast<uint32_t>(src_id >> 32) ^ static_cast<uint32_t>(src_id) ^ session_id;
}

// Runs one fragment through all steps on the worker's thread. A return of 1 says that the frame
// was complete, not that the handshake worker received it; a failed hand-over shows in the error
// or queue-full counters.
int vyn_reassembly_handle(vyn_reassembly_ctx *ctx, const uint8_t *frame, uint32_t frame_size,
                          const vyn_sockaddress *from) {
    vyn_fragment_header h;
    int rc = vyn_fragment_validate_header(ctx->core, frame, frame_size, &h);
    if (rc < 0) {
        ctx->errors++;
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1, "Fragment validation failed: err=%d\n", rc);
        return rc;
    }
    // vyn_fragment_check_node_auth: fragments only from nodes of the table.
    const vyn_node *src = vyn_node_find(ctx->core, h.src_id);
    // Checked before any session is looked up or created, so an unknown sender id costs no memory.
    // The node's own id is refused as well, since its own frames do not arrive this way.
    if (src == nullptr || src == ctx->core->local_node) {
        ctx->errors++;
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1, "Unauthorized source node: uuid=0x%llx\n",
                 ull(h.src_id));
        return VYN_FRAG_ERR_ID;
    }
    const uint32_t skey = vyn_reassembly_session_key(h.src_id, h.session_id);
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
             "Fragment lookup: session_id=0x%08x, uuid=0x%llx, session_key=0x%08x\n", h.session_id,
             ull(h.src_id), skey);
    const vyn_reassembly_source origin = source_of(from);
    vyn_reassembly_session *s = find(ctx, h.src_id, h.session_id, origin);
    if (s != nullptr) {
        // A mismatch drops only the new fragment. The session keeps what it has gathered and can
        // still complete.
        rc = session_match(ctx, s, &h);
        if (rc < 0) {
            ctx->errors++;
            FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                     "Session mismatch: session_id=0x%08x, session_key=0x%08x, err=%d\n",
                     h.session_id, skey, rc);
            return rc;
        }
    } else {
        s = session_create(ctx, &h, skey, origin);
        if (s == nullptr) {
            ctx->errors++;
            FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                     "Failed to create session: session_id=0x%08x, session_key=0x%08x\n",
                     h.session_id, skey);
            return VYN_FRAG_ERR_ALLOC;
        }
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
                 "New session created: session_id=0x%08x, session_key=0x%08x, uuid=0x%llx, "
                 "total_frags=%u, total_size=%u\n",
                 h.session_id, skey, ull(h.src_id), h.count, h.total);
    }
    rc = process_chunk(ctx, s, &h);
    if (rc == 1) {
        ctx->completed++;
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
                 "Reassembly complete: session_id=0x%08x, session_key=0x%08x, size=%u\n",
                 h.session_id, skey, s->total);
        // The hand-over has to come first, because it reads the session and takes its buffer; the
        // session then ends whether or not that succeeded.
        dispatch(ctx, s);
        session_free(ctx, s);
    } else if (rc == 2) {
        ctx->duplicates++;
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
                 "Duplicate fragment: session_id=0x%08x, session_key=0x%08x, index=%u\n",
                 h.session_id, skey, h.index);
    } else if (rc == 0) {
        // Counts fragments that were stored without completing a frame; the completing one is
        // counted under completed instead.
        ctx->fragments++;
    } else {
        ctx->errors++;
        FRAG_LOG(ctx, VYN_LOG_TYPE_ERROR, 1,
                 "Fragment process error: session_id=0x%08x, session_key=0x%08x, err=%d\n",
                 h.session_id, skey, rc);
        // A fragment that does not fit the total ends the session, along with everything gathered
        // in it. A bad index leaves the session in place.
        if (rc == VYN_FRAG_ERR_FRAME) session_free(ctx, s);
    }
    return rc;
}

namespace {

// The bucket of a source address's share of the queue (FNV-1a over its family and address).
uint16_t *queue_bucket(vyn_reassembly_ctx *ctx, const vyn_sockaddress *from) {
    // Uses the same grouping as the session shares, so the port has no influence. A null address
    // hashes no bytes and leaves the start value 2166136261, whose remainder by 256 is bucket 197.
    // Different addresses can meet in one bucket and then share its limit.
    const vyn_reassembly_source src = source_of(from);
    const size_t len = src.family == VYN_AF_INET6 ? 8 : src.family == VYN_AF_INET ? 4 : 0;
    uint32_t h = 2166136261u ^ src.family;
    for (size_t i = 0; i < len; i++) h = (h ^ src.addr[i]) * 16777619u;
    return &ctx->queued[h % VYN_REASSEMBLY_QUEUE_BUCKETS];
}

}  // namespace

// A true result has already counted the fragment, so it must be matched by one release with the
// same address. With 15 waiting the next is admitted and makes 16; the one after that is refused
// until a release.
bool vyn_reassembly_queue_admit(vyn_reassembly_ctx *ctx, const vyn_sockaddress *from) {
    uint16_t *n = queue_bucket(ctx, from);
    // The test and the increment are separate steps. That holds the limit as long as one thread
    // admits, because a release in between can only lower the count. Relaxed order is enough,
    // since the counter guards no other data.
    if (__atomic_load_n(n, __ATOMIC_RELAXED) >= VYN_REASSEMBLY_QUEUE_SHARE) return false;
    __atomic_fetch_add(n, 1, __ATOMIC_RELAXED);
    return true;
}

void vyn_reassembly_queue_release(vyn_reassembly_ctx *ctx, const vyn_sockaddress *from) {
    uint16_t *n = queue_bucket(ctx, from);
    // The counter is an unsigned 16-bit value: lowering it below zero would wrap to 65535 and shut
    // the bucket's sources out.
    if (__atomic_load_n(n, __ATOMIC_RELAXED) > 0) __atomic_fetch_sub(n, 1, __ATOMIC_RELAXED);
}

// Age is measured from creation, so a sender cannot keep a session alive by trickling fragments or
// repeats.
uint32_t vyn_reassembly_expire(vyn_reassembly_ctx *ctx, uint64_t now_usec) {
    uint32_t expired = 0;
    for (uint32_t i = 0; i < ctx->active;) {
        vyn_reassembly_session *s = ctx->list[i];
        // The first test keeps the unsigned subtraction from wrapping when the given time is
        // earlier than the creation. A session made at 10 s is kept at 40 s, where its age is
        // exactly the limit, and freed at 41 s.
        if (now_usec > s->created_usec &&
            now_usec - s->created_usec > VYN_REASSEMBLY_TIMEOUT_USEC) {
            // Set before freeing so that the log line written by session_free shows the reason.
            s->state = VYN_REASSEMBLY_TIMED_OUT;
            ctx->timeouts++;
            FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3,
                     "Session timeout: session_id=0x%08x, session_key=0x%08x, received=%u/%u\n",
                     s->session_id, s->session_key, s->received, s->count);
            session_free(ctx, s);  // moves the last session into slot i
            expired++;
            continue;
        }
        i++;
    }
    if (expired > 0) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3, "Timeout cleanup: %u sessions expired\n", expired);
    }
    return expired;
}

// Frees one session to make room in the common budget, taking it from the source with the most
// sessions.
uint32_t vyn_frag_evict_lru_session(vyn_reassembly_ctx *ctx) {
    if (ctx->active == 0) {
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3, "LRU eviction: No active sessions to scan\n");
        return 0;
    }
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3, "LRU eviction: Starting scan of %u sessions\n", ctx->active);
    vyn_reassembly_session *oldest = eviction_victim(ctx);
    const uint64_t now = vyn_timestamp_usec();
    // The age is for the log only; it falls back to 0 when the clock reads no later than the last
    // update.
    const uint64_t age = now > oldest->updated_usec ? now - oldest->updated_usec : 0;
    FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 1,
             "LRU eviction: session_id=0x%08x, session_key=0x%08x, age_ms=%llu, received=%u/%u\n",
             oldest->session_id, oldest->session_key, ull(age / 1000), oldest->received,
             oldest->count);
    const uint32_t sid = oldest->session_id;
    session_free(ctx, oldest);
    return sid;
}

// Works from the end of the list, where removal moves no other session. Each pass lowers the
// active count by one, so the loop ends with the list empty.
uint32_t vyn_reassembly_free_all(vyn_reassembly_ctx *ctx) {
    uint32_t n = 0;
    while (ctx->active > 0) {
        vyn_reassembly_session *s = ctx->list[ctx->active - 1];
        FRAG_LOG(ctx, VYN_LOG_TYPE_LOG, 3, "Shutdown cleanup: session_id=0x%08x, received=%u/%u\n",
                 s->session_id, s->received, s->count);
        session_free(ctx, s);
        n++;
    }
    return n;
}
