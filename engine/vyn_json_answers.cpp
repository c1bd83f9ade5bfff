/*
 * Builds the JSON texts that report a core's nodes, routes, counters, traces and configuration,
 * and picks single values out of request texts. Status answers are built as fresh objects from the
 * node table, the forward ring and the index address list, then copied to the heap by take_text,
 * so the caller frees them. The trace and conntrack converters fill a caller's buffer and drop
 * entries that do not fit. The configuration answer instead rewrites sections of core->kept_json
 * in place before serialising it, so asking for it changes shared state; this code itself takes no
 * lock around that tree.
 */
#include "vyn_json_answers.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_crypto_ds.h"
#include "vyn_fwd_ring.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pf_filter.h"
#include "vyn_pkt_tracer_worker.h"
#include "vyn_uuid_address_table.h"

// Here the caller passes the level and the kind is fixed, while API_ERR fixes both. Each needs a
// variable named core in scope.
#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

json_object *u64(uint64_t v) {
    return json_object_new_uint64(v);
}

json_object *str(const char *s) {
    return json_object_new_string(s);
}

// The object takes over the reference to v, so callers must not release v afterwards.
void add(json_object *o, const char *key, json_object *v) {
    json_object_object_add(o, key, v);
}

// A heap copy of an object's text; its length + 1, or -1 when memory runs out.
int take_text(json_object *o, char **out) {
    // The text belongs to o and dies with it, which is why callers release the object only after
    // this copy.
    const char *text = json_object_to_json_string(o);
    const size_t n = strlen(text);
    *out = static_cast<char *>(malloc(n + 1));
    // *out is null in this case, so a caller may still pass it to free.
    if (*out == nullptr) return -1;
    memcpy(*out, text, n + 1);
    // The terminator is counted: a null object serialises as the four characters of null and gives
    // 5.
    return static_cast<int>(n + 1);
}

// Writes local time with its zone name. localtime_r fills the local parts, so threads formatting
// times at once do not share a result.
void time_text(uint64_t t, char *buf, size_t size) {
    const time_t tt = static_cast<time_t>(t);
    tm parts{};
    localtime_r(&tt, &parts);
    strftime(buf, size, "%Y-%m-%d %H:%M:%S %Z", &parts);
}

void add_time(json_object *o, const char *key, uint64_t t) {
    // Zero counts as no time recorded: the key is left out rather than showing 1970.
    if (t == 0) return;
    char buf[100];
    time_text(t, buf, sizeof buf);
    add(o, key, str(buf));
}

bool direct(const vyn_node *n) {
    return vyn_node_connection_status(n) == VYN_NODE_CONNECTED;
}

// Only the value 2 is complete; any other state is shown as pending.
bool handshake_complete(const vyn_node *n) {
    return __atomic_load_n(&n->handshake_status, __ATOMIC_ACQUIRE) == 2;
}

const char *handshake_text(const vyn_node *n) {
    return handshake_complete(n) ? "handshake-complete" : "handshake-pending";
}

// Gives 0 while there is no local node, so answers can still be built.
uint64_t local_id(const vyn_core *core) {
    return core->local_node != nullptr ? core->local_node->node_id : 0;
}

// A forward-ring slot's node when it is a configured peer other than the local node.
vyn_node *ring_peer(vyn_core *core, int slot) {
    // The slot is not range checked; callers loop from 0 up to VYN_CORE_FORWARD_RING.
    vyn_node *n = core->fwd_ring[slot];
    if (n == nullptr || n->in_use == 0 || n == core->local_node) return nullptr;
    return n;
}

// The address family doubles as the filled flag, so a node can add an IPv4 pair, an IPv6 pair,
// both or none. The caller names the keys because status and configuration answers use different
// ones.
void add_sockaddr(json_object *o, const vyn_node *n, const char *v4key, const char *v6key,
                  const char *port4, const char *port6) {
    char text[INET6_ADDRSTRLEN];
    if (n->addr4.sin_family == AF_INET) {
        inet_ntop(AF_INET, &n->addr4.sin_addr, text, sizeof text);
        add(o, v4key, str(text));
        // Ports are stored in network byte order and must be swapped for display: the bytes 0x01
        // 0xBB come out as 443.
        add(o, port4, json_object_new_int(ntohs(n->addr4.sin_port)));
    }
    if (n->addr6.sin6_family == AF_INET6) {
        inet_ntop(AF_INET6, &n->addr6.sin6_addr, text, sizeof text);
        add(o, v6key, str(text));
        add(o, port6, json_object_new_int(ntohs(n->addr6.sin6_port)));
    }
}

