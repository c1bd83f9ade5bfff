// The keys of an instance: its time seed and the key files of the file-based configuration,
// worked out by vyn_keys.h from the core's own fields.
#include "vyn_core_keys.h"

#include <cstdio>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_keys.h"
#include "vyn_log.h"
#include "vyn_wipe.h"

void vyn_update_time_seed(vyn_core *core, int64_t now) {
    vyn_compute_time_seed(core->time_seed, now, core->conf->key_update_interval);
}

int32_t vyn_verify_seed_time(vyn_core *core, int64_t now) {
    return vyn_check_key_update_period(&core->key_period, now, core->conf->key_update_interval);
}

int32_t vyn_load_keypair(vyn_core *core) {
    char dir[sizeof(core->conf->conf_dir) + 1];
    snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(sizeof(core->conf->conf_dir)),
             core->conf->conf_dir);
    char path[VYN_KEY_FILE_PATH_SIZE];
    const int32_t rc = vyn_read_local_keypair(dir, core->conf->node_id, core->ed25519_private_key,
                                              core->ed25519_public_key, path);
    if (rc == VYN_KEY_FILE_OK) return 0;
    // A missing or bad local key fails this instance's start; the process goes on.
    vyn_wipe(core->ed25519_private_key, sizeof(core->ed25519_private_key));
    if (vyn_log_enabled(core->log, VYN_LOG_ID_CORE, 1)) {
        char line[VYN_KEY_FILE_PATH_SIZE + 64];
        snprintf(line, sizeof(line), vyn_key_file_error_format(rc), path);
        vyn_logf(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "%s", line);
    }
    return -1;
}

int32_t vyn_load_public_key(vyn_core *core, uint64_t node_id,
                            uint8_t public_key_out[VYN_ED25519_PUBLIC_KEY_SIZE]) {
    char dir[sizeof(core->conf->conf_dir) + 1];
    snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(sizeof(core->conf->conf_dir)),
             core->conf->conf_dir);
    char path[VYN_KEY_FILE_PATH_SIZE];
    const int32_t rc = vyn_read_peer_public_key(dir, node_id, public_key_out, path);
    if (rc == -1) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                 "vyn_load_public_key: open(%s) failed\n", path);
    }
    return rc;
}
