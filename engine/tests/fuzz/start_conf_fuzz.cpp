// Fuzz target: a start configuration text through validation and, when it passes, through the
// readers and core creation, as an instance would take it. Everything that would reach outside
// the process (files named by the configuration, the tun device, log outputs) is pointed at a
// private folder or switched off first; so is the node table size.
#include <json-c/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_core_conf.h"

namespace {

std::string g_folder;

// Node-conf names whose values could reach outside the process or make it slow.
bool outside(const char *name) {
    static const char *const names[] = {"conf",
                                        "ctl-block",
                                        "create-ctl-block",
                                        "pid-file",
                                        "node-cache-file",
                                        "log-file-path",
                                        "log-udp4",
                                        "console-log-level",
                                        "file-log-level",
                                        "udp-log-level",
                                        "set-tun",
                                        "public-index-service",
                                        "socket-if-name",
                                        "ifname",
                                        "selftest",
                                        "verbose",
                                        "trace"};
    for (const char *n : names) {
        if (strcmp(name, n) == 0) return true;
    }
    return false;
}

void confine(json_object *root) {
    json_object *node = nullptr;
    if (!json_object_object_get_ex(root, "node-conf", &node)) {
        node = json_object_new_object();
        json_object_object_add(root, "node-conf", node);
    }
    std::vector<std::string> drop;
    json_object_object_foreach(node, key, value) {
        (void)value;
        const char *name = vyn_conf_node_key_name(key);
        if ((name && outside(name)) || strcmp(key, "max-routes") == 0) drop.push_back(key);
    }
    for (const std::string &key : drop) json_object_object_del(node, key.c_str());
    const std::string map = g_folder + "/vyn.map";
    json_object_object_add(node, "ctl-block", json_object_new_string(map.c_str()));
    json_object_object_add(node, "node-cache-file",
                           json_object_new_string((g_folder + "/none").c_str()));
    json_object_object_add(node, "set-tun", json_object_new_string("off"));
    json_object_object_add(node, "ifname", json_object_new_string("fuzz0"));
    json_object_object_add(node, "max-routes", json_object_new_string("16"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/vyn-fuzz-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) g_folder = tmpl;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_folder, ec);
    });
    // Validation and creation report on standard output; the fuzzer's own output stays on
    // standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (validate_json(text.c_str()) != 0) return 0;
    json_object *root = vyn_json_parse_text(text.c_str());
    if (root == nullptr) abort();  // validation passed a text that does not parse
    confine(root);
    vyn_conf *conf = get_vyn_node_conf_from_json(root);
    if (conf != nullptr) {
        vyn_core *core = vyn_core_create_form_json(conf, root);
        if (core != nullptr) vyn_core_release(core);
        vyn_conf_free_keys(conf);
        vyn_conf_release(conf);
    }
    json_object_put(root);
    return 0;
}