// One entry of the index address list: its node id (when known), address and port.
json_object *index_entry(vyn_core *core, const vyn_address &a, bool for_conf) {
    json_object *o = json_object_new_object();
    char text[INET6_ADDRSTRLEN] = "";
    const bool v4 = a.type == VYN_AF_INET, v6 = a.type == VYN_AF_INET6;
    // Stays 0 when the table knows no node for the address or the family is unknown; "node-id" is
    // then left out below.
    uint64_t id = 0;
    if (v4) {
        inet_ntop(AF_INET, a.addr, text, sizeof text);
        // The lookup gets the port as stored, in network order; only the logged and answered
        // values go through ntohs.
        id = vyn_uuid_address_table_get_uuid_by_ipv4(&core->index_table, a.addr, a.port);
        if (id != 0) {
            API_LOG(3, "IPv4 UUID lookup successful - IP: %s, Port: %d, UUID: %llu\n", text,
                    ntohs(a.port), static_cast<unsigned long long>(id));
        } else {
            API_LOG(3, "IPv4 UUID lookup failed - IP: %s, Port: %d, no UUID found\n", text,
                    ntohs(a.port));
        }
    } else if (v6) {
        inet_ntop(AF_INET6, a.addr, text, sizeof text);
        id = vyn_uuid_address_table_get_uuid_by_ipv6(&core->index_table, a.addr, a.port);
        if (id != 0) {
            API_LOG(3, "IPv6 UUID lookup successful - IP: %s, Port: %d, UUID: %llu\n", text,
                    ntohs(a.port), static_cast<unsigned long long>(id));
        } else {
            API_LOG(3, "IPv6 UUID lookup failed - IP: %s, Port: %d, no UUID found\n", text,
                    ntohs(a.port));
        }
    }
    // Large enough for any 64-bit id: the largest has 20 digits, plus the terminator. The id is
    // written as a JSON string here, while the other answers write node ids as numbers.
    char idtext[24];
    snprintf(idtext, sizeof idtext, "%llu", static_cast<unsigned long long>(id));
    // The configuration form writes the port whatever the family and marks the entry with
    // attribute "i". The status form below writes address and port only for a known family, and
    // "status" in each case.
    if (for_conf) {
        if (id != 0) add(o, "node-id", str(idtext));
        add(o, "attribute", str("i"));
        add(o, "port", json_object_new_int(ntohs(a.port)));
        if (v4) add(o, "address-v4", str(text));
        if (v6) add(o, "address-v6", str(text));
        return o;
    }
    if (v4 || v6) {
        if (id != 0) add(o, "node-id", str(idtext));
        add(o, v4 ? "public-ipv4-address" : "public-ipv6-address", str(text));
        add(o, v4 ? "public-ipv4-port" : "public-ipv6-port", json_object_new_int(ntohs(a.port)));
    }
    add(o, "status", str("active"));
    return o;
}

// Calls fn with a local copy of each used entry, in slot order. fn must not keep the reference,
// since the copy ends with the iteration.
template <typename Fn>
void for_index_addresses(vyn_core *core, Fn fn) {
    const vyn_address_list *list = core->index_addresses;
    if (list == nullptr) return;
    uint64_t count = 0;
    // Capacity is the number of slots, not of filled ones, so the loop visits all of them. Copying
    // with memcpy works whatever the alignment of the list's fields.
    memcpy(&count, &list->capacity, sizeof count);
    for (uint64_t i = 0; i < count; i++) {
        vyn_address a;
        memcpy(&a, &list->entries[i], sizeof a);
        // Port 0 marks a slot that is not used.
        if (a.port != 0) fn(a);
    }
}

// Deleting first releases the old section and puts the key at the end of the object, so rebuilt
// sections follow the untouched ones in the text. A pointer borrowed from the old section is
// invalid afterwards.
void replace(json_object *root, const char *key, json_object *value) {
    json_object_object_del(root, key);
    json_object_object_add(root, key, value);
}

// out must have room for two digits per byte and a terminator: 65 bytes for a 32-byte key.
void hex_key(const uint8_t *key, size_t n, char *out) {
    vyn_bin2hex_string(key, n, out);
}

}  // namespace

