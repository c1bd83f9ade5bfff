// What both websocket relay workers share: the auth frame, message checks, connection records
// with their own send queues, the hand-over of received frames and the service loop.
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pf_worker.h"
#include "vyn_primary_worker.h"
#include "vyn_random.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_worker.h"
#include "vyn_ws_internal.h"

namespace {

// uint64_t is unsigned long on 64-bit Linux, so the cast is what makes a value match %llu in the
// log formats.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The values have gaps (37, 68, 87 and 88 are absent), so entries are found by comparing value,
// not by index.
struct reason_name {
    int value;
    const char *name;
};

// The callback reasons of the linked library.
const reason_name kReasons[] = {
    {0, "LWS_CALLBACK_ESTABLISHED"},
    {1, "LWS_CALLBACK_CLIENT_CONNECTION_ERROR"},
    {2, "LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH"},
    {3, "LWS_CALLBACK_CLIENT_ESTABLISHED"},
    {4, "LWS_CALLBACK_CLOSED"},
    {5, "LWS_CALLBACK_CLOSED_HTTP"},
    {6, "LWS_CALLBACK_RECEIVE"},
    {7, "LWS_CALLBACK_RECEIVE_PONG"},
    {8, "LWS_CALLBACK_CLIENT_RECEIVE"},
    {9, "LWS_CALLBACK_CLIENT_RECEIVE_PONG"},
    {10, "LWS_CALLBACK_CLIENT_WRITEABLE"},
    {11, "LWS_CALLBACK_SERVER_WRITEABLE"},
    {12, "LWS_CALLBACK_HTTP"},
    {13, "LWS_CALLBACK_HTTP_BODY"},
    {14, "LWS_CALLBACK_HTTP_BODY_COMPLETION"},
    {15, "LWS_CALLBACK_HTTP_FILE_COMPLETION"},
    {16, "LWS_CALLBACK_HTTP_WRITEABLE"},
    {17, "LWS_CALLBACK_FILTER_NETWORK_CONNECTION"},
    {18, "LWS_CALLBACK_FILTER_HTTP_CONNECTION"},
    {19, "LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED"},
    {20, "LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION"},
    {21, "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS"},
    {22, "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS"},
    {23, "LWS_CALLBACK_OPENSSL_PERFORM_CLIENT_CERT_VERIFICATION"},
    {24, "LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER"},
    {25, "LWS_CALLBACK_CONFIRM_EXTENSION_OKAY"},
    {26, "LWS_CALLBACK_CLIENT_CONFIRM_EXTENSION_SUPPORTED"},
    {27, "LWS_CALLBACK_PROTOCOL_INIT"},
    {28, "LWS_CALLBACK_PROTOCOL_DESTROY"},
    {29, "LWS_CALLBACK_WSI_CREATE"},
    {30, "LWS_CALLBACK_WSI_DESTROY"},
    {31, "LWS_CALLBACK_GET_THREAD_ID"},
    {32, "LWS_CALLBACK_ADD_POLL_FD"},
    {33, "LWS_CALLBACK_DEL_POLL_FD"},
    {34, "LWS_CALLBACK_CHANGE_MODE_POLL_FD"},
    {35, "LWS_CALLBACK_LOCK_POLL"},
    {36, "LWS_CALLBACK_UNLOCK_POLL"},
    {38, "LWS_CALLBACK_WS_PEER_INITIATED_CLOSE"},
    {39, "LWS_CALLBACK_WS_EXT_DEFAULTS"},
    {40, "LWS_CALLBACK_CGI"},
    {41, "LWS_CALLBACK_CGI_TERMINATED"},
    {42, "LWS_CALLBACK_CGI_STDIN_DATA"},
    {43, "LWS_CALLBACK_CGI_STDIN_COMPLETED"},
    {44, "LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP"},
    {45, "LWS_CALLBACK_CLOSED_CLIENT_HTTP"},
    {46, "LWS_CALLBACK_RECEIVE_CLIENT_HTTP"},
    {47, "LWS_CALLBACK_COMPLETED_CLIENT_HTTP"},
    {48, "LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ"},
    {49, "LWS_CALLBACK_HTTP_BIND_PROTOCOL"},
    {50, "LWS_CALLBACK_HTTP_DROP_PROTOCOL"},
    {51, "LWS_CALLBACK_CHECK_ACCESS_RIGHTS"},
    {52, "LWS_CALLBACK_PROCESS_HTML"},
    {53, "LWS_CALLBACK_ADD_HEADERS"},
    {54, "LWS_CALLBACK_SESSION_INFO"},
    {55, "LWS_CALLBACK_GS_EVENT"},
    {56, "LWS_CALLBACK_HTTP_PMO"},
    {57, "LWS_CALLBACK_CLIENT_HTTP_WRITEABLE"},
    {58, "LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION"},
    {59, "LWS_CALLBACK_RAW_RX"},
    {60, "LWS_CALLBACK_RAW_CLOSE"},
    {61, "LWS_CALLBACK_RAW_WRITEABLE"},
    {62, "LWS_CALLBACK_RAW_ADOPT"},
    {63, "LWS_CALLBACK_RAW_ADOPT_FILE"},
    {64, "LWS_CALLBACK_RAW_RX_FILE"},
    {65, "LWS_CALLBACK_RAW_WRITEABLE_FILE"},
    {66, "LWS_CALLBACK_RAW_CLOSE_FILE"},
    {67, "LWS_CALLBACK_SSL_INFO"},
    {69, "LWS_CALLBACK_CHILD_CLOSING"},
    {70, "LWS_CALLBACK_CGI_PROCESS_ATTACH"},
    {71, "LWS_CALLBACK_EVENT_WAIT_CANCELLED"},
    {72, "LWS_CALLBACK_VHOST_CERT_AGING"},
    {73, "LWS_CALLBACK_TIMER"},
    {74, "LWS_CALLBACK_VHOST_CERT_UPDATE"},
    {75, "LWS_CALLBACK_CLIENT_CLOSED"},
    {76, "LWS_CALLBACK_CLIENT_HTTP_DROP_PROTOCOL"},
    {77, "LWS_CALLBACK_WS_SERVER_BIND_PROTOCOL"},
    {78, "LWS_CALLBACK_WS_SERVER_DROP_PROTOCOL"},
    {79, "LWS_CALLBACK_WS_CLIENT_BIND_PROTOCOL"},
    {80, "LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL"},
    {81, "LWS_CALLBACK_RAW_SKT_BIND_PROTOCOL"},
    {82, "LWS_CALLBACK_RAW_SKT_DROP_PROTOCOL"},
    {83, "LWS_CALLBACK_RAW_FILE_BIND_PROTOCOL"},
    {84, "LWS_CALLBACK_RAW_FILE_DROP_PROTOCOL"},
    {85, "LWS_CALLBACK_CLIENT_HTTP_BIND_PROTOCOL"},
    {86, "LWS_CALLBACK_HTTP_CONFIRM_UPGRADE"},
    {89, "LWS_CALLBACK_RAW_PROXY_CLI_RX"},
    {90, "LWS_CALLBACK_RAW_PROXY_SRV_RX"},
    {91, "LWS_CALLBACK_RAW_PROXY_CLI_CLOSE"},
    {92, "LWS_CALLBACK_RAW_PROXY_SRV_CLOSE"},
    {93, "LWS_CALLBACK_RAW_PROXY_CLI_WRITEABLE"},
    {94, "LWS_CALLBACK_RAW_PROXY_SRV_WRITEABLE"},
    {95, "LWS_CALLBACK_RAW_PROXY_CLI_ADOPT"},
    {96, "LWS_CALLBACK_RAW_PROXY_SRV_ADOPT"},
    {97, "LWS_CALLBACK_RAW_PROXY_CLI_BIND_PROTOCOL"},
    {98, "LWS_CALLBACK_RAW_PROXY_SRV_BIND_PROTOCOL"},
    {99, "LWS_CALLBACK_RAW_PROXY_CLI_DROP_PROTOCOL"},
    {100, "LWS_CALLBACK_RAW_PROXY_SRV_DROP_PROTOCOL"},
    {101, "LWS_CALLBACK_RAW_CONNECTED"},
    {102, "LWS_CALLBACK_VERIFY_BASIC_AUTHORIZATION"},
    {103, "LWS_CALLBACK_WSI_TX_CREDIT_GET"},
    {104, "LWS_CALLBACK_CLIENT_HTTP_REDIRECT"},
    {200, "LWS_CALLBACK_MQTT_NEW_CLIENT_INSTANTIATED"},
    {201, "LWS_CALLBACK_MQTT_IDLE"},
    {202, "LWS_CALLBACK_MQTT_CLIENT_ESTABLISHED"},
    {203, "LWS_CALLBACK_MQTT_SUBSCRIBED"},
    {204, "LWS_CALLBACK_MQTT_CLIENT_WRITEABLE"},
    {205, "LWS_CALLBACK_MQTT_CLIENT_RX"},
    {206, "LWS_CALLBACK_MQTT_UNSUBSCRIBED"},
    {207, "LWS_CALLBACK_MQTT_DROP_PROTOCOL"},
    {208, "LWS_CALLBACK_MQTT_CLIENT_CLOSED"},
    {209, "LWS_CALLBACK_MQTT_ACK"},
    {210, "LWS_CALLBACK_MQTT_RESEND"},
    {1000, "LWS_CALLBACK_USER"},
};

// The library's scheduled events fire once, so the callback schedules itself again on each run.
// The first run is scheduled by vyn_ws_base_loop.
void tick_cb(lws_sorted_usec_list_t *sul) {
    // The timer entry is embedded in vyn_ws_base as tick, so the worker context is recovered from
    // the entry's own address. No separate user pointer is needed.
    vyn_ws_base *b = lws_container_of(sul, vyn_ws_base, tick);
    // The timer only makes the service call return, so that the loop looks at its flags and
    // reconnect times at least once a second.
    lws_sul_schedule(b->lws, 0, &b->tick, tick_cb, LWS_US_PER_SEC);
}

// Takes the written frame off the connection's queue and keeps its buffer for the next one.
void recycle(vyn_ws_base *b, vyn_ws_conn *c) {
    // The pool stops at 256 buffers. Beyond that the buffer stays in the queue entry and pop_front
    // frees it, so a burst does not pin its memory. The queue must not be empty here, and
    // references to its front element are dead afterwards.
    if (b->spare.size() < 256) b->spare.push_back(std::move(c->out.front()));
    c->out.pop_front();
}

}  // namespace

