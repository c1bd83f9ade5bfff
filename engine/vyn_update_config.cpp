/*
 * Applies parts of a JSON update request to the running instance: log levels, subnets, IP filter
 * rules and the MDS server, and hands trace starts to the tracer worker. The JSON appliers first
 * read the request into local variables or a fresh list, release the parsed text, and then bring
 * the live state in line with it, so a request that fails to parse changes nothing. Log levels are
 * stored as single atomic bytes, route maps and filter rules change under the core's write lock,
 * and the MDS settings under their own mutex.
 */
#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vyn_alloc.h"
#include "vyn_conf.h"
#include "vyn_conf_ip_filter.h"
#include "vyn_conf_peer.h"
#include "vyn_conf_subnet.h"
#include "vyn_core.h"
#include "vyn_drv_linux.h"
#include "vyn_hash32.h"
#include "vyn_ip_filter_address.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pf_filter.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_subnet.h"
#include "vyn_update.h"
#include "vyn_wipe.h"
#include "vyn_worker.h"

// Both macros expect a variable named core in the calling function.
#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

// Means that a key was absent; a level of 255 or more in the request reads the same.
constexpr uint8_t kUnset = 255;

// The per-module level keys of a log update and the log ids each sets.
struct level_key {
    const char *name;
    // An id of -1 marks an unused place; the websocket key sets two logs.
    int ids[2];
};
constexpr level_key kLevelKeys[] = {
    {"core-log-level", {VYN_LOG_ID_CORE, -1}},
    {"pf-log-level", {VYN_LOG_ID_PF, -1}},
    {"main-log-level", {VYN_LOG_ID_MAIN_WORKER, -1}},
    {"node-log-level", {VYN_LOG_ID_NODE_WORKER, -1}},
    {"index-log-level", {VYN_LOG_ID_INDEX_WORKER, -1}},
    {"index-service-log-level", {VYN_LOG_ID_INDEX_SERVICE_WORKER, -1}},
    {"node-detect-log-level", {VYN_LOG_ID_DETECT_WORKER, -1}},
    {"api-log-level", {VYN_LOG_ID_API, -1}},
    {"noise-log-level", {VYN_LOG_ID_NOISE, -1}},
    {"fragment-log-level", {VYN_LOG_ID_FRAGMENT, -1}},
    {"websocket-log-level", {VYN_LOG_ID_WS_CLIENT, VYN_LOG_ID_WS_SERVER}},
    {"mds-log-level", {VYN_LOG_ID_MDS_CLIENT, -1}},
    {"pkt-tracer-log-level", {VYN_LOG_ID_PKT_TRACER, -1}},
    {"discover-in-lan-log-level", {VYN_LOG_ID_DISCOVER_IN_LAN, -1}},
};

// json-c turns a number into its text, so 3 and "3" read alike; JSON null gives an empty text. The
// pointer belongs to the object, so the text must be copied before the root is released.
const char *text_of(json_object *v) {
    const char *s = v != nullptr ? json_object_get_string(v) : nullptr;
    return s != nullptr ? s : "";
}

// Text without digits gives 0, not an error. 300 gives kUnset, and so does -1, which strtoul wraps
// to a huge number.
uint8_t level_of(json_object *v) {
    const unsigned long n = strtoul(text_of(v), nullptr, 10);
    return n > 255 ? kUnset : static_cast<uint8_t>(n);
}

