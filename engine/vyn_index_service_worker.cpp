/*
 * Runs an index where nodes post their addresses under a 64-byte key and ask for those of another
 * node. The service thread repeats vyn_index_service_pass, which takes queued frames and gives
 * each to vyn_index_service_handle for checking and dispatch. Posts create or refresh a record in
 * the LRU cache and are answered with an echo of the source address; requests look up two records
 * and push addresses to the nodes concerned. The cache and its records are guarded by ctx->lock,
 * because the heap's eviction callback also removes records, while outgoing frames are built one
 * at a time in the single buffer ctx->frame.
 */
#include "vyn_index_service_worker.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_lru32.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_worker.h"

namespace {

constexpr uint32_t kFrameBuffer = 65535;
constexpr uint32_t kQueueSlot = 720;
// Bounds one pass so that the thread gets back to checking whether it should stop. If each sleep
// lasts its full 150 ms, this allows at most about 1024 / 0.15 = 6800 frames a second.
constexpr int kBatch = 1024;
constexpr uint64_t kSleepUsec = 150000;
// Length of the signed part: it starts at byte 4 and ends just before the signature, so the first
// 4 bytes of the frame are not covered. verified_where_held adds the same 4 to the frame pointer.
constexpr uint32_t kPostSigned = offsetof(vyn_index_post, sig) - 4;
constexpr uint32_t kRequestSigned = offsetof(vyn_index_request, sig) - 4;

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_log_ctx *logc(const vyn_index_service_ctx *ctx) {
    return ctx->core->log;
}

// Writes two lowercase digits per byte, high half first (0xa3 gives "a3"), so 64 bytes need 128
// characters and the terminator.
void hex64(const uint8_t *key, char out[129]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 64; i++) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    out[128] = '\0';
}

// Begins a frame of type T in the shared buffer, which ends the use of any frame built there
// before. Only sizeof(T) bytes are cleared, and that clearing matters: address slots left unfilled
// go out with port 0, which marks them as empty.
template <typename T>
T *start_frame(vyn_index_service_ctx *ctx, uint8_t sub) {
    vyn_payload16 *f = ctx->frame;
    memset(f, 0, sizeof(T));
    // The length field counts the data behind the header, so the header is taken off the struct's
    // size.
    vyn_payload16_set_data_len(f, static_cast<uint16_t>(sizeof(T) - VYN_PAYLOAD16_HEADER_LEN));
    f->type = VYN_PAYLOAD_INDEX;
    f->sub_type = sub;
    return reinterpret_cast<T *>(f);
}

// Turns the frame's source into a list entry stamped with the given time in seconds. For a family
// other than IPv4 and IPv6 no address is set, and handle_request tests the type for that case.
vyn_address source_entry(const vyn_queue_slot *slot, uint64_t now) {
    vyn_address a{};
    if (slot->src.family == VYN_AF_INET6) {
        vyn_set_address6(&a, &slot->src.addr.v6);
    } else if (slot->src.family == VYN_AF_INET) {
        vyn_set_address4(&a, &slot->src.addr.v4);
    }
    a.sock_idx = slot->sock_idx;
    a.time = now;
    return a;
}

void source_text(const vyn_index_service_ctx *ctx, const vyn_queue_slot *slot,
                 char out[VYN_SOCKET6_TEXT]) {
    // Makes the result an empty string even if nothing gets written to it.
    out[0] = '\0';
    vyn_get_sockaddress_string(&slot->src, out, ctx->core->conf->addr_secure);
}

// Every family but IPv6 selects the IPv4 list, so callers must have ruled out other families
// first.
vyn_address_list *family_list(vyn_index_record *r, uint32_t family) {
    return family == VYN_AF_INET6 ? r->list6.list() : r->list4.list();
}

// Resets a record to empty lists with room for 3 entries each. The zero post times count as very
// old, so the first post to a fresh record is not held back by the rate limit.
void init_record(vyn_index_record *r) {
    memset(r, 0, sizeof(*r));
    const uint64_t cap = 3;
    for (vyn_address_list *l : {r->list6.list(), r->list4.list(), r->local.list()}) {
        memcpy(&l->capacity, &cap, 8);
    }
}

