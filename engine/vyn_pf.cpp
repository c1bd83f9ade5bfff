/*
 * Carries packets between the tun device and the peers through a chain of modules, each with
 * optional hooks for the frame, route and forward stages. vyn_pf_chain_build makes the chain and
 * vyn_pf_chain_attach_tun gives it its device queue and buffers. Outgoing packets go from
 * vyn_pf_tun_read through vyn_pf_tun to a peer; incoming frames go through vyn_pf_inet_opened to
 * the device or on to another peer. The hooks of one pass share a vyn_pf_ctx, which collects the
 * nodes, sizes and drop reason. The route queries at the end map an IP address to a node.
 */
#include "vyn_pf.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_drv_linux.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_offload.h"
#include "vyn_payload16.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_udp.h"
#include "vyn_unified_forwarding.h"

// Indexed by status value. The entries are null until vyn_pf_status_strings_init has run, so code
// that prints them calls it first.
const char *vyn_pf_status_strings[VYN_PF_STATUS_COUNT];
namespace {

pthread_once_t status_once = PTHREAD_ONCE_INIT;

void fill_status_strings() {
    // Position decides the text: entry i is printed for status value i, so a status added or moved
    // in the enum needs the same change here.
    static const char *const names[VYN_PF_STATUS_COUNT] = {
        "TUN_FRAME_INIT",    "TUN_FRAME_ERROR",     "TUN_FRAME_DROP",      "TUN_FRAME_NEXT",
        "TUN_FRAME_FINISH",  "TUN_ROUTE_INIT",      "TUN_ROUTE_ERROR",     "TUN_ROUTE_DROP",
        "TUN_ROUTE_NOROUTE", "TUN_ROUTE_NEXT",      "TUN_ROUTE_FINISH",    "TUN_FORWARD_INIT",
        "TUN_FORWARD_ERROR", "TUN_FORWARD_NEXT",    "TUN_FORWARD_FINISH",  "INET_FRAME_INIT",
        "INET_FRAME_ERROR",  "INET_FRAME_DROP",     "INET_FRAME_NEXT",     "INET_FRAME_FINISH",
        "INET_ROUTE_INIT",   "INET_ROUTE_ERROR",    "INET_ROUTE_DROP",     "INET_ROUTE_NEXT",
        "INET_ROUTE_FINISH", "INET_FORWARD_INIT",   "INET_FORWARD_ERROR",  "INET_FORWARD_DROP",
        "INET_FORWARD_NEXT", "INET_FORWARD_FINISH", "INET_FORWARD_TO_TUN", "INET_FORWARD_TO_INET",
    };
    for (int i = 0; i < VYN_PF_STATUS_COUNT; i++) vyn_pf_status_strings[i] = names[i];
}

unsigned long long id_of(const vyn_node *n) {
    // A missing node shows as id 0 in the log lines, so callers need no null test of their own.
    return n == nullptr ? 0ull : static_cast<unsigned long long>(n->node_id);
}

bool dumping(const vyn_core *core) {
    return core->conf->if_dump != 0;
}

// Counts a frame the chain does not carry on: under the reason a stage gave, else the one of
// the place where it stopped.
void count_drop(vyn_core *core, const vyn_pf_ctx &ctx, vyn_drop_reason otherwise) {
    // Both directions start a pass with drop_reason at -1, so a value within the range can only
    // come from a stage. The range test also keeps a stray value from being used as a reason.
    vyn_core_count_drop(core, ctx.drop_reason >= 0 && ctx.drop_reason < VYN_DROP_REASONS
                                  ? static_cast<vyn_drop_reason>(ctx.drop_reason)
                                  : otherwise);
}

void log_route(vyn_core *core, int family, const void *addr, const vyn_node *node) {
    // Tested before the address is turned into text, since this runs for every route lookup that
    // finds a node. The address is raw network-order bytes, 4 or 16 of them as family says.
    if (!vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) return;
    char text[VYN_SOCKET6_TEXT] = {0};
    if (family == AF_INET) {
        vyn_get_address4string(static_cast<const in_addr *>(addr), text, core->conf->addr_secure);
    } else {
        vyn_get_address6string(static_cast<const in6_addr *>(addr), text, core->conf->addr_secure);
    }
    vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "Route to dst ip %s nodeid %llu\n",
             text, id_of(node));
}

}  // namespace

void vyn_pf_status_strings_init() {
    // May be called any number of times and from several threads: pthread_once lets one call fill
    // the table and makes the others wait until it is done.
    pthread_once(&status_once, fill_status_strings);
}

const vyn_pf *vyn_find_pf_mod_by_name(const char *name) {
    if (name == nullptr) return nullptr;
    // The module table ends with a null pointer. Names are compared over at most VYN_PF_NAME_MAX
    // characters, so names that differ only after that count as equal and the first one wins.
    for (const vyn_pf *const *m = vyn_pf_mods; *m != nullptr; m++) {
        if (strncmp((*m)->name, name, VYN_PF_NAME_MAX) == 0) return *m;
    }
    return nullptr;
}

vyn_pf_array *vyn_pf_array_init(vyn_heap *heap, uint32_t capacity) {
    auto *chain = static_cast<vyn_pf_array *>(vyn_heap_zalloc(heap, sizeof(vyn_pf_array)));
    if (chain == nullptr) return nullptr;
    // The asked capacity can only lower the limit. vyn_pf_install relies on it to stay inside
    // mods.
    chain->capacity = capacity < VYN_PF_CHAIN_CAPACITY ? capacity : VYN_PF_CHAIN_CAPACITY;
    chain->heap = heap;
    // Queue 0 is a real queue, so the zeroed block alone would not say that no queue is read.
    chain->tun_read_queue = -1;
    return chain;
}

void vyn_pf_array_free(vyn_pf_array *chain) {
    // Frees memory only and calls no release hook: once modules have been initialised,
    // vyn_pf_release has to come first. The chain block goes last because the heap pointer is read
    // from it.
    if (chain == nullptr) return;
    vyn_coalescer_free(chain->heap, chain->coalescer);
    vyn_heap_free(chain->heap, chain->tun_read);
    vyn_heap_free(chain->heap, chain->tun_frame);
    vyn_heap_free(chain->heap, chain);
}

