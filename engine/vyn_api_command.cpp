/*
 * Serves one command-pipe request, from its JSON text to its reply. vyn_api_serve picks the work
 * by request type, the handlers fill a Reply passed by reference, and the end of vyn_api_serve
 * sends that Reply and frees its JSON. The route, index and forward updates share one path: count
 * the entries, parse them into vectors sized from that count, apply them to the core, then let
 * versions record the new version or log the failure. Handlers do not write to the pipe
 * themselves, so an early return in one of them still leads to exactly one answer.
 */
#include "vyn_api_command.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vyn_command_pipe.h"
#include "vyn_conf.h"
#include "vyn_conf_text.h"
#include "vyn_core.h"
#include "vyn_json.h"
#include "vyn_json_answers.h"
#include "vyn_log.h"
#include "vyn_lru32.h"
#include "vyn_node.h"
#include "vyn_pf_filter.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_update.h"

// Both log macros use a variable named core from the calling scope, so a function that logs needs
// a parameter or local of that name.
#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

// Record limit handed to the conntrack dump for one table; filter_log sizes its buffer for two
// tables at this limit.
constexpr int kConntrackMax = 1024;

// A fresh Reply already means success, so handlers write to it just for a failure or a result.
// text is not freed and has to point at storage that outlives the send, which string literals do;
// json must come from malloc because vyn_api_serve releases it with free.
struct Reply {
    int32_t status = 0;
    const char *text = "";
    char *json = nullptr;  // heap; "{}" when null
};

// Takes the request's "conf-version" into the kept configuration when the update succeeded.
void versions(vyn_core *core, const char *json, int32_t status, const char *request,
              const char *key, const char *error) {
    // Exactly 0 counts as success here. With any other status the kept version stays as it was and
    // the error is logged; the Reply is not touched, so the caller sets its status and text.
    if (status == 0) {
        update_json_object(json, core, "conf-version");
        print_conf_version(json, core, request, key);
    } else {
        API_ERR("%s", error);
    }
}

// Replaces the route configuration from the request. The count from get_route_entries sizes the
// vector, while the count returned by the parser decides how many entries are applied and cleared.
void route_update(vyn_core *core, const char *json, Reply &r) {
    const int n = get_route_entries(json);
    API_LOG(3, "numer of route %d\n", n);
    // The extra element keeps data() pointing at real storage when there are no entries, and a
    // negative count is taken as 0: n = 3 gives 4 elements, n = 0 or -1 gives 1.
    std::vector<vyn_conf_node> entries(static_cast<size_t>(n > 0 ? n : 0) + 1);
    const int count = parse_route_config(core, json, entries.data());
    if (count < 0) {
        API_ERR("parse_route_config validation failed\n");
        r.status = -1;
        r.text = "route-conf section configuration error";
    } else {
        r.status = update_route_config(core, entries.data(), count);
        // The parsed entries are released whether or not the update succeeded; after a refused
        // parse there is no count to walk, so this branch is not reached.
        for (int i = 0; i < count; i++) vyn_conf_node_clear(&entries[static_cast<size_t>(i)]);
    }
    versions(core, json, r.status, "update_route_conf", "route-conf-version",
             "version is not updated in update-route-conf \n");
}

// Answers both the statistics and the route status query for one node. id starts at 0, so the
// lookup has a defined key even if the parser stores nothing.
void node_query(vyn_core *core, const char *json, bool route_status, Reply &r) {
    uint64_t id = 0;
    parse_nodeid_json(json, &id);
    vyn_node *n = vyn_node_find(core, id);
    // The local node has no route status to report, so asking for it is answered as an unknown
    // node; a statistics query for the same id goes through.
    if (route_status && core->local_node != nullptr && id == core->local_node->node_id) n = nullptr;
    if (n == nullptr) {
        API_ERR("node id not found\n");
        r.status = -1;
        r.text = "node id not found";
        return;
    }
    const int len = route_status ? get_route_status_json_string(core, n, &r.json)
                                 : get_stats_json_string(n, &r.json);
    API_LOG(
        3,
        route_status ? "Response Route Status json_len:%d\n" : "Response Route Stats json_len:%d\n",
        len);
}