void store(uint8_t *p, uint8_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

uint8_t load(const uint8_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Compares the via node and the mask too, so a change in one of them makes an entry count as new.
// The mask is a netmask for IPv4 and a prefix length for IPv6.
bool same_subnet(const vyn_subnet &a, const vyn_subnet &b) {
    if (a.type != b.type || a.via_node_id != b.via_node_id) return false;
    if (a.type == VYN_AF_INET) {
        return memcmp(a.addr, b.addr, 4) == 0 && memcmp(a.netmask, b.netmask, 4) == 0;
    }
    return memcmp(a.addr, b.addr, 16) == 0 && a.prefix_len == b.prefix_len;
}

// Looser than same_subnet: it serves the deletions, where an entry whose address is still listed
// stays, whatever its mask or via node.
bool same_address(const vyn_subnet &a, const vyn_subnet &b) {
    return a.type == b.type && memcmp(a.addr, b.addr, a.type == VYN_AF_INET ? 4 : 16) == 0;
}

std::string subnet_text(const vyn_subnet &s) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(s.type == VYN_AF_INET6 ? AF_INET6 : AF_INET, s.addr, text, sizeof text);
    return text;
}

void route(vyn_core *core, const vyn_subnet &s, bool add) {
    if (core->tun_drv == nullptr || !core->conf->activate_tun) return;
    if (s.type == VYN_AF_INET) {
        if (add) {
            core->tun_drv->create_route_v4(core, s.addr, s.netmask);
        } else {
            core->tun_drv->delete_route_v4(core, s.addr, s.netmask);
        }
    } else if (s.type == VYN_AF_INET6) {
        if (add) {
            core->tun_drv->create_route_v6(core, s.addr, s.prefix_len);
        } else {
            core->tun_drv->delete_route_v6(core, s.addr, s.prefix_len);
        }
    }
}

void map_del(vyn_hash32_map *map, const void *key, uint32_t len) {
    if (map == nullptr) return;
    vyn_kv32 *kv = vyn_hash32_del(map, key, len);
    if (kv != nullptr) vyn_kv32_release(map, kv);
}

// Takes a routed subnet out of the route maps and the routed-subnet list; write lock held.
void unroute(vyn_core *core, const vyn_subnet &s) {
    if (s.type == VYN_AF_INET) {
        uint8_t net[4];
        for (int b = 0; b < 4; b++) net[b] = s.addr[b] & s.netmask[b];
        for (vyn_hash32_map *m : {core->subnet_a_map, core->subnet_b_map, core->subnet_c_map}) {
            if (m != nullptr && vyn_hash32_get(m, net, 4) != nullptr) map_del(m, net, 4);
        }
        vyn_kv32 *kv = core->subnet_router_map != nullptr
                           ? vyn_hash32_del(core->subnet_router_map, net, 4)
                           : nullptr;
        if (kv != nullptr) {
            // This map's entries carry a value from the core's heap, which must be freed while the
            // entry still leads to it.
            vyn_heap_free(core->heap, vyn_kv32_get_value(kv));
            vyn_kv32_release(core->subnet_router_map, kv);
        }
    } else {
        map_del(core->tun6_map, s.addr, 16);
    }
    // Comes last and may clear the slot, so s must be a copy and not a reference into
    // route_subnets.
    vyn_subnet_list_del(core->route_subnets, &s);
}

}  // namespace

// Values are gathered from the whole object before any is applied, so the order of the keys in the
// request does not matter.
int vyn_update_log_levels(vyn_core *core, const char *json) {
    json_object *root = vyn_json_parse_text(json);
    json_object *node = nullptr;
    if (root == nullptr || !json_object_object_get_ex(root, "node-conf", &node) ||
        !json_object_is_type(node, json_type_object)) {
        vyn_conf_put_wiped(root);
        return -1;
    }
    vyn_log_ctx *log = core->log;
    uint8_t console = kUnset, file = kUnset, udp = kUnset, udp_type = VYN_LOG_UDP_PLAIN;
    char udp4[24] = "";
    uint8_t levels[std::size(kLevelKeys)];
    memset(levels, kUnset, sizeof levels);
    json_object_object_foreach(node, key, value) {
        if (strcmp(key, "console-log-level") == 0) console = level_of(value);
        if (strcmp(key, "file-log-level") == 0) file = level_of(value);
        if (strcmp(key, "udp-log-level") == 0) udp = level_of(value);
        if (strcmp(key, "log-udp-type") == 0) {
            udp_type =
                strcmp(text_of(value), "binary") == 0 ? VYN_LOG_UDP_BINARY : VYN_LOG_UDP_PLAIN;
        }
        if (strcmp(key, "log-udp4") == 0) {
            snprintf(udp4, sizeof udp4, "%s", value == nullptr ? "127.0.0.1:8666" : text_of(value));
        }
        for (size_t k = 0; k < std::size(kLevelKeys); k++) {
            if (strcmp(key, kLevelKeys[k].name) == 0) levels[k] = level_of(value);
        }
    }
    vyn_conf_put_wiped(root);
    if (log == nullptr) return 0;
    for (size_t k = 0; k < std::size(kLevelKeys); k++) {
        const uint8_t level = levels[k];
        if (level == kUnset) continue;
        for (int id : kLevelKeys[k].ids) {
            if (id < 0) continue;
            vyn_log_id_entry &e = log->ids[id];
            uint8_t *outs[3] = {&e.console, &e.file, &e.udp};
            const uint8_t caps[3] = {console, file, udp};
            for (int o = 0; o < 3; o++) {
                // The console, file and udp keys act as caps: an output whose cap lies below the
                // module's level keeps its old level. With file-log-level 2 and pf-log-level 3 the
                // file output is skipped; an absent cap is 255 and lets the level through.
                if (caps[o] < level) continue;
                // The packet-filter levels are only ever raised by an update.
                if (id == VYN_LOG_ID_PF && level < load(outs[o])) continue;
                store(outs[o], level);
            }
        }
    }
    if (udp_type != load(&log->udp_type)) {
        store(&log->udp_type, udp_type);
        store(&log->udp_payload_type, 68);
        store(&log->output, static_cast<uint8_t>(load(&log->output) | VYN_LOG_OUT_UDP));
    }
    if (udp4[0] != '\0' && strncmp(udp4, core->conf->log_udp4, sizeof core->conf->log_udp4) != 0) {
        vyn_log_udp_set_addr4_string(log, udp4);
        store(&log->output, static_cast<uint8_t>(load(&log->output) | VYN_LOG_OUT_UDP));
        // Copies the size of the conf field, so udp4 must be at least that large.
        memcpy(core->conf->log_udp4, udp4, sizeof core->conf->log_udp4);
    }
    return 0;
}