int vyn_pf_install(vyn_pf_array *chain, const vyn_pf *mod) {
    if (chain == nullptr || mod == nullptr || chain->count >= chain->capacity) return -1;
    // The chain gets its own copy of the module, with priv cleared, so several chains can use one
    // module and each keep separate state. Hooks are handed this copy, not the entry in the module
    // table.
    chain->mods[chain->count] = *mod;
    chain->mods[chain->count].priv = nullptr;
    chain->count++;
    return 0;
}

int vyn_pf_init(vyn_core *core, vyn_pf_array *chain) {
    // Stops at the first module that fails and leaves the earlier ones initialised; undoing them
    // is the caller's part.
    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->init != nullptr && m->init(core, m) != 0) return -1;
    }
    return 0;
}

int vyn_pf_conf(vyn_core *core, vyn_pf_array *chain) {
    // Runs as a second round after every init has succeeded, so a conf hook can count on all
    // modules of the chain being initialised.
    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->conf != nullptr && m->conf(core, m) != 0) return -1;
    }
    return 0;
}

int vyn_pf_release(vyn_core *core, vyn_pf_array *chain) {
    if (chain == nullptr) return 0;
    // Calls every release hook, also for modules whose init failed or was never reached. A release
    // hook must therefore cope with priv still being null, as vyn_pf_install left it.
    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->release != nullptr) m->release(core, m);
    }
    // With no modules left, a second release calls no hook again.
    chain->count = 0;
    return 0;
}

vyn_pf_array *vyn_pf_chain_build(vyn_core *core) {
    vyn_pf_status_strings_init();
    const vyn_conf *conf = core->conf;
    vyn_pf_array *chain = vyn_pf_array_init(core->heap, VYN_PF_CHAIN_CAPACITY);
    if (chain == nullptr) return nullptr;
    struct wanted {
        bool on;
        const char *name;
        const char *missing;
    };
    // pf_route may fill its whole array without a terminating zero. The precision stops the read
    // at the end of the array, and the extra byte leaves room for the terminator.
    char route_name[sizeof(conf->pf_route) + 1];
    snprintf(route_name, sizeof(route_name), "%.*s", static_cast<int>(sizeof(conf->pf_route)),
             conf->pf_route);
    // The order here is the order of the chain. tun_frame, tun_route, inet_route and inet_fwd
    // hooks run from first to last, tun_fwd and inet_frame hooks from last to first, so moving an
    // entry changes what each module finds in the frame. crypto is a bit mask: 0x03 installs xor
    // and then arc4, 0x05 installs xor and noise. The route module is always wanted.
    const wanted mods[] = {
        {conf->if_dump != 0, "pf_dump", "pf_dump '%s' not exist\n"},
        {conf->pf_filter != 0, "pf_filter", "pf_filter '%s' not exist\n"},
        {true, route_name, "pf_route '%s' not exist\n"},
        {(conf->crypto & 0x01) != 0, "pf_crypto_xor", "pf_crypto_xor '%s' not exist\n"},
        {(conf->crypto & 0x02) != 0, "pf_crypto_arc4", "pf_crypto_arc4 '%s' not exist\n"},
        {(conf->crypto & 0x04) != 0, "pf_crypto_noise", "pf_crypto_noise '%s' not exist\n"},
    };
    for (const wanted &w : mods) {
        if (!w.on) continue;
        const vyn_pf *m = vyn_find_pf_mod_by_name(w.name);
        if (m == nullptr) {
            // A module this build does not hold fails this instance's start, not the process.
            printf(w.missing, w.name);
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 1, w.missing, w.name);
            // No init has run at this point, so there is nothing to release and freeing the array
            // is enough.
            vyn_pf_array_free(chain);
            return nullptr;
        }
        vyn_pf_install(chain, m);
    }
    // conf is tried only when every init succeeded. Either failure releases all modules before the
    // chain is freed.
    if (vyn_pf_init(core, chain) != 0 || vyn_pf_conf(core, chain) != 0) {
        vyn_pf_release(core, chain);
        vyn_pf_array_free(chain);
        return nullptr;
    }
    return chain;
}

void vyn_pf_pass_clock(vyn_pf_array *chain) {
    // The time is read once and copied into the context of every packet that follows, which saves
    // a clock call per packet. Until this is called again the hooks keep seeing the old second,
    // and on a new chain they see 0.
    chain->now_sec = vyn_timestamp_sec();
}

// The tun device of a chain ---------------------------------------------------------------

