#include "vyn_mod_register.h"

#include "vyn_detect_worker.h"
#include "vyn_discover_in_lan_worker.h"
#include "vyn_index_service_worker.h"
#include "vyn_index_worker.h"
#include "vyn_mds_client_worker.h"
#include "vyn_node_worker.h"
#include "vyn_noise_handshake_worker.h"
#include "vyn_pf_crypto_arc4.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pf_crypto_xor.h"
#include "vyn_pf_dump.h"
#include "vyn_pf_filter.h"
#include "vyn_pf_route.h"
#include "vyn_pf_worker.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_primary_worker.h"
#include "vyn_reassembly_worker.h"
#include "vyn_worker.h"
#include "vyn_ws_relay.h"

// The worker modules in search order, each as it is part of the build: primary_worker,
// index_worker, index_service_worker, detect_worker, node_worker, pf_worker,
// noise_handshake_worker, ws_client_worker, ws_server_worker, mds_client_worker,
// pkt_tracer_worker, discover_in_lan_worker, reassembly_worker.
const vyn_worker *const vyn_worker_array[] = {
    &vyn_primary_worker_mod,
    &vyn_index_worker_mod,
    &vyn_index_service_worker_mod,
    &vyn_detect_worker_mod,
    &vyn_node_worker_mod,
    &vyn_pf_worker_mod,
    &vyn_noise_handshake_worker_mod,
    &vyn_ws_client_worker_mod,
    &vyn_ws_server_worker_mod,
    &vyn_mds_client_worker_mod,
    &vyn_pkt_tracer_worker_mod,
    &vyn_discover_in_lan_worker_mod,
    &vyn_reassembly_worker_mod,
    nullptr,  // the end
};

// The packet-filter modules in table order, each as it is part of the build: pf_dump,
// pf_filter, pf_route, pf_crypto_xor, pf_crypto_arc4, pf_crypto_noise.
const vyn_pf *const vyn_pf_mods[] = {
    &vyn_pf_dump,        &vyn_pf_filter,       &vyn_pf_route, &vyn_pf_crypto_xor,
    &vyn_pf_crypto_arc4, &vyn_pf_crypto_noise, nullptr,
};