// Where this instance holds the key of the claimed node, the frame must carry that node's
// key512 and verify with its key; elsewhere there is nothing to check it against.
bool verified_where_held(vyn_index_service_ctx *ctx, uint64_t node_id, const uint8_t *key512,
                         const uint8_t *frame, uint32_t signed_len, const uint8_t *sig) {
    vyn_core *core = ctx->core;
    if (core->conf->lite_mode != 0 || core->node_count == 0) return true;
    // Held until the signature is checked, because the node's keys are read in place. The cheap
    // key comparison comes first and spares the signature check on a mismatch.
    pthread_rwlock_rdlock(&core->rwlock);
    bool ok = true;
    const vyn_node *node = vyn_node_find(core, node_id);
    if (node != nullptr) {
        ok = memcmp(node->key512, key512, 64) == 0 &&
             ed25519_verify(sig, frame + 4, signed_len, node->public_key) == 1;
    }
    pthread_rwlock_unlock(&core->rwlock);
    return ok;
}

// One recent family is enough to keep a record live: a node that posts only over IPv4 has
// post6_time 0 and is judged by post4_time alone.
bool stale(const vyn_index_record *r, uint64_t now) {
    return now - r->post6_time > VYN_INDEX_SERVICE_STALE &&
           now - r->post4_time > VYN_INDEX_SERVICE_STALE;
}

// The record of a poster, made when new (caller holds the lock). Null when the post names
// another node id than the one the key512's record holds while that record is live: such a
// post changes nothing, not even the record's place in the cache. A stale record no longer
// holds its id, so whoever posted first cannot lock the node out for good.
vyn_index_record *poster_record(vyn_index_service_ctx *ctx, const uint8_t *key512,
                                uint64_t node_id) {
    vyn_lru32_node *n = vyn_lru32_hash_get(ctx->cache, key512, 64);
    vyn_index_record *r;
    if (n != nullptr) {
        r = static_cast<vyn_index_record *>(n->value);
        if (r->node_id != node_id) {
            if (!stale(r, ctx->now_sec)) {
                vyn_core_count_drop(ctx->core, VYN_DROP_NOT_FOR_US);
                return nullptr;
            }
            // The stale record is wiped before it changes hands, so addresses, attachments and
            // post times of the former id do not pass to the new one.
            init_record(r);
            r->node_id = node_id;
        }
        vyn_lru32_movetohead(ctx->cache, key512, 64);
        return r;
    }
    // Built on the stack and handed to the cache to store; the code goes on with the pointer the
    // store returns, never with this copy.
    vyn_index_record fresh;
    init_record(&fresh);
    fresh.node_id = node_id;
    // A new record is a heap block. When the heap is full its eviction cannot reach this cache
    // (its lock is ours now), so the oldest record gives its block to the newest.
    r = static_cast<vyn_index_record *>(vyn_lru32_fixed_store(ctx->cache, key512, 64, &fresh));
    // One retry only. With an empty cache there is no block to give up and the result stays null,
    // which the callers treat like a refused post: no record and no echo.
    if (r == nullptr && ctx->cache->count > 0) {
        vyn_lru32_pop_tail(ctx->cache);
        r = static_cast<vyn_index_record *>(vyn_lru32_fixed_store(ctx->cache, key512, 64, &fresh));
    }
    return r;
}

// Tells the poster which address and port its frame came from. Called after the lock is released,
// so it takes the node id by value and reads nothing from the record.
void send_echo(vyn_index_service_ctx *ctx, const vyn_queue_slot *slot, const uint8_t *key512,
               uint64_t node_id) {
    auto *e = start_frame<vyn_index_echo>(ctx, VYN_INDEX_ECHO);
    memcpy(e->key512, key512, 64);
    vyn_put_be64(e->node_id, node_id);
    vyn_put_be64(e->time, ctx->now_usec);
    char addr[INET6_ADDRSTRLEN] = {0};
    uint16_t port;
    if (slot->src.family == VYN_AF_INET6) {
        e->family = '6';
        memcpy(e->addr, &slot->src.addr.v6.sin6_addr, 16);
        port = slot->src.addr.v6.sin6_port;
        inet_ntop(AF_INET6, &slot->src.addr.v6.sin6_addr, addr, sizeof(addr));
    } else {
        e->family = '4';
        // IPv4 fills the first 4 bytes only; the rest stay zero from start_frame. The port is kept
        // in network order in the frame and converted only for the text.
        memcpy(e->addr, &slot->src.addr.v4.sin_addr, 4);
        port = slot->src.addr.v4.sin_port;
        inet_ntop(AF_INET, &slot->src.addr.v4.sin_addr, addr, sizeof(addr));
    }
    e->port = port;
    const int len = snprintf(e->text, sizeof(e->text), "ECHO ADDR [%s:%d][%llu]", addr,
                             static_cast<int>(ntohs(port)), ull(node_id));
    // snprintf stays within the field but returns the length of the full text, so a text that had
    // to be cut shows up here. It is only logged; the echo is still sent.
    if (len > 64) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3,
                 "data.text is greater than 64\n");
    }
    const vyn_address to = source_entry(slot, ctx->now_sec);
    vyn_send_to_address(ctx->core, &to, ctx->frame);
}

