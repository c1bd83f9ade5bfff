// The websocket relay server worker ("ws_server_worker"): accepts the connections of relay
// clients, maps each to the node its auth frame proves, hands the frames it receives to the
// packet-filter chain or the handshake worker, and writes the frames queued for a node on that
// node's connection.
#include <arpa/inet.h>
#include <libwebsockets.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ed25519/ed25519.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_worker.h"
#include "vyn_ws_internal.h"

// A node's signed auths are judged against its own earlier ones only, never against our clock
// (clocks of nodes differ): the floor lives while the node's connection is open and goes when
// it closes, so a node whose clock stepped back gets in again once it reconnects.
struct vyn_ws_auth_floor {
    uint64_t node_id;  // the node of the slot when the floor was set; another node starts at zero
    uint64_t stamp;    // sender clock of the newest signed auth taken
};

struct vyn_ws_server_ctx {
    vyn_ws_base base;
    std::vector<vyn_ws_auth_floor> auth_floors;  // one per node-table slot
    int port;
};

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

vyn_ws_server_ctx *ctx_of(lws *wsi) {
    return static_cast<vyn_ws_server_ctx *>(lws_context_user(lws_get_context(wsi)));
}

vyn_ws_auth_floor *floor_of(vyn_ws_server_ctx *s, vyn_core *core, const vyn_node *node) {
    const auto slot = static_cast<size_t>(node - core->nodes);
    if (slot >= s->auth_floors.size()) return nullptr;
    vyn_ws_auth_floor *f = &s->auth_floors[slot];
    if (f->node_id != node->node_id) *f = vyn_ws_auth_floor{node->node_id, 0};
    return f;
}

// Takes a connection's mapping off its node (when the node still points at it); the node's
// auth floor goes with its connection.
void unmap(vyn_ws_server_ctx *s, vyn_core *core, vyn_ws_conn *c) {
    if (c->node_id == 0) return;
    vyn_node *node = vyn_node_find(core, c->node_id);
    if (node != nullptr && vyn_ws_node_conn(node) == c) {
        __atomic_store_n(&node->ws_state, 0u, __ATOMIC_RELEASE);
        vyn_ws_node_set_conn(node, static_cast<void *>(nullptr));
        if (vyn_ws_auth_floor *f = floor_of(s, core, node)) f->stamp = 0;
    }
    c->node_id = 0;
    c->auth = 0;
}

// False when the auth is refused: the caller closes the connection.
bool handle_auth(vyn_ws_server_ctx *s, vyn_ws_conn *c, const uint8_t *msg, uint32_t size) {
    vyn_ws_base *b = &s->base;
    vyn_core *core = b->core;
    if (size != VYN_WS_AUTH_LEN && size != VYN_WS_AUTH_SIGNED_LEN) {
        vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
        return false;
    }
    const auto *a = reinterpret_cast<const vyn_ws_auth_frame *>(msg);
    const uint64_t sender = vyn_get_be64(a->sender);
    const uint64_t relay = vyn_get_be64(a->relay);
    const bool is_signed = size == VYN_WS_AUTH_SIGNED_LEN;
    pthread_rwlock_rdlock(&core->rwlock);
    vyn_node *local = core->local_node;
    vyn_node *node = vyn_node_find(core, sender);
    vyn_drop_reason refused = VYN_DROP_REASONS;
    if (local == nullptr || relay != local->node_id) {
        refused = VYN_DROP_NOT_FOR_US;
    } else if (node == nullptr || node == local) {
        refused = VYN_DROP_UNKNOWN_NODE;
    } else if (is_signed) {
        const uint64_t stamp = vyn_get_be64(a->stamp);
        vyn_ws_auth_floor *f = floor_of(s, core, node);
        if (ed25519_verify(a->sig, a->sender, 24, node->public_key) != 1) {
            refused = VYN_DROP_BAD_SIGNATURE;
        } else if (f == nullptr || stamp <= f->stamp) {
            refused = VYN_DROP_REPLAY;
        } else {
            f->stamp = stamp;
        }
    } else if (core->conf->ws_refuse_unsigned_auth) {
        refused = VYN_DROP_BAD_SIGNATURE;
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 2,
                 "unsigned websocket auth of node %llu refused\n", ull(sender));
    } else {
        vyn_ws_conn *held = vyn_ws_conn_of_node(b, node);
        if (held != nullptr && held != c && held->auth == VYN_WS_AUTH_SIGNED) {
            // Anyone can send the 20 bytes: they never take a signed node's connection.
            refused = VYN_DROP_BAD_SIGNATURE;
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 2,
                     "unsigned websocket auth of node %llu ignored: the node holds a signed "
                     "connection\n",
                     ull(sender));
        } else {
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 2,
                     "websocket auth of node %llu has no signature; taken (unsigned-auth on)\n",
                     ull(sender));
        }
    }
    if (refused != VYN_DROP_REASONS) {
        pthread_rwlock_unlock(&core->rwlock);
        vyn_core_count_drop(core, refused);
        return false;
    }
    if (c->node_id != 0 && c->node_id != sender) unmap(s, core, c);
    vyn_ws_conn *old = vyn_ws_conn_of_node(b, node);
    if (old != nullptr && old != c) {
        // The node came back on a new connection: the old one serves nobody any more.
        old->node_id = 0;
        old->auth = 0;
        if (old->wsi != nullptr)
            lws_set_timeout(old->wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    }
    c->node_id = sender;
    c->auth = is_signed ? VYN_WS_AUTH_SIGNED : VYN_WS_AUTH_UNSIGNED;
    vyn_ws_node_set_conn(node, static_cast<void *>(c));
    __atomic_store_n(&node->ws_state, VYN_WS_STATE_UP, __ATOMIC_RELEASE);
    pthread_rwlock_unlock(&core->rwlock);
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 3, "node %llu authenticated (%s)\n",
             ull(sender), is_signed ? "signed" : "unsigned");
    return true;
}

