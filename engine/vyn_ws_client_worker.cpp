// The websocket relay client worker ("ws_client_worker"): keeps one connection to every relay
// node (letter "w") of the configuration, authenticates on it with a signed auth frame, writes
// the frames queued for the relay and hands the frames it receives to a packet-filter worker
// (its own packet-filter chain when the instance runs none) or the handshake worker: its thread
// only reads the relay, so that opening frames and writing them to the tun device run beside
// it. A lost connection is tried again after a growing back-off (5 s, 10 s, ... up to 3605 s,
// then 5 s again).
#include <arpa/inet.h>
#include <libwebsockets.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_time.h"
#include "vyn_worker.h"
#include "vyn_ws_internal.h"

namespace {

struct client_ctx {
    vyn_ws_base base;
    std::vector<vyn_ws_peer> peers;  // one per node-table slot
    bool synced;                     // the first connection sync ran
    vyn_ws_auth_frame auth_buf[2];   // LWS_PRE head room, then the frame
};

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

client_ctx *ctx_of(lws *wsi) {
    return static_cast<client_ctx *>(lws_context_user(lws_get_context(wsi)));
}

vyn_ws_peer *slot_of(client_ctx *c, const vyn_node *node) {
    const ptrdiff_t i = node - c->base.core->nodes;
    if (i < 0 || static_cast<size_t>(i) >= c->peers.size()) return nullptr;
    return &c->peers[static_cast<size_t>(i)];
}

// The worker's state of a relay (its thread only). A hot delete frees the slot and the next
// node added takes it: the back-off kept for the relay before is not the new one's.
vyn_ws_peer *peer_of(client_ctx *c, const vyn_node *node) {
    vyn_ws_peer *p = slot_of(c, node);
    if (p != nullptr && p->node_id != node->node_id) {
        p->node_id = node->node_id;
        p->reconnect_pending = 0;
        p->backoff = 0;
        p->reconnect_at = 0;
    }
    return p;
}

bool address_text(const vyn_address &a, char *out, size_t len) {
    if (a.port == 0) return false;
    if (a.type == VYN_AF_INET6) return inet_ntop(AF_INET6, a.addr, out, len) != nullptr;
    if (a.type == VYN_AF_INET) return inet_ntop(AF_INET, a.addr, out, len) != nullptr;
    return false;
}

// A relay to connect: its id and address, taken under the core's lock and used after it.
struct target {
    uint64_t id;
    vyn_address addr6;
    vyn_address addr4;
};

int do_ws_client_connect(client_ctx *cc, const target &t) {
    vyn_ws_base *b = &cc->base;
    vyn_core *core = b->core;
    vyn_ws_conn *conn = vyn_ws_conn_new(b, nullptr);
    if (conn == nullptr) return -1;
    conn->node_id = t.id;
    lws *wsi = nullptr;
    for (const vyn_address *a : {&t.addr6, &t.addr4}) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (!address_text(*a, text, sizeof(text))) continue;
        lws_client_connect_info ci;
        memset(&ci, 0, sizeof(ci));
        ci.context = b->lws;
        ci.address = text;
        ci.port = ntohs(a->port);
        ci.path = "/";
        ci.host = text;
        ci.origin = text;
        ci.protocol = "websocket_protocol";
        ci.ssl_connection = 0;
        ci.opaque_user_data = conn;
        // A relay that vanished without a close is given up within the bound, not when the
        // system gives the connection up.
        ci.retry_and_idle_policy = vyn_ws_idle_policy();
        wsi = lws_client_connect_via_info(&ci);
        if (wsi != nullptr) break;
    }
    // A connection that failed at once may already have been reported and freed.
    const bool alive = std::find(b->conns.begin(), b->conns.end(), conn) != b->conns.end();
    if (wsi == nullptr || !alive) {
        if (alive) vyn_ws_conn_free(b, conn);
        return -1;
    }
    conn->wsi = wsi;
    pthread_rwlock_rdlock(&core->rwlock);
    vyn_node *node = vyn_node_find(core, t.id);
    if (node != nullptr) {
        vyn_ws_node_set_conn(node, static_cast<void *>(conn));
        __atomic_store_n(&node->ws_state, 1u, __ATOMIC_RELEASE);
    }
    pthread_rwlock_unlock(&core->rwlock);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 5,
             "ws fwd node [%llu], wsi: [%p], connection status: in progress\n", ull(t.id),
             static_cast<void *>(wsi));
    return 0;
}