// Checks the destination addresses before anything reaches the tracer worker, so a malformed
// request is refused with the name of the offending parameter.
void trace_start(vyn_core *core, const char *json, Reply &r) {
    uint64_t node = 0, code = 0;
    char v4[16] = "", v6[46] = "";
    bool bad4 = false, bad6 = false;
    parse_pkt_tracer_json(json, &node, v4, v6, &code, &bad4, &bad6);
    // Scratch space for inet_pton, whose binary result is discarded; 16 bytes fit an IPv6 address,
    // and IPv4 uses 4 of them.
    uint8_t probe[16];
    if (bad4 || (v4[0] != '\0' && inet_pton(AF_INET, v4, probe) != 1)) {
        r.status = -1;
        r.text = "Invalid Trace Request param: trace-request-dst-ip";
        return;
    }
    if (bad6 || (v6[0] != '\0' && inet_pton(AF_INET6, v6, probe) != 1)) {
        r.status = -1;
        r.text = "Invalid Trace Request param: trace-request-dst-ipv6";
        return;
    }
    const int rc = push_data_to_pkt_tracer_worker(core, node, v4, v6, code);
    // -2 has to be tested before the general negative case, or a stopped worker would be reported
    // as a failed send.
    if (rc == -2) {
        r.status = -1;
        r.text = "Pkt Tracer Worker Not Running";
    } else if (rc < 0) {
        r.status = -1;
        r.text = "Unable to Send the Data to Pkt Tracer Worker";
    }
}

// Fetches the result of an earlier trace by its requestor code. The other outputs of the parser
// are passed as null because the code is all this request needs.
void trace_result(vyn_core *core, const char *json, Reply &r) {
    uint64_t code = 0;
    parse_pkt_tracer_json(json, nullptr, nullptr, nullptr, &code);
    auto *t = static_cast<vyn_pkt_trace_data *>(calloc(1, sizeof(vyn_pkt_trace_data)));
    if (t == nullptr) {
        r.status = -1;
        return;
    }
    const int rc = get_pkt_trace_data(core, code, t);
    if (rc == -2) {
        r.status = -1;
        r.text = "Pkt Tracer Worker Not Running";
    } else if (rc != 0) {
        r.status = -1;
        r.text = "Invalid Requestor Unique Code";
    } else {
        r.json = static_cast<char *>(malloc(VYN_API_ANSWER_BUFFER));
        // If the buffer could not be allocated, json stays null and the reply carries "{}".
        if (r.json != nullptr) convert_pkt_trace_data_to_json(t, r.json, VYN_API_ANSWER_BUFFER);
    }
    free(t);
}

// Collects the records of the conntrack tables into one array, then converts them to JSON.
void filter_log(vyn_core *core, Reply &r) {
    std::vector<vyn_filter_log_record> recs(2 * kConntrackMax);
    uint32_t n = 0;
    for (vyn_lru32 *c : core->conntrack) {
        if (c == nullptr) continue;
        // The mutex is held for one table at a time and is free again before the JSON is built, so
        // the slow conversion does not hold up its other users. The tables may therefore show
        // slightly different moments.
        pthread_mutex_lock(&core->ip_filter_mutex);
        // Each table is appended after the previous one: if the first yields 10 records, the
        // second starts at recs[10] and n becomes the running total.
        n += vyn_lru32_hash_print_all(c, recs.data() + n, kConntrackMax);
        pthread_mutex_unlock(&core->ip_filter_mutex);
    }
    r.json = static_cast<char *>(malloc(VYN_API_ANSWER_BUFFER));
    if (r.json != nullptr) {
        convert_ip_conntrack_data_to_json(recs.data(), static_cast<int32_t>(n), r.json,
                                          VYN_API_ANSWER_BUFFER);
    }
}