// Returns the text length with its terminator, or -1. Each counter is read on its own, so with
// traffic running the packet and byte values may belong to slightly different moments.
int get_stats_json_string(vyn_node *n, char **out) {
    if (n == nullptr || out == nullptr) return -1;
    json_object *o = json_object_new_object();
    add(o, "nodeid", u64(n->node_id));
    add(o, "in-packets", u64(vyn_node_counter(n, &vyn_node::in_packets)));
    add(o, "out-packets", u64(vyn_node_counter(n, &vyn_node::out_packets)));
    add(o, "in-bytes", u64(vyn_node_counter(n, &vyn_node::in_bytes)));
    add(o, "out-bytes", u64(vyn_node_counter(n, &vyn_node::out_bytes)));
    add(o, "fwd-in-bytes", u64(vyn_node_counter(n, &vyn_node::fwd_in_bytes)));
    add(o, "fwd-out-bytes", u64(vyn_node_counter(n, &vyn_node::fwd_out_bytes)));
    add(o, "fwd-in-packets", u64(vyn_node_counter(n, &vyn_node::fwd_in_packets)));
    add(o, "fwd-out-packets", u64(vyn_node_counter(n, &vyn_node::fwd_out_packets)));
    add(o, "tun-packets-drop", u64(vyn_node_counter(n, &vyn_node::tun_packets_drop)));
    add(o, "tun-packets-error", u64(vyn_node_counter(n, &vyn_node::tun_packets_error)));
    add(o, "udp-packets-drop", u64(vyn_node_counter(n, &vyn_node::udp_packets_drop)));
    add(o, "udp-packets-error", u64(vyn_node_counter(n, &vyn_node::udp_packets_error)));
    add(o, "addr-req-count", u64(vyn_node_counter(n, &vyn_node::addr_req_count)));
    const int len = take_text(o, out);
    json_object_put(o);
    return len;
}

// Answers for one node, with the same return rule as get_stats_json_string. Times and latencies
// that are 0 are left out, so a reader must accept missing keys.
int get_route_status_json_string(vyn_core *core, vyn_node *n, char **out) {
    if (core == nullptr || n == nullptr || out == nullptr) return -1;
    json_object *o = json_object_new_object();
    add(o, "nodeid", u64(n->node_id));
    add_time(o, "node-addr-add-time", n->addr4_update_time);
    const char *status = "unreachable";
    if (direct(n)) {
        status = "reachable";
    } else {
        // Without a direct connection the node counts as reachable only when a forward node can be
        // selected and that node is itself connected directly. A selected but unconnected one
        // leaves "unreachable".
        vyn_node *f = vyn_select_forward_node(core, n);
        if (f != nullptr && direct(f)) status = "reachable via forward";
    }
    add(o, "route-status", str(status));
    if (n->latency6 != 0) add(o, "addr6-ping-latency-usec", u64(n->latency6));
    if (n->latency4 != 0) add(o, "addr4-ping-latency-usec", u64(n->latency4));
    add_time(o, "last-addr6-update-time", n->addr6_update_time);
    add_time(o, "last-addr4-update-time", n->addr4_update_time);
    add_time(o, "last-req-addr-update-time", n->addr_req_time);
    add_time(o, "last-push-addr-update-time", n->push_time);
    const int len = take_text(o, out);
    json_object_put(o);
    return len;
}

// The caller owns the returned object and must release it. Unlike the route answer it is never
// null: without a local node the ids are 0 and the address keys are missing.
json_object *create_network_info_json(vyn_core *core) {
    json_object *o = json_object_new_object();
    add(o, "local-node-id", u64(local_id(core)));
    json_object *local = json_object_new_object();
    add(local, "local-node-id", u64(local_id(core)));
    if (core->local_node != nullptr) {
        add_sockaddr(local, core->local_node, "public-ipv4-address", "public-ipv6-address",
                     "public-ipv4-port", "public-ipv6-port");
    }
    add(o, "local-node-net-info", local);
    json_object *fwd = json_object_new_array();
    for (int s = 0; s < VYN_CORE_FORWARD_RING; s++) {
        vyn_node *n = ring_peer(core, s);
        if (n == nullptr) continue;
        json_object *e = json_object_new_object();
        add(e, "node-id", u64(n->node_id));
        // The type is a set of bits, so one node can be both kinds of forwarder. With neither bit
        // set the node is still listed, but without "fwd-node-type".
        const bool std_fwd = (n->type & VYN_NODE_TYPE_FORWARD) != 0;
        const bool ws_fwd = (n->type & VYN_NODE_TYPE_WS_FORWARD) != 0;
        if (std_fwd || ws_fwd) {
            add(e, "fwd-node-type",
                str(std_fwd && ws_fwd ? "both"
                    : std_fwd         ? "regular"
                                      : "websocket"));
        }
        add(e, "connection-status", str(direct(n) ? "connected" : "not connected"));
        add(e, "handshake-status", str(handshake_text(n)));
        json_object_array_add(fwd, e);
    }
    add(o, "fwd-node-net-info", fwd);
    json_object *index = json_object_new_array();
    for_index_addresses(core, [&](const vyn_address &a) {
        // The array takes over each entry, and the answer takes over the array below, so one
        // release of o frees the whole tree.
        json_object_array_add(index, index_entry(core, a, false));
    });
    add(o, "index-node-net-info", index);
    return o;
}

int get_json_node_info_string(vyn_core *core, char **out) {
    json_object *o = create_network_info_json(core);
    const int len = take_text(o, out);
    json_object_put(o);
    return len;
}