// Posts store an attachment only with mark 'p': slot 'a' goes to index 0 and 'b' to index 1. Any
// other combination leaves what the record already holds.
void copy_attachment(vyn_index_record *r, uint8_t mark, uint8_t slot, const uint8_t *att) {
    if (mark != 'p') return;
    if (slot == 'a') memcpy(r->attachment[0], att, VYN_INDEX_ATTACHMENT);
    if (slot == 'b') memcpy(r->attachment[1], att, VYN_INDEX_ATTACHMENT);
}

// Handles a post in a fixed order: signature before the lock, so that the costly check does not
// block the cache; then the record, the rate limit and the update; and the echo once the lock is
// free.
void handle_post(vyn_index_service_ctx *ctx, const vyn_queue_slot *slot) {
    const auto *p = reinterpret_cast<const vyn_index_post *>(slot->frame);
    const uint64_t id = vyn_get_be64(p->node_id);
    char src[VYN_SOCKET6_TEXT];
    source_text(ctx, slot, src);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1,
             "HANDLE POST addr from [%llu] src[%s]\n", ull(id), src);
    if (!verified_where_held(ctx, id, p->key512, slot->frame, kPostSigned, p->sig)) {
        vyn_core_count_drop(ctx->core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    const uint32_t family = slot->src.family;
    pthread_mutex_lock(&ctx->lock);
    vyn_index_record *r = poster_record(ctx, p->key512, id);
    if (r == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        return;
    }
    // A reference into the record, good only while the lock is held, since eviction can free the
    // record after that. The two families have separate clocks, so a post over IPv6 does not limit
    // one over IPv4.
    uint64_t &last = family == VYN_AF_INET6 ? r->post6_time : r->post4_time;
    const uint64_t diff = ctx->now_sec - last;
    if (diff <= VYN_INDEX_SERVICE_RATE_LIMIT) {
        // A limited post still moves the time forward. That keeps the record from going stale, but
        // a node that keeps posting within the limit stays limited until it leaves a gap longer
        // than the limit.
        last = ctx->now_sec;
        pthread_mutex_unlock(&ctx->lock);
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1,
                 family == VYN_AF_INET6
                     ? "HANDLE POST rate-limit v6 [%llu] src[%s] diff=%lus no echo sent\n"
                     : "HANDLE POST rate-limit v4 [%llu] src[%s] diff=%lus no echo sent\n",
                 ull(id), src, static_cast<unsigned long>(diff));
        return;
    }
    last = ctx->now_sec;
    const vyn_address from = source_entry(slot, ctx->now_sec);
    vyn_address_list3_fifo(family_list(r, family), &from);
    // Port 0 means the post carries no IPv6 address of its own; the one from an earlier post is
    // then kept.
    if (p->port6 != 0) {
        memcpy(r->addr6, p->addr6, 16);
        r->port6 = p->port6;
    }
    copy_attachment(r, p->mark, p->slot, p->attachment);
    // Copied out because r must not be touched once the lock is released.
    const uint64_t record_id = r->node_id;
    pthread_mutex_unlock(&ctx->lock);
    send_echo(ctx, slot, p->key512, record_id);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1,
             "HANDLE POST echo sent to [%llu] dst[%s]\n", ull(record_id), src);
}