// Under the core's read lock: the relays of the forward-node ring.
template <typename Fn>
void for_relays(vyn_core *core, Fn fn) {
    for (vyn_node *n : core->fwd_ring) {
        if (n == nullptr || n->in_use == 0 || (n->type & VYN_NODE_TYPE_WS_FORWARD) == 0) continue;
        if (vyn_node_find(core, n->node_id) != n) continue;
        fn(n);
    }
}

void connect_all(client_ctx *cc, const std::vector<target> &todo, bool advance) {
    vyn_ws_base *b = &cc->base;
    for (const target &t : todo) {
        if (do_ws_client_connect(cc, t) == 0) continue;
        VYN_LOGF(b->core->log, VYN_LOG_TYPE_LOG, b->log_id, advance ? 5 : 4,
                 "ws fwd node [%llu] connection status: not connected\n", ull(t.id));
        if (!advance) continue;
        pthread_rwlock_rdlock(&b->core->rwlock);
        vyn_node *n = vyn_node_find(b->core, t.id);
        vyn_ws_peer *p = n != nullptr ? peer_of(cc, n) : nullptr;
        if (p != nullptr) {
            p->backoff = set_ws_reconn_timeout(p->backoff);
            p->reconnect_at = b->now_usec + uint64_t{p->backoff} * 1000000;
        }
        pthread_rwlock_unlock(&b->core->rwlock);
    }
}

// The connection sync: closes the relays marked for deletion, connects the others that have
// no connection.
void sync_ws_client_connection(client_ctx *cc) {
    vyn_ws_base *b = &cc->base;
    vyn_core *core = b->core;
    std::vector<target> todo;
    int closed = 0;
    pthread_rwlock_rdlock(&core->rwlock);
    pthread_mutex_lock(&core->addr_send_mutex);
    for_relays(core, [&](vyn_node *n) {
        vyn_ws_peer *p = peer_of(cc, n);
        if (p == nullptr) return;
        if (__atomic_load_n(&p->marked_delete, __ATOMIC_ACQUIRE)) {
            vyn_ws_conn *c = vyn_ws_conn_of_node(b, n);
            if (c != nullptr) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 3, "Close called for node %llu\n",
                         ull(n->node_id));
                c->node_id = 0;
                if (c->wsi != nullptr) {
                    lws_set_timeout(c->wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
                }
            }
            __atomic_store_n(&n->ws_state, 0u, __ATOMIC_RELEASE);
            vyn_ws_node_set_conn(n, static_cast<void *>(nullptr));
            p->reconnect_pending = 0;
            closed++;
            return;
        }
        if (__atomic_load_n(&n->ws_state, __ATOMIC_ACQUIRE) == 0) {
            todo.push_back({n->node_id, n->ws_addr6, n->ws_addr4});
        }
    });
    pthread_mutex_unlock(&core->addr_send_mutex);
    pthread_rwlock_unlock(&core->rwlock);
    if (closed > 0) __atomic_store_n(&b->delete_complete, 1u, __ATOMIC_SEQ_CST);
    connect_all(cc, todo, false);
}

// The relays whose back-off has run out.
void reconnect_due(client_ctx *cc) {
    vyn_ws_base *b = &cc->base;
    vyn_core *core = b->core;
    std::vector<target> todo;
    pthread_rwlock_rdlock(&core->rwlock);
    pthread_mutex_lock(&core->addr_send_mutex);
    for_relays(core, [&](vyn_node *n) {
        vyn_ws_peer *p = peer_of(cc, n);
        if (p == nullptr || !p->reconnect_pending || p->marked_delete) return;
        // The wait is kept on the wall clock: when that clock steps back, a due time further
        // off than the whole back-off is counted again from now, not waited out for the step.
        const uint64_t wait = uint64_t{p->backoff} * 1000000;
        if (p->reconnect_at > b->now_usec + wait) p->reconnect_at = b->now_usec + wait;
        if (__atomic_load_n(&n->ws_state, __ATOMIC_ACQUIRE) != 0 || b->now_usec < p->reconnect_at)
            return;
        todo.push_back({n->node_id, n->ws_addr6, n->ws_addr4});
    });
    pthread_mutex_unlock(&core->addr_send_mutex);
    pthread_rwlock_unlock(&core->rwlock);
    if (!todo.empty()) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 5, "reconnect_cb started\n");
    }
    connect_all(cc, todo, true);
}