// Lists every node in use except the local one, or returns null when no node is in use at all. The
// caller owns the result.
json_object *create_route_info_json(vyn_core *core) {
    const uint32_t extent = vyn_node_extent(core);
    bool any = false;
    json_object *routes = json_object_new_array();
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *n = vyn_node_at(core, i);
        if (n->in_use == 0) continue;
        // Set before the local node is skipped, so a core with only its local node answers with an
        // empty "route-info" and not with null.
        any = true;
        if (n == core->local_node) continue;
        json_object *e = json_object_new_object();
        add(e, "remote-node-id", u64(n->node_id));
        const bool is_direct = direct(n);
        // Via a forwarder means no direct connection but a finished handshake. A node with neither
        // is "unknown", and its "fwd-node-id" stays 0.
        const bool via = !is_direct && handshake_complete(n);
        add(e, "connection-status", str(is_direct ? "direct" : via ? "via-forward" : "unknown"));
        const bool udp = (vyn_node_udp_status(n) & VYN_UDP_REACHABLE) != 0;
        const bool ws = __atomic_load_n(&n->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP;
        // UDP is tested first: a node reachable over both UDP and websocket is reported as
        // "regular".
        add(e, "connection-type", str(udp ? "regular" : ws ? "websocket" : "unknown"));
        add(e, "handshake-status", str(handshake_text(n)));
        uint64_t fwd_id = 0;
        if (via) {
            vyn_node *f = vyn_select_forward_node(core, n);
            // Still 0 when no forward node can be selected, so "via-forward" may come with a
            // "fwd-node-id" of 0.
            fwd_id = f != nullptr ? f->node_id : 0;
        }
        add(e, "fwd-node-id", u64(fwd_id));
        // The role follows from the ids: local 5 against remote 9 gives "initiator", local 9
        // against remote 5 gives "responder".
        add(e, "handshake-mode", str(local_id(core) < n->node_id ? "initiator" : "responder"));
        add(e, "addr4-ping-latency", u64(n->latency4));
        add(e, "addr6-ping-latency", u64(n->latency6));
        add(e, "last-request-age", u64(n->addr_req_time));
        json_object *stats = json_object_new_object();
        add(stats, "in-packets", u64(vyn_node_counter(n, &vyn_node::in_packets)));
        add(stats, "in-bytes", u64(vyn_node_counter(n, &vyn_node::in_bytes)));
        add(stats, "out-packets", u64(vyn_node_counter(n, &vyn_node::out_packets)));
        add(stats, "out-bytes", u64(vyn_node_counter(n, &vyn_node::out_bytes)));
        add(e, "stats", stats);
        json_object_array_add(routes, e);
    }
    if (!any) {
        // Nothing has taken over the empty array yet, so it has to be released here.
        json_object_put(routes);
        return nullptr;  // serialises as null
    }
    json_object *o = json_object_new_object();
    add(o, "local-node-id", u64(local_id(core)));
    add(o, "route-info", routes);
    return o;
}

int get_json_route_info_string(vyn_core *core, char **out) {
    json_object *o = create_route_info_json(core);
    // With no node in use o is null; json-c then gives the text null, so the caller gets that with
    // length 5, and releasing a null object does nothing.
    const int len = take_text(o, out);
    json_object_put(o);
    return len;
}

// Writes the trace into the caller's buffer and returns 0 in every case, so the buffer must be
// read to see what was written. A null trace gives an empty string.
int convert_pkt_trace_data_to_json(const vyn_pkt_trace_data *t, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (t == nullptr) return 0;
    // Formats in UTC, unlike time_text. Time 0 gives an empty string, so the time keys are present
    // even for a trace without an end.
    auto utc = [](uint64_t secs, char *buf, size_t n) {
        if (secs == 0) {
            buf[0] = '\0';
            return;
        }
        const time_t tt = static_cast<time_t>(secs);
        tm parts{};
        gmtime_r(&tt, &parts);
        strftime(buf, n, "%Y-%m-%d %H:%M:%S", &parts);
    };
    // Forces the count into 0 to VYN_TRACE_HOPS, so the loop below cannot run past the hops array.
    int hops = t->hop_count < 0 ? 0 : t->hop_count > VYN_TRACE_HOPS ? VYN_TRACE_HOPS : t->hop_count;
    // Builds the whole answer and, when it is too long, builds it again with the last hop dropped.
    // With 5 hops and room for 3 it is built at 5, 4 and 3, and "hop-count" then says 3, so the
    // text stays valid JSON instead of being cut.
    for (;; hops--) {
        json_object *o = json_object_new_object();
        add(o, "src-node-id", u64(t->src_node_id));
        add(o, "dst-node-id", u64(t->dst_node_id));
        char when[64];
        utc(t->start_time, when, sizeof when);
        add(o, "start-time", str(when));
        utc(t->end_time, when, sizeof when);
        add(o, "end-time", str(when));
        add(o, "trace-status",
            str(t->status == VYN_TRACE_COMPLETED     ? "Completed"
                : t->status == VYN_TRACE_IN_PROGRESS ? "In-Progress"
                                                     : "Unknown"));
        add(o, "hop-count", json_object_new_int(hops));
        json_object *list = json_object_new_array();
        for (int i = 0; i < hops; i++) {
            const vyn_pkt_trace_hop &h = t->hops[i];
            json_object *e = json_object_new_object();
            add(e, "src-node-id", u64(h.src_node_id));
            add(e, "dst-node-id", u64(h.node_id));
            add(e, "src-ipv4-address", str(""));
            add(e, "dst-ipv4-address", str(""));
            add(e, "src-ipv6-address", str(""));
            add(e, "dst-ipv6-address", str(""));
            add(e, "latency-ms", u64((h.local_usec - h.remote_usec) / 1000));
            json_object_array_add(list, e);
        }
        add(o, "hop-list", list);
        const char *text = json_object_to_json_string(o);
        const size_t n = strlen(text);
        // Strictly less, because the terminator needs a byte: a text of 99 characters fits a
        // buffer of 100. At zero hops nothing is left to drop, so "{}" is written if even that is
        // too long, which also ends the loop.
        if (n < size || hops == 0) {
            snprintf(buffer, size, "%s", n < size ? text : "{}");
            json_object_put(o);
            return 0;
        }
        json_object_put(o);
    }
}

