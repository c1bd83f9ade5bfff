/*
 * Runs the engine's own node-conf reader over a start configuration and reports which signature
 * keys it took. Text that does not parse, or that yields no record, leaves every field zero.
 */
#include "vyn_engine_testing.h"

#include <json-c/json.h>

#include "vyn_conf.h"

struct vyn_testing_pqc_sign_keys vyn_testing_read_pqc_sign_keys(const char *text) {
    vyn_testing_pqc_sign_keys keys{};
    json_object *root = json_tokener_parse(text);
    if (!root) return keys;
    if (vyn_conf *conf = get_vyn_node_conf_from_json(root)) {
        keys.read = 1;
        keys.public_loaded = conf->pqc_sign_public_key_loaded != 0;
        keys.public_length = conf->pqc_sign_public_key_len;
        keys.private_length = conf->pqc_sign_private_key_len;
        // The flag and lengths are copied out before this point, because conf is given up here.
        vyn_conf_free_keys(conf);
        vyn_conf_release(conf);
    }
    json_object_put(root);
    return keys;
}