namespace {

// The queue a packet for the device is written to. A multi-queue device hands the packets it
// sends to the queue on which it last saw their flow arrive, so the flows a peer's worker
// delivers are spread over the queues by a hash of their addresses and ports, the same both
// ways: each flow's outgoing packets are then read by one worker, and different flows by
// different ones. The queue of the delivering worker itself (own) is left to the others'
// flows: that worker opens everything its peer sends and has enough to do.
int queue_of(const vyn_core *core, const uint8_t *ip, uint32_t len, int own) {
    // Packets that cannot be hashed go to the own queue, or to queue 0 when the chain reads none.
    // 20 bytes is the smallest IPv4 header, so the fixed fields read below lie inside the packet.
    const int queues = core->tun_queues;
    const int otherwise = own > 0 ? own : 0;
    if (queues <= 1 || len < 20) return otherwise;
    uint32_t l4, a_len;
    const uint8_t *a;
    uint8_t proto;
    if ((ip[0] >> 4) == 4) {
        // The low four bits give the IPv4 header length in 32-bit words: 5 means the ports start
        // at byte 20.
        l4 = (ip[0] & 0x0fu) * 4u;
        proto = ip[9];
        a = ip + 12;
        a_len = 4;
    } else if ((ip[0] >> 4) == 6 && len >= 40) {
        // The fixed IPv6 header is 40 bytes. When an extension header follows it, proto is that
        // header's number and not 6 or 17, so the flow is spread by its addresses alone.
        l4 = 40;
        proto = ip[6];
        a = ip + 8;
        a_len = 16;
    } else {
        return otherwise;
    }
    uint32_t h = proto;
    for (uint32_t i = 0; i < a_len; i += 4) {
        uint32_t x, y;
        memcpy(&x, a + i, 4);
        memcpy(&y, a + a_len + i, 4);
        // Source and destination words are combined by XOR, which gives the same value with the
        // two swapped. This is what makes both directions of a flow hash alike; mixing them in one
        // after the other would break it. The ports below are treated the same way.
        h = (h ^ x ^ y) * 0x9e3779b1u;
    }
    // Only TCP and UDP have their ports here, and both must lie inside the packet; the header
    // length comes from the packet itself and may point past its end.
    if ((proto == 6 || proto == 17) && l4 + 4 <= len) {
        uint16_t sport, dport;
        memcpy(&sport, ip + l4, 2);
        memcpy(&dport, ip + l4 + 2, 2);
        h = (h ^ sport ^ dport) * 0x9e3779b1u;
    }
    // A chain that reads no queue of this device has none to leave out, so its flows go over all
    // of them. The upper half of the hash is used because multiplication carries the mixing
    // upward.
    if (own < 0 || own >= queues)
        return static_cast<int>((h >> 16) % static_cast<uint32_t>(queues));
    // Picks among the other queues and steps over the own one. With 4 queues and own 1, the
    // remainders 0, 1 and 2 become queues 0, 2 and 3.
    const int q = static_cast<int>((h >> 16) % static_cast<uint32_t>(queues - 1));
    return q >= own ? q + 1 : q;
}

void write_tun(vyn_core *core, int queue, const uint8_t *buf, uint32_t len) {
    // A failed write loses the packet: it is counted and not tried again.
    if (vyn_tun_write(core, queue, buf, len) < 0) vyn_core_count_drop(core, VYN_DROP_TUN_WRITE);
}

void coalesced_write(void *arg, uint8_t *buf, uint32_t len) {
    // The coalescer's way out, with the chain as its argument. The buffer starts with the
    // virtio-net header, so the queue is chosen from the IP packet behind it. Joined segments are
    // of one flow and hash like each single one, so coalescing does not move a flow to another
    // queue.
    const auto *chain = static_cast<const vyn_pf_array *>(arg);
    const int queue = queue_of(chain->tun_core, buf + VYN_VNET_HDR_LEN, len - VYN_VNET_HDR_LEN,
                               chain->tun_read_queue);
    write_tun(chain->tun_core, queue, buf, len);
}

// An IP packet a peer sent for the device, which sits in its frame behind 32 bytes that
// the chain no longer needs: the virtio-net header of a device with offloads goes there.
void deliver_tun(vyn_core *core, vyn_pf_array *chain, uint8_t *ip, uint32_t len) {
    if (chain->coalescer != nullptr) {
        // The packet may be held here rather than written; vyn_pf_tun_flush brings it out at the
        // latest.
        vyn_coalescer_add(chain->coalescer, ip, len);
    } else if ((core->tun_offload & VYN_TUN_VNET_HDR) != 0) {
        static_assert(VYN_VNET_HDR_LEN <= VYN_PAYLOAD16_HEADER_LEN + VYN_ROUTE_HEAD_ROOM);
        // An all-zero virtio-net header tells the device that this is one ordinary packet with
        // nothing left to segment or checksum. It overwrites the bytes in front of the packet, so
        // the frame cannot be sent on afterwards.
        memset(ip - VYN_VNET_HDR_LEN, 0, VYN_VNET_HDR_LEN);
        write_tun(core, queue_of(core, ip, len, chain->tun_read_queue), ip - VYN_VNET_HDR_LEN,
                  len + VYN_VNET_HDR_LEN);
    } else {
        write_tun(core, queue_of(core, ip, len, chain->tun_read_queue), ip, len);
    }
}

}  // namespace

int vyn_pf_chain_attach_tun(vyn_core *core, vyn_pf_array *chain, int read_queue, bool gather) {
    // A negative read_queue makes a chain that only writes to the device and needs no read
    // buffers. What already exists is kept on a second call. After a -1, what was allocated stays
    // with the chain until vyn_pf_array_free.
    chain->tun_core = core;
    chain->tun_read_queue = read_queue;
    if (read_queue >= 0 && chain->tun_frame == nullptr) {
        chain->tun_frame_room = core->conf->payload_block_size;
        chain->tun_frame =
            static_cast<vyn_payload16 *>(vyn_heap_alloc(chain->heap, chain->tun_frame_room));
        if (chain->tun_frame == nullptr) return -1;
        // A device with virtio-net headers can hand over far more than one frame holds, so its
        // reads get a buffer of their own and are cut into tun_frame from there.
        if ((core->tun_offload & VYN_TUN_VNET_HDR) != 0) {
            chain->tun_read = static_cast<uint8_t *>(
                vyn_heap_alloc(chain->heap, VYN_VNET_HDR_LEN + VYN_OFFLOAD_PACKET_MAX));
            if (chain->tun_read == nullptr) return -1;
        }
    }
    // Joined segments can be larger than the tunnel MTU, so packets are gathered only for a device
    // that takes TCP super-packets.
    if (gather && (core->tun_offload & VYN_TUN_OFFLOAD_TCP) != 0 && chain->coalescer == nullptr) {
        // The coalescer keeps the chain's address for its callback, so the chain must stay in
        // place for as long as the coalescer lives.
        chain->coalescer = vyn_coalescer_create(chain->heap, coalesced_write, chain);
        if (chain->coalescer == nullptr) return -1;
    }
    return 0;
}