// Turns count records into a JSON array in the caller's buffer and returns 0 in every case. Null
// entries, or a count of 0 or less, give an empty array.
int convert_ip_conntrack_data_to_json(const void *entries, int32_t count, char *buffer,
                                      size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    snprintf(buffer, size, "[ ]");
    json_object *arr = json_object_new_array();
    const auto *recs = static_cast<const uint8_t *>(entries);
    for (int32_t i = 0; recs != nullptr && i < count; i++) {
        vyn_filter_log_record r;
        // The records lie back to back as raw bytes; copying each into r avoids relying on the
        // alignment of the input.
        memcpy(&r, recs + static_cast<size_t>(i) * sizeof r, sizeof r);
        json_object *e = json_object_new_object();
        char s[INET6_ADDRSTRLEN] = "", d[INET6_ADDRSTRLEN] = "";
        if (r.family == VYN_AF_INET) {
            add(e, "ip-type", str("IPv4"));
            inet_ntop(AF_INET, r.src4, s, sizeof s);
            inet_ntop(AF_INET, r.dst4, d, sizeof d);
            add(e, "src-ipv4-address", str(s));
            add(e, "dst-ipv4-address", str(d));
        } else if (r.family == VYN_AF_INET6) {
            add(e, "ip-type", str("IPv6"));
            inet_ntop(AF_INET6, r.src6, s, sizeof s);
            inet_ntop(AF_INET6, r.dst6, d, sizeof d);
            add(e, "src-ipv6-address", str(s));
            add(e, "dst-ipv6-address", str(d));
        } else {
            add(e, "ip-type", str("UNSPEC"));
        }
        add(e, "protocol", json_object_new_int(r.protocol));
        add(e, "src-port", json_object_new_int(r.src_port));
        add(e, "dst-port", json_object_new_int(r.dst_port));
        // Any action other than VYN_FILTER_DENY is shown as "accept".
        add(e, "action", str(r.action == VYN_FILTER_DENY ? "deny" : "accept"));
        json_object_array_add(arr, e);
        const char *text = json_object_to_json_string(arr);
        // The whole array is serialised after each entry to test its size. When it no longer fits
        // with its terminator, the newest entry is taken out and the rest are skipped, so the
        // first records survive and the text stays valid.
        if (strlen(text) >= size) {
            json_object_array_del_idx(arr, json_object_array_length(arr) - 1, 1);
            break;
        }
    }
    // Serialised again because removing an entry changed the array after the last text was made.
    snprintf(buffer, size, "%s", json_object_to_json_string(arr));
    json_object_put(arr);
    return 0;
}