void client_pass(vyn_ws_base *b) {
    auto *cc = reinterpret_cast<client_ctx *>(b);
    // A deletion carried out waits for the hot update to see it before anything else syncs.
    if (__atomic_load_n(&b->delete_complete, __ATOMIC_SEQ_CST) == 0) {
        // Taken before the sync, so that a request made while it runs (a relay marked for
        // deletion after the sync read the table) is kept for the next pass, not cleared.
        const bool interrupted = __atomic_exchange_n(&b->interrupted, 0u, __ATOMIC_SEQ_CST) != 0;
        if (!cc->synced || interrupted) {
            VYN_LOGF(b->core->log, VYN_LOG_TYPE_LOG, b->log_id, 5,
                     "WebSocket client sync connection\n");
            sync_ws_client_connection(cc);
            cc->synced = true;
        }
    }
    reconnect_due(cc);
}

// The connection of a relay ended (error, close, destroy or protocol drop).
void lost(client_ctx *cc, vyn_ws_conn *c, int reason) {
    vyn_ws_base *b = &cc->base;
    vyn_core *core = b->core;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 3, "%s\n", get_enum_string(reason));
    pthread_rwlock_rdlock(&core->rwlock);
    vyn_node *n = c->node_id != 0 ? vyn_node_find(core, c->node_id) : nullptr;
    if (n != nullptr && vyn_ws_node_conn(n) == c) {
        __atomic_store_n(&n->ws_state, 0u, __ATOMIC_RELEASE);
        vyn_ws_node_set_conn(n, static_cast<void *>(nullptr));
        vyn_ws_peer *p = peer_of(cc, n);
        if (p != nullptr && !__atomic_load_n(&p->marked_delete, __ATOMIC_ACQUIRE)) {
            p->reconnect_pending = 1;
            p->backoff = set_ws_reconn_timeout(p->backoff);
            p->reconnect_at = b->now_usec + uint64_t{p->backoff} * 1000000;
        }
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 3,
                 "fwd node uuid: [%llu], ws_connection_status: [%d]\n", ull(n->node_id), 0);
    }
    pthread_rwlock_unlock(&core->rwlock);
    vyn_ws_conn_free(b, c);
}