namespace {

// The end of a run of reads that gave no packet: "nothing there" shows the device well; any
// other failure is counted and logged once for its run, until the queue reads again.
void tun_read_ended(vyn_core *core, vyn_pf_array *chain, ssize_t n, int err) {
    // With n at 0 or above, err is a leftover of some earlier call, so n is tested first.
    if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        chain->tun_failed = 0;
        return;
    }
    // The counter goes up at every failing read, the log line comes only with the first.
    // tun_failed is cleared by the next read that gives a packet or finds the queue empty.
    vyn_core_count_drop(core, VYN_DROP_TUN_READ);
    if (chain->tun_failed) return;
    chain->tun_failed = 1;
    VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 1,
             "tun read on queue %d failed: %s; read again after a pause\n", chain->tun_read_queue,
             strerror(err));
}

}  // namespace

int vyn_pf_tun_watch(const vyn_pf_array *chain, int fd) {
    // poll skips an entry whose descriptor is negative. Watching -1 while the device fails keeps a
    // broken queue from waking its worker again and again.
    return chain != nullptr && chain->tun_failed ? -1 : fd;
}

int vyn_pf_tun_read(vyn_core *core, vyn_pf_array *chain, int max) {
    // Returns the number of device reads, not of frames sent: a dropped packet counts as one read,
    // and so does a super-packet that becomes dozens of frames. A chain without a read queue or
    // frame buffer returns 0.
    const int queue = chain->tun_read_queue;
    if (queue < 0 || chain->tun_frame == nullptr) return 0;
    vyn_payload16 *frame = chain->tun_frame;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(frame);
    // The packet is placed behind the frame header and tun_head_room spare bytes, so that what
    // goes in front of it later needs no move of the packet.
    const uint32_t head = VYN_PAYLOAD16_HEADER_LEN + core->tun_head_room;
    // Room behind the packet for the relay trailer the route module may append.
    const uint32_t trailer = VYN_IPFRAME_TRAILER_MAX;
    uint32_t room = chain->tun_frame_room;
    // The size field has 16 bits, so a larger block cannot be used to its end.
    if (room > VYN_PAYLOAD16_MAX_SIZE) room = VYN_PAYLOAD16_MAX_SIZE;
    if (room < head + trailer + 1) return 0;
    // Whatever the head and the trailer leave. A room of 2048 with a head of 32 and a trailer of
    // 16 would give 2000 bytes.
    const uint32_t packet_max = room - head - trailer;
    const bool offload = (core->tun_offload & VYN_TUN_VNET_HDR) != 0 && chain->tun_read != nullptr;
    uint32_t mtu = core->conf->mtu > 0 ? static_cast<uint32_t>(core->conf->mtu) : packet_max;
    // vyn_offload_split_next needs room for a packet of mtu bytes, and packet_max is the room it
    // gets. An mtu that is not set or too large therefore becomes packet_max.
    if (mtu > packet_max) mtu = packet_max;
    int reads = 0;
    while (reads < max) {
        if (!offload) {
            const ssize_t n = vyn_tun_read(core, queue, bytes + head, packet_max);
            if (n <= 0) {
                // errno is passed on at once, before another call can change it.
                tun_read_ended(core, chain, n, errno);
                break;
            }
            chain->tun_failed = 0;
            // Counted before the size check, so a run of oversized packets still uses up max and
            // the loop ends.
            reads++;
            if (static_cast<uint64_t>(n) >= packet_max) {
                // The device hands over what fits and drops the rest: a packet that fills the
                // buffer may have been longer, and a cut packet must not travel.
                vyn_core_count_drop(core, VYN_DROP_TOO_LARGE);
                continue;
            }
            // The size covers the head as well as the packet: 1400 bytes behind a head of 32 make
            // a frame of 1432.
            vyn_payload16_set_size(frame, static_cast<uint16_t>(n + head));
            vyn_pf_tun(core, chain, frame);
            continue;
        }
        const ssize_t n =
            vyn_tun_read(core, queue, chain->tun_read, VYN_VNET_HDR_LEN + VYN_OFFLOAD_PACKET_MAX);
        if (n <= 0) {
            tun_read_ended(core, chain, n, errno);
            break;
        }
        chain->tun_failed = 0;
        reads++;
        if (n < static_cast<ssize_t>(VYN_VNET_HDR_LEN)) {
            vyn_core_count_drop(core, VYN_DROP_TRUNCATED);
            continue;
        }
        vyn_vnet_hdr h;
        // Copied out because a byte buffer promises no alignment for the header's fields.
        memcpy(&h, chain->tun_read, sizeof(h));
        vyn_split split;
        vyn_drop_reason why = VYN_DROP_NOT_IP;
        if (vyn_offload_split_start(&split, &h, chain->tun_read + VYN_VNET_HDR_LEN,
                                    static_cast<uint32_t>(n) - VYN_VNET_HDR_LEN, mtu, &why) != 0) {
            vyn_core_count_drop(core, why);
            continue;
        }
        // Every packet of the split is written into the same frame buffer. vyn_pf_tun must be done
        // with its bytes when it returns, or the next packet would overwrite one still in use.
        while (const uint32_t len = vyn_offload_split_next(&split, bytes + head, packet_max)) {
            vyn_payload16_set_size(frame, static_cast<uint16_t>(len + head));
            vyn_pf_tun(core, chain, frame);
        }
        // The packets of one read leave together, and a peer's send lock (taken with its
        // first counter) goes with them, so that the next read may be another worker's turn.
        vyn_udp_batch_flush();
    }
    return reads;
}

void vyn_pf_tun_flush(vyn_pf_array *chain) {
    // To be called when a run of incoming frames ends; without it held segments would wait for
    // later traffic of their flow.
    if (chain->coalescer != nullptr) vyn_coalescer_flush(chain->coalescer);
}

// Tun side ----------------------------------------------------------------------------------

