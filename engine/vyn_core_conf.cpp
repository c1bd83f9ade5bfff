// Core creation from the start configuration, on the instance thread before any worker runs.
#include "vyn_core_conf.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_conf_file.h"
#include "vyn_conf_peer.h"
#include "vyn_core.h"
#include "vyn_core_keys.h"
#include "vyn_ctl_block.h"
#include "vyn_drv_linux.h"
#include "vyn_instance.h"
#include "vyn_log.h"
#include "vyn_pf_crypto_noise.h"
#include "vyn_pqc_algo.h"
#include "vyn_self_test.h"
#include "vyn_time.h"

// Builds a core in stages, each resting on the one before: heap and log context, control block,
// locks, lists and maps, then the lite or the ordinary configuration, and last the tun driver and
// the workers. The stages work on the core's own copy of the configuration, which the later ones
// read with defaults and fallbacks filled in. A stage that fails hands the core to
// vyn_core_form_json_fail, which reports, releases and gives the null that is passed up. The
// signature key buffers stay outside the core until all stages have succeeded.
#define CORE_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, (level), __VA_ARGS__)

namespace {

// Node slots: "max-routes" of node-conf, 8192 when it is 0, missing or no number.
uint32_t node_slots(const vyn_conf *conf, json_object *document) {
    // These two variants get 8192 slots even when the document carries a max-routes value.
    if (conf->public_index_service || conf->lite_mode) return VYN_CORE_DEFAULT_NODES;
    json_object *node = nullptr, *routes = nullptr;
    if (!json_object_object_get_ex(document, "node-conf", &node) ||
        !json_object_object_get_ex(node, "max-routes", &routes))
        return VYN_CORE_DEFAULT_NODES;
    const auto n = static_cast<uint32_t>(json_object_get_int64(routes));
    return n == 0 ? VYN_CORE_DEFAULT_NODES : n;
}

// The verbose and trace switches raise the console and worker levels, unless the instance runs
// as a daemon.
void apply_presets(vyn_conf *c) {
    // A daemon keeps the levels its configuration gave.
    if (c->daemon) return;
    // Indexes into log_levels: the console has its own slot, the workers' slots are their log id
    // plus VYN_CONF_LOG_FIRST_ID. A log id not listed here keeps its configured level under both
    // switches.
    static const int slots[] = {VYN_CONF_LOG_CONSOLE,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_CORE,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_PF,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_MAIN_WORKER,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_NODE_WORKER,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_INDEX_WORKER,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_INDEX_SERVICE_WORKER,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_DETECT_WORKER,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_WS_CLIENT,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_WS_SERVER,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_MDS_CLIENT,
                                VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_DISCOVER_IN_LAN};
    if (is_verbose == 1) {
        for (int s : slots) c->log_levels[s] = 2;
    }
    // Tested after verbose, so with both switches set the slots end at 3, not 2.
    if (is_trace == 1) {
        for (int s : slots) c->log_levels[s] = 3;
    }
}

}  // namespace

namespace {
vyn_core *create(vyn_conf *conf, json_object *document);
}  // namespace

// The report comes before the release because the log is reached through the core. A heap is
// released directly only when there is no core: the core record is itself a block of its heap, so
// vyn_core_release covers both.
vyn_core *vyn_core_form_json_fail(vyn_core *core, vyn_heap *heap, const char *reason) {
    if (core != nullptr && core->log != nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "%s\n", reason);
    } else {
        fprintf(stderr, "vyn_core_create_form_json: %s\n", reason);
    }
    if (core != nullptr) {
        vyn_core_release(core);
    } else if (heap != nullptr) {
        vyn_heap_release(heap);
    }
    return nullptr;
}

vyn_core *vyn_core_create_form_json(vyn_conf *conf, json_object *document) {
    // The signature key buffers go to the core's copy of the record only when the core is
    // complete; a failed creation frees them here.
    vyn_conf keys{};
    // Must come before create, whose vyn_core_alloc copies the whole record: otherwise the buffers
    // would have two owners. The caller's conf gives them up even when creation then fails.
    vyn_conf_move_keys(&keys, conf);
    vyn_core *core = create(conf, document);
    if (core == nullptr) {
        vyn_conf_free_keys(&keys);
        return nullptr;
    }
    vyn_conf_move_keys(core->conf, &keys);
    // Set only after create has returned, so the driver's init call inside create runs before this
    // limit is in place.
    core->script_limit_ms = vyn_conf_script_limit_ms(document);
    return core;
}