namespace {

// Kept for the library, which holds a pointer to it for as long as connections live.
lws_retry_bo_t g_idle_policy = {nullptr, 0, 0, VYN_WS_IDLE_PING_SEC, VYN_WS_IDLE_HANGUP_SEC, 0};

}  // namespace

// Hands out the address of one shared object, which do_ws_client_connect puts into the connect
// info. The object must therefore outlive the connections, which is why it has static storage.
const lws_retry_bo *vyn_ws_idle_policy() {
    return &g_idle_policy;
}

// Changes the two intervals, in seconds, inside the shared object. The pointer returned by
// vyn_ws_idle_policy stays the same.
void vyn_ws_set_idle_policy(uint16_t ping_sec, uint16_t hangup_sec) {
    g_idle_policy.secs_since_valid_ping = ping_sec;
    g_idle_policy.secs_since_valid_hangup = hangup_sec;
}

// Takes the previous wait and returns the next one, so the caller has to store the result.
// Starting from 0 it gives 5; 3600 still passes the test and gives 3605; 3605 fails it and starts
// over at 5. A caller resets the series by storing 0, as the client does once a connection is
// established.
uint32_t set_ws_reconn_timeout(uint32_t seconds) {
    return seconds <= 3600 ? seconds + 5 : 5;
}