int callback_server(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) {
    vyn_ws_server_ctx *s = ctx_of(wsi);
    if (s == nullptr) return lws_callback_http_dummy(wsi, reason, user, in, len);
    vyn_ws_base *b = &s->base;
    vyn_core *core = b->core;
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED: {
            char peer[64] = {0};
            lws_get_peer_simple(wsi, peer, sizeof(peer));
            VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, b->log_id, 5,
                     "WebSocket client connected\nClient connected: ip:[%s]\n", peer);
            // At the socket limit the new connection is closed: its client sees the failure.
            if (vyn_ws_conn_new(b, wsi) == nullptr) return -1;
            return 0;
        }
        case LWS_CALLBACK_CLOSED: {
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c == nullptr) return 0;
            pthread_rwlock_rdlock(&core->rwlock);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, b->log_id, 4, "wsi: [%p], node: %llu\n",
                     static_cast<void *>(wsi), ull(c->node_id));
            unmap(s, core, c);
            pthread_rwlock_unlock(&core->rwlock);
            vyn_ws_conn_free(b, c);
            return 0;
        }
        case LWS_CALLBACK_RECEIVE: {
            // What the client sends shows it alive as well as a pong would.
            lws_validity_confirmed(wsi);
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c == nullptr) return 0;
            size_t msg_len = 0;
            const uint8_t *msg =
                vyn_ws_conn_message(b, c, in, len, lws_is_final_fragment(wsi) != 0, &msg_len);
            if (msg == nullptr) return 0;
            const int rc = vyn_ws_server_handle_message(s, c, msg, msg_len);
            vyn_ws_conn_done(c);
            // A refused auth closes the connection, and the close is all the client hears.
            return rc;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            vyn_ws_conn *c = vyn_ws_conn_of(b, wsi);
            if (c == nullptr || c->auth == 0) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_DEBUG, b->log_id, 5,
                         "[DEBUG] Writable node not found wsi is 0x%p\n", static_cast<void *>(wsi));
                return 0;
            }
            vyn_ws_conn_flush(b, c);
            return 0;
        }
        default:
            break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

void server_pass(vyn_ws_base *) {}

void *server_thread(void *arg) {
    auto *w = static_cast<vyn_worker *>(arg);
    auto *s = static_cast<vyn_ws_server_ctx *>(w->ctx);
    vyn_worker_started(w);
    if (vyn_core_wait_primary(s->base.core, w)) {
        VYN_LOGF(s->base.core->log, VYN_LOG_TYPE_LOG, s->base.log_id, 1, "start %s success!\n",
                 w->name);
    }
    vyn_ws_base_loop(&s->base, server_pass);
    VYN_LOGF(s->base.core->log, VYN_LOG_TYPE_LOG, s->base.log_id, 1, "loop worker %s ended!\n",
             w->name);
    vyn_worker_leave(w);
    return nullptr;
}

void server_release(vyn_worker *w) {
    auto *s = static_cast<vyn_ws_server_ctx *>(w->ctx);
    if (s == nullptr) return;
    vyn_core *core = s->base.core;
    vyn_ws_base_release(&s->base);
    delete s;
    w->ctx = nullptr;
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_SERVER, 1, "%s release finish\n", w->name);
}

