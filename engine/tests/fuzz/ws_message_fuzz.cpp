// Fuzz target of the websocket relay server's handling of a client's messages: the size check
// against the message length, the auth frame (signed and unsigned), and the IP and handshake
// frames it hands on. The first byte picks the connection: bit 0 one that authenticated as
// node 2 when the harness was made, otherwise a new one that has not authenticated. The relay
// (node 1, peers 2 to 4) lives for the whole run; nothing it sends leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "ed25519/ed25519.h"
#include "vyn_binary.h"
#include "vyn_node.h"
#include "vyn_time.h"
#include "vyn_worker.h"
#include "vyn_ws_relay.h"

namespace {

ssize_t discard(vyn_tun_dev *, const void *, size_t len) {
    return static_cast<ssize_t>(len);
}

struct Harness {
    vyn_core *core = nullptr;
    vyn_ws_server_ctx *ctx = nullptr;
    vyn_ws_conn *authed = nullptr;
    vyn_tun_drv tun = fixture::memory_tun;

    Harness() {
        tun.write = discard;
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.ws_server_worker = 1;
        conf.ws_port4 = 0;
        conf.ws_port6 = 0;
        fixture::Options opt;
        opt.drv = &tun;
        for (uint64_t i = 1; i <= 4; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        if (core == nullptr) abort();
        ctx = vyn_ws_server_ctx_of(core->ws_server_worker);
        if (ctx == nullptr) abort();
        // Frames for other nodes go to the relay's send queue as the running worker takes them.
        core->ws_server_worker->state = 1;
        authed = vyn_ws_server_test_conn(ctx);
        uint8_t auth[92] = {0, 92, 48, 2};
        vyn_put_be64(auth + 4, 2);
        vyn_put_be64(auth + 12, 1);
        vyn_put_be64(auth + 20, vyn_timestamp_usec());
        uint8_t pub[32], priv[64];
        fixture::node_keys(2, pub, priv);
        ed25519_sign1(auth + 28, auth + 4, 24, pub, priv);
        vyn_ws_server_handle_message(ctx, authed, auth, sizeof(auth));
        if (vyn_ws_conn_auth(authed) != VYN_WS_AUTH_SIGNED) abort();
    }
    ~Harness() {
        vyn_ws_server_test_conn_free(ctx, authed);
        core->ws_server_worker->state = 0;
        fixture::destroy(core);
    }
};

Harness &harness() {
    static Harness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Harness &h = harness();
    const bool use_authed = (data[0] & 1) != 0;
    std::vector<uint8_t> msg(data + 1, data + size);
    vyn_ws_conn *c = use_authed ? h.authed : vyn_ws_server_test_conn(h.ctx);
    if (c == nullptr) return 0;
    vyn_ws_server_handle_message(h.ctx, c, msg.data(), msg.size());
    vyn_ws_frame_destination(msg.data(), static_cast<uint32_t>(msg.size()));
    vyn_ws_server_drain(h.ctx);
    if (!use_authed) vyn_ws_server_test_conn_free(h.ctx, c);
    return 0;
}