// A linear search, used here for log text. The result is a string literal, so the caller must not
// free it, and a value outside the table yields the fallback text rather than null.
const char *get_enum_string(int reason) {
    for (const reason_name &r : kReasons) {
        if (r.value == reason) return r.name;
    }
    return "Unknown lws callback reason";
}

// Accepts a message only when it is exactly one frame: the size in its header must equal the
// received length. A header that says 64 in a message of 70 bytes is refused, and so is one that
// says 80. Returns the frame size, or -1.
int vyn_ws_message_check(const uint8_t *msg, size_t len, uint64_t max_frame) {
    // The length is tested before the size field is read, so a message shorter than the header is
    // not read past its end.
    if (msg == nullptr || len < VYN_PAYLOAD16_HEADER_LEN) return -1;
    const uint32_t size = vyn_payload16_size(reinterpret_cast<const vyn_payload16 *>(msg));
    if (size < VYN_PAYLOAD16_HEADER_LEN || size != len || size > max_frame) return -1;
    return static_cast<int>(size);
}

// Reads the destination node id out of a frame, which vyn_ws_conn_flush puts in its log line. The
// result 0 means that the type carries no destination known here or that the frame is too short
// for it.
uint64_t vyn_ws_frame_destination(const uint8_t *frame, uint32_t size) {
    if (size < VYN_PAYLOAD16_HEADER_LEN) return 0;
    if (frame[2] == VYN_PAYLOAD_IP_FRAME && size >= offsetof(vyn_ipframe_header, counter)) {
        return vyn_ipframe_dst(vyn_ipframe(frame));
    }
    // The id occupies bytes 12 to 19 in big-endian order, hence the minimum of 20 bytes.
    if (frame[2] == VYN_PAYLOAD_HANDSHAKE && size >= 20) return vyn_get_be64(frame + 12);
    return 0;
}

// Fills out and returns how many of its bytes to send. With lite_mode off the frame is signed and
// has the longer length; otherwise stamp and signature stay zero and lie outside the returned
// length. The caller provides room for the whole structure in either case, because all of it is
// cleared first.
uint32_t vyn_ws_auth_build(vyn_core *core, uint64_t relay_id, uint64_t stamp_usec,
                           vyn_ws_auth_frame *out) {
    memset(out, 0, sizeof(*out));
    const bool sign = core->conf->lite_mode == 0;
    const uint32_t len = sign ? VYN_WS_AUTH_SIGNED_LEN : VYN_WS_AUTH_LEN;
    vyn_payload16_set_size(reinterpret_cast<vyn_payload16 *>(out), static_cast<uint16_t>(len));
    out->type = VYN_PAYLOAD_WS_AUTH;
    out->sub_type = VYN_WS_AUTH_SUB_TYPE;
    // Ids go out in big-endian order, so both ends read the same value whatever their byte order.
    // Without a local node the sender id is 0.
    vyn_put_be64(out->sender, core->local_node != nullptr ? core->local_node->node_id : 0);
    vyn_put_be64(out->relay, relay_id);
    if (sign) {
        vyn_put_be64(out->stamp, stamp_usec);
        // The signature covers 24 bytes starting at sender: sender, relay and stamp, 8 bytes each.
        // The three fields must stay adjacent in the structure and be filled in before this call,
        // or the signed bytes differ from those that are sent.
        ed25519_sign1(out->sig, out->sender, 24, core->ed25519_public_key,
                      core->ed25519_private_key);
    }
    return len;
}