// Answers whose length the daemon asks for first: {key: length + 1}.
void length_of(vyn_core *core, int (*build)(vyn_core *, char **), const char *key, Reply &r) {
    // The whole text is built just to be measured. It starts as null and is freed before the
    // length is checked, so a builder that fails early or halfway is handled by the same line.
    char *text = nullptr;
    const int len = build(core, &text);
    free(text);
    if (len < 0) {
        r.status = -1;
        return;
    }
    get_json_str_len(core, &r.json, static_cast<uint64_t>(len), key);
}

// Route and address entries of a forward-node request, released with the object.
struct Sections {
    std::vector<vyn_conf_node> routes;
    std::vector<vyn_conf_address> addrs;
    int route_count = 0;
    int addr_count = 0;
    ~Sections() {
        for (int i = 0; i < route_count; i++) vyn_conf_node_clear(&routes[static_cast<size_t>(i)]);
    }
};

// Reads both sections; false (with the reply filled) when one is refused.
bool read_sections(vyn_core *core, const char *json, int websocket, Sections &s, Reply &r,
                   const char *addr_error) {
    // A section without entries is not an error here: its parser is skipped and its count stays 0.
    // Callers that need a section must test for it themselves. The websocket flag goes to both the
    // address count and the address parser, so that the array is sized for the same selection that
    // fills it.
    const int nr = get_route_entries(json);
    const int na = get_addr_entries(json, websocket);
    s.routes.resize(static_cast<size_t>(nr) + 1);
    s.addrs.resize(static_cast<size_t>(na) + 1);
    if (nr > 0) {
        s.route_count = parse_route_config(core, json, s.routes.data());
        if (s.route_count < 0) {
            // The negative result is replaced so that the count goes back to meaning a number of
            // entries, here none to release.
            s.route_count = 0;
            API_ERR("parse_route_config validation failed\n");
            r.status = -1;
            r.text = "route-conf section configuration error";
            return false;
        }
    }
    if (na > 0) {
        s.addr_count = parse_address_config(core, json, s.addrs.data(), websocket);
        // Routes parsed before this refusal are still held by s and are released by its
        // destructor.
        if (s.addr_count < 0) {
            s.addr_count = 0;
            API_ERR("%s\n", addr_error);
            r.status = -1;
            r.text = addr_error;
            return false;
        }
    }
    return true;
}

// Applies the index entries of the address list. Routes in the same request are parsed as well, so
// a faulty route section makes the index update fail before any address is applied.
void index_update(vyn_core *core, const char *json, Reply &r) {
    Sections s;
    if (read_sections(core, json, 0, s, r, "address-conf section configuration error")) {
        // The daemon sends its whole start configuration, whose address list also holds the
        // forward nodes; those belong to the forward update and have no route here, so only
        // the index entries take part (else the set is changed and the answer still fails).
        std::vector<vyn_conf_address> index;
        for (int i = 0; i < s.addr_count; i++) {
            const vyn_conf_address &a = s.addrs[static_cast<size_t>(i)];
            if (vyn_conf_text::has_letter(a.attribute, 'i')) index.push_back(a);
        }
        // Entries without the letter 'i' are already dropped: five addresses of which two carry it
        // give a count of 2. With none left, the call gets a count of 0 and a pointer that may be
        // null.
        r.status = update_address_config(core, index.data(), static_cast<int>(index.size()));
        if (r.status < 0) {
            API_ERR("update_address_config updation failed\n");
            r.text = "update_address_config error";
        }
    }
    versions(core, json, r.status, "update_index_conf", "index-conf-version",
             "version is not updated in update-index-conf \n");
}