int callback_client(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) {
    client_ctx *cc = ctx_of(wsi);
    if (cc == nullptr) return 0;
    vyn_ws_base *b = &cc->base;
    vyn_core *core = b->core;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_WSI_DESTROY:
        case LWS_CALLBACK_CLIENT_CLOSED:
        case LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL: {
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c != nullptr) lost(cc, c, reason);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED: {
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c == nullptr) return -1;
            pthread_rwlock_rdlock(&core->rwlock);
            vyn_node *n = c->node_id != 0 ? vyn_node_find(core, c->node_id) : nullptr;
            if (n != nullptr && vyn_ws_node_conn(n) == c) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 3,
                         "connection established with ws fwd node: [%llu], wsi: [%p]\n",
                         ull(n->node_id), static_cast<void *>(wsi));
                __atomic_store_n(&n->ws_state, 2u, __ATOMIC_RELEASE);
                vyn_ws_peer *p = peer_of(cc, n);
                if (p != nullptr) {
                    p->reconnect_pending = 0;
                    p->backoff = 0;
                }
            }
            pthread_rwlock_unlock(&core->rwlock);
            vyn_ws_no_delay(wsi);
            lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c == nullptr) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 3,
                         "Writable node not found wsi is 0x%p\n", static_cast<void *>(wsi));
                return 0;
            }
            pthread_rwlock_rdlock(&core->rwlock);
            vyn_node *n = c->node_id != 0 ? vyn_node_find(core, c->node_id) : nullptr;
            const bool auth = n != nullptr && vyn_ws_node_conn(n) == c &&
                              __atomic_load_n(&n->ws_state, __ATOMIC_ACQUIRE) == 2;
            pthread_rwlock_unlock(&core->rwlock);
            if (auth) {
                auto *frame = reinterpret_cast<vyn_ws_auth_frame *>(
                    reinterpret_cast<uint8_t *>(cc->auth_buf) + LWS_PRE);
                const uint32_t flen = vyn_ws_auth_build(
                    core, c->node_id, vyn_core_node_frame_stamp(core, vyn_timestamp_usec()), frame);
                const int sent =
                    lws_write(wsi, reinterpret_cast<uint8_t *>(frame), flen, LWS_WRITE_BINARY);
                if (sent < 0 || static_cast<uint64_t>(sent) > vyn_ws_frame_bound(core)) {
                    VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1,
                             "WSClient auth frame sent=%d exceeds pqc_max_frame_size=%zu\n", sent,
                             static_cast<size_t>(vyn_ws_frame_bound(core)));
                }
                __atomic_store_n(&n->ws_state, VYN_WS_STATE_UP, __ATOMIC_RELEASE);
                if (!c->out.empty()) lws_callback_on_writable(wsi);
                return 0;
            }
            vyn_ws_conn_flush(b, c);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            lws_validity_confirmed(wsi);
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c == nullptr) return 0;
            size_t msg_len = 0;
            const uint8_t *msg =
                vyn_ws_conn_message(b, c, in, len, lws_is_final_fragment(wsi) != 0, &msg_len);
            if (msg == nullptr) return 0;
            const int size = vyn_ws_message_check(msg, msg_len, vyn_ws_frame_bound(core));
            if (size < 0) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1,
                         "[ERROR] WSClient RCV Payload Type %d , subtype %d size %d \n",
                         msg_len > 2 ? msg[2] : 0, msg_len > 3 ? msg[3] : 0,
                         static_cast<int>(msg_len));
                vyn_core_count_drop(core, VYN_DROP_SIZE_MISMATCH);
            } else if (msg[2] == VYN_PAYLOAD_IP_FRAME || msg[2] == VYN_PAYLOAD_HANDSHAKE) {
                vyn_ws_deliver(b, c, msg, static_cast<uint32_t>(size));
            } else {
                vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
            }
            vyn_ws_conn_done(c);
            return 0;
        }
        default:
            VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, b->log_id, 5,
                     "ws_client default lws_callback_reason: [%s : %d]\n", get_enum_string(reason),
                     static_cast<int>(reason));
            break;
    }
    (void)user;
    return 0;
}

void *client_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *cc = static_cast<client_ctx *>(w->ctx);
    vyn_worker_started(w);
    if (vyn_core_wait_primary(cc->base.core, w)) {
        VYN_LOGF(cc->base.core->log, VYN_LOG_TYPE_LOG, cc->base.log_id, 1, "start %s success!\n",
                 w->name);
    }
    vyn_ws_base_loop(&cc->base, client_pass);
    VYN_LOGF(cc->base.core->log, VYN_LOG_TYPE_LOG, cc->base.log_id, 1, "loop worker %s ended!\n",
             w->name);
    vyn_worker_leave(w);
    return nullptr;
}

void client_release(vyn_worker *w) {
    auto *cc = static_cast<client_ctx *>(w->ctx);
    if (cc == nullptr) return;
    vyn_core *core = cc->base.core;
    vyn_ws_base_release(&cc->base);
    delete cc;
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_CLIENT, 1, "%s release finish\n", w->name);
}

int client_init(vyn_worker *w, vyn_core *core) {
    auto *cc = new client_ctx();
    w->ctx = cc;
    cc->peers.assign(core->node_capacity > 0 ? core->node_capacity : 1, vyn_ws_peer{});
    if (vyn_ws_base_init(&cc->base, w, core, false, core->conf->pf_worker_count == 0,
                         callback_client) != 0) {
        client_release(w);
        return -1;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_CLIENT, 1,
             "LWS minimal ws client with custom eventlib\n");
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER, nullptr);
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = cc->base.protocols;
    info.user = cc;
    info.gid = -1;
    info.uid = -1;
    // The service thread reads a socket into this buffer once per pass: room for a burst of
    // frames rather than two or three.
    info.pt_serv_buf_size = VYN_WS_RX_BUFFER;
    cc->base.lws = lws_create_context(&info);
    if (cc->base.lws == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_WS_CLIENT, 4,
                 "WebSocket context creation failed\n");
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_CLIENT, 1, "%s init finish\n", w->name);
    return 0;
}