// Connections --------------------------------------------------------------------------------

void vyn_ws_no_delay(lws *wsi) {
    // Each message is a whole frame of the tunnel, often a lone TCP acknowledgement: it leaves
    // at once rather than wait for the next one.
    const int fd = lws_get_socket_fd(wsi);
    const int one = 1;
    // The result is ignored on purpose of the call being a latency setting: if it fails, the
    // connection still carries frames.
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The record belongs to b->conns from here on and is deleted by vyn_ws_conn_free or
// vyn_ws_base_release. A server passes the library connection it already has; the client passes
// null, because its record must exist before the connect call, and then sets wsi itself.
vyn_ws_conn *vyn_ws_conn_new(vyn_ws_base *b, lws *wsi) {
    // The listening socket of a relay counts against the worker's sockets too.
    const size_t limit = VYN_WS_MAX_SOCKETS - (b->server ? 1 : 0);
    if (b->conns.size() >= limit) {
        VYN_LOGF(b->core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1, "%s: no room left\n", b->tag);
        return nullptr;
    }
    auto *c = new vyn_ws_conn();
    c->owner = b;
    c->wsi = wsi;
    c->node_id = 0;
    c->auth = 0;
    c->too_large = false;
    b->conns.push_back(c);
    // This pointer is how vyn_ws_conn_of gets from a library callback back to the record. With a
    // null wsi the caller must hand the record to the library by other means, as the client does
    // through opaque_user_data in the connect info.
    if (wsi != nullptr) lws_set_opaque_user_data(wsi, c);
    if (wsi != nullptr) vyn_ws_no_delay(wsi);
    return c;
}

void vyn_ws_conn_free(vyn_ws_base *b, vyn_ws_conn *c) {
    if (c == nullptr) return;
    // The pointer is looked up in the list before it is dereferenced, so a second call for a
    // record already freed finds nothing and returns.
    auto it = std::find(b->conns.begin(), b->conns.end(), c);
    if (it == b->conns.end()) return;
    b->conns.erase(it);
    // One connection can report its end more than once, for example closed and then destroyed.
    // With the pointer cleared, the later callback finds no record instead of freed memory.
    if (c->wsi != nullptr) lws_set_opaque_user_data(c->wsi, nullptr);
    delete c;
}

vyn_ws_conn *vyn_ws_conn_of(vyn_ws_base *b, lws *wsi) {
    if (wsi == nullptr) return nullptr;
    auto *c = static_cast<vyn_ws_conn *>(lws_get_opaque_user_data(wsi));
    if (c == nullptr || c->owner != b) return nullptr;
    return c;
}

// Maps a node to a connection that the calling worker may use. Null means that the node has no
// connection or that it is not in this worker's list.
vyn_ws_conn *vyn_ws_conn_of_node(vyn_ws_base *b, const vyn_node *node) {
    auto *c = static_cast<vyn_ws_conn *>(vyn_ws_node_conn(node));
    if (c == nullptr) return nullptr;
    // A node record may point at a connection of the other relay worker of this instance.
    for (vyn_ws_conn *own : b->conns) {
        // Only the addresses are compared. The record behind c may belong to another thread, so it
        // must not be read until it is found in this worker's own list.
        if (own == c) return c;
    }
    return nullptr;
}

// Copies the frame, so the caller may reuse its memory as soon as this returns. A full queue
// refuses the new frame and keeps the older ones, and the drop is counted here, so the caller need
// not count it again.
bool vyn_ws_conn_push(vyn_ws_base *b, vyn_ws_conn *c, const uint8_t *frame, uint32_t size) {
    if (c->out.size() >= VYN_WS_CONN_QUEUE_FRAMES) {
        vyn_core_count_drop(b->core, VYN_DROP_QUEUE_FULL);
        return false;
    }
    std::vector<uint8_t> buf;
    if (!b->spare.empty()) {
        // A reused buffer keeps its capacity, so the resize below allocates only when this frame
        // is larger than what the buffer has held.
        buf = std::move(b->spare.back());
        b->spare.pop_back();
    }
    buf.resize(LWS_PRE + size);
    memcpy(buf.data() + LWS_PRE, frame, size);
    c->out.push_back(std::move(buf));
    // A record without a library connection simply keeps its frames queued; vyn_ws_conn_flush
    // leaves them alone as well.
    if (c->wsi != nullptr) lws_callback_on_writable(c->wsi);
    return true;
}

// Appends one whole binary websocket frame carrying the message: a client's masked with a
// fresh key (the 4 bytes at key), as a client must.
void vyn_ws_frame_append(std::vector<uint8_t> &out, const uint8_t *msg, size_t len,
                         const uint8_t *key) {
    // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of masking key.
    uint8_t head[14];
    size_t n = 0;
    const uint8_t mask_bit = key != nullptr ? 0x80 : 0;
    head[n++] = 0x82;  // final fragment, binary
    // The websocket length has three forms. A masked message of 5 bytes has the length byte 0x85.
    // One of 300 bytes has 0xFE (mask bit plus 126), then 0x01 0x2C. Above 65535 the marker is
    // 127, followed by 8 bytes with the highest first.
    if (len < 126) {
        head[n++] = static_cast<uint8_t>(mask_bit | len);
    } else if (len <= 0xffff) {
        head[n++] = static_cast<uint8_t>(mask_bit | 126);
        head[n++] = static_cast<uint8_t>(len >> 8);
        head[n++] = static_cast<uint8_t>(len);
    } else {
        head[n++] = static_cast<uint8_t>(mask_bit | 127);
        for (int i = 7; i >= 0; i--) head[n++] = static_cast<uint8_t>(uint64_t{len} >> (8 * i));
    }
    if (key != nullptr) {
        memcpy(head + n, key, 4);
        n += 4;
    }
    // The frame goes behind what out already holds, which lets a burst build up in one buffer. The
    // resize may move that buffer, so the write pointer is taken after it, and msg must not point
    // into out.
    const size_t at = out.size();
    out.resize(at + n + len);
    memcpy(out.data() + at, head, n);
    uint8_t *p = out.data() + at + n;
    if (key == nullptr) {
        if (len != 0) memcpy(p, msg, len);
        return;
    }
    // Masks four bytes at a time. Key and data are both loaded with memcpy in the machine's own
    // byte order, so byte i is still combined with key byte i modulo 4 on either endianness, and
    // msg needs no alignment.
    uint32_t k;
    memcpy(&k, key, 4);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, msg + i, 4);
        w ^= k;
        memcpy(p + i, &w, 4);
    }
    // The remaining bytes continue the key where the words stopped. For a length of 10 the words
    // cover bytes 0 to 7, and bytes 8 and 9 use key[0] and key[1].
    for (; i < len; i++) p[i] = msg[i] ^ key[i & 3];
}