int vyn_pf_tun(vyn_core *core, vyn_pf_array *chain, vyn_payload16 *frame) {
    // The buffer is used again for packet after packet, so both type bytes are set anew. A
    // sub_type left by the last packet's forwarding would otherwise go out with this one.
    frame->type = VYN_PAYLOAD_IP_FRAME;
    frame->sub_type = 0;
    vyn_pf_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.frame = frame;
    ctx.now_sec = chain->now_sec;
    // Zero can be a valid reason, so the cleared context needs -1 to say that no stage has given
    // one.
    ctx.drop_reason = -1;
    vyn_node *local = core->local_node;
    const bool dump = dumping(core);
    if (dump) VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "----- PF TUN BEGIN -----\n");

    int frame_status = TUN_FRAME_INIT;
    int route_status = TUN_ROUTE_INIT;
    int fwd_status = TUN_FORWARD_INIT;
    bool route_error = false;

    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->tun_frame == nullptr) continue;
        const int r = ctx.result = m->tun_frame(core, m, &ctx);
        // An error or a drop at this stage ends the pass before anything is routed or sent. The
        // two differ in the local node's counter and the status; the drop reason falls back to the
        // same value.
        if (r == VYN_PF_ERROR) {
            frame_status = TUN_FRAME_ERROR;
            if (local != nullptr) vyn_node_count(local, &vyn_node::tun_packets_error, 1);
            count_drop(core, ctx, VYN_DROP_FILTERED);
            goto end;
        }
        if (r == VYN_PF_DROP) {
            frame_status = TUN_FRAME_DROP;
            if (local != nullptr) vyn_node_count(local, &vyn_node::tun_packets_drop, 1);
            count_drop(core, ctx, VYN_DROP_FILTERED);
            goto end;
        }
        if (r == VYN_PF_NEXT) frame_status = TUN_FRAME_NEXT;
        // Finish ends the frame stage only, and routing still follows.
        if (r == VYN_PF_FINISH) {
            frame_status = TUN_FRAME_FINISH;
            break;
        }
    }

    // dst_node is null until a frame hook sets it, so the choice has to wait for that stage. It
    // must come before the route hooks, which find it in chain_fwd.
    ctx.chain_fwd = vyn_select_forward_node(core, ctx.dst_node);

    // Only an error leaves this loop. After a drop or no-route answer the later modules still run
    // and may replace the status. Whether the packet is sent is decided by ctx.fwd_node and not by
    // the status, so a route module that refuses a packet has to leave fwd_node null.
    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->tun_route == nullptr) continue;
        const int r = ctx.result = m->tun_route(core, m, &ctx);
        if (r == VYN_PF_ERROR) {
            route_status = TUN_ROUTE_ERROR;
            route_error = true;
            break;
        }
        if (r == VYN_PF_NOROUTE) route_status = TUN_ROUTE_NOROUTE;
        if (r == VYN_PF_DROP) route_status = TUN_ROUTE_DROP;
        if (r == VYN_PF_NEXT) route_status = TUN_ROUTE_NEXT;
    }

    if (!route_error && ctx.fwd_node != nullptr) {
        const uint8_t mode = core->conf->unified_forwarding;
        bool forward_stage = false;
        // The next hop is known here. A relayed frame takes the normal way in every mode, and so
        // do modes 0, 2 and anything above 4. Mode 1 tries unified forwarding first, and 3 and 4
        // use the multi-path sender. Mode 2 turns to unified forwarding only in the branch without
        // a next hop.
        if (ctx.relay || mode == 0 || mode == 2 || mode > 4) {
            forward_stage = true;
        } else if (mode == 1) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "Unified Forwarding Force src=%llu dst=%llu\n",
                     static_cast<unsigned long long>(ctx.src_id),
                     static_cast<unsigned long long>(ctx.dst_id));
            const int r = vyn_unified_forwarding_tun(core, &ctx);
            if (r >= 1) ctx.unified = 1;
            // A frame the trailer would make too large goes the normal way.
            if (r == 0) forward_stage = true;
        } else {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "Unified Forwarding Multi-path src=%llu dst=%llu\n",
                     static_cast<unsigned long long>(ctx.src_id),
                     static_cast<unsigned long long>(ctx.dst_id));
            // The multi-path sender always sends the frame (directly at least) unless it
            // fails outright; its count of relayed copies may be 0.
            if (vyn_unified_forwarding_with_multi_path_tun(core, &ctx) >= 0) ctx.unified = 1;
        }
        if (forward_stage) {
            bool send = true;
            // Runs from the last module to the first. An error keeps the frame from being sent;
            // finish skips the remaining hooks, and the frame still goes out.
            for (uint32_t k = chain->count; k-- > 0;) {
                vyn_pf *m = &chain->mods[k];
                if (m->tun_fwd == nullptr) continue;
                const int r = ctx.result = m->tun_fwd(core, m, &ctx);
                if (r == VYN_PF_ERROR) {
                    fwd_status = TUN_FORWARD_ERROR;
                    if (local != nullptr) vyn_node_count(local, &vyn_node::tun_packets_error, 1);
                    send = false;
                    break;
                }
                if (r == VYN_PF_NEXT) fwd_status = TUN_FORWARD_NEXT;
                if (r == VYN_PF_FINISH) {
                    fwd_status = TUN_FORWARD_FINISH;
                    break;
                }
            }
            if (send) {
                vyn_forward_payload_to_node(core, ctx.fwd_node, frame);
                if (local != nullptr) {
                    // The byte counters take the size of the IP packet, not of the frame, so
                    // headers added on the way do not show in them.
                    vyn_node_count(local, &vyn_node::out_bytes, ctx.ip_size);
                    vyn_node_count(local, &vyn_node::out_packets, 1);
                }
                if (ctx.dst_node != nullptr) {
                    vyn_node_count(ctx.dst_node, &vyn_node::out_bytes, ctx.ip_size);
                    vyn_node_count(ctx.dst_node, &vyn_node::out_packets, 1);
                }
                // The next hop is not the destination itself, so another node passes the packet
                // on. With dst_id 7 and next hop 9 the forward counters go up as well; with next
                // hop 7 they do not.
                const bool forwarded = ctx.dst_id != ctx.fwd_node->node_id;
                if (forwarded && local != nullptr) {
                    vyn_node_count(local, &vyn_node::fwd_out_packets, 1);
                    vyn_node_count(local, &vyn_node::fwd_out_bytes, ctx.ip_size);
                }
                if (dump) {
                    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                             forwarded ? "*>> tun payload forward to inet src=%llu dst=%llu "
                                         "fwd=%llu *>>\n"
                                       : ">>> tun payload forward to inet src=%llu dst=%llu >>>\n",
                             static_cast<unsigned long long>(ctx.src_id),
                             static_cast<unsigned long long>(ctx.dst_id), id_of(ctx.fwd_node));
                }
            }
        }
    } else if (!route_error) {
        const uint8_t mode = core->conf->unified_forwarding;
        if (mode == 1 || mode == 2) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     mode == 1 ? "Unified Forwarding Force src=%llu dst=%llu\n"
                               : "Unified Forwarding Auto src=%llu dst=%llu\n",
                     static_cast<unsigned long long>(ctx.src_id),
                     static_cast<unsigned long long>(ctx.dst_id));
            // A result of 0 or below leaves unified unset, which lets the last resort further down
            // have the packet.
            if (vyn_unified_forwarding_tun(core, &ctx) >= 1) ctx.unified = 1;
        } else if (mode == 3 || mode == 4) {
            if (vyn_unified_forwarding_with_multi_path_tun(core, &ctx) >= 0) ctx.unified = 1;
        }
    }

    if (route_status == TUN_ROUTE_ERROR) {
        if (local != nullptr) vyn_node_count(local, &vyn_node::tun_packets_error, 1);
        count_drop(core, ctx, VYN_DROP_FILTERED);
    } else if (route_status == TUN_ROUTE_DROP) {
        if (local != nullptr) vyn_node_count(local, &vyn_node::tun_packets_drop, 1);
    }
    // Reached with nothing sent: the destination is a known node, but there is no next hop and
    // unified forwarding did not take the packet. Either the universal relay gets it or it is
    // counted as having no route.
    if (!route_error && !ctx.unified && ctx.dst_node != nullptr && ctx.fwd_node == nullptr) {
        if (ctx.universal_relay) {
            vyn_send_ur0_frame(core, ctx.dst_node, frame);
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "tun try to universal relay src=%llu dst=%llu\n",
                     static_cast<unsigned long long>(ctx.src_id),
                     static_cast<unsigned long long>(ctx.dst_id));
        } else {
            count_drop(core, ctx, VYN_DROP_NO_ROUTE);
        }
    }