int server_init(vyn_worker *w, vyn_core *core) {
    auto *s = new vyn_ws_server_ctx();
    w->ctx = s;
    const vyn_conf *conf = core->conf;
    s->auth_floors.assign(core->node_capacity > 0 ? core->node_capacity : 1, vyn_ws_auth_floor{});
    if (vyn_ws_base_init(&s->base, w, core, true, conf->pf_worker_count == 0, callback_server) !=
        0) {
        server_release(w);
        return -1;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_SERVER, 1,
             "LWS minimal ws server with custom eventlib\n");
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER, nullptr);
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = conf->ws_port4 != 0 ? conf->ws_port4 : conf->ws_port6;
    if (conf->ws_server_if_name[0] != '\0') info.iface = conf->ws_server_if_name;
    info.protocols = s->base.protocols;
    info.user = s;
    info.gid = -1;
    info.uid = -1;
    // The service thread reads a socket into this buffer once per pass: room for a burst of
    // frames rather than two or three.
    info.pt_serv_buf_size = VYN_WS_RX_BUFFER;
    if (conf->ws_port6 == 0) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    // A client that vanished without a close would hold its node (and its auth floor) until
    // the system gave the connection up: pings find it out.
    info.retry_and_idle_policy = vyn_ws_idle_policy();
    s->base.lws = lws_create_context(&info);
    if (s->base.lws == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_WS_SERVER, 4,
                 "WebSocket Server context creation failed\n");
    } else {
        lws_vhost *vh = lws_get_vhost_by_name(s->base.lws, "default");
        s->port = vh != nullptr ? lws_get_vhost_listen_port(vh) : info.port;
    }
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_SERVER, 1, "%s init finish\n", w->name);
    return 0;
}

int server_start(vyn_worker *w) {
    return vyn_worker_spawn(w, server_thread);
}

int server_stop(vyn_worker *w) {
    auto *s = static_cast<vyn_ws_server_ctx *>(w->ctx);
    vyn_worker_request_stop(w);
    __atomic_store_n(&s->base.interrupted, 1u, __ATOMIC_SEQ_CST);
    if (s->base.lws != nullptr) lws_cancel_service(s->base.lws);
    VYN_LOGF(s->base.core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_WS_SERVER, 1, "%s stop worker\n",
             w->name);
    return 0;
}

int server_notify(vyn_worker *w) {
    return vyn_ws_base_notify(&static_cast<vyn_ws_server_ctx *>(w->ctx)->base);
}

}  // namespace

const vyn_worker vyn_ws_server_worker_mod = {"ws_server_worker", server_init, server_release,
                                             server_start,       server_stop, server_notify};

int vyn_ws_server_handle_message(vyn_ws_server_ctx *s, vyn_ws_conn *c, const uint8_t *msg,
                                 size_t len) {
    vyn_ws_base *b = &s->base;
    vyn_core *core = b->core;
    const int size = vyn_ws_message_check(msg, len, vyn_ws_frame_bound(core));
    if (size < 0) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, b->log_id, 4,
                 " ERROR - Trace type %d subtype %d len %d\n", len > 2 ? msg[2] : 0,
                 len > 3 ? msg[3] : 0, static_cast<int>(len));
        vyn_core_count_drop(core, VYN_DROP_SIZE_MISMATCH);
        return 0;
    }
    const uint8_t type = msg[2];
    if (type == VYN_PAYLOAD_WS_AUTH)
        return handle_auth(s, c, msg, static_cast<uint32_t>(size)) ? 0 : -1;
    if (c->auth == 0) {
        vyn_core_count_drop(core, VYN_DROP_UNAUTHENTICATED);
        return 0;
    }
    if (type != VYN_PAYLOAD_IP_FRAME && type != VYN_PAYLOAD_HANDSHAKE) {
        vyn_core_count_drop(core, VYN_DROP_UNKNOWN_TYPE);
        return 0;
    }
    vyn_ws_deliver(b, c, msg, static_cast<uint32_t>(size));
    return 0;
}

vyn_ws_server_ctx *vyn_ws_server_ctx_of(vyn_worker *worker) {
    return worker != nullptr ? static_cast<vyn_ws_server_ctx *>(worker->ctx) : nullptr;
}

uint64_t vyn_ws_server_auth_floor(vyn_ws_server_ctx *s, const vyn_node *node) {
    const vyn_ws_auth_floor *f =
        s != nullptr && node != nullptr ? floor_of(s, s->base.core, node) : nullptr;
    return f != nullptr ? f->stamp : 0;
}

vyn_ws_conn *vyn_ws_server_test_conn(vyn_ws_server_ctx *s) {
    vyn_worker_sync_time(&s->base.now_sec, &s->base.now_usec);
    return vyn_ws_conn_new(&s->base, nullptr);
}

void vyn_ws_server_test_conn_free(vyn_ws_server_ctx *s, vyn_ws_conn *c) {
    pthread_rwlock_rdlock(&s->base.core->rwlock);
    unmap(s, s->base.core, c);
    pthread_rwlock_unlock(&s->base.core->rwlock);
    vyn_ws_conn_free(&s->base, c);
}

uint64_t vyn_ws_conn_node(const vyn_ws_conn *c) {
    return c->node_id;
}

int vyn_ws_conn_auth(const vyn_ws_conn *c) {
    return c->auth;
}

size_t vyn_ws_conn_queued(const vyn_ws_conn *c) {
    return c->out.size();
}

void vyn_ws_server_drain(vyn_ws_server_ctx *s) {
    vyn_ws_base_drain(&s->base);
}

int vyn_ws_server_port(vyn_ws_server_ctx *s) {
    return s->base.lws != nullptr ? s->port : 0;
}