// Runs when the connection is writable and moves frames from its queue into the shared batch
// buffer, then sends that buffer. The result is -1 when the random keys or the write failed, and
// also when an oversized frame was dropped, although the other frames of the burst were still
// sent.
int vyn_ws_conn_flush(vyn_ws_base *b, vyn_ws_conn *c) {
    if (c->wsi == nullptr || c->out.empty()) return 0;
    // While the library still holds unsent bytes or the socket is full, nothing leaves the queue;
    // another writable callback is requested and the frames wait in their order.
    if (lws_partial_buffered(c->wsi) || lws_send_pipe_choked(c->wsi)) {
        lws_callback_on_writable(c->wsi);
        return 0;
    }
    // A writable socket takes a burst of frames with one send rather than a send (and a poll)
    // each: the frames are framed here, each a whole binary message as lws_write would make
    // it, and written raw. What the socket does not take, the library keeps and writes first.
    const uint64_t bound = vyn_ws_frame_bound(b->core);
    uint8_t keys[4 * VYN_WS_WRITE_BURST];
    const bool mask = !b->server;
    // A client must mask what it sends, a server must not. Keys for a full burst are drawn in one
    // call before a frame is taken off the queue, so a failure here leaves the queue as it was.
    if (mask && vyn_random_data(keys, sizeof(keys)) != 0) return -1;
    std::vector<uint8_t> &batch = b->batch;
    // lws_write needs LWS_PRE writable bytes in front of the data it is given. They are part of
    // the batch's size, so the size checks below subtract them.
    batch.assign(LWS_PRE, 0);
    int rc = 0;
    for (uint32_t n = 0; n < VYN_WS_WRITE_BURST && !c->out.empty(); n++) {
        // Tested before a frame is added, so the batch can exceed the limit by up to one framed
        // message.
        if (batch.size() - LWS_PRE >= VYN_WS_WRITE_BATCH_BYTES) break;
        const std::vector<uint8_t> &buf = c->out.front();
        const size_t size = buf.size() - LWS_PRE;
        const uint8_t *f = buf.data() + LWS_PRE;
        if (size > bound) {
            VYN_LOGF(b->core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1,
                     "%s sent=%d exceeds pqc_max_frame_size=%zu dst=%llu via=%llu type=%d\n",
                     b->tag, static_cast<int>(size), static_cast<size_t>(bound),
                     ull(vyn_ws_frame_destination(f, static_cast<uint32_t>(size))), ull(c->node_id),
                     f[2]);
            // Comes after the log line because buf and f point into the queue's front buffer,
            // which recycle moves away.
            recycle(b, c);
            rc = -1;
            continue;
        }
        // The key is chosen by the loop counter, so no two frames of a burst share one: frame 0
        // uses bytes 0 to 3, frame 1 bytes 4 to 7. A dropped frame leaves its key unused.
        vyn_ws_frame_append(batch, f, size, mask ? keys + 4 * n : nullptr);
        recycle(b, c);
    }
    const size_t total = batch.size() - LWS_PRE;
    // The batch already holds complete websocket frames, so it is written raw; a binary write
    // would wrap a second header around them. The total is 0 when the burst held nothing but
    // oversized frames.
    if (total != 0 && lws_write(c->wsi, batch.data() + LWS_PRE, total, LWS_WRITE_RAW) < 0) {
        VYN_LOGF(b->core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1,
                 "%s write of %zu bytes to node %llu failed\n", b->tag, total, ull(c->node_id));
        return -1;
    }
    // The burst limits may leave frames behind, and a writable request is good for one callback,
    // so another is needed.
    if (!c->out.empty()) lws_callback_on_writable(c->wsi);
    return rc;
}

