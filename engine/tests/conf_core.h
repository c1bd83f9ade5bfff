// Cores built from start configurations the way an instance builds them, without starting
// anything: for the configuration readers' tests and fuzz target.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_core_conf.h"

// The node-conf members every test core shares: no tun device, a small node table, the
// control block in the test's folder, and only the workers this build has.
inline std::string test_node_conf(const std::string &folder, const std::string &extra = "") {
    return "\"ctl-block\": \"" + folder +
           "/vyn.map\", \"set-tun\": \"off\", \"max-routes\": \"16\", \"index-worker\": "
           "\"off\", \"index-service-worker\": \"off\", \"pkt-tracer-worker\": \"off\", "
           "\"discover-in-lan-worker\": \"off\", \"reassembly-worker\": \"off\"" +
           (extra.empty() ? "" : ", " + extra);
}

struct CoreDeleter {
    void operator()(vyn_core *core) const { vyn_core_release(core); }
};
using CorePtr = std::unique_ptr<vyn_core, CoreDeleter>;

// Reads node-conf and creates the core from the document, as the instance thread does.
inline CorePtr core_from_json(const std::string &text) {
    json_object *root = vyn_json_parse_text(text.c_str());
    if (root == nullptr) return nullptr;
    vyn_conf *conf = get_vyn_node_conf_from_json(root);
    vyn_core *core = conf ? vyn_core_create_form_json(conf, root) : nullptr;
    vyn_conf_free_keys(conf);
    vyn_conf_release(conf);
    json_object_put(root);
    return CorePtr(core);
}
