/*
 * Logs frames at two points of the chain and returns the stage result unchanged. The tun frame
 * stage runs before routing, so it finds the packet at a fixed offset in the frame; the network
 * forward stage takes the packet and node ids from the context. Both number their lines from the
 * module's private record.
 */
#include "vyn_pf_dump.h"

#include <arpa/inet.h>

#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_route.h"

namespace {

// Calls counted per side; each chain runs on one thread.
struct dump_priv {
    uint64_t tun_seq;
    uint64_t inet_seq;
};

// The cast matches %llu on platforms where uint64_t is unsigned long.
unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

int dump_init(vyn_core *core, vyn_pf *pf) {
    pf->priv = vyn_heap_zalloc(core->heap, sizeof(dump_priv));
    return pf->priv == nullptr ? -1 : 0;
}

int dump_nothing(vyn_core *, vyn_pf *) {
    return 0;
}

int dump_release(vyn_core *core, vyn_pf *pf) {
    vyn_heap_free(core->heap, pf->priv);
    // With a null record both logging stages return early.
    pf->priv = nullptr;
    return 0;
}

int dump_pass(vyn_core *, vyn_pf *, vyn_pf_ctx *ctx) {
    return ctx->result;
}

void text4(const uint8_t *a, char out[INET_ADDRSTRLEN]) {
    inet_ntop(AF_INET, a, out, INET_ADDRSTRLEN);
}

void text6(const uint8_t *a, char out[INET6_ADDRSTRLEN]) {
    inet_ntop(AF_INET6, a, out, INET6_ADDRSTRLEN);
}

int dump_tun_frame(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    auto *p = static_cast<dump_priv *>(pf->priv);
    if (p == nullptr || ctx->frame == nullptr) return ctx->result;
    if (!vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) return ctx->result;
    // Advances only while level 3 is on, and before the length check: if frame 7 is too short, the
    // log goes from 6 to 8.
    const uint64_t seq = ++p->tun_seq;
    const uint32_t data_len = vyn_payload16_data_len(ctx->frame);
    const uint32_t size = vyn_payload16_size(ctx->frame);
    // Guarantees at least one packet byte, so the subtraction below cannot wrap and ip[0] is
    // readable.
    if (data_len <= VYN_ROUTE_HEAD_ROOM) return ctx->result;
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(ctx->frame) + VYN_IPFRAME_HEADER;
    const uint32_t ip_size = data_len - VYN_ROUTE_HEAD_ROOM;
    const unsigned version = ip[0] >> 4;
    // A first byte of 0x45 gives version 4; 20 bytes cover both addresses, which end at offset 19.
    if (version == 4 && ip_size >= 20) {
        char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
        text4(ip + 12, s);
        text4(ip + 16, d);
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "tun seq[%lu]%s > %s out:%u\n",
                 static_cast<unsigned long>(seq), s, d, size);
    } else if (version == 6 && ip_size >= 40) {
        // The s4 and d4 texts show the last four bytes of each IPv6 address as IPv4: the source
        // starts at 8, so its tail is at 8 + 12 = 20, and the destination's at 24 + 12 = 36.
        char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN], s4[INET_ADDRSTRLEN], d4[INET_ADDRSTRLEN];
        text6(ip + 8, s);
        text4(ip + 20, s4);
        text6(ip + 24, d);
        text4(ip + 36, d4);
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "tun seq[%lu][%s][%s] > [%s][%s] out:%u\n", static_cast<unsigned long>(seq), s, s4,
                 d, d4, size);
    } else {
        // Truncated packets land here too: a 12-byte IPv4 packet prints version[4].
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "dump pf_tun_frame_cb 0x4!=ip_frame_head->version "
                 "0x6!=ip_frame_head->version version[%x]\n",
                 version);
    }
    return ctx->result;
}

int dump_inet_fwd(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx) {
    auto *p = static_cast<dump_priv *>(pf->priv);
    if (p == nullptr || ctx->frame == nullptr) return ctx->result;
    if (!vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) return ctx->result;
    const uint64_t seq = ++p->inet_seq;
    const uint32_t size = vyn_payload16_size(ctx->frame);
    const vyn_node *local = core->local_node;
    // A frame for another node is logged by its ids alone, since its packet may still be sealed
    // for that destination.
    if (local == nullptr || ctx->dst_id != local->node_id) {
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "inet dump[%lu] [%llu] < [%llu] in:%u\n", static_cast<unsigned long>(seq),
                 ull(ctx->dst_id), ull(ctx->src_id), size);
        return ctx->result;
    }
    const uint8_t *ip = ctx->ip_packet;
    // A missing or empty packet gets version 0, which leads to the last branch, where ip is not
    // read.
    const unsigned version = ip != nullptr && ctx->ip_size > 0 ? ip[0] >> 4 : 0;
    // Sized for IPv6 text, so the same buffers serve both families.
    char s[INET6_ADDRSTRLEN] = "", d[INET6_ADDRSTRLEN] = "";
    if (version == 4 && ctx->ip_size >= 20) {
        text4(ip + 16, d);
        text4(ip + 12, s);
    } else if (version == 6 && ctx->ip_size >= 40) {
        text6(ip + 24, d);
        text6(ip + 8, s);
    } else {
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "dump pf_inet_fwd_cb 0x4!=ip_frame_head->version "
                 "0x6!=ip_frame_head->version version[%x]\n",
                 version);
        return ctx->result;
    }
    vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
             "inet dump[%lu] [%llu]%s < [%llu]%s in:%u\n", static_cast<unsigned long>(seq),
             ull(ctx->dst_id), d, ull(ctx->src_id), s, size);
    return ctx->result;
}

}  // namespace

// Entries go by position: the two logging functions must stay in the tun frame and network forward
// places, as each relies on what the context holds at that stage.
const vyn_pf vyn_pf_dump = {
    "pf_dump", nullptr,   dump_init, dump_nothing,  dump_tun_frame, dump_pass,
    dump_pass, dump_pass, dump_pass, dump_inet_fwd, dump_release,
};