bool vyn_ws_conn_gather(vyn_ws_base *b, vyn_ws_conn *c, const void *in, size_t len, bool final) {
    if (!c->too_large) {
        // Checked before the bytes are appended, so rx does not grow past the bound. With a bound
        // of 65535, 60000 gathered bytes and a fragment of 6000 make 66000: the message is marked
        // and its bytes are released at once.
        if (c->rx.size() + len > vyn_ws_frame_bound(b->core)) {
            c->too_large = true;
            c->rx.clear();
        } else {
            const auto *p = static_cast<const uint8_t *>(in);
            c->rx.insert(c->rx.end(), p, p + len);
        }
    }
    // An oversized message is skipped through to its last fragment. Clearing the mark any earlier
    // would make its remaining fragments look like the start of a new message.
    if (!final) return false;
    if (c->too_large) {
        c->too_large = false;
        vyn_core_count_drop(b->core, VYN_DROP_TOO_LARGE);
        VYN_LOGF(b->core->log, VYN_LOG_TYPE_ERROR, b->log_id, 4,
                 "%s message larger than pqc_max_frame_size=%zu dropped\n", b->tag,
                 static_cast<size_t>(vyn_ws_frame_bound(b->core)));
        return false;
    }
    return true;
}

// The result points either into the library's receive buffer, which is good for the current
// callback, or into c->rx. After handling it the caller must call vyn_ws_conn_done: bytes left in
// rx would send the next message down the gathering path and be put in front of it.
const uint8_t *vyn_ws_conn_message(vyn_ws_base *b, vyn_ws_conn *c, const void *in, size_t len,
                                   bool final, size_t *msg_len) {
    // Most messages arrive whole: they are handled where the library holds them.
    if (final && c->rx.empty() && !c->too_large && len <= vyn_ws_frame_bound(b->core)) {
        *msg_len = len;
        return static_cast<const uint8_t *>(in);
    }
    // Fragments come here, and so does a whole message above the bound, so that it is dropped,
    // counted and logged in one place.
    if (!vyn_ws_conn_gather(b, c, in, len, final)) return nullptr;
    *msg_len = c->rx.size();
    return c->rx.data();
}

// Hand-over ----------------------------------------------------------------------------------

void vyn_ws_base_drain(vyn_ws_base *b) {
    vyn_ring_buffer_fixed *q = b->worker->send_queue;
    if (q == nullptr) return;
    vyn_core *core = b->core;
    pthread_rwlock_rdlock(&core->rwlock);
    // At most 1024 frames are moved per pass, so that a steady stream of them cannot keep the
    // thread from servicing its sockets.
    for (int i = 0; i < 1024; i++) {
        auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(q));
        if (slot == nullptr) break;
        const uint32_t size = vyn_payload16_size(reinterpret_cast<vyn_payload16 *>(slot->frame));
        // The sender leaves the id of the node whose connection carries the frame in the slot's
        // source address bytes. This is the next hop, which need not be the frame's final
        // destination. An id of 0 or of an unknown node ends as a no-route drop.
        uint64_t via = 0;
        memcpy(&via, slot->src.addr.raw, sizeof(via));
        const uint8_t type = slot->frame[2];
        vyn_node *node = via != 0 ? vyn_node_find(core, via) : nullptr;
        vyn_ws_conn *c = node != nullptr ? vyn_ws_conn_of_node(b, node) : nullptr;
        if ((type != VYN_PAYLOAD_IP_FRAME && type != VYN_PAYLOAD_HANDSHAKE) ||
            size > vyn_ws_frame_bound(core)) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1,
                     "%s Payload Type %d , subtype %d payload %p size %d\n", b->tag, type,
                     slot->frame[3], static_cast<void *>(slot->frame), static_cast<int>(size));
            vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        } else if (c == nullptr ||
                   __atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) != VYN_WS_STATE_UP) {
            // The connection went away after the frame was queued.
            vyn_core_count_drop(core, VYN_DROP_NO_ROUTE);
        } else {
            vyn_ws_conn_push(b, c, slot->frame, size);
        }
        // A popped slot is given back here whether its frame was queued or dropped. The push above
        // has copied the bytes, so the slot may be overwritten from now on.
        vyn_ring_buffer_fixed_pop_submit(q);
    }
    pthread_rwlock_unlock(&core->rwlock);
}