// Follows the same steps as handle_post, sharing its record and post times, and also stores the
// IPv4 local addresses listed in the frame. It leaves addr6 and port6 alone.
void handle_post_local(vyn_index_service_ctx *ctx, const vyn_queue_slot *slot) {
    const auto *p = reinterpret_cast<const vyn_index_post_local *>(slot->frame);
    const uint64_t id = vyn_get_be64(p->node_id);
    // The signature covers bytes 4 to 403, the same range as a post's.
    if (!verified_where_held(ctx, id, p->key512, slot->frame, kPostSigned, p->sig)) {
        vyn_core_count_drop(ctx->core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    const uint32_t family = slot->src.family;
    pthread_mutex_lock(&ctx->lock);
    vyn_index_record *r = poster_record(ctx, p->key512, id);
    if (r == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        return;
    }
    uint64_t &last = family == VYN_AF_INET6 ? r->post6_time : r->post4_time;
    const uint64_t diff = ctx->now_sec - last;
    // The families differ at a difference of 0: over IPv4 a local post arriving in the same second
    // as a post is still stored, over IPv6 it is limited. From 1 up to the limit both are held
    // back.
    const bool limited = family == VYN_AF_INET6 ? diff <= VYN_INDEX_SERVICE_RATE_LIMIT
                                                : diff >= 1 && diff <= VYN_INDEX_SERVICE_RATE_LIMIT;
    if (limited) {
        // Kept for the log line, as the time is overwritten before the message is written.
        const uint64_t before = last;
        last = ctx->now_sec;
        pthread_mutex_unlock(&ctx->lock);
        if (family == VYN_AF_INET6) {
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3,
                     "HANDLE POST receive addr=%llu now_time_sec=%lu last_post_addr6_sec=%lu "
                     "LIMIT\n",
                     ull(id), static_cast<unsigned long>(ctx->now_sec),
                     static_cast<unsigned long>(before));
        } else {
            VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 2,
                     "HANDLE POST receive addr=%llu now_time_sec=%lu last_post_addr4_sec=%lu "
                     "LIMIT\n",
                     ull(id), static_cast<unsigned long>(ctx->now_sec),
                     static_cast<unsigned long>(before));
        }
        return;
    }
    last = ctx->now_sec;
    const vyn_address from = source_entry(slot, ctx->now_sec);
    vyn_address_list3_fifo(family_list(r, family), &from);
    int32_t count;
    memcpy(&count, &p->count, 4);
    // The count comes from the sender. Values above 3 are cut to the list's capacity, and a
    // negative one passes this test but makes the loop below run zero times.
    if (count > 3) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1,
                 "HANDLE POST local addr invalid address4_list num=%d, truncate\n", count);
        count = 3;
    }
    for (int32_t i = 0; i < count; i++) {
        vyn_address carried;
        memcpy(&carried, &p->entries[i], sizeof(carried));
        // Rebuilt field by field: only the 4 address bytes and the port are taken from the frame,
        // while type and time are set here. The sender therefore cannot choose how old an entry
        // looks.
        vyn_address a{};
        a.type = VYN_AF_INET;
        memcpy(a.addr, carried.addr, 4);
        a.port = carried.port;
        a.time = ctx->now_sec;
        vyn_address_list3_fifo(r->local.list(), &a);
    }
    copy_attachment(r, p->mark, p->slot, p->attachment);
    const uint64_t record_id = r->node_id;
    pthread_mutex_unlock(&ctx->lock);
    send_echo(ctx, slot, p->key512, record_id);
    char src[VYN_SOCKET6_TEXT];
    source_text(ctx, slot, src);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3,
             "HANDLE POST local addr [%llu][%s]\n", ull(record_id), src);
}

// Sends the frame in the buffer to the available addresses of the record: IPv6 list, then
// IPv4 list.
void send_to_record(vyn_index_service_ctx *ctx, const vyn_index_record *r) {
    vyn_send_available_address_list(ctx->core, r->list6.list(), ctx->frame, ctx->now_sec);
    vyn_send_available_address_list(ctx->core, r->list4.list(), ctx->frame, ctx->now_sec);
}

// Port 0 marks an unused entry. The age is unsigned, so a time later than now wraps to a huge
// value and is rejected as well.
bool pushable(const vyn_address &a, uint64_t now) {
    return a.port != 0 && now - a.time < VYN_INDEX_SERVICE_PUSH_AGE;
}