namespace {

// Changes two keys of the kept "node-conf" and leaves the others alone; without such an object it
// adds nothing. The flags are written as the strings "true" and "false", not as JSON booleans.
void update_node_conf_json(vyn_core *core) {
    json_object *node = nullptr;
    if (!json_object_object_get_ex(core->kept_json, "node-conf", &node) ||
        !json_object_is_type(node, json_type_object)) {
        return;
    }
    json_object_object_add(node, "enterprise-crypto-enabled",
                           str(core->enterprise_crypto ? "true" : "false"));
    json_object_object_add(node, "enterprise-crypto-fallback-enabled",
                           str(core->enterprise_crypto_fallback ? "true" : "false"));
}

// Rebuilds "address-conf" from the current state: first the index addresses with attribute "i",
// then the forward nodes with "f".
void update_address_conf_json(vyn_core *core) {
    json_object *arr = json_object_new_array();
    for_index_addresses(core, [&](const vyn_address &a) {
        json_object_array_add(arr, index_entry(core, a, true));
    });
    for (int s = 0; s < VYN_CORE_FORWARD_RING; s++) {
        vyn_node *n = ring_peer(core, s);
        // Nodes with the websocket bit are left out even when they also have the regular one;
        // update_websocket_conf_json lists those.
        if (n == nullptr || (n->type & VYN_NODE_TYPE_FORWARD) == 0 ||
            (n->type & VYN_NODE_TYPE_WS_FORWARD) != 0) {
            continue;
        }
        json_object *e = json_object_new_object();
        add(e, "attribute", str("f"));
        add(e, "node-id", u64(n->node_id));
        add_sockaddr(e, n, "address-v4", "address-v6", "port", "port");
        json_object_array_add(arr, e);
    }
    replace(core->kept_json, "address-conf", arr);
}

// Rebuilds "route-conf" with one entry for each node in use, the local one included, which
// create_route_info_json leaves out.
void update_route_conf_json(vyn_core *core) {
    json_object *arr = json_object_new_array();
    const uint32_t extent = vyn_node_extent(core);
    for (uint32_t i = 0; i < extent; i++) {
        vyn_node *n = vyn_node_at(core, i);
        if (n->in_use == 0) continue;
        const bool local = n == core->local_node;
        json_object *e = json_object_new_object();
        add(e, "node-id", u64(n->node_id));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, n->tun_ipv4, text, sizeof text);
        add(e, "tun-ipv4", str(text));
        inet_ntop(AF_INET, n->tun_netmask, text, sizeof text);
        add(e, "tun-ipv4-netmask", str(text));
        char hex[65];
        // The local node's public keys are taken from the core, and a peer's from its node entry.
        // The same choice applies to the noise key below.
        hex_key(local ? core->ed25519_public_key : n->public_key, 32, hex);
        add(e, "channel-public-key", str(hex));
        hex_key(local ? core->noise_public_key : n->noise_public_key, 32, hex);
        add(e, "ckc-public-key", str(hex));
        add(e, "enterprise-crypto-enabled", str(n->enterprise_crypto ? "true" : "false"));
        const auto *pqc = static_cast<const vyn_node_pqc_ds_keys *>(n->pqc_ds_keys);
        if (!local && pqc != nullptr && pqc->present && pqc->key != nullptr) {
            // Sized at run time because the key length is not fixed: 100 bytes need 201
            // characters. If memory runs out, only this key is missing and the entry is still
            // listed.
            char *h = static_cast<char *>(malloc(pqc->key_length * 2 + 1));
            if (h != nullptr) {
                vyn_bin2hex_string(pqc->key, pqc->key_length, h);
                add(e, "pqc-sign-public-key", str(h));
                free(h);
            }
        }
        json_object_array_add(arr, e);
    }
    replace(core->kept_json, "route-conf", arr);
}

// Replaces "websocket-conf" even when neither worker is configured; it is then an empty object.
void update_websocket_conf_json(vyn_core *core) {
    json_object *o = json_object_new_object();
    const vyn_conf *c = core->conf;
    if (c->ws_server_worker) {
        json_object *server = json_object_new_object();
        add(server, "node-id", u64(local_id(core)));
        // The IPv4 port wins when it is set; the IPv6 port is used only when it is 0.
        add(server, "listen", json_object_new_int(c->ws_port4 != 0 ? c->ws_port4 : c->ws_port6));
        add(server, "max-connections", u64(c->ws_max_connections));
        add(o, "websocket-server", server);
    }
    if (c->ws_client_worker) {
        json_object *client = json_object_new_object();
        add(client, "node-id", u64(local_id(core)));
        add(o, "websocket-client", client);
        json_object *nodes = json_object_new_array();
        for (int s = 0; s < VYN_CORE_FORWARD_RING; s++) {
            vyn_node *n = ring_peer(core, s);
            // The bit test also accepts nodes that are regular forwarders as well, which
            // update_address_conf_json skips, so such a node appears here only, and only while the
            // client worker is configured.
            if (n == nullptr || (n->type & VYN_NODE_TYPE_WS_FORWARD) == 0) continue;
            json_object *e = json_object_new_object();
            add(e, "node-id", u64(n->node_id));
            add_sockaddr(e, n, "address-v4", "address-v6", "port", "port");
            json_object_array_add(nodes, e);
        }
        add(o, "websocket-nodes", nodes);
    }
    replace(core->kept_json, "websocket-conf", o);
}