namespace {

// Hands a relayed frame to a worker's relay queue and wakes it. Both relay workers may feed the
// same worker: the websocket send mutex serialises them.
void queue_relayed(vyn_ws_base *b, vyn_worker *w, const vyn_sockaddress *from,
                   const vyn_payload16 *f, const char *what) {
    vyn_core *core = b->core;
    pthread_mutex_lock(&core->ws_send_mutex);
    // Reserving the slot and submitting it form one step under the mutex; a second producer must
    // not get in between. The frame is copied into the slot, and a null slot means that the queue
    // has no room.
    vyn_queue_slot *slot = make_worker_receive_queue_data_web(w, from, 0, f);
    if (slot != nullptr) vyn_ring_buffer_fixed_push_submit(w->ws_receive_queue);
    pthread_mutex_unlock(&core->ws_send_mutex);
    if (slot == nullptr) {
        vyn_core_count_drop(core, VYN_DROP_QUEUE_FULL);
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 3, "unable to queue %s packet\n", what);
        return;
    }
    // The worker is woken after the slot has been submitted and the mutex released, so it finds
    // the frame and does not meet a held lock.
    w->notify(w);
}

}  // namespace

// Expects a frame that passed vyn_ws_message_check. Trace frames go to the tracer, other IP frames
// to a packet-filter worker or the worker's own chain, and handshakes to the handshake worker.
// With the tun device off, an IP frame matches neither branch and ends in the unknown-type drop at
// the bottom.
void vyn_ws_deliver(vyn_ws_base *b, const vyn_ws_conn *c, const uint8_t *frame, uint32_t size) {
    vyn_core *core = b->core;
    const uint8_t type = frame[2];
    const uint8_t sub = frame[3];
    vyn_sockaddress none;
    memset(&none, 0, sizeof(none));
    const auto *f = reinterpret_cast<const vyn_payload16 *>(frame);
    const bool tun = core->conf->activate_tun != 0;
    if (type == VYN_PAYLOAD_IP_FRAME && tun) {
        if (sub == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE ||
            sub == VYN_PAYLOAD_SUB_TYPE_IPFRAME_STD_TRACE_REPLY) {
            vyn_worker *tracer = core->conf->pkt_tracer_worker ? core->pkt_tracer_worker : nullptr;
            // Without a node id there would be no last hop to give the tracer, so such a frame is
            // dropped like one with tracing turned off.
            if (tracer == nullptr || c->node_id == 0) {
                vyn_core_count_drop(core, VYN_DROP_DISABLED_TYPE);
                return;
            }
            // A relayed frame has no source address: the tracer takes its last hop from the
            // node of the connection (the client's node at the server, the relay at a client).
            vyn_sockaddress from;
            memset(&from, 0, sizeof(from));
            memcpy(from.addr.raw, &c->node_id, sizeof(c->node_id));
            queue_relayed(b, tracer, &from, f, "Traceroute");
            return;
        }
        // A worker that has its own chain uses it and does not look for a packet-filter worker.
        // The client gets a chain exactly when no such workers are configured.
        vyn_worker *pf = b->chain == nullptr ? select_pf_worker(core) : nullptr;
        if (pf != nullptr) {
            queue_relayed(b, pf, &none, f, "IP FRAME handshake");
            return;
        }
        if (b->chain == nullptr) {
            vyn_core_count_drop(core, VYN_DROP_DISABLED_TYPE);
            return;
        }
        // The chain may change the frame in place (decryption, trailers): work on a copy with
        // room for what the chain appends, in a buffer kept from frame to frame.
        if (b->work.size() < size + 256) b->work.resize(size + 256);
        // The received bytes may lie in the library's buffer, hence the copy. The spare 256 bytes
        // mean that a frame of 1400 bytes gets at least 1656 to work in.
        memcpy(b->work.data(), frame, size);
        vyn_pf_pass_clock(b->chain);
        pthread_rwlock_rdlock(&core->rwlock);
        vyn_noise_reader_enter(b->reader);
        vyn_pf_inet(core, b->chain, reinterpret_cast<vyn_payload16 *>(b->work.data()), &none);
        vyn_noise_reader_leave(b->reader);
        pthread_rwlock_unlock(&core->rwlock);
        return;
    }
    if (type == VYN_PAYLOAD_HANDSHAKE) {
        vyn_worker *hw = core->conf->noise_worker ? core->noise_handshake_worker : nullptr;
        if (hw == nullptr) {
            vyn_core_count_drop(core, VYN_DROP_DISABLED_TYPE);
            return;
        }
        // Checked before queueing, because frames handed to a worker that is not running would sit
        // in its queue unread.
        if (vyn_worker_check(hw) == 0) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 3,
                     "data channel packet dropped as worker not running\n");
            vyn_core_count_drop(core, VYN_DROP_DISABLED_TYPE);
            return;
        }
        queue_relayed(b, hw, &none, f, "Noise handshake");
        return;
    }
    vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
}

// Life ---------------------------------------------------------------------------------------