end:
    if (dump && vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) {
        vyn_pf_status_strings_init();
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "tun src=%llu dst=%llu fwd=%llu [%s] [%s] relay=%d,unified=%d,direct=%d,"
                 "forward=%d ip_frame_size=%u\n",
                 static_cast<unsigned long long>(ctx.src_id),
                 static_cast<unsigned long long>(ctx.dst_id), id_of(ctx.fwd_node),
                 vyn_pf_status_strings[frame_status], vyn_pf_status_strings[route_status],
                 ctx.relay, ctx.unified, ctx.direct, ctx.forward, ctx.ip_size);
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "----- PF TUN   END -----\n");
    }
    (void)fwd_status;
    // A pass that a frame hook ended returns TUN_ROUTE_INIT, because routing never began.
    return route_status;
}

// Network side --------------------------------------------------------------------------------

int vyn_pf_inet(vyn_core *core, vyn_pf_array *chain, vyn_payload16 *frame,
                const vyn_sockaddress *src) {
    // The plain entry: hooks see 0 in ctx.opened, where the other entry passes on its caller's
    // value.
    return vyn_pf_inet_opened(core, chain, frame, src, 0);
}

int vyn_pf_inet_opened(vyn_core *core, vyn_pf_array *chain, vyn_payload16 *frame,
                       const vyn_sockaddress *src, int opened) {
    vyn_pf_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.frame = frame;
    ctx.src_addr = src;
    ctx.opened = opened;
    ctx.now_sec = chain->now_sec;
    ctx.drop_reason = -1;
    vyn_node *local = core->local_node;
    const bool dump = dumping(core);
    if (dump)
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "----- PF INET BEGIN -----\n");

    int frame_status = INET_FRAME_INIT;
    int route_status = INET_ROUTE_INIT;
    int fwd_status = INET_FORWARD_INIT;
    bool stopped = false;

    // Kept because the unified handler may change the sub-type in the frame. The test below takes
    // both values, so a frame that arrived as multi-path and one that has just become so both
    // reach the multi-path handler.
    const uint8_t sub = frame->sub_type;
    int taken = 0;
    if (sub == VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED)
        taken = vyn_unified_forwarding_inet(core, &ctx);
    if (!taken && (frame->sub_type == VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED_MULTI ||
                   sub == VYN_PAYLOAD_SUB_TYPE_IPFRAME_UNIFIED_MULTI)) {
        taken = vyn_unified_forwarding_multi_path_inet(core, &ctx);
    }
    // The handler has dealt with the frame. No hook runs, no drop is counted since stopped is
    // still false, and the caller gets INET_FORWARD_INIT.
    if (taken) goto end;

    // The reverse of the tun_frame order: the module that comes last in the chain is the first to
    // see a frame from the network.
    for (uint32_t k = chain->count; k-- > 0;) {
        vyn_pf *m = &chain->mods[k];
        if (m->inet_frame == nullptr) continue;
        const int r = ctx.result = m->inet_frame(core, m, &ctx);
        if (r == VYN_PF_ERROR) {
            frame_status = INET_FRAME_ERROR;
            if (local != nullptr) vyn_node_count(local, &vyn_node::udp_packets_error, 1);
            // Only noted here. The drop itself is counted once behind the end label, for all three
            // stages together.
            stopped = true;
            break;
        }
        if (r == VYN_PF_DROP) {
            frame_status = INET_FRAME_DROP;
            if (local != nullptr) vyn_node_count(local, &vyn_node::udp_packets_drop, 1);
            stopped = true;
            break;
        }
        if (r == VYN_PF_NEXT) frame_status = INET_FRAME_NEXT;
        if (r == VYN_PF_FINISH) {
            frame_status = INET_FRAME_FINISH;
            break;
        }
    }
    if (stopped) goto end;

    ctx.chain_fwd = vyn_select_forward_node(core, ctx.dst_node);

    // Unlike on the tun side, a drop ends the pass here and finish ends the stage.
    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->inet_route == nullptr) continue;
        const int r = ctx.result = m->inet_route(core, m, &ctx);
        if (r == VYN_PF_ERROR) {
            route_status = INET_ROUTE_ERROR;
            if (local != nullptr) vyn_node_count(local, &vyn_node::udp_packets_error, 1);
            stopped = true;
            break;
        }
        if (r == VYN_PF_DROP) {
            route_status = INET_ROUTE_DROP;
            if (local != nullptr) vyn_node_count(local, &vyn_node::udp_packets_drop, 1);
            stopped = true;
            break;
        }
        if (r == VYN_PF_NEXT) route_status = INET_ROUTE_NEXT;
        if (r == VYN_PF_FINISH) {
            route_status = INET_ROUTE_FINISH;
            break;
        }
    }
    if (stopped) goto end;

    // These hooks run from first to last, while the tun side runs its forward hooks the other way
    // round.
    for (uint32_t i = 0; i < chain->count; i++) {
        vyn_pf *m = &chain->mods[i];
        if (m->inet_fwd == nullptr) continue;
        const int r = ctx.result = m->inet_fwd(core, m, &ctx);
        if (r == VYN_PF_ERROR) {
            fwd_status = INET_FORWARD_ERROR;
            if (local != nullptr) vyn_node_count(local, &vyn_node::udp_packets_error, 1);
            stopped = true;
            break;
        }
        if (r == VYN_PF_DROP) {
            fwd_status = INET_FORWARD_DROP;
            if (local != nullptr) vyn_node_count(local, &vyn_node::udp_packets_drop, 1);
            stopped = true;
            break;
        }
        if (r == VYN_PF_NEXT) fwd_status = INET_FORWARD_NEXT;
        if (r == VYN_PF_FINISH) {
            fwd_status = INET_FORWARD_DONE;
            break;
        }
    }
    // The branches below use src_node without a test, so a frame whose sender no hook has tied to
    // a node must not get there.
    if (stopped || ctx.src_node == nullptr) goto end;

    // A packet for the device while activate_tun is off fits neither branch and is counted as
    // having no route.
    if (ctx.direction == VYN_PF_TO_TUN && core->conf->activate_tun) {
        // The packet counts as received when it is handed over, even if the coalescer still holds
        // it.
        deliver_tun(core, chain, ctx.ip_packet, ctx.ip_size);
        if (local != nullptr) {
            vyn_node_count(local, &vyn_node::in_packets, 1);
            vyn_node_count(local, &vyn_node::in_bytes, ctx.ip_size);
        }
        vyn_node_count(ctx.src_node, &vyn_node::in_bytes, ctx.ip_size);
        vyn_node_count(ctx.src_node, &vyn_node::in_packets, 1);
        fwd_status = INET_FORWARD_TO_TUN;
        if (dump) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "<<< inet payload forward to tun src=%llu dst=%llu <<<\n",
                     static_cast<unsigned long long>(ctx.src_id),
                     static_cast<unsigned long long>(ctx.dst_id));
        }
    } else if (ctx.direction == VYN_PF_TO_INET && ctx.fwd_node != nullptr) {
        vyn_forward_payload_to_node(core, ctx.fwd_node, frame);
        if (local != nullptr) {
            // A relayed packet both arrives and leaves, so the local node counts it twice. For
            // 1400 bytes its in_bytes and out_bytes each grow by 1400, and so does out_bytes of
            // the destination.
            vyn_node_count(local, &vyn_node::out_packets, 1);
            vyn_node_count(local, &vyn_node::out_bytes, ctx.ip_size);
            vyn_node_count(local, &vyn_node::in_packets, 1);
            vyn_node_count(local, &vyn_node::in_bytes, ctx.ip_size);
        }
        if (ctx.dst_node != nullptr) {
            vyn_node_count(ctx.dst_node, &vyn_node::out_packets, 1);
            vyn_node_count(ctx.dst_node, &vyn_node::out_bytes, ctx.ip_size);
        }
        // The forward counters are for traffic of other nodes only. The sender's own incoming
        // counters are kept here too.
        if (ctx.src_node != local && local != nullptr) {
            vyn_node_count(local, &vyn_node::fwd_in_packets, 1);
            vyn_node_count(local, &vyn_node::fwd_in_bytes, ctx.ip_size);
            vyn_node_count(local, &vyn_node::fwd_out_packets, 1);
            vyn_node_count(local, &vyn_node::fwd_out_bytes, ctx.ip_size);
            vyn_node_count(ctx.src_node, &vyn_node::in_bytes, ctx.ip_size);
            vyn_node_count(ctx.src_node, &vyn_node::in_packets, 1);
        }
        fwd_status = INET_FORWARD_TO_INET;
        if (dump) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                     "<*< inet payload forward to inet src=%llu dst=%llu fwd=%llu >*>\n",
                     static_cast<unsigned long long>(ctx.src_id),
                     static_cast<unsigned long long>(ctx.dst_id), id_of(ctx.fwd_node));
        }
    } else {
        count_drop(core, ctx, VYN_DROP_NO_ROUTE);
    }