// Works in three steps: system routes for new entries, removal of those no longer listed, then the
// route maps for subnets with a via node. Parsing into a separate list first means that a refused
// entry leaves the live tables as they were.
int vyn_update_subnets(vyn_core *core, const char *json) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return -1;
    vyn_subnet_list *fresh = vyn_create_subnet_list(VYN_CORE_SUBNETS);
    if (fresh == nullptr) {
        vyn_conf_put_wiped(root);
        return -1;
    }
    const int count = subnet_config_from_json(core, root, fresh);
    vyn_conf_put_wiped(root);
    if (count < 0) {
        API_ERR("parse_subnet_config subnet configuration error\n");
        vyn_subnet_list_release(fresh);
        return -1;
    }
    vyn_subnet_list *live = core->subnets;
    std::vector<vyn_subnet> now;
    for (uint64_t i = 0; i < fresh->capacity; i++) {
        if (fresh->entries[i].type != VYN_AF_NONE) now.push_back(fresh->entries[i]);
    }
    vyn_subnet_list_release(fresh);
    // System routes and the configured-subnet list: additions first, then removals.
    for (const vyn_subnet &s : now) {
        bool known = false;
        for (uint64_t i = 0; i < live->capacity && !known; i++) {
            known = same_subnet(live->entries[i], s);
        }
        // Local subnets get no system route and are not entered here.
        if (known || s.local) continue;
        API_LOG(3, "Add route for subnet %s\n", subnet_text(s).c_str());
        route(core, s, true);
        vyn_subnet_list_update(live, &s);
    }
    // Entries are collected as copies first, since deleting from the list while walking it would
    // change the slots under the loop.
    std::vector<vyn_subnet> gone;
    for (uint64_t i = 0; i < live->capacity; i++) {
        const vyn_subnet &s = live->entries[i];
        if (s.type == VYN_AF_NONE) continue;
        bool kept = false;
        for (const vyn_subnet &n : now) kept = kept || same_address(s, n);
        if (!kept) gone.push_back(s);
    }
    for (const vyn_subnet &s : gone) {
        API_LOG(3, "Delete route for subnet %s\n", subnet_text(s).c_str());
        if (!s.local) route(core, s, false);
        vyn_subnet_list_del(live, &s);
    }

    // The route maps of subnets with a via node.
    vyn_subnet_list *via = vyn_create_subnet_list(VYN_CORE_SUBNETS);
    if (via == nullptr) return -1;
    for (const vyn_subnet &s : now) {
        if (s.via) vyn_subnet_list_update(via, &s);
    }
    int result = 0;
    pthread_rwlock_wrlock(&core->rwlock);
    // The via nodes are looked up before the maps are touched, so one missing node leaves the
    // route maps unchanged. The loop runs on after a miss so that the others are logged too.
    for (const vyn_subnet &s : now) {
        if (s.via && vyn_node_find(core, s.via_node_id) == nullptr) {
            API_ERR("Unable to find node in uuid_node_map\n");
            API_ERR("Unable to add route in subnet map\n");
            result = -1;
        }
    }
    if (result == 0) {
        std::vector<vyn_subnet> stale;
        for (uint64_t i = 0; i < core->route_subnets->capacity; i++) {
            const vyn_subnet &s = core->route_subnets->entries[i];
            if (s.type == VYN_AF_NONE) continue;
            bool kept = false;
            for (const vyn_subnet &n : now) {
                if (!n.via || n.type != s.type) continue;
                if (s.type == VYN_AF_INET) {
                    uint8_t net[4];
                    for (int b = 0; b < 4; b++) net[b] = n.addr[b] & n.netmask[b];
                    kept = kept || memcmp(net, s.addr, 4) == 0;
                } else {
                    kept = kept || memcmp(n.addr, s.addr, 16) == 0;
                }
            }
            if (!kept) stale.push_back(s);
        }
        // Stale routes leave before the new set is installed, both under one write lock, so a
        // reader that takes the lock sees no half-changed maps.
        for (const vyn_subnet &s : stale) unroute(core, s);
        result = install_subnet_routes(core, via);
    }
    pthread_rwlock_unlock(&core->rwlock);
    vyn_subnet_list_release(via);
    return result;
}