int vyn_ws_base_init(vyn_ws_base *b, vyn_worker *w, vyn_core *core, bool server, bool own_chain,
                     lws_callback_function *cb) {
    b->core = core;
    b->worker = w;
    b->server = server;
    b->log_id = server ? VYN_LOG_ID_WS_SERVER : VYN_LOG_ID_WS_CLIENT;
    b->tag = server ? "WSServer" : "WSClient";
    const vyn_conf *conf = core->conf;
    // The intake of every sender of the instance: a burst of a TCP window must not overflow
    // it before the worker's thread has moved it to the connections' own queues.
    const uint16_t len = server ? conf->ws_server_queue_len : conf->ws_client_queue_len;
    // The configured length counts only when it is above VYN_WS_INTAKE_MASK, which acts as the
    // minimum.
    w->send_queue = vyn_worker_queue_create(core->heap, vyn_pf_slot_size(conf),
                                            len > VYN_WS_INTAKE_MASK ? len : VYN_WS_INTAKE_MASK);
    if (w->send_queue == nullptr) return -1;
    if (own_chain) {
        b->chain = vyn_pf_chain_build(core);
        if (b->chain == nullptr) return -1;
        b->reader = vyn_noise_reader_join(core);
        // A missing reader is an error only when noise encryption is configured.
        if (b->reader == nullptr && (conf->crypto & VYN_CRYPTO_NOISE) != 0) return -1;
    }
    // The table has two entries and the library reads it until one without a name, so the zeroed
    // second entry is its end mark.
    memset(b->protocols, 0, sizeof(b->protocols));
    b->protocols[0].name = "websocket_protocol";
    b->protocols[0].callback = cb;
    // No per-session memory is requested from the library, since the record is reached through the
    // opaque pointer.
    b->protocols[0].per_session_data_size = 0;
    // Room for many frames per read: a message larger than this arrives in fragments, which
    // the connection gathers.
    b->protocols[0].rx_buffer_size = VYN_WS_RX_BUFFER;
    return 0;
}

void vyn_ws_base_release(vyn_ws_base *b) {
    vyn_core *core = b->core;
    if (b->lws != nullptr) {
        // The context goes first: destroying it closes the open connections and runs their
        // callbacks, which still need the connection list and the core. Records that no callback
        // freed are deleted below.
        lws_context_destroy(b->lws);
        b->lws = nullptr;
    }
    for (vyn_ws_conn *c : b->conns) delete c;
    b->conns.clear();
    if (b->chain != nullptr) {
        vyn_pf_release(core, b->chain);
        vyn_pf_array_free(b->chain);
        b->chain = nullptr;
    }
    vyn_heap_free(core->heap, b->worker->send_queue);
    b->worker->send_queue = nullptr;
}

// One pass updates the clock, lets the worker synchronise, moves queued frames to their
// connections and then services the sockets. Library callbacks run inside lws_service on this same
// thread, which is why the connection records need no lock.
void vyn_ws_base_loop(vyn_ws_base *b, void (*pass)(vyn_ws_base *)) {
    vyn_worker *w = b->worker;
    if (b->lws != nullptr) lws_sul_schedule(b->lws, 0, &b->tick, tick_cb, LWS_US_PER_SEC);
    while (vyn_worker_running(w)) {
        // The client computes and compares its reconnect times with this value, so it must be
        // fresh before pass runs.
        vyn_worker_sync_time(&b->now_sec, &b->now_usec);
        VYN_LOGF(b->core->log, VYN_LOG_TYPE_DEBUG, b->log_id, 5,
                 "loop worker: [%s], local_uuid_conf: [%llu]\n", w->name,
                 ull(b->core->conf->node_id));
        if (b->lws == nullptr) {
            // Without a library context the worker relays nothing; it only waits for stop.
            vyn_worker_sleep(w, 1000000);
            continue;
        }
        // Cleared before the queue is drained. A frame queued after the drain then triggers a new
        // wake-up that ends the service call below; clearing the flag later could swallow that
        // wake-up and leave the frame waiting for the next tick.
        __atomic_store_n(&b->wake_pending, 0, __ATOMIC_SEQ_CST);
        pass(b);
        vyn_ws_base_drain(b);
        // A flush that failed to draw its masking keys leaves frames queued without a new writable
        // request, so the request is repeated here for connections that still hold frames.
        for (vyn_ws_conn *c : b->conns) {
            if (!c->out.empty() && c->wsi != nullptr) lws_callback_on_writable(c->wsi);
        }
        lws_service(b->lws, 0);
    }
}

// Called from other threads after they have queued a frame; the frame must be in the queue first,
// or the pass that is woken may miss it. Without a library context the thread waits in
// vyn_worker_sleep, so the worker's own wake-up is used instead.
int vyn_ws_base_notify(vyn_ws_base *b) {
    if (b->lws == nullptr) return vyn_worker_wakeup(b->worker);
    // The exchange lets the first caller since the last clearing do the wake-up, while later ones
    // return at once because the coming pass will drain their frames too.
    if (__atomic_exchange_n(&b->wake_pending, 1, __ATOMIC_SEQ_CST) == 0) lws_cancel_service(b->lws);
    return 0;
}