// Adds or deletes forward nodes given as matching route and address sections. Both must be present
// and agree with each other before the core's node set is changed, and every refusal still reaches
// versions, which logs it.
void forward_add_del(vyn_core *core, const char *json, bool add, Reply &r) {
    const char *request = add ? "add_std_forward_conf" : "del_std_forward_conf";
    const char *error = add ? "version is not updated in add-std-forward-conf \n"
                            : "version is not updated in del-std-forward-conf \n";
    Sections s;
    if (get_route_entries(json) == 0) {
        r.status = -1;
        r.text = add ? "route-conf section missing for add std forward"
                     : "route-conf section missing for del std forward";
        API_ERR("%s\n", r.text);
    } else if (get_addr_entries(json, 0) == 0) {
        r.status = -1;
        r.text = add ? "address-conf section missing for add std forward"
                     : "address-conf section missing for del std forward";
        API_ERR("%s\n", r.text);
    } else if (read_sections(core, json, 0, s, r, "address-conf section configuration error")) {
        // This check comes before either branch, so a mismatch between the two sections changes no
        // nodes.
        if (validate_std_forward(core, s.routes.data(), s.route_count, s.addrs.data(),
                                 s.addr_count) != 0) {
            API_ERR("node conf and address conf no match\n");
            r.status = -1;
            r.text = "node conf and address conf no match";
        } else if (add) {
            // Nodes are added before the index entries; deletion below runs in the opposite order.
            add_route_nodes(core, s.routes.data(), s.route_count);
            r.status = add_index_nodes(core, s.addrs.data(), s.addr_count);
            if (r.status < 0) {
                API_ERR("add_index_nodes addition failed\n");
                r.text = "add_index_nodes error";
            }
        } else {
            // When this fails, del_route_nodes is not called and the route nodes stay in place.
            r.status = del_index_nodes(core, s.addrs.data(), s.addr_count);
            if (r.status < 0) {
                API_ERR("del_index_nodes updation error\n");
            } else {
                // Deleting routes takes node ids alone, so they are picked out of the parsed
                // entries.
                std::vector<uint64_t> ids;
                for (int i = 0; i < s.route_count; i++) {
                    ids.push_back(s.routes[static_cast<size_t>(i)].node_id);
                }
                r.status = del_route_nodes(core, ids.data(), static_cast<int>(ids.size()));
            }
        }
    }
    versions(core, json, r.status, request, "forward-conf-version", error);
}

// Hands the parsed forward nodes to update_forward_node in one call. Unlike add and delete, an
// absent section is accepted and passed on with count 0. The websocket flag also picks the version
// key, so the two kinds of forward node keep separate versions.
void forward_update(vyn_core *core, const char *json, int websocket, Reply &r) {
    Sections s;
    if (websocket) {
        API_LOG(3, "route_entries %d, addr_entries %d\n", get_route_entries(json),
                get_addr_entries(json, 1));
    }
    if (read_sections(core, json, websocket, s, r, "forward nodes configuration error")) {
        if (websocket) API_LOG(4, "route_num %d , index_num %d \n", s.route_count, s.addr_count);
        r.status = update_forward_node(core, s.routes.data(), s.route_count, s.addrs.data(),
                                       s.addr_count, websocket);
        if (r.status == -1) {
            API_ERR(websocket ? "websocket forward node updation failed\n"
                              : "std forward node updation failed\n");
            r.text = websocket ? "websocket forward node updation failed: configuration error"
                               : "std forward node updation failed: configuration error";
        }
    }
    if (websocket) {
        versions(core, json, r.status, "update_websocket_forward_conf", "websocket-conf-version",
                 "version is not updated in update-websocket-forward-conf \n");
    } else {
        versions(core, json, r.status, "update_std_forward_conf", "forward-conf-version",
                 "version is not updated in update-std-forward-conf \n");
    }
}

}  // namespace