// The rules are parsed before the lock is taken, so readers wait for the merge and not for the
// JSON. New rules go in before old ones leave, and a rule found in both lists is not deleted.
int vyn_update_ip_filter(vyn_core *core, const char *json) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return -1;
    vyn_ip_filter_list *fresh = vyn_create_ip_filter_address_list(VYN_CORE_IP_FILTER_RULES);
    if (fresh == nullptr) {
        vyn_conf_put_wiped(root);
        return -1;
    }
    const int count = ip_filter_config_from_json(core, root, fresh);
    vyn_conf_put_wiped(root);
    if (count < 0) {
        vyn_ip_filter_address_list_release(fresh);
        return -1;
    }
    vyn_ip_filter_list *live = core->ip_filters;
    pthread_rwlock_wrlock(&core->rwlock);
    for (uint64_t i = 0; i < fresh->count; i++) vyn_ip_filter_list_update(live, &fresh->entries[i]);
    std::vector<vyn_ip_filter_rule> gone;
    for (uint64_t i = 0; i < live->count; i++) {
        if (vyn_ip_filter_list_find(fresh, &live->entries[i]) < 0) gone.push_back(live->entries[i]);
    }
    for (const vyn_ip_filter_rule &r : gone) vyn_ip_filter_list_del(live, &r);
    vyn_pf_filter_flush(core);
    pthread_rwlock_unlock(&core->rwlock);
    vyn_ip_filter_address_list_release(fresh);
    return 0;
}