end:
    if (stopped) {
        // Used when no hook left a reason of its own: an error counts as a bad header, a plain
        // drop as filtered.
        const bool error = frame_status == INET_FRAME_ERROR || route_status == INET_ROUTE_ERROR ||
                           fwd_status == INET_FORWARD_ERROR;
        count_drop(core, ctx, error ? VYN_DROP_BAD_HEADER : VYN_DROP_FILTERED);
    }
    if (dump && vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) {
        vyn_pf_status_strings_init();
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3,
                 "inet src=%llu dst=%llu fwd=%llu [%s] [%s] [%s] ip_frame_size=%u\n",
                 static_cast<unsigned long long>(ctx.src_id),
                 static_cast<unsigned long long>(ctx.dst_id), id_of(ctx.fwd_node),
                 vyn_pf_status_strings[frame_status], vyn_pf_status_strings[route_status],
                 vyn_pf_status_strings[fwd_status], ctx.ip_size);
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "----- PF INET END -----\n");
    }
    // The earliest stage that stopped the frame decides the result. A drop while routing returns
    // INET_ROUTE_DROP, though fwd_status still holds its initial value.
    if (frame_status == INET_FRAME_ERROR || frame_status == INET_FRAME_DROP) return frame_status;
    if (route_status == INET_ROUTE_ERROR || route_status == INET_ROUTE_DROP) return route_status;
    return fwd_status;
}

