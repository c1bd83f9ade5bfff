// Fuzz target of the select thread's datagram check and dispatch, the route module's parse of
// received IP frames (and of tun packets), and the node worker's frames. The first byte picks
// the path: bit 0 lite mode (node frames unsigned), bit 1 the rest is a tun packet rather than
// a datagram. Fragment frames go on to the reassembly worker's sessions, handshake frames to
// the handshake worker; unified-forwarding frames (sub types 4 and 8 with their trailer) to the
// receiving and relaying side of unified forwarding. Bit 3 makes the rest a datagram on the LAN
// discovery port (bit 5 puts the key512 of the node it names in place, so that the answer path
// is reached); bit 4 makes it a value of the MDS store, parsed and rewritten as the MDS client
// does. The core (local node 1,
// peers 2 to 4) lives for the whole run; it has no sockets, so nothing it decides to send leaves
// the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "vyn_address.h"
#include "vyn_binary.h"
#include "vyn_discover_in_lan_worker.h"
#include "vyn_fwd_ring.h"
#include "vyn_index_service_worker.h"
#include "vyn_index_worker.h"
#include "vyn_mds_client_worker.h"
#include "vyn_node.h"
#include "vyn_node_worker.h"
#include "vyn_noise_handshake_worker.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_primary_worker.h"
#include "vyn_reassembly_worker.h"
#include "vyn_ring_buffer_fixed.h"

namespace {

ssize_t discard(vyn_tun_dev *, const void *, size_t len) {
    return static_cast<ssize_t>(len);
}

struct Harness {
    vyn_core *core = nullptr;
    vyn_pf_array *chain = nullptr;
    vyn_node_worker_ctx *node_ctx = nullptr;
    vyn_index_worker_ctx *index_ctx = nullptr;
    vyn_index_service_ctx *service_ctx = nullptr;
    vyn_tun_drv tun = fixture::memory_tun;
    std::vector<uint8_t> lan_buffer = std::vector<uint8_t>(VYN_LAN_FRAME_BUFFER);
    vyn_discover_in_lan_ctx lan{};