// An absent, empty or non-array mds-conf removes the server, while text that does not parse
// changes nothing. A single valid entry replaces the settings as a whole: an optional key it lacks
// becomes empty. More than one entry is refused.
int vyn_update_mds(vyn_core *core, const char *json) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return -1;
    json_object *arr = nullptr;
    int n = 0;
    if (json_object_object_get_ex(root, "mds-conf", &arr) &&
        json_object_is_type(arr, json_type_array)) {
        n = static_cast<int>(json_object_array_length(arr));
    }
    vyn_conf *c = core->conf;
    if (n == 0) {
        pthread_mutex_lock(&core->mds_mutex);
        API_LOG(3, "DELETE mds-conf\n");
        c->mds_url[0] = c->mds_address4[0] = c->mds_address6[0] = '\0';
        c->mds_port4 = c->mds_port6 = 0;
        vyn_wipe(c->mds_password, sizeof c->mds_password);
        pthread_mutex_unlock(&core->mds_mutex);
        vyn_conf_put_wiped(root);
        return 0;
    }
    if (n > 1) {
        API_ERR("update_mds_config : parameters are not valid\n");
        vyn_conf_put_wiped(root);
        return -1;
    }
    json_object *e = json_object_array_get_idx(arr, 0);
    char url[256] = "", v4[16] = "", v6[46] = "", password[256] = "";
    int port = 0;
    json_object *v = nullptr;
    if (json_object_object_get_ex(e, "address-url", &v))
        snprintf(url, sizeof url, "%s", text_of(v));
    if (json_object_object_get_ex(e, "address-v4", &v)) snprintf(v4, sizeof v4, "%s", text_of(v));
    if (json_object_object_get_ex(e, "address-v6", &v)) snprintf(v6, sizeof v6, "%s", text_of(v));
    if (json_object_object_get_ex(e, "password", &v)) {
        snprintf(password, sizeof password, "%s", text_of(v));
    }
    if (json_object_object_get_ex(e, "port", &v) && sscanf(text_of(v), "%d", &port) != 1) port = 0;
    // Text that is no number and values out of range, such as 70000, end up as 0, which is refused
    // below.
    if (port < 1 || port > 65535) port = 0;
    vyn_conf_put_wiped(root);
    uint8_t probe[16];
    int result = 0;
    // The checks do not stop at the first failure, so a request with several errors has them
    // logged together.
    if (v4[0] != '\0' && inet_pton(AF_INET, v4, probe) != 1) {
        API_ERR("parse_mds_config : mds conf param validation error : ipv4 params not valid\n");
        result = -1;
    }
    if (v6[0] != '\0' && inet_pton(AF_INET6, v6, probe) != 1) {
        API_ERR("parse_mds_config : mds conf param validation error : ipv6 params not valid\n");
        result = -1;
    }
    // One message covers two cases: a bad port, and an entry with neither url nor address.
    if (port == 0 || (url[0] == '\0' && v4[0] == '\0' && v6[0] == '\0')) {
        API_ERR("parse_mds_config : mds conf param validation error : port not valid\n");
        result = -1;
    }
    if (result == 0) {
        pthread_mutex_lock(&core->mds_mutex);
        // Must be read before the fields are overwritten. Forwarding is switched on only when no
        // server was set before; changing an existing one leaves mds_forwarding as it is.
        const bool fresh_server = c->mds_url[0] == '\0' && c->mds_address4[0] == '\0' &&
                                  c->mds_address6[0] == '\0' && c->mds_port4 == 0;
        snprintf(c->mds_url, sizeof c->mds_url, "%s", url);
        snprintf(c->mds_address4, sizeof c->mds_address4, "%s", v4);
        snprintf(c->mds_address6, sizeof c->mds_address6, "%s", v6);
        c->mds_port4 = c->mds_port6 = static_cast<uint16_t>(port);
        // Wiping first clears the tail of a longer old password, which a shorter new one would not
        // cover.
        vyn_wipe(c->mds_password, sizeof c->mds_password);
        snprintf(c->mds_password, sizeof c->mds_password, "%s", password);
        if (fresh_server) core->mds_forwarding = 1;
        pthread_mutex_unlock(&core->mds_mutex);
        API_LOG(3, "mds-conf %s %s %s port %d\n", url, v4, v6, port);
    }
    // Reached on success and on refusal alike, so the local copy is cleared on both paths.
    vyn_wipe(password, sizeof password);
    return result;
}

int push_data_to_pkt_tracer_worker(vyn_core *core, uint64_t node_id, const char *ipv4,
                                   const char *ipv6, uint64_t code) {
    if (core->conf->pkt_tracer_worker == 0 || core->pkt_tracer_worker == nullptr) {
        API_ERR("Pkt tracer worker not running\n");
        return -2;
    }
    // Fields not set here stay zero. Null addresses become empty texts, and longer ones are cut to
    // the size of the request's fields.
    vyn_pkt_trace_request r{};
    r.dst_node_id = node_id;
    snprintf(r.dst_ipv4, sizeof r.dst_ipv4, "%s", ipv4 != nullptr ? ipv4 : "");
    snprintf(r.dst_ipv6, sizeof r.dst_ipv6, "%s", ipv6 != nullptr ? ipv6 : "");
    r.requestor_code = code;
    if (vyn_pkt_tracer_start(core, &r) != 0) {
        API_ERR("unable to send the trace request data from API to %s\n",
                core->pkt_tracer_worker->name);
        return -1;
    }
    return 0;
}
