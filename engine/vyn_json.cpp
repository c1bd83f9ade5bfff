// The kept configuration's versions.
#include "vyn_json.h"

#include <json-c/json.h>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"

// Expands to core->log, so a variable named core must be in scope wherever it is used.
#define API_LOG(kind, ...) VYN_LOGF(core->log, (kind), VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

// A section left out of this list gets no starting version from initConfVersions.
constexpr const char *kVersionKeys[] = {
    "forward-conf-version", "index-conf-version",  "log-conf-version",      "mds-conf-version",
    "route-conf-version",   "subnet-conf-version", "websocket-conf-version"};

}  // namespace

int initConfVersions(vyn_core *core) {
    // The null third argument makes this a pure presence test. An existing "conf-version" is left
    // as it is, even when it lacks some of the keys above.
    if (core->kept_json == nullptr ||
        json_object_object_get_ex(core->kept_json, "conf-version", nullptr))
        return 0;
    json_object *versions = json_object_new_object();
    for (const char *key : kVersionKeys)
        json_object_object_add(versions, key, json_object_new_string("Version None"));
    // The kept tree takes over the reference, so versions must not be released here.
    json_object_object_add(core->kept_json, "conf-version", versions);
    return 0;
}

// The objects looked up in root are borrowed from it, so each path logs first and releases root
// last, through vyn_conf_put_wiped.
void print_conf_version(const char *json, vyn_core *core, const char *request, const char *key) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) {
        API_LOG(VYN_LOG_TYPE_ERROR, "invalid json string\n");
        return;
    }
    json_object *versions = nullptr;
    // The type check comes before the loop below, which may only walk an object; a text with
    // "conf-version": "3" ends here.
    if (!json_object_object_get_ex(root, "conf-version", &versions) ||
        !json_object_is_type(versions, json_type_object)) {
        API_LOG(VYN_LOG_TYPE_ERROR, "%s missing in the json in API %s\n", "conf-version",
                request ? request : "");
        vyn_conf_put_wiped(root);
        return;
    }
    if (key == nullptr) {
        json_object_object_foreach(versions, k, v) {
            API_LOG(VYN_LOG_TYPE_LOG, "%s key %s value %s\n", "conf-version", k,
                    json_object_get_string(v));
        }
        vyn_conf_put_wiped(root);
        return;
    }
    json_object *value = nullptr;
    if (json_object_object_get_ex(versions, key, &value)) {
        API_LOG(VYN_LOG_TYPE_LOG, "%s key %s value %s api  %s\n", "conf-version", key,
                json_object_get_string(value), request ? request : "");
    } else {
        // A missing key is logged as an error, and then the version kept in core is logged for
        // comparison.
        API_LOG(VYN_LOG_TYPE_ERROR, "%s missing key %s api %s\n", "conf-version", key,
                request ? request : "");
        json_object *kept = nullptr, *kept_value = nullptr;
        // The tests run in this order because kept is set only once the kept tree is known to have
        // "conf-version".
        if (core->kept_json == nullptr ||
            !json_object_object_get_ex(core->kept_json, "conf-version", &kept)) {
            API_LOG(VYN_LOG_TYPE_ERROR, "%s missing in saved json \n", "conf-version");
        } else if (!json_object_object_get_ex(kept, key, &kept_value)) {
            API_LOG(VYN_LOG_TYPE_ERROR, "%s missing key %s in saved json\n", "conf-version", key);
        } else {
            API_LOG(VYN_LOG_TYPE_LOG, "Previous values are  %s key %s value %s \n", "conf-version",
                    key, json_object_get_string(kept_value));
        }
    }
    vyn_conf_put_wiped(root);
}
