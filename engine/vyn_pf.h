// The packet-filter chain: every IP packet between the tun device and the peers passes the
// installed modules (route, filter, ciphers, dump). Each module has init, conf and release and
// up to six stage callbacks: three for a packet read from the tun device (frame, route,
// forward) and three for a frame from a peer. vyn_pf_tun and vyn_pf_inet run the stages in
// their fixed orders, keep the node counters, and send the result to a peer or write it to the
// tun device. One chain is used by one thread only; what modules share lives in the core.
#pragma once

#include <cstdint>

#include "vyn_pf_ctx.h"
#include "vyn_wire.h"

struct vyn_core;
struct vyn_heap;
struct vyn_node;

// Stage results of every callback. Other values are ignored: the stage goes on.
enum : int {
    VYN_PF_NEXT = 0,
    VYN_PF_FINISH = 1,
    VYN_PF_DROP = 2,
    VYN_PF_NOROUTE = 3,
    VYN_PF_ERROR = 255,
};

// Stage status values, numbered as in vyn_pf_status_strings.
enum vyn_pf_status : int {
    TUN_FRAME_INIT = 0,
    TUN_FRAME_ERROR,
    TUN_FRAME_DROP,
    TUN_FRAME_NEXT,
    TUN_FRAME_FINISH,
    TUN_ROUTE_INIT,
    TUN_ROUTE_ERROR,
    TUN_ROUTE_DROP,
    TUN_ROUTE_NOROUTE,
    TUN_ROUTE_NEXT,
    TUN_ROUTE_FINISH,
    TUN_FORWARD_INIT,
    TUN_FORWARD_ERROR,
    TUN_FORWARD_NEXT,
    TUN_FORWARD_FINISH,
    INET_FRAME_INIT,
    INET_FRAME_ERROR,
    INET_FRAME_DROP,
    INET_FRAME_NEXT,
    INET_FRAME_FINISH,
    INET_ROUTE_INIT,
    INET_ROUTE_ERROR,
    INET_ROUTE_DROP,
    INET_ROUTE_NEXT,
    INET_ROUTE_FINISH,
    INET_FORWARD_INIT,
    INET_FORWARD_ERROR,
    INET_FORWARD_DROP,
    INET_FORWARD_NEXT,
    INET_FORWARD_DONE,  // the network forward stage finished (no name of its own)
    INET_FORWARD_TO_TUN,
    INET_FORWARD_TO_INET,
    VYN_PF_STATUS_COUNT,
};
extern const char *vyn_pf_status_strings[VYN_PF_STATUS_COUNT];
void vyn_pf_status_strings_init();

struct vyn_pf;
typedef int (*vyn_pf_setup_fn)(vyn_core *core, vyn_pf *pf);
typedef int (*vyn_pf_stage_fn)(vyn_core *core, vyn_pf *pf, vyn_pf_ctx *ctx);

// A module record; each chain holds its own copies. A null callback is skipped.
struct vyn_pf {
    const char *name;
    void *priv;  // the module's state in this chain (null in vyn_pf_mods)
    vyn_pf_setup_fn init;
    vyn_pf_setup_fn conf;
    vyn_pf_stage_fn tun_frame;
    vyn_pf_stage_fn tun_route;
    vyn_pf_stage_fn tun_fwd;
    vyn_pf_stage_fn inet_frame;
    vyn_pf_stage_fn inet_route;
    vyn_pf_stage_fn inet_fwd;
    vyn_pf_setup_fn release;
};

constexpr uint32_t VYN_PF_CHAIN_CAPACITY = 32;
constexpr int VYN_PF_NAME_MAX = 128;

struct vyn_coalescer;

struct vyn_pf_array {
    uint32_t capacity;
    uint32_t count;
    vyn_heap *heap;
    uint64_t now_sec;  // clock of the pass that runs the chain (vyn_pf_pass_clock)
    vyn_pf mods[VYN_PF_CHAIN_CAPACITY];
    // The tun device as the chain's thread reads and writes it (vyn_pf_chain_attach_tun).
    vyn_core *tun_core;
    int tun_read_queue;        // the queue the thread reads, or -1
    uint8_t tun_failed;        // its last read failed for another reason than "nothing there"
    uint8_t *tun_read;         // a super-packet behind its virtio-net header
    vyn_payload16 *tun_frame;  // the frame of one packet while the chain carries it
    uint32_t tun_frame_room;
    vyn_coalescer *coalescer;  // null where the device takes no coalesced segments
};

