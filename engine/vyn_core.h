// vyn_core: the record of one running engine instance; every engine operation takes it first.
// The fields are grouped as the instance uses them. The worker framework reads the worker
// pointers (null when a worker is not enabled), the core status and the log context; the
// lookup tables, sockets, tun driver and locks join the record with the modules that use them.
#pragma once

#include <cstdint>

struct vyn_heap;
struct vyn_conf;
struct vyn_ctl_block;
struct vyn_log_ctx;
struct vyn_worker;

struct vyn_core {
    // memory: the instance heap; the core record itself is its first block
    vyn_heap *heap;

    // configuration and control block
    vyn_conf *conf;
    vyn_ctl_block *ctl;

    // log
    vyn_log_ctx *log;

    // workers, null when not enabled
    vyn_worker *primary_worker;
    vyn_worker *node_worker;
    vyn_worker *index_worker;
    vyn_worker *index_service_worker;
    vyn_worker *detect_worker;
    vyn_worker *noise_handshake_worker;
    vyn_worker *ws_client_worker;
    vyn_worker *ws_server_worker;
    vyn_worker *mds_client_worker;
    vyn_worker *pkt_tracer_worker;
    vyn_worker *discover_in_lan_worker;
    vyn_worker *reassembly_worker;

    // life: both written by one thread and polled by others (atomic loads and stores)
    int status;        // 0 created, 1 started, 2 the primary loop has turned once
    int primary_stop;  // 0 run, 1 stop requested, 2 loop ended
};

inline int vyn_core_status(const vyn_core *core) {
    return __atomic_load_n(&core->status, __ATOMIC_ACQUIRE);
}
inline void vyn_core_set_status(vyn_core *core, int status) {
    __atomic_store_n(&core->status, status, __ATOMIC_RELEASE);
}
