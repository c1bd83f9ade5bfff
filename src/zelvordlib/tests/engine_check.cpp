#include "engine_check.h"

#include <json-c/json.h>

#include "vyn_conf.h"

namespace zelvor::test {

int EngineValidate(const std::string &text) {
    return validate_json(text.c_str());
}

EnginePqcKeys EngineReadPqcKeys(const std::string &text) {
    EnginePqcKeys keys;
    json_object *root = json_tokener_parse(text.c_str());
    if (!root) return keys;
    if (vyn_conf *conf = get_vyn_node_conf_from_json(root)) {
        keys.read = true;
        keys.publicLoaded = conf->pqc_sign_public_key_loaded != 0;
        keys.publicLength = conf->pqc_sign_public_key_len;
        keys.privateLength = conf->pqc_sign_private_key_len;
        vyn_conf_free_keys(conf);
        vyn_conf_release(conf);
    }
    json_object_put(root);
    return keys;
}

}  // namespace zelvor::test