    Harness() {
        tun.write = discard;
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.reassembly_worker = 1;
        conf.noise_worker = 1;
        conf.index_worker = 1;
        conf.index_service_worker = 1;
        conf.port_detect_range = 3;
        fixture::Options opt;
        opt.drv = &tun;
        for (uint64_t i = 1; i <= 4; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            p.tun6 = "fd00::" + std::to_string(i);
            if (i > 1) p.endpoint = "127.0.0.1:" + std::to_string(40000 + i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        if (core == nullptr) abort();
        core->tun_fd = -1;
        chain = vyn_pf_chain_build(core);
        node_ctx = static_cast<vyn_node_worker_ctx *>(core->node_worker->ctx);
        index_ctx = static_cast<vyn_index_worker_ctx *>(core->index_worker->ctx);
        service_ctx = static_cast<vyn_index_service_ctx *>(core->index_service_worker->ctx);
        // The fuzzed frames come from 127.0.0.1, which is the index node here, so that index
        // answers get past the address check.
        vyn_address index{};
        index.type = VYN_AF_INET;
        index.addr[0] = 127;
        index.addr[3] = 1;
        index.port = htons(40009);
        vyn_address_list_update(core->index_addresses, &index);
        // Peers in every state the route module tells apart.
        vyn_node *two = vyn_node_find(core, 2);
        vyn_node_set_udp_bits(two, VYN_UDP_REACH4);
        two->addr4.sin_family = AF_INET;
        two->addr4.sin_addr.s_addr = htonl(0x7f000001);
        two->addr4.sin_port = htons(40002);
        vyn_node_address_enter(core, two, &two->addr4);
        vyn_node *three = vyn_node_find(core, 3);
        three->relay_mode = VYN_RELAY_AUTO | VYN_RELAY_BALANCE;
        three->relay_routes[0][0] = 2;
        three->relay_routes[0][1] = 4;
        three->relay_hops[0] = 2;
        vyn_add_forward_node_ring(core, 4);
        // The handshake worker takes frames as if its thread ran (the harness turns it).
        core->noise_handshake_worker->state = 1;
        lan.core = core;
        lan.frame = reinterpret_cast<vyn_payload16 *>(lan_buffer.data());
    }
    ~Harness() {
        vyn_pf_release(core, chain);
        vyn_pf_array_free(chain);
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
    vyn_core *core = h.core;
    const uint8_t mode = data[0];
    data++;
    size--;
    core->conf->lite_mode = mode & 1;
    // Room as a queue slot has it, the relay trailer included.
    if (mode & 8) {
        std::vector<uint8_t> datagram(data, data + size);
        if ((mode & 32) && datagram.size() == sizeof(vyn_lan_discover)) {
            const uint64_t id = vyn_get_be64(datagram.data() + offsetof(vyn_lan_discover, node_id));
            if (const vyn_node *n = vyn_node_find(core, id)) {
                memcpy(datagram.data() + offsetof(vyn_lan_discover, key512), n->key512, 64);
            }
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000001);
        from.sin_port = htons(40002);
        vyn_worker_sync_time(&h.lan.now_sec, &h.lan.now_usec);
        vyn_discover_in_lan_handle(&h.lan, datagram.data(), datagram.size(), &from);
        return 0;
    }
    if (mode & 16) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        std::string value = text;
        vyn_prepare_data_node_key(core, 3, 42, &value);
        uint64_t reporter = 0, latency = 0;
        char when[32];
        for (size_t i = 0; i < 4; i++) {
            vyn_parse_data_node_key(core, text.c_str(), &reporter, &latency, when, sizeof(when), i);
            vyn_parse_data_node_key(core, value.c_str(), &reporter, &latency, when, sizeof(when),
                                    i);
        }
        return 0;
    }
    std::vector<uint8_t> slot(VYN_QUEUE_SLOT_HEADER_LEN + size + 256, 0);
    auto *s = reinterpret_cast<vyn_queue_slot *>(slot.data());
    if (mode & 2) {
        if (size + 32 > VYN_PAYLOAD16_MAX_SIZE) return 0;
        auto *f = reinterpret_cast<vyn_payload16 *>(s->frame);
        memcpy(s->frame + 32, data, size);
        vyn_payload16_set_size(f, static_cast<uint16_t>(size + 32));
        vyn_pf_tun(core, h.chain, f);
        return 0;
    }
    if (size > VYN_PAYLOAD16_MAX_SIZE) return 0;
    memcpy(s->frame, data, size);
    s->src.family = (mode & 4) ? VYN_AF_INET6 : VYN_AF_INET;
    s->src.addr.v4.sin_family = AF_INET;
    s->src.addr.v4.sin_port = htons(40002);
    s->src.addr.v4.sin_addr.s_addr = htonl(0x7f000001);
    if (vyn_primary_dispatch(core, s, static_cast<uint32_t>(size)) == 1) {
        vyn_pf_inet(core, h.chain, reinterpret_cast<vyn_payload16 *>(s->frame), &s->src);
    }
    // Node frames went to the node worker's queue: handle them as its thread would.
    vyn_ring_buffer_fixed *q = core->node_worker->receive_queue;
    while (auto *queued = static_cast<const vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(q))) {
        vyn_worker_sync_time(&h.node_ctx->now_sec, &h.node_ctx->now_usec);
        vyn_node_worker_handle(h.node_ctx, queued);
        vyn_ring_buffer_fixed_pop_submit(q);
    }
    // Fragment frames went to the reassembly worker's queue, handshake frames (and the
    // reassembled ones) to the handshake worker's.
    vyn_reassembly_worker_pass(core->reassembly_worker);
    vyn_noise_worker_turn(core->noise_handshake_worker);
    // Index frames went to the index worker's or the index service's queue.
    q = core->index_worker->receive_queue;
    while (auto *queued = static_cast<const vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(q))) {
        vyn_worker_sync_time(&h.index_ctx->now_sec, &h.index_ctx->now_usec);
        vyn_index_worker_handle(h.index_ctx, queued);
        vyn_ring_buffer_fixed_pop_submit(q);
    }
    q = core->index_service_worker->receive_queue;
    while (auto *queued = static_cast<const vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(q))) {
        vyn_worker_sync_time(&h.service_ctx->now_sec, &h.service_ctx->now_usec);
        vyn_index_service_handle(h.service_ctx, queued);
        vyn_ring_buffer_fixed_pop_submit(q);
    }
    return 0;
}