// Sends y the addresses of x: key, id, addresses and attachment come from x, and y supplies only
// the destinations. The caller holds the lock, as both records are read in place.
void push(vyn_index_service_ctx *ctx, const uint8_t *x_key, const vyn_index_record *x,
          const vyn_index_record *y, int att) {
    auto *p = start_frame<vyn_index_push>(ctx, VYN_INDEX_PUSH);
    p->action = 'C';
    memcpy(p->key512, x_key, 64);
    vyn_put_be64(p->node_id, x->node_id);
    const vyn_address_list *l6 = x->list6.list();
    const vyn_address_list *l4 = x->list4.list();
    // An entry keeps its position in the frame. One that is empty or too old leaves a gap with
    // port 0 instead of moving the later ones up.
    for (int k = 0; k < 3; k++) {
        vyn_address a;
        memcpy(&a, &l6->entries[k], sizeof(a));
        if (pushable(a, ctx->now_sec)) {
            memcpy(p->v6[k].addr, a.addr, 16);
            p->v6[k].port = a.port;
        }
        memcpy(&a, &l4->entries[k], sizeof(a));
        if (pushable(a, ctx->now_sec)) {
            memcpy(p->v4[k].addr, a.addr, 4);
            p->v4[k].port = a.port;
        }
    }
    // The IPv6 address the node reported itself takes the first free slot. With entries 0 and 2
    // pushed and 1 too old, it lands in slot 1; with no free slot it is left out.
    if (x->port6 != 0) {
        for (vyn_index_push_addr6 &s : p->v6) {
            if (s.port != 0) continue;
            memcpy(s.addr, x->addr6, 16);
            s.port = x->port6;
            break;
        }
    }
    memcpy(p->attachment, x->attachment[att], VYN_INDEX_ATTACHMENT);
    snprintf(p->text, sizeof(p->text), "INDEX PUSH ADDR[%llu]=>[%llu]", ull(x->node_id),
             ull(y->node_id));
    send_to_record(ctx, y);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3,
             "SEND PUSH ADDR [%llu]->[%llu]\n", ull(x->node_id), ull(y->node_id));
}

// Sends r the local address list of t. Unlike push, it copies the entries without an age check, so
// the receiver gets them with the times they were stored under.
void push_local(vyn_index_service_ctx *ctx, const uint8_t *t_key, const vyn_index_record *t,
                const vyn_index_record *r, int att) {
    auto *p = start_frame<vyn_index_push_local>(ctx, VYN_INDEX_PUSH_LOCAL);
    p->action = 'C';
    memcpy(p->key512, t_key, 64);
    vyn_put_be64(p->node_id, t->node_id);
    const vyn_address_list *l = t->local.list();
    uint64_t count;
    memcpy(&count, &l->count, 8);
    // Keeps the count sent within the number of entries the frame has.
    if (count > VYN_INDEX_LIST_ENTRIES) count = VYN_INDEX_LIST_ENTRIES;
    memcpy(&p->capacity, &l->capacity, 8);
    memcpy(&p->count, &count, 8);
    memcpy(&p->reserved, &l->reserved, 8);
    memcpy(p->entries, l->entries, sizeof(vyn_address) * VYN_INDEX_LIST_ENTRIES);
    memcpy(p->attachment, t->attachment[att], VYN_INDEX_ATTACHMENT);
    snprintf(p->text, sizeof(p->text), "INDEX PUSH LOC_ADDR[%llu]=>[%llu]", ull(t->node_id),
             ull(r->node_id));
    send_to_record(ctx, r);
    VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3,
             "SEND PUSH LOCAL ADDR [%llu]->[%llu]\n", ull(t->node_id), ull(r->node_id));
}