int client_start(vyn_worker *w) {
    return vyn_worker_spawn(w, client_thread);
}

int client_stop(vyn_worker *w) {
    auto *cc = static_cast<client_ctx *>(w->ctx);
    vyn_worker_request_stop(w);
    __atomic_store_n(&cc->base.interrupted, 1u, __ATOMIC_SEQ_CST);
    if (cc->base.lws != nullptr) lws_cancel_service(cc->base.lws);
    VYN_LOGF(cc->base.core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_CLIENT, 1, "%s stop worker\n",
             w->name);
    return 0;
}

int client_notify(vyn_worker *w) {
    return vyn_ws_base_notify(&static_cast<client_ctx *>(w->ctx)->base);
}

client_ctx *client_of(vyn_worker *w) {
    if (w == nullptr || w->init != client_init) return nullptr;
    return static_cast<client_ctx *>(w->ctx);
}

}  // namespace

const vyn_worker vyn_ws_client_worker_mod = {"ws_client_worker", client_init, client_release,
                                             client_start,       client_stop, client_notify};

bool vyn_ws_client_mark_delete(vyn_worker *w, const vyn_node *node, bool marked) {
    client_ctx *cc = client_of(w);
    vyn_ws_peer *p = cc != nullptr && node != nullptr ? slot_of(cc, node) : nullptr;
    if (p == nullptr) return false;
    __atomic_store_n(&p->marked_delete, marked ? 1u : 0u, __ATOMIC_RELEASE);
    return true;
}

int vyn_ws_client_delete_wait(vyn_worker *w, uint32_t wait_ms) {
    client_ctx *cc = client_of(w);
    if (cc == nullptr) return -1;
    vyn_ws_base *b = &cc->base;
    __atomic_store_n(&b->interrupted, 1u, __ATOMIC_SEQ_CST);
    if (b->lws != nullptr) lws_cancel_service(b->lws);
    for (uint32_t waited = 0;; waited += 10) {
        if (__atomic_load_n(&b->delete_complete, __ATOMIC_SEQ_CST) != 0) return 0;
        if (waited >= wait_ms) break;
        VYN_LOGF(b->core->log, VYN_LOG_TYPE_DEBUG, b->log_id, 5,
                 "[DEBUG] Sleeping for delete complete \n");
        vyn_sleep_usec(10000);
    }
    VYN_LOGF(b->core->log, VYN_LOG_TYPE_ERROR, b->log_id, 1,
             "websocket relays not closed within %u ms: delete refused\n", wait_ms);
    vyn_ws_client_delete_done(w);
    return -1;
}

void vyn_ws_client_delete_done(vyn_worker *w) {
    client_ctx *cc = client_of(w);
    if (cc == nullptr) return;
    // The deleted relays' slots may be taken by new nodes: no mark outlives the update.
    for (vyn_ws_peer &p : cc->peers) __atomic_store_n(&p.marked_delete, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&cc->base.interrupted, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&cc->base.delete_complete, 0u, __ATOMIC_SEQ_CST);
    VYN_LOGF(cc->base.core->log, VYN_LOG_TYPE_DEBUG, cc->base.log_id, 5,
             "[DEBUG] delete in progress is reset \n");
}

void vyn_ws_client_interrupt(vyn_worker *w) {
    client_ctx *cc = client_of(w);
    if (cc == nullptr) return;
    __atomic_store_n(&cc->base.interrupted, 1u, __ATOMIC_SEQ_CST);
    if (cc->base.lws != nullptr) lws_cancel_service(cc->base.lws);
}

vyn_ws_peer *vyn_ws_client_peer(vyn_worker *w, const vyn_node *node) {
    client_ctx *cc = client_of(w);
    return cc != nullptr && node != nullptr ? peer_of(cc, node) : nullptr;
}