// Route queries ------------------------------------------------------------------------------

vyn_node *vyn_query_subnet_router(vyn_core *core, const uint8_t key[4]) {
    // The key is a network address with its host bytes at zero. A missing map, an unknown network
    // and an empty list all give null, which lets vyn_query_route4 try a wider network.
    if (core->subnet_router_map == nullptr) return nullptr;
    vyn_kv32 *kv = vyn_hash32_get(core->subnet_router_map, key, 4);
    if (kv == nullptr) return nullptr;
    auto *list = static_cast<vyn_subnet_router_list *>(vyn_kv32_get_value(kv));
    if (list == nullptr) return nullptr;
    vyn_node *unreachable = nullptr;
    // Returns a node only when it is connected. A known node without a connection is remembered
    // instead, and the last one seen is the fallback when no router is connected. Id 0 is an empty
    // slot.
    auto check = [&](uint64_t id) -> vyn_node * {
        if (id == 0) return nullptr;
        vyn_node *n = vyn_node_find(core, id);
        if (n == nullptr) return nullptr;
        if (vyn_node_connection_status(n) == VYN_NODE_CONNECTED) return n;
        unreachable = n;
        return nullptr;
    };
    if (core->conf->subnet_router_mode == 0) {
        // Mode 0 stays with the router chosen last for as long as it is connected, and otherwise
        // takes the first connected one in list order. The choice is stored as an id and looked up
        // each time, so a node that has left the table is simply not found.
        const uint64_t last = list->last_chosen;
        if (last != 0) {
            vyn_node *n = vyn_node_find(core, last);
            if (n != nullptr && vyn_node_connection_status(n) == VYN_NODE_CONNECTED) return n;
        }
        for (int i = 0; i < VYN_SUBNET_ROUTERS; i++) {
            if (vyn_node *n = check(list->node_ids[i])) {
                list->last_chosen = n->node_id;
                return n;
            }
        }
        return unreachable;
    }
    // Other modes search from the cursor and wrap around: with four slots and a start of 2 the
    // order is 2, 3, 0, 1. The cursor is left on the router found, so this search alone does not
    // move on while that router stays connected.
    const int start = list->cursor < 0 || list->cursor >= VYN_SUBNET_ROUTERS ? 0 : list->cursor;
    for (int k = 0; k < VYN_SUBNET_ROUTERS; k++) {
        const int i = (start + k) % VYN_SUBNET_ROUTERS;
        if (vyn_node *n = check(list->node_ids[i])) {
            list->cursor = i;
            list->last_chosen = n->node_id;
            return n;
        }
    }
    return unreachable;
}

vyn_node *vyn_query_route4(vyn_core *core, const uint8_t addr[4]) {
    // An exact tunnel address wins. Next come the subnet routers for the 24-, 16- and 8-bit
    // networks, and last the subnet maps in the same order. For the bytes 10, 1, 2, 3 the keys are
    // 10 1 2 0, then 10 1 0 0, then 10 0 0 0.
    vyn_node *n = vyn_node_map_get(core->tun4_map, addr, 4);
    if (n == nullptr) {
        const uint8_t keys[3][4] = {
            {addr[0], addr[1], addr[2], 0}, {addr[0], addr[1], 0, 0}, {addr[0], 0, 0, 0}};
        for (const auto &k : keys) {
            // All three widths are tried before any subnet map, so a router for an 8-bit network
            // goes before a 24-bit entry in subnet_c_map. A router that is known but not connected
            // ends the search as well.
            n = vyn_query_subnet_router(core, k);
            if (n != nullptr) break;
        }
        if (n == nullptr) {
            const vyn_hash32_map *maps[3] = {core->subnet_c_map, core->subnet_b_map,
                                             core->subnet_a_map};
            // The maps stand in the order of keys, so index i pairs each map with the key of its
            // own width.
            for (int i = 0; i < 3 && n == nullptr; i++) n = vyn_node_map_get(maps[i], keys[i], 4);
        }
    }
    if (n != nullptr) log_route(core, AF_INET, addr, n);
    return n;
}

vyn_node *vyn_query_route6(vyn_core *core, const uint8_t addr[16]) {
    if (vyn_log_enabled(core->log, VYN_LOG_ID_PF, 3)) {
        char text[VYN_ADDRESS6_TEXT] = {0};
        vyn_get_address6string(reinterpret_cast<const in6_addr *>(addr), text,
                               core->conf->addr_secure);
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 3, "Query for ipv6 address :%s\n",
                 text);
    }
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Multicast, everything from fe80 up to feff (which takes in link-local), IPv4-mapped and
    // loopback addresses belong to no single peer and get no route.
    if (addr[0] == 0xff) return nullptr;
    if (addr[0] == 0xfe && (addr[1] & 0x80) != 0) return nullptr;
    if (memcmp(addr, mapped_prefix, sizeof(mapped_prefix)) == 0) return nullptr;
    if (memcmp(addr, loopback, sizeof(loopback)) == 0) return nullptr;
    // Only an exact tunnel address matches; IPv6 has no search by subnet like the one for IPv4.
    vyn_node *n = vyn_node_map_get(core->tun6_map, addr, 16);
    if (n != nullptr) log_route(core, AF_INET6, addr, n);
    return n;
}