// Serves a node that asks for a peer. Both must have a live record, so a node has to post before
// it can ask, and every refusal is only logged, with no answer to the requester.
void handle_request(vyn_index_service_ctx *ctx, const vyn_queue_slot *slot, bool local) {
    const auto *q = reinterpret_cast<const vyn_index_request *>(slot->frame);
    const uint64_t src = vyn_get_be64(q->node_id);
    const uint64_t dst = vyn_get_be64(q->peer_id);
    if (!verified_where_held(ctx, src, q->key512, slot->frame, kRequestSigned, q->sig)) {
        vyn_core_count_drop(ctx->core, VYN_DROP_BAD_SIGNATURE);
        return;
    }
    char lkey[129], rkey[129];
    hex64(q->key512, lkey);
    hex64(q->peer_key512, rkey);
    // Puts the source and destination ids in front of the arguments, so every format passed to it
    // must begin with two %llu conversions.
    const auto log = [&](const char *fmt, auto... args) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3, fmt, ull(src),
                 ull(dst), args...);
    };
    const auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };
    pthread_mutex_lock(&ctx->lock);
    vyn_lru32_node *rn = vyn_lru32_hash_get(ctx->cache, q->key512, 64);
    auto *r = rn != nullptr ? static_cast<vyn_index_record *>(rn->value) : nullptr;
    if (r == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        log("HANDLE REQUEST src[%llu] => [%llu] l_key_address[%s] is Not Founded\n", lkey);
        return;
    }
    if (stale(r, ctx->now_sec)) {
        // Read before unlocking, because the record may be evicted as soon as the lock is free.
        const uint64_t p6 = r->post6_time, p4 = r->post4_time;
        pthread_mutex_unlock(&ctx->lock);
        log("HANDLE REQUEST src[%llu] => [%llu] l_key_address[%s] time out now[%lu] "
            "lastpost6[%lu] lastpost4[%lu]\n",
            lkey, ul(ctx->now_sec), ul(p6), ul(p4));
        return;
    }
    // From here on the requester counts as active: its place in the cache and its request time are
    // updated even if the peer turns out to be unknown or stale.
    vyn_lru32_movetohead(ctx->cache, q->key512, 64);
    (local ? r->request_local_time : r->request_time) = ctx->now_usec;
    vyn_lru32_node *tn = vyn_lru32_hash_get(ctx->cache, q->peer_key512, 64);
    auto *t = tn != nullptr ? static_cast<vyn_index_record *>(tn->value) : nullptr;
    if (t == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        log("HANDLE REQUEST src[%llu] => [%llu] r_key_address[%s] is  Not Founded\n", rkey);
        return;
    }
    if (stale(t, ctx->now_sec)) {
        const uint64_t p6 = t->post6_time, p4 = t->post4_time;
        pthread_mutex_unlock(&ctx->lock);
        log("HANDLE REQUEST src[%llu] => [%llu] r_key_address[%s] time out now[%lu] "
            "lastpost6[%lu] lastpost4[%lu]\n",
            rkey, ul(ctx->now_sec), ul(p6), ul(p4));
        return;
    }
    vyn_lru32_movetohead(ctx->cache, q->peer_key512, 64);
    // Mirrors copy_attachment: 'g' with 'b' picks index 1, and everything else, including an
    // unknown mark, falls back to index 0.
    const int att = q->mark == 'g' && q->slot == 'b' ? 1 : 0;
    const vyn_address from = source_entry(slot, ctx->now_sec);
    // Recorded before the pushes, so the address this request came from is already in the
    // requester's list when that list is sent to the peer and when it is used as a destination.
    if (from.type != VYN_AF_NONE) vyn_address_list3_fifo(family_list(r, from.type), &from);
    if (local) {
        // Only the requester gets a frame here; the peer is not told of a local request.
        push_local(ctx, q->peer_key512, t, r, att);
        log("HANDLE REQUEST push local_addr src[%llu] => [%llu] r_key_address[%s] now[%lu] "
            "lastpost6[%lu] lastpost4[%lu]\n",
            rkey, ul(ctx->now_sec), ul(t->post6_time), ul(t->post4_time));
    } else {
        // Exactly two frames per request, each to the other node's own addresses: a request
        // cannot make the index send more, nor anywhere the requester chooses.
        push(ctx, q->key512, r, t, att);
        push(ctx, q->peer_key512, t, r, att);
        log("HANDLE REQUEST push addr src[%llu] => [%llu] r_key_address[%s] now[%lu] "
            "lastpost6[%lu] lastpost4[%lu]\n",
            rkey, ul(ctx->now_sec), ul(t->post6_time), ul(t->post4_time));
    }
    pthread_mutex_unlock(&ctx->lock);
}

// The heap's eviction: records are heap blocks, so each one removed gives the heap a block.
// The heap calls it holding its own lock, while the service thread takes the heap's lock holding
// the cache's: the cache's lock is only tried, and a cache in use evicts nothing.
int evict(void *arg, uint32_t n, int) {
    auto *ctx = static_cast<vyn_index_service_ctx *>(arg);
    if (pthread_mutex_trylock(&ctx->lock) != 0) return 0;
    uint32_t done = 0;
    // Pops from the tail, so the least recently used records go first. The result may be below n
    // when the cache runs empty.
    while (done < n && ctx->cache->count > 0) {
        vyn_lru32_pop_tail(ctx->cache);
        done++;
    }
    pthread_mutex_unlock(&ctx->lock);
    return static_cast<int>(done);
}