// The MDS password is a secret: the answer never carries it.
void update_mds_conf_json(vyn_core *core) {
    json_object *arr = json_object_new_array();
    const vyn_conf *c = core->conf;
    if (c->mds_client_worker) {
        json_object *e = json_object_new_object();
        char text[257];
        // The precision limits the read to the size of the field, so a field filled to its last
        // byte without a terminator is not read past its end.
        snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof c->mds_address4),
                 c->mds_address4);
        if (text[0] != '\0') add(e, "address-v4", str(text));
        snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof c->mds_address6),
                 c->mds_address6);
        if (text[0] != '\0') add(e, "address-v6", str(text));
        snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof c->mds_url), c->mds_url);
        if (text[0] != '\0') add(e, "address-url", str(text));
        add(e, "port", json_object_new_int(c->mds_port4 != 0 ? c->mds_port4 : c->mds_port6));
        json_object_array_add(arr, e);
    }
    // Without the client worker the section becomes an empty array, replacing what the start
    // configuration held.
    replace(core->kept_json, "mds-conf", arr);
}

// Rebuilds "subnet-conf" from the subnet list. A null list leaves cap at 0, so the section becomes
// an empty array.
void update_subnet_conf_json(vyn_core *core) {
    json_object *arr = json_object_new_array();
    const vyn_subnet_list *list = core->subnets;
    uint64_t cap = 0;
    if (list != nullptr) memcpy(&cap, &list->capacity, sizeof cap);
    for (uint64_t i = 0; i < cap; i++) {
        vyn_subnet s;
        memcpy(&s, &list->entries[i], sizeof s);
        // Slots of any other type hold no subnet to report and are skipped.
        if (s.type != VYN_AF_INET && s.type != VYN_AF_INET6) continue;
        json_object *e = json_object_new_object();
        char text[INET6_ADDRSTRLEN];
        // The two families describe their size differently: IPv4 gives a dotted netmask, IPv6 a
        // prefix length.
        if (s.type == VYN_AF_INET) {
            inet_ntop(AF_INET, s.addr, text, sizeof text);
            add(e, "address-v4", str(text));
            inet_ntop(AF_INET, s.netmask, text, sizeof text);
            add(e, "subnet-v4-netmask", str(text));
        } else {
            inet_ntop(AF_INET6, s.addr, text, sizeof text);
            add(e, "address-v6", str(text));
            add(e, "subnet-v6-prefix-len", json_object_new_int(s.prefix_len));
        }
        add(e, "local-subnet", str(s.local ? "true" : "false"));
        // Id 0 means no node to go through, so the key is left out.
        if (s.via_node_id != 0) add(e, "via-node-id", u64(s.via_node_id));
        json_object_array_add(arr, e);
    }
    replace(core->kept_json, "subnet-conf", arr);
}

}  // namespace

// Brings the kept tree up to date and copies its text to *out. Returns 0 and not a length, unlike
// the status answers; on -1 *out is null, apart from a null argument, where nothing is written.
int get_json_conf_string(vyn_core *core, char **out) {
    if (core == nullptr || out == nullptr) return -1;
    *out = nullptr;
    // Must come before the section updates, which use the kept tree without checking it.
    if (core->kept_json == nullptr) return -1;
    update_node_conf_json(core);
    update_address_conf_json(core);
    update_route_conf_json(core);
    update_websocket_conf_json(core);
    update_mds_conf_json(core);
    update_subnet_conf_json(core);
    // Nothing secret may leave: the kept text was stripped at start and the rebuilt sections
    // carry none, but a request merged into node-conf could have brought one.
    vyn_conf_strip_secrets(core->kept_json);
    return take_text(core->kept_json, out) < 0 ? -1 : 0;
}

// Produces the full configuration text just to measure it, updating the kept tree on the way. The
// length counts the terminator and can change before the next request if the core's state does.
int get_json_conf_str_len(vyn_core *core, char **out) {
    char *text = nullptr;
    if (get_json_conf_string(core, &text) != 0) return -1;
    const uint64_t n = strlen(text) + 1;
    free(text);
    return get_json_str_len(core, out, n, "json-conf-length");
}

// Wraps one number under the given key; the core argument is not used. Returns 0 or -1, not the
// length of the text.
int get_json_str_len(vyn_core *, char **out, uint64_t length, const char *key) {
    json_object *o = json_object_new_object();
    add(o, key, u64(length));
    const int r = take_text(o, out);
    json_object_put(o);
    return r < 0 ? -1 : 0;
}