namespace {

vyn_core *create(vyn_conf *conf, json_object *document) {
    // Creation backs out through vyn_core_release, which undoes whatever of it was done.
    vyn_core *core = vyn_core_alloc(conf, conf->max_heap_blocks, 0);
    if (core == nullptr) {
        // There is no core or heap to release yet, so both pointers go in as null and the reason
        // lands on standard error.
        char reason[96];
        snprintf(reason, sizeof reason, "malloc failed for heap (max_heap_fragment=%u)",
                 conf->max_heap_blocks);
        return vyn_core_form_json_fail(nullptr, nullptr, reason);
    }
    // From here on changes go to the core's copy; the port defaults and the KEM fallback below do
    // not reach the caller's record.
    vyn_conf *c = core->conf;
    core->log = vyn_log_ctx_create();
    if (core->log == nullptr) return vyn_core_form_json_fail(core, nullptr, "no log context");
    const uint32_t slots = node_slots(c, document);
    if (init_ctl_block(core, slots) != 0)
        return vyn_core_form_json_fail(core, nullptr, "init_ctl_block failed");
    core->enterprise_crypto = c->enterprise_crypto;
    core->enterprise_crypto_fallback = c->enterprise_crypto_fallback;
    if (vyn_core_init_locks(core) != 0)
        return vyn_core_form_json_fail(core, nullptr, "cannot create the core's locks");
    vyn_core_attach_ctl_block(core);
    if (vyn_core_create_maps(core) != 0)
        return vyn_core_form_json_fail(core, nullptr, "cannot create the core's maps");
    // Works with the key_update_interval copied from conf, as neither configuration branch has run
    // yet.
    vyn_update_time_seed(core, static_cast<int64_t>(vyn_timestamp_sec()));

    if (c->lite_mode) {
        // In both branches the presets come before setup_log_ctx, which reads the levels from c.
        apply_presets(c);
        if (vyn_config_lite(core) != 0)
            return vyn_core_form_json_fail(core, nullptr, "lite mode configuration failed");
        setup_log_ctx(c, core->log);
    } else {
        core->ctl->core->node_id = c->node_id;
        core->ctl->core->mds_forwarding = c->local_node_type;
        if (c->multi_socket) {
            c->socket6_count = 1;
            c->socket4_count = 5;
        }
        // A port of 0 counts as not set. Only the first entry of each listen list is filled: 0,
        // 7000 becomes the default port, 7000.
        if (c->ws_port6 == 0) c->ws_port6 = VYN_CONF_DEFAULT_PORT;
        if (c->ws_port4 == 0) c->ws_port4 = VYN_CONF_DEFAULT_PORT;
        if (c->listen6_ports[0] == 0) c->listen6_ports[0] = VYN_CONF_DEFAULT_PORT;
        if (c->listen4_ports[0] == 0) c->listen4_ports[0] = VYN_CONF_DEFAULT_PORT;
        apply_presets(c);
        setup_log_ctx(c, core->log);
        // Needs the lists and maps made above, and runs after setup_log_ctx so that its messages
        // follow the configured levels.
        if (get_vyn_other_config_from_json(core, document) != 0)
            return vyn_core_form_json_fail(core, nullptr,
                                           "get_vyn_other_config_from_json: !Error configuration");
    }
    CORE_LOG(3, "Rekey config: mode=%d interval=%u bytes=%llu grace=%u\n",
             static_cast<int>(c->pqc_rekey_mode), c->pqc_rekey_interval,
             static_cast<unsigned long long>(c->pqc_rekey_bytes), c->pqc_rekey_grace);

    const vyn_pqc_kem_algo_info *kem =
        vyn_pqc_kem_get_algo_info(static_cast<int32_t>(c->pqc_kem_algo_type));
    if (kem == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                 "KEM algorithm config invalid, falling back to default\n");
        // An unknown type does not fail the creation. The replacement must be stored in c because
        // the frame size further down is worked out from it.
        c->pqc_kem_algo_type = VYN_PQC_KEM_KYBER_768;
    } else {
        CORE_LOG(3, "KEM algorithm config: %s (type=%d, pk=%zu, ct=%zu)\n", kem->name,
                 static_cast<int>(c->pqc_kem_algo_type), static_cast<size_t>(kem->public_key_size),
                 static_cast<size_t>(kem->ciphertext_size));
    }

    vyn_noise_clamp_mtu(core);
    log_out_description(core->log);
    // The configuration branch must have put the local public keys into the core by now, since
    // this call copies them to the CORE zone.
    vyn_core_finish_ctl_block(core);
    // Keeps at most 255 characters, and comes before the driver's init, which is handed only the
    // core.
    snprintf(core->if_name, 256, "%s", c->if_name);
    // A configuration branch can succeed without setting a local node; that is caught here, before
    // the driver or a worker exists.
    if (core->local_node == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "local node is miss\n");
        return vyn_core_form_json_fail(core, nullptr, "local node is miss");
    }
    // The driver table is set even with the tun device switched off; only init depends on
    // activate_tun.
    core->tun_drv = &vyn_tun_drv_linux;
    if (c->activate_tun) core->tun_drv->init(core);

    core->pqc_max_frame_size = vyn_pqc_max_frame_size(static_cast<uint8_t>(c->pqc_ds_algo_type),
                                                      static_cast<int32_t>(c->pqc_kem_algo_type));
    CORE_LOG(3, "pqc_max_frame_size=%zu (ds_algo=%u kem_algo=%u)\n",
             static_cast<size_t>(core->pqc_max_frame_size), c->pqc_ds_algo_type,
             c->pqc_kem_algo_type);

    // Comes last because the switches in c decide which workers are made. They are only created
    // here; vyn_core_start sets them running.
    if (vyn_core_create_workers(core) != 0)
        return vyn_core_form_json_fail(core, nullptr, "cannot create the workers");
    return core;
}

}  // namespace