// Thread body: reports the start, waits for the primary, then alternates passes and sleeps until
// asked to stop. The wait's result decides only the log line; whether the loop runs at all is up
// to vyn_worker_running.
void *service_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *ctx = static_cast<vyn_index_service_ctx *>(w->ctx);
    vyn_worker_started(w);
    if (vyn_core_wait_primary(ctx->core, w)) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1,
                 "start %s success!\n", w->name);
    }
    while (vyn_worker_running(w)) {
        vyn_index_service_pass(ctx);
        vyn_worker_sleep(w, kSleepUsec);
    }
    vyn_worker_leave(w);
    return nullptr;
}

// Declared ahead because service_init uses it to undo a partial setup.
void service_release(vyn_worker *w);

int service_init(vyn_worker *w, vyn_core *core) {
    auto *ctx = static_cast<vyn_index_service_ctx *>(
        vyn_heap_zalloc(core->heap, sizeof(vyn_index_service_ctx)));
    if (ctx == nullptr) return -1;
    ctx->core = core;
    // Set before the other allocations, since service_release finds the context through it when
    // one of them fails.
    w->ctx = ctx;
    pthread_mutex_init(&ctx->lock, nullptr);
    const vyn_conf *conf = core->conf;
    ctx->capacity =
        vyn_index_service_capacity(conf->index_service_lru_size, conf->index_service_lru_memory);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1,
             "index_service lru_size=%u (conf_lru_size=%u conf_lru_memory_mb=%u)\n", ctx->capacity,
             conf->index_service_lru_size, conf->index_service_lru_memory);
    // Records are made as nodes post: an instance that serves no index pays for its buckets.
    ctx->cache = vyn_lru32_create_growing(core->heap, ctx->capacity, VYN_INDEX_SERVICE_RECORD, 64);
    ctx->frame = static_cast<vyn_payload16 *>(vyn_heap_zalloc(core->heap, kFrameBuffer));
    w->receive_queue =
        vyn_worker_queue_create(core->heap, kQueueSlot, conf->index_service_queue_len);
    if (ctx->cache == nullptr || ctx->frame == nullptr || w->receive_queue == nullptr) {
        service_release(w);
        return -1;
    }
    ctx->frame->type = VYN_PAYLOAD_INDEX;
    // Registered last: evict uses ctx->cache and ctx->lock without checking them, so both must be
    // ready before the heap can call it.
    vyn_heap_set_eviction_cb(core->heap, evict, ctx);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1, "%s init finish\n",
             w->name);
    return 0;
}

void service_release(vyn_worker *w) {
    auto *ctx = static_cast<vyn_index_service_ctx *>(w->ctx);
    if (ctx == nullptr) return;
    vyn_core *core = ctx->core;
    // Taken off before the cache and the lock go away, so the heap cannot call into freed memory.
    // A callback registered with another argument is left in place.
    if (core->heap->evict_arg == ctx) vyn_heap_set_eviction_cb(core->heap, nullptr, nullptr);
    vyn_heap_free(core->heap, w->receive_queue);
    w->receive_queue = nullptr;
    if (ctx->cache != nullptr) vyn_lru32_release(ctx->cache);
    vyn_heap_free(core->heap, ctx->frame);
    pthread_mutex_destroy(&ctx->lock);
    vyn_heap_free(core->heap, ctx);
    // Makes a second release return at the null check above.
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 1, "%s release finish\n",
             w->name);
}

// Needs a completed service_init, as the thread reads the context from w->ctx at once.
int service_start(vyn_worker *w) {
    return vyn_worker_spawn(w, service_thread);
}

// Reads the log through w->ctx, so it has to come before service_release, which clears that
// pointer.
int service_stop(vyn_worker *w) {
    vyn_worker_request_stop(w);
    VYN_LOGF(static_cast<vyn_index_service_ctx *>(w->ctx)->core->log, VYN_LOG_TYPE_LOG,
             VYN_LOG_ID_INDEX_SERVICE_WORKER, 1, "%s stop finish\n", w->name);
    return 0;
}

}  // namespace

const vyn_worker vyn_index_service_worker_mod = {"index_service_worker", service_init,
                                                 service_release,        service_start,
                                                 service_stop,           vyn_worker_wakeup};