// On the first -1 path *out still receives a heap "{}", so the caller has to free it even after a
// failure.
int get_json_conf_version_string(vyn_core *core, char **out) {
    json_object *versions = nullptr;
    if (core == nullptr || core->kept_json == nullptr ||
        !json_object_object_get_ex(core->kept_json, "conf-version", &versions)) {
        *out = strdup("{}");
        return -1;
    }
    json_object *o = json_object_new_object();
    json_object *copy = nullptr;
    // A copy is needed because o takes over what is added to it: adding versions itself would let
    // the release below drop the kept tree's own reference. copy starts as null because json-c
    // refuses a target that is already set.
    json_object_deep_copy(versions, &copy, nullptr);
    add(o, "conf-version", copy);
    const int r = take_text(o, out);
    json_object_put(o);
    return r < 0 ? -1 : 0;
}

// Merges one section of a request into the kept configuration, key by key: keys in the request
// replace the kept ones, other kept keys stay, and nested objects are replaced whole. The section
// must be an object on both sides; otherwise nothing changes and an error is logged.
void update_json_object(const char *json, vyn_core *core, const char *section) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return;
    json_object *from = nullptr, *to = nullptr;
    if (!json_object_object_get_ex(root, section, &from) ||
        !json_object_is_type(from, json_type_object)) {
        API_ERR("section %s missing in the json in API\n", section);
    } else if (core->kept_json == nullptr ||
               !json_object_object_get_ex(core->kept_json, section, &to) ||
               !json_object_is_type(to, json_type_object)) {
        API_ERR("section %s missing in the json in vyn_core\n", section);
    } else {
        json_object_object_foreach(from, key, value) {
            // json_object_get takes a second reference, since the value then belongs to both root
            // and the kept tree and each releases its own.
            json_object_object_add(to, key, json_object_get(value));
        }
        // The request may have brought secrets into the section, so they are stripped right after
        // the merge and not only when the configuration is asked for.
        vyn_conf_strip_secrets(core->kept_json);
    }
    vyn_conf_put_wiped(root);
}

// Returns 0 for an unreadable text, a missing key, a value that is no array and an empty array
// alike, so the caller cannot tell these apart.
int get_entries_count(const char *json, const char *key) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return 0;
    json_object *arr = nullptr;
    int n = 0;
    if (json_object_object_get_ex(root, key, &arr) && json_object_is_type(arr, json_type_array)) {
        n = static_cast<int>(json_object_array_length(arr));
    }
    vyn_conf_put_wiped(root);
    return n;
}

// Takes the id as a number or as a decimal string. Unreadable JSON gives -1 and leaves *out alone,
// while a text without "nodeid" gives 0 with *out set to 0, so callers must treat id 0 as absent.
int parse_nodeid_json(const char *json, uint64_t *out) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return -1;
    json_object *v = nullptr;
    *out = 0;
    if (json_object_object_get_ex(root, "nodeid", &v)) {
        *out = json_object_is_type(v, json_type_string)
                   ? strtoull(json_object_get_string(v), nullptr, 10)
                   : json_object_get_uint64(v);
    }
    json_object_put(root);
    return 0;
}

// Keys missing from the text leave their outputs untouched, so the caller has to initialise them
// all. Returns -1 only when the text cannot be parsed; an unusable address is reported through its
// flag, with the return value still 0.
int parse_pkt_tracer_json(const char *json, uint64_t *node, char *ipv4, char *ipv6, uint64_t *code,
                          bool *bad_ipv4, bool *bad_ipv6) {
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return -1;
    // Accepts a number or a decimal string; strtoull stops at the first other character, so "12ab"
    // gives 12 and "ab" gives 0.
    auto number = [&](const char *key, uint64_t *to) {
        json_object *v = nullptr;
        if (to == nullptr || !json_object_object_get_ex(root, key, &v)) return;
        *to = json_object_is_type(v, json_type_string)
                  ? strtoull(json_object_get_string(v), nullptr, 10)
                  : json_object_get_uint64(v);
    };
    auto text = [&](const char *key, char *to, size_t size, bool *bad) {
        json_object *v = nullptr;
        if (to == nullptr || !json_object_object_get_ex(root, key, &v)) return;
        const char *s = json_object_get_string(v);
        // The value must leave room for its terminator; a JSON null has no string and is refused
        // as well. The output becomes empty and the flag true, but the flag is never reset to
        // false here.
        if (s == nullptr || strlen(s) >= size) {
            to[0] = '\0';
            if (bad != nullptr) *bad = true;
            return;
        }
        memcpy(to, s, strlen(s) + 1);
    };
    number("trace-request-dst-node-id", node);
    // 16 bytes hold the longest dotted address, 15 characters and a terminator; 46 is
    // INET6_ADDRSTRLEN. Only the length is checked, so a short text that is no address passes
    // through unchanged.
    text("trace-request-dst-ipv4", ipv4, 16, bad_ipv4);
    text("trace-request-dst-ipv6", ipv6, 46, bad_ipv6);
    number("requestor-uniq-code", code);
    json_object_put(root);
    return 0;
}