// The modules this build knows, in table order, then null (vyn_mod_register).
extern const vyn_pf *const vyn_pf_mods[];

// The module record of vyn_pf_mods with that name (over at most 128 characters), or null.
const vyn_pf *vyn_find_pf_mod_by_name(const char *name);
vyn_pf_array *vyn_pf_array_init(vyn_heap *heap, uint32_t capacity);
void vyn_pf_array_free(vyn_pf_array *chain);
// 0, or -1 when the chain is full.
int vyn_pf_install(vyn_pf_array *chain, const vyn_pf *mod);
int vyn_pf_init(vyn_core *core, vyn_pf_array *chain);
int vyn_pf_conf(vyn_core *core, vyn_pf_array *chain);
int vyn_pf_release(vyn_core *core, vyn_pf_array *chain);
// Builds the chain of the configuration: dump, filter, the route module, the cipher modules,
// then init and conf. Null after "pf_route '%s' not exist\n" (or the filter's line) when a
// module that the configuration names is not in this build, and when memory runs out.
vyn_pf_array *vyn_pf_chain_build(vyn_core *core);

// Reads the clock once for the frames of one pass of the chain's thread; modules measure
// time spans (the route module's last-relay window) with it.
void vyn_pf_pass_clock(vyn_pf_array *chain);

// The tun device of a thread's chain, once the device is open: the thread reads queue
// read_queue (-1: none), with room for whole super-packets, and, with gather, where the device
// takes coalesced segments, the chain gathers the runs of segments it delivers (a thread that
// handles only lone frames does not). 0, or -1 when memory runs out.
int vyn_pf_chain_attach_tun(vyn_core *core, vyn_pf_array *chain, int read_queue, bool gather);
// Reads up to max times from the chain's queue and runs every packet read through the tun
// side: a super-packet is cut into packets of the tunnel MTU first (vyn_offload.h), and its
// frames leave together before the next read. The number of reads that gave a packet. A read
// that fails for another reason than "nothing there" is counted (VYN_DROP_TUN_READ), logged
// once until the queue reads again, and marks the device failed (vyn_pf_tun_watch).
int vyn_pf_tun_read(vyn_core *core, vyn_pf_array *chain, int max);
// The descriptor a thread that reads the chain's queue waits on: fd, or -1 while the device is
// failed. A descriptor in error polls ready for ever (POLLERR is reported whatever was asked),
// so such a thread waits out its own period instead and reads the device again after it.
int vyn_pf_tun_watch(const vyn_pf_array *chain, int fd);
// Writes the segments the chain gathered for the device; the chain's thread calls it at the
// end of every pass.
void vyn_pf_tun_flush(vyn_pf_array *chain);

// A packet read from the tun device: the frame's data holds the head room, then the packet.
// Returns the final status of the route stage (TUN_ROUTE_*), for tests and the dump lines.
int vyn_pf_tun(vyn_core *core, vyn_pf_array *chain, vyn_payload16 *frame);
// A frame from a peer with the datagram's source address (zero for websocket frames).
// Returns the status of the stage that stopped the frame, else the forward stage's final one
// (INET_*).
int vyn_pf_inet(vyn_core *core, vyn_pf_array *chain, vyn_payload16 *frame,
                const vyn_sockaddress *src);
// The same for a frame that another worker has opened ahead (opened: as vyn_pf_ctx::opened).
int vyn_pf_inet_opened(vyn_core *core, vyn_pf_array *chain, vyn_payload16 *frame,
                       const vyn_sockaddress *src, int opened);

// Route queries by tun address and routed subnet; callers hold the core's read lock.
vyn_node *vyn_query_route4(vyn_core *core, const uint8_t addr[4]);
vyn_node *vyn_query_route6(vyn_core *core, const uint8_t addr[16]);
vyn_node *vyn_query_subnet_router(vyn_core *core, const uint8_t key[4]);