// Number of records the cache may hold. A memory setting wins over a record count, and with both 0
// the default applies. The product is taken in 64 bits because 4096 MB is already 2^32 bytes; the
// result is kept between 1 and UINT32_MAX.
uint32_t vyn_index_service_capacity(uint32_t lru_size, uint32_t lru_memory_mb) {
    if (lru_memory_mb != 0) {
        const uint64_t n =
            static_cast<uint64_t>(lru_memory_mb) * 1048576u / VYN_INDEX_SERVICE_RECORD_COST;
        return n == 0 ? 1 : static_cast<uint32_t>(n > UINT32_MAX ? UINT32_MAX : n);
    }
    return lru_size != 0 ? lru_size : VYN_INDEX_SERVICE_DEFAULT_RECORDS;
}

// Checks a frame before any handler sees it: type, subtype, size, then source family. The handlers
// cast the frame to their struct and read it without further length checks, so a new subtype needs
// its size in the first switch too.
void vyn_index_service_handle(vyn_index_service_ctx *ctx, const vyn_queue_slot *slot) {
    vyn_core *core = ctx->core;
    const auto *frame = reinterpret_cast<const vyn_payload16 *>(slot->frame);
    if (frame->type != VYN_PAYLOAD_INDEX) {
        VYN_LOGF(logc(ctx), VYN_LOG_TYPE_LOG, VYN_LOG_ID_INDEX_SERVICE_WORKER, 3,
                 "handle_index_frame VYN_PAYLOAD_TYPE_INDEX != payload->type[%x]\n", frame->type);
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return;
    }
    uint32_t need;
    switch (frame->sub_type) {
        case VYN_INDEX_POST:
            need = sizeof(vyn_index_post);
            break;
        case VYN_INDEX_POST_LOCAL:
            need = sizeof(vyn_index_post_local);
            break;
        case VYN_INDEX_REQUEST:
        case VYN_INDEX_REQUEST_LOCAL:
            need = sizeof(vyn_index_request);
            break;
        default:
            vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
            return;
    }
    // Only a minimum: a frame longer than its struct is accepted and the extra bytes are ignored.
    if (vyn_payload16_size(frame) < need) {
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return;
    }
    if (slot->src.family != VYN_AF_INET && slot->src.family != VYN_AF_INET6) {
        // Only a UDP source can be echoed and recorded.
        vyn_core_count_drop(core, VYN_DROP_BAD_HEADER);
        return;
    }
    switch (frame->sub_type) {
        case VYN_INDEX_POST:
            handle_post(ctx, slot);
            break;
        case VYN_INDEX_POST_LOCAL:
            handle_post_local(ctx, slot);
            break;
        case VYN_INDEX_REQUEST:
            handle_request(ctx, slot, false);
            break;
        // Only VYN_INDEX_REQUEST_LOCAL can get here, as the first switch has already dropped
        // unknown subtypes.
        default:
            handle_request(ctx, slot, true);
            break;
    }
}

void vyn_index_service_pass(vyn_index_service_ctx *ctx) {
    // The clock is read once per pass, so all frames of a batch share the same now_sec, and two
    // posts handled in one pass have a time difference of 0.
    vyn_worker_sync_time(&ctx->now_sec, &ctx->now_usec);
    vyn_worker *w = ctx->core->index_service_worker;
    if (w == nullptr || w->receive_queue == nullptr) return;
    for (int i = 0; i < kBatch; i++) {
        auto *slot =
            static_cast<const vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(w->receive_queue));
        if (slot == nullptr) break;
        vyn_index_service_handle(ctx, slot);
        // Given back only after the handler is done, because handlers read the frame in place
        // inside the slot.
        vyn_ring_buffer_fixed_pop_submit(w->receive_queue);
    }
}

// Copies the record out under the lock, since a pointer to it could be freed by eviction later.
// When the key is absent, out is left untouched. The lookup does not move the record to the head
// of the cache.
bool vyn_index_service_record(vyn_index_service_ctx *ctx, const uint8_t key512[64],
                              vyn_index_record *out) {
    pthread_mutex_lock(&ctx->lock);
    vyn_lru32_node *n = vyn_lru32_hash_get(ctx->cache, key512, 64);
    if (n != nullptr) memcpy(out, n->value, sizeof(*out));
    pthread_mutex_unlock(&ctx->lock);
    return n != nullptr;
}

// The lock is needed because the service thread and evict both change the count; the result may be
// out of date once it is returned.
uint32_t vyn_index_service_count(vyn_index_service_ctx *ctx) {
    pthread_mutex_lock(&ctx->lock);
    const uint32_t n = ctx->cache->count;
    pthread_mutex_unlock(&ctx->lock);
    return n;
}