void vyn_api_serve(vyn_core *core, int32_t type, const vyn_apimessage *msg, int fd) {
    // Header-only requests have no message; the empty text spares the handlers a null check.
    const char *json = msg != nullptr && msg->json != nullptr ? msg->json : "";
    Reply r;
    switch (type) {
        case VYN_API_UPDATE_ROUTE_CONF:
            route_update(core, json, r);
            break;
        case VYN_API_UPDATE_LOG_CONF:
            r.status = vyn_update_log_levels(core, json);
            update_json_object(json, core, "node-conf");
            versions(core, json, r.status, "update_log_conf", "log-conf-version",
                     "version is not updated in update-log-conf \n");
            break;
        case VYN_API_GET_NODE_STATS:
            node_query(core, json, false, r);
            break;
        case VYN_API_GET_ROUTE_STATUS:
            node_query(core, json, true, r);
            break;
        case VYN_API_UPDATE_SUBNET_CONF: {
            const int n = get_entries_count(json, "subnet-conf");
            API_LOG(3, "Number of subnet entries : %d\n", n);
            // With no entries the subnet update is skipped and counts as success, so the request's
            // version is still recorded.
            r.status = n == 0 ? 0 : vyn_update_subnets(core, json);
            versions(core, json, r.status, "update_subnet_conf", "subnet-conf-version",
                     "version is not updated in update-subnet-conf \n");
            break;
        }
        case VYN_API_UPDATE_MDS_CONF:
            r.status = vyn_update_mds(core, json);
            if (r.status != 0) {
                API_ERR("mds-conf updation failed\n");
                r.text = "mds-conf updation failed: configuration error";
            }
            versions(core, json, r.status, "update_mds_conf", "mds-conf-version",
                     "version is not updated in update-mds-conf \n");
            break;
        case VYN_API_SEND_TRACE_REQUEST:
            trace_start(core, json, r);
            break;
        case VYN_API_GET_TRACE_DATA:
            trace_result(core, json, r);
            break;
        case VYN_API_GET_JSON_CONFIG:
            if (get_json_conf_string(core, &r.json) != 0) r.status = -1;
            break;
        case VYN_API_GET_VERSION_CONFIG:
            r.status = get_json_conf_version_string(core, &r.json);
            break;
        case VYN_API_GET_JSON_CONFIG_LENGTH:
            r.status = get_json_conf_str_len(core, &r.json);
            break;
        case VYN_API_UPDATE_IP_FILTER_CONF:
            r.status = vyn_update_ip_filter(core, json);
            break;
        case VYN_API_GET_IP_FILTER_LOG:
            API_LOG(3, "JSON : %s\n", json);
            filter_log(core, r);
            break;
        case VYN_API_GET_NODE_INFO:
            // The node and route info builders return a length, so a positive value is success and
            // must not be copied into status; length_of relies on the same return value.
            if (get_json_node_info_string(core, &r.json) < 0) r.status = -1;
            break;
        case VYN_API_GET_ROUTE_INFO:
            if (get_json_route_info_string(core, &r.json) < 0) r.status = -1;
            break;
        case VYN_API_GET_NODE_INFO_LENGTH:
            length_of(core, get_json_node_info_string, "json-node-info-length", r);
            break;
        case VYN_API_GET_ROUTE_INFO_LENGTH:
            length_of(core, get_json_route_info_string, "json-route-info-length", r);
            break;
        case VYN_API_UPDATE_INDEX_CONF:
            index_update(core, json, r);
            break;
        case VYN_API_ADD_STD_FORWARD_NODE:
            forward_add_del(core, json, true, r);
            break;
        case VYN_API_DEL_STD_FORWARD_NODE:
            forward_add_del(core, json, false, r);
            break;
        case VYN_API_UPDATE_STD_FORWARD_NODE:
            forward_update(core, json, 0, r);
            break;
        case VYN_API_UPDATE_WEBSOCKET_FORWARD_NODE:
            forward_update(core, json, 1, r);
            break;
        // Types without a case, VYN_API_STOP among them, are still answered, so the sender is not
        // left waiting for a reply.
        default:
            r.status = -1;
            break;
    }
    // Reply types follow their request: 3 is answered with 4. sendApiResponse packs the JSON into
    // its own buffer and writes it before returning, so the text can be freed right after.
    sendApiResponse(fd, type + 1, r.status, r.text, r.json != nullptr ? r.json : "{}");
    free(r.json);
}
