// The node-conf reader: fills the instance configuration record from the start configuration.
// It never refuses a value: the validation that runs before it (validate_json) refuses the
// forms that would make an instance fail, and everything else falls back to a default.
#include "vyn_conf.h"

#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "vyn_binary.h"
#include "vyn_conf_file.h"
#include "vyn_conf_text.h"
#include "vyn_dir.h"
#include "vyn_keys.h"
#include "vyn_pqc_algo.h"
#include "vyn_wipe.h"

// Turns the start configuration's JSON into a heap-allocated vyn_conf. Defaults go in first; then
// each node-conf member is matched against an ordered name table and passed to the reader at the
// same position of a second table; finishing steps settle values that depend on others. Results
// without a place in the record go to these thread-local variables, which each read resets, so
// they belong to the calling thread's last read. The lite texts are borrowed pointers, so the JSON
// must outlive their use. Further functions wipe secrets from the JSON and the record and hand on
// the signature keys.
thread_local vyn_conf_lite_texts vyn_conf_ext_lite = {nullptr, nullptr, nullptr};
// The three flags are set by the selftest, verbose and trace keys and are back at 0 when those
// keys are absent from the next document.
thread_local int32_t is_self_test = 0;
thread_local int32_t is_verbose = 0;
thread_local int32_t is_trace = 0;

// Returns the position of the name that key selects, or -1. A full match is sought first; after
// that key may be any beginning of a name, and the first such name in table order wins. "index-w"
// thus selects "index-worker-queue", which stands before "index-worker". An empty key is a
// beginning of everything and selects the first name not marked whole.
int vyn_conf_match_key(const char *key, const vyn_conf_key_name *names, size_t count) {
    if (key == nullptr) return -1;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(key, names[i].name) == 0) return static_cast<int>(i);
    }
    // A whole name always wins over a longer name that merely begins with the key: otherwise
    // "index-worker" would be read as "index-worker-queue".
    const size_t n = strlen(key);
    for (size_t i = 0; i < count; ++i) {
        // Names marked whole take no shortened form, so "pqc-rekey" selects nothing.
        if (names[i].whole) continue;
        if (strncmp(key, names[i].name, n) == 0) return static_cast<int>(i);
    }
    return -1;
}

namespace {

using vyn_conf_text::copy_text;
using vyn_conf_text::read_u64;
using vyn_conf_text::text_of;

// node-conf names in table order: the order decides which name a shortened key selects. One
// list gives both the key numbers and the name table. The second value marks the texts that
// may be longer than the readers' usual limit.
#define VYN_NODE_CONF_KEYS(X)                                                    \
    X(K_CONF, "conf", false)                                                     \
    X(K_NODEID, "nodeid", false)                                                 \
    X(K_LITEMODE, "litemode", false)                                             \
    X(K_ENTERPRISE_CRYPTO, "enterprise-crypto-enabled", false)                   \
    X(K_ENTERPRISE_CRYPTO_FALLBACK, "enterprise-crypto-fallback-enabled", false) \
    X(K_NON_PQC_FALLBACK, "non-pqc-fallback-enabled", false)                     \
    X(K_PUBLIC_INDEX_SERVICE, "public-index-service", false)                     \
    X(K_INDEX_ADDRESS, "index-address", false)                                   \
    X(K_NODE_ADDRESS, "node-address", false)                                     \
    X(K_NODE_ROUTE, "node-route", false)                                         \
    X(K_IFNAME, "ifname", false)                                                 \
    X(K_NODE_TYPE_FWD, "node-type-fwd", false)                                   \
    X(K_IF_DRV, "if-drv", false)                                                 \
    X(K_MTU, "mtu", false)                                                       \
    X(K_CRYPTO, "crypto", false)                                                 \
    X(K_PASSCODE, "passcode", false)                                             \
    X(K_CRYPTO_KEY_UPDATE_INTERVAL, "crypto-key-update-interval", false)         \
    X(K_MULTI_INDEX_TYPE, "multi-index-type", false)                             \
    X(K_MULTI_FORWARD_TYPE, "multi-forward-type", false)                         \
    X(K_SOCKET_IF_NAME, "socket-if-name", false)                                 \
    X(K_ADDRESS_SECURE, "address-secure", false)                                 \
    X(K_LISTEN, "listen", false)                                                 \
    X(K_SUBNET_ROUTER_MODE, "subnet-router-mode", false)                         \
    X(K_CREATE_CTL_BLOCK, "create-ctl-block", false)                             \
    X(K_CTL_BLOCK, "ctl-block", false)                                           \
    X(K_IF_DUMP, "if-dump", false)                                               \
    X(K_DISCOVER_IN_LAN_INTERVAL, "discover-in-lan-interval", false)             \
    X(K_PF_FILTER, "pf-filter", false)                                           \
    X(K_IP_CONNTRACK_LENGTH, "ip-conntrack-length", false)                       \
    X(K_IPV4_ONLY, "ipv4-only", false)                                           \
    X(K_IPV6_ONLY, "ipv6-only", false)                                           \
    X(K_DAEMON, "daemon", false)                                                 \
    X(K_QUIET, "quiet", false)                                                   \
    X(K_SELFTEST, "selftest", false)                                             \
    X(K_VERBOSE, "verbose", false)                                               \
    X(K_TRACE, "trace", false)                                                   \
    X(K_NODE_WORKER_QUEUE, "node-worker-queue", false)                           \
    X(K_INDEX_WORKER_QUEUE, "index-worker-queue", false)                         \
    X(K_INDEX_WORKER_SERVICE_QUEUE, "index-worker-service-queue", false)         \
    X(K_INDEX_SERVICE_LRU_SIZE, "index-service-lru-size", false)                 \
    X(K_INDEX_SERVICE_LRU_MEMORY, "index-service-lru-memory", false)             \
    X(K_PORT_DETECT_START, "port-detect-start", false)                           \
    X(K_PORT_DETECT_END, "port-detect-end", false)                               \
    X(K_PORT_DETECT_RANGE, "port-detect-range", false)                           \
    X(K_FULL_DETECT_INTERVAL_SEC, "full-detect-interval-sec", false)             \
    X(K_SET_TUN, "set-tun", false)                                               \
    X(K_INDEX_WORKER, "index-worker", false)                                     \
    X(K_INDEX_SERVICE_WORKER, "index-service-worker", false)                     \
    X(K_NODE_DETECT_WORKER, "node-detect-worker", false)                         \
    X(K_MULTI_SOCKET, "multi-socket", false)                                     \
    X(K_SET_UR0, "set-ur0", false)                                               \
    X(K_PF_ROUTE, "pf-route", false)                                             \
    X(K_UNIFIED_FORWARDING, "unified-forwarding", false)                         \
    X(K_DIRECT_FORWARDING, "direct-forwarding", false)                           \
    X(K_PID_FILE, "pid-file", false)                                             \
    X(K_NODE_CACHE_FILE, "node-cache-file", false)                               \
    X(K_LOG_FILE_PATH, "log-file-path", false)                                   \
    X(K_LOG_UDP4, "log-udp4", false)                                             \
    X(K_LOG_UDP_TYPE, "log-udp-type", false)                                     \
    X(K_LOG_RETAIN_NUM_DAYS, "log-retain-num-days", false)                       \
    X(K_CONSOLE_LOG_LEVEL, "console-log-level", false)                           \
    X(K_FILE_LOG_LEVEL, "file-log-level", false)                                 \
    X(K_UDP_LOG_LEVEL, "udp-log-level", false)                                   \
    X(K_CORE_LOG_LEVEL, "core-log-level", false)                                 \
    X(K_PF_LOG_LEVEL, "pf-log-level", false)                                     \
    X(K_MAIN_LOG_LEVEL, "main-log-level", false)                                 \
    X(K_NODE_LOG_LEVEL, "node-log-level", false)                                 \
    X(K_INDEX_LOG_LEVEL, "index-log-level", false)                               \
    X(K_INDEX_SERVICE_LOG_LEVEL, "index-service-log-level", false)               \
    X(K_NODE_DETECT_LOG_LEVEL, "node-detect-log-level", false)                   \
    X(K_API_LOG_LEVEL, "api-log-level", false)                                   \
    X(K_NOISE_LOG_LEVEL, "noise-log-level", false)                               \
    X(K_FRAGMENT_LOG_LEVEL, "fragment-log-level", false)                         \
    X(K_WEBSOCKET_LOG_LEVEL, "websocket-log-level", false)                       \
    X(K_MDS_LOG_LEVEL, "mds-log-level", false)                                   \
    X(K_PKT_TRACER_LOG_LEVEL, "pkt-tracer-log-level", false)                     \
    X(K_DISCOVER_IN_LAN_LOG_LEVEL, "discover-in-lan-log-level", false)           \
    X(K_PQC_REKEY_MODE, "pqc-rekey-mode", true)                                  \
    X(K_PQC_REKEY_INTERVAL_SEC, "pqc-rekey-interval-sec", true)                  \
    X(K_PQC_REKEY_BYTES, "pqc-rekey-bytes", true)                                \
    X(K_PQC_REKEY_GRACE_SEC, "pqc-rekey-grace-sec", true)                        \
    X(K_PQC_DS_ALGO_TYPE, "pqc-ds-algo-type", true)                              \
    X(K_PQC_KEM_ALGO_TYPE, "pqc-kem-algo-type", true)                            \
    X(K_PQC_SIGN_PUBLIC_KEY, "pqc-sign-public-key", true)                        \
    X(K_PQC_SIGN_PRIVATE_KEY, "pqc-sign-private-key", true)                      \
    X(K_DISCOVER_IN_LAN_WORKER, "discover-in-lan-worker", false)                 \
    X(K_REASSEMBLY_WORKER, "reassembly-worker", false)                           \
    X(K_NODE_WORKER, "node-worker", false)                                       \
    X(K_PKT_TRACER_WORKER, "pkt-tracer-worker", false)                           \
    X(K_PF_ROUTE_MODE, "pf-route-mode", false)

// The keys are numbered from 0 in list order, which makes K_COUNT the number of names. The same
// numbers index kNodeKeys and kNodeKeyReaders.
enum NodeKey : int {
#define VYN_NODE_KEY_ENUM(key, name, long_text) key,
    VYN_NODE_CONF_KEYS(VYN_NODE_KEY_ENUM)
#undef VYN_NODE_KEY_ENUM
        K_COUNT,
    // The 17 log level keys, in the order of kLogLevelSlots.
    K_LOG_LEVEL_FIRST = K_CONSOLE_LOG_LEVEL,
};
// log_level turns a key into an index by subtracting K_LOG_LEVEL_FIRST, so the 17 level keys must
// stay together in the list. Adding one in the middle needs a new entry in kLogLevelSlots as well.
static_assert(K_DISCOVER_IN_LAN_LOG_LEVEL == K_LOG_LEVEL_FIRST + 16);

// The flag from the list becomes the member that vyn_conf_match_key reads as whole: true means
// that the name must be written out in full.
constexpr vyn_conf_key_name kNodeKeys[K_COUNT] = {
#define VYN_NODE_KEY_NAME(key, name, long_text) {name, long_text},
    VYN_NODE_CONF_KEYS(VYN_NODE_KEY_NAME)
#undef VYN_NODE_KEY_NAME
};
#undef VYN_NODE_CONF_KEYS

// Slots of the record's log levels (after the three outputs: 3 + log id) that each log level
// key sets; the websocket key sets the client's and the server's.
constexpr int kLogLevelSlots[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 17, 12, 14, 15, 16};
// The position of websocket-log-level among the level keys. The table sends it to slot 12; slot 13
// is missing from the table because log_level fills it from the same key.
constexpr int kLogLevelWebsocketKey = 13;
constexpr int kLogLevelWebsocketServerSlot = 13;

// The positions are the case numbers in read_websocket_conf, so the order must change in both
// places together.
constexpr vyn_conf_key_name kWsServerKeys[] = {{"node-id", false},
                                               {"interface-name", false},
                                               {"listen", false},
                                               {"max-connections", false},
                                               {"unsigned-auth", false}};
// The positions are the case numbers in vyn_check_local_node_type, and kMdsPassword repeats that
// of "password". Order also settles short keys: "p" selects port and "pa" password.
constexpr vyn_conf_key_name kMdsKeys[] = {{"address-url", false},
                                          {"address-v4", false},
                                          {"address-v6", false},
                                          {"port", false},
                                          {"password", false}};

// Tests whether text starts with word, so longer texts match too: "only" begins with "on". This is
// the reverse of the key matching, where the configured text may be the shorter one.
bool begins(const char *text, const char *word) {
    return strncmp(text, word, strlen(word)) == 0;
}

// Stops at the first character that is no digit and gives 0 when there are no digits; values out
// of range end at the limits of the type.
int64_t read_i64(const char *text) {
    return strtoll(text, nullptr, 10);
}

// Anything that does not begin with "on" counts as off, the empty text included.
uint8_t on(const char *v) {
    return begins(v, "on") ? 1 : 0;
}
// Unknown or empty text counts as on. The record fields read this way also default to 1, so a
// misspelt value leaves them at their default.
uint8_t on_off(const char *v) {
    if (begins(v, "on")) return 1;
    if (begins(v, "off")) return 0;
    return 1;
}
// The comparison is case-sensitive and "on" does not count as true here.
uint8_t is_true(const char *v) {
    return begins(v, "true") ? 1 : 0;
}

// Listen addresses and ports of one listener: the engine's own (four IPv6 and sixteen IPv4
// ports) or the websocket relay server's (one of each).
struct Listener {
    char *addr6;
    size_t addr6_size;
    char *addr4;
    size_t addr4_size;
    uint16_t *ports6;
    int ports6_max;
    uint16_t *ports4;
    int ports4_max;
    // Ports stored so far. A count still at 0 after reading tells finish_node_conf to fill in the
    // default port.
    int n6 = 0;
    int n4 = 0;
};

// Ports beyond max are dropped silently and the count stays at max.
void add_port(uint16_t *ports, int max, int *n, uint16_t port) {
    if (*n < max) ports[(*n)++] = port;
}

// Adds one listen text to the listener. An address with a port goes to its own family, whereas a
// bare port such as "7000" is added to both. Ports accumulate over calls, up to the listener's
// limits.
void read_listen(Listener &l, const char *text) {
    switch (check_listen_string(text)) {
        case VYN_LISTEN_IPV6: {
            uint16_t port = 0;
            vyn_setup_listen_addr_port(l.addr6, l.addr6_size, &port, text, AF_INET6);
            add_port(l.ports6, l.ports6_max, &l.n6, port);
            break;
        }
        case VYN_LISTEN_IPV4: {
            uint16_t port = 0;
            vyn_setup_listen_addr_port(l.addr4, l.addr4_size, &port, text, AF_INET);
            add_port(l.ports4, l.ports4_max, &l.n4, port);
            break;
        }
        default: {
            const auto port = static_cast<uint16_t>(read_u64(text));
            // The wildcard address is set only while the field is empty. A bare port that follows
            // an IPv4 address therefore keeps that address and sets just the IPv6 side to "::".
            if (l.addr6[0] == '\0') copy_text(l.addr6, l.addr6_size, "::");
            if (l.addr4[0] == '\0') copy_text(l.addr4, l.addr4_size, "0.0.0.0");
            add_port(l.ports6, l.ports6_max, &l.n6, port);
            add_port(l.ports4, l.ports4_max, &l.n4, port);
            break;
        }
    }
}

// A signature key is taken only for a configured scheme and only at the scheme's exact length;
// anything else is ignored without a word.
void read_sign_key(vyn_conf *c, const char *hex, bool is_public) {
    // The scheme comes from the record as read so far. pqc-ds-algo-type must therefore stand
    // before the signature keys in node-conf, or they are ignored.
    const vyn_pqc_ds_algo_info *info =
        vyn_pqc_ds_get_algo_info(static_cast<int32_t>(c->pqc_ds_algo_type));
    if (c->pqc_ds_algo_type == 0 || info == nullptr) return;
    const uint64_t size = is_public ? info->public_key_size : info->secret_key_size;
    // Two hex digits make one byte, so a 32-byte key needs exactly 64 characters.
    if (strlen(hex) != 2 * size) return;
    auto *bytes = static_cast<uint8_t *>(malloc(size));
    char *copy = strdup(hex);
    // Both buffers must be complete before the record is touched, so a failure leaves a key read
    // earlier in place.
    if (bytes == nullptr || copy == nullptr || vyn_hex2bin(hex, bytes, size) == nullptr) {
        // A failed conversion may have written part of the key already, so both copies are wiped
        // before they are freed.
        if (bytes) vyn_wipe(bytes, size);
        if (copy) vyn_wipe(copy, strlen(copy));
        free(bytes);
        free(copy);
        return;
    }
    // From here on the same steps serve both keys, through pointers to the members of the chosen
    // one.
    uint8_t **key = is_public ? &c->pqc_sign_public_key : &c->pqc_sign_private_key;
    char **text = is_public ? &c->pqc_sign_public_key_hex : &c->pqc_sign_private_key_hex;
    uint64_t *len = is_public ? &c->pqc_sign_public_key_len : &c->pqc_sign_private_key_len;
    // The length still belongs to the old key here; it must not be replaced before this wipe.
    if (*key) vyn_wipe(*key, *len);
    if (*text) vyn_wipe(*text, strlen(*text));
    free(*key);
    free(*text);
    *key = bytes;
    *text = copy;
    *len = size;
    // The private key has no such flag in this function; its presence shows in its pointer and
    // length.
    if (is_public) c->pqc_sign_public_key_loaded = 1;
}

// One packet-filter worker per two processors, at most four: each reads a queue of the tun
// device, so the flows of a busy tunnel are sealed on several cores, and the processors left
// carry the system's own network stack and the applications.
uint8_t default_pf_workers() {
    // sysconf gives -1 when the number is unknown, which also ends in one worker. Otherwise 4
    // processors give 2 workers, 6 give 3, and 8 or more give 4.
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 4) return 1;
    return static_cast<uint8_t>(cpus / 2 > 4 ? 4 : cpus / 2);
}

}  // namespace

// Writes the values that hold when a key is absent. Fields not named here stay as they are, so the
// record must be zeroed beforehand, as calloc does in get_vyn_node_conf_from_json.
void vyn_conf_set_defaults(vyn_conf *c) {
    c->node_worker = 1;
    c->index_worker = 1;
    c->index_service_worker = 1;
    c->pkt_tracer_worker = 1;
    c->discover_in_lan_worker = 1;
    c->reassembly_worker = 1;
    c->pf_worker_count = default_pf_workers();
    c->activate_tun = 1;
    c->direct_forwarding = 1;
    c->accept_relay_by_address = 1;
    c->addr_secure = 1;
    c->quiet = 1;
    c->mtu = VYN_CONF_DEFAULT_MTU;
    vyn_default_passcode(c->passcode);
    // The values of the default memory profile. finish_node_conf writes both fields again from
    // memory_profile, which no node-conf key sets.
    c->payload_block_size = 16384;
    c->max_heap_blocks = 16384;
    // For both multi types, 2 holds when the key is absent. Unknown text in multi-forward-type
    // gives 4 instead.
    c->multi_index_type = 2;
    c->multi_forward_type = 2;
    c->ip_conntrack_length = 1024;
    // Stands for both families; ipv4-only turns it into 1 and ipv6-only into 2.
    c->address_families = 3;
    c->socket6_count = 1;
    c->socket4_count = 1;
    copy_text(c->pf_route, sizeof c->pf_route, VYN_CONF_DEFAULT_ROUTE_MODULE);
    // The marker keeps a level that was not configured apart from a configured level 0. memset
    // writes single bytes, so it depends on the levels being one byte each.
    memset(c->log_levels, VYN_CONF_LOG_LEVEL_UNSET, sizeof c->log_levels);
    // Has to follow the memset, which would otherwise overwrite it. An api-log-level key still
    // replaces it later.
    c->log_levels[VYN_CONF_LOG_FIRST_ID + 7] = 0;  // API log id
    c->log_retain_days = 10;
    c->pf_queue_len[0] = 4095;
    c->pf_queue_len[1] = 4095;
    c->node_queue_len = 255;
    c->noise_queue_len = 255;
    c->index_queue_len = 255;
    c->index_service_queue_len = 255;
    c->ws_client_queue_len = 255;
    c->ws_server_queue_len = 255;
    c->pkt_tracer_queue_len = 255;
    c->port_detect_range = 25;
    c->port_detect_start = 1024;
    c->port_detect_end = 65535;
    c->detect_pause_usec = 20000;
    c->full_detect_interval = 600;
    c->discover_in_lan_interval = 300;
    // The same number that rekey_grace falls back to; change both together.
    c->pqc_rekey_grace = 5;
}

namespace {

// The name free_ifname picks ("zs_tun0" .. "zs_tun99", the first that names no tun interface
// of the system); "zs_tun" when all are taken or nobody picks.
void default_ifname(vyn_conf *c, vyn_conf_ifname_fn free_ifname) {
    // The base name goes in first, so that it is the result when free_ifname is null.
    copy_text(c->if_name, sizeof c->if_name, VYN_CONF_DEFAULT_IFNAME);
    if (free_ifname != nullptr && free_ifname(c->if_name, VYN_CONF_DEFAULT_IFNAME) != 0)
        fprintf(stderr, "no free default interface name; using %s\n", VYN_CONF_DEFAULT_IFNAME);
}

// Reads the relay server's members into the record and notes whether a client is configured. A
// missing websocket-conf, or one that is no object, leaves the record unchanged.
void read_websocket_conf(vyn_conf *c, json_object *root) {
    json_object *ws = nullptr;
    if (!json_object_object_get_ex(root, "websocket-conf", &ws) ||
        !json_object_is_type(ws, json_type_object))
        return;
    json_object *server = nullptr;
    if (json_object_object_get_ex(ws, "websocket-server", &server) &&
        json_object_is_type(server, json_type_object)) {
        // With room for one port per family, add_port keeps the first port and drops later ones.
        Listener l{c->ws_listen6, sizeof c->ws_listen6,
                   c->ws_listen4, sizeof c->ws_listen4,
                   &c->ws_port6,  1,
                   &c->ws_port4,  1};
        json_object_object_foreach(server, key, value) {
            const char *v = text_of(value);
            switch (vyn_conf_match_key(key, kWsServerKeys, std::size(kWsServerKeys))) {
                case 0:
                    c->ws_server_node_id = read_u64(v);
                    break;
                case 1:
                    copy_text(c->ws_server_if_name, sizeof c->ws_server_if_name, v);
                    break;
                case 2:
                    read_listen(l, v);
                    // The listen member is what turns the server worker on; the other members
                    // alone leave it off.
                    c->ws_server_worker = 1;
                    break;
                case 3:
                    c->ws_max_connections = read_u64(v);
                    break;
                case 4:
                    // The sense is reversed: text beginning with "off" sets the refusal, and any
                    // other text clears it.
                    c->ws_refuse_unsigned_auth = on_off(v) == 0 ? 1 : 0;
                    break;
                default:
                    break;
            }
        }
    }
    // A null result pointer makes this a mere test for presence. The client's own members are not
    // read here.
    if (json_object_object_get_ex(ws, "websocket-client", nullptr)) c->ws_client_worker = 1;
}

// File names of lite and public-index-service instances carry the first IPv4 listen port, so
// that several such instances on one machine keep apart.
void set_file_names(vyn_conf *c, const char *ctl_block) {
    // These instances get fixed names even when pid-file or node-cache-file was configured. Other
    // instances keep configured names and fill in just the empty ones.
    if (c->public_index_service || c->lite_mode) {
        c->conf_dir[0] = '\0';
        // The listen defaults must be in place by now. Port 7000 gives /tmp/vyn.7000.pid, while a
        // port not yet filled in would give the same name to several instances.
        const int port = c->listen4_ports[0];
        snprintf(c->pid_file, sizeof c->pid_file, "/tmp/vyn.%d.pid", port);
        snprintf(c->map_file, sizeof c->map_file, "/tmp/vyn.%d.map", port);
        snprintf(c->node_cache_file, sizeof c->node_cache_file, "/tmp/node_cache.%d.dump", port);
    } else {
        if (c->map_file[0] == '\0')
            snprintf(c->map_file, sizeof c->map_file, "%s/%s", c->conf_dir, "vyn.map");
        if (c->pid_file[0] == '\0')
            snprintf(c->pid_file, sizeof c->pid_file, "%s/%s", c->conf_dir, "vyn.pid");
        if (c->node_cache_file[0] == '\0')
            snprintf(c->node_cache_file, sizeof c->node_cache_file, "%s/%s", c->conf_dir,
                     "node_cache.dump");
    }
    // A configured ctl-block wins over both branches. It is copied before the paths are resolved,
    // so that it is made absolute like the others.
    if (ctl_block) copy_text(c->map_file, sizeof c->map_file, ctl_block);

    char resolved[VYN_PATH_MAX];
    auto absolute = [&resolved](char *field, size_t size) {
        // When vyn_realpath returns null the name stays as it was written. Empty names are
        // skipped, which keeps conf_dir empty for lite and public-index-service instances.
        if (field[0] != '\0' && vyn_realpath(field, resolved) != nullptr)
            copy_text(field, size, resolved);
    };
    absolute(c->conf_dir, sizeof c->conf_dir);
    absolute(c->map_file, sizeof c->map_file);
    absolute(c->pid_file, sizeof c->pid_file);
    absolute(c->node_cache_file, sizeof c->node_cache_file);
}

}  // namespace

// Gives the full name of the setting that a possibly shortened key selects, or null for an unknown
// key. The result points into the static table and must not be freed.
const char *vyn_conf_node_key_name(const char *key) {
    const int k = vyn_conf_match_key(key, kNodeKeys, K_COUNT);
    return k < 0 ? nullptr : kNodeKeys[k].name;
}

// Parses a complete text into one JSON value, which the caller releases with json_object_put. Null
// means null input, a failed allocation, invalid or unfinished JSON, or further text after the
// value, as in "{} x". The JSON literal null gives a null pointer too, because json-c represents
// it that way.
json_object *vyn_json_parse_text(const char *text) {
    if (text == nullptr) return nullptr;
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) return nullptr;
    const size_t len = strlen(text);
    // The terminating zero is handed over too, so that a value at the very end (a bare number)
    // is complete.
    json_object *obj =
        len >= INT32_MAX ? nullptr : json_tokener_parse_ex(tok, text, static_cast<int>(len + 1));
    if (obj != nullptr) {
        // Anything but white space after the value makes the text no JSON document.
        for (size_t i = json_tokener_get_parse_end(tok); i < len; ++i) {
            // The cast matters because isspace is undefined for negative values, which a plain
            // char can hold.
            if (!isspace(static_cast<unsigned char>(text[i]))) {
                json_object_put(obj);
                obj = nullptr;
                break;
            }
        }
    }
    // The tokener keeps the last strings it read (a private key, perhaps) in its buffer.
    if (tok->pb != nullptr && tok->pb->buf != nullptr) {
        // size is the allocated size of the buffer, not the length in use, so remains of longer
        // strings read earlier are covered as well.
        vyn_wipe(tok->pb->buf, static_cast<size_t>(tok->pb->size));
    }
    // Must follow the wipe, since it frees the buffer; the parsed object lives on independently.
    json_tokener_free(tok);
    return obj;
}

namespace {

// The local key members read by exact name (vyn_load_keypair_from_json and the node-conf
// reader's whole name), the refused legacy one included: its value is a key all the same.
constexpr const char *kNodeSecrets[] = {"channel-private-key", "ckc-private-key",
                                        "data-private-key", "pqc-sign-private-key"};
// The position of "password" in kMdsKeys.
constexpr int kMdsPassword = 4;

// An exact comparison is enough for pqc-sign-private-key, because the reader takes no shortened
// form of that name.
bool node_secret(const char *key) {
    for (const char *name : kNodeSecrets) {
        if (strcmp(key, name) == 0) return true;
    }
    return false;
}

// Goes through the same matcher as the reader, so a shortened key such as "pass", which would be
// read as the password, is recognised too.
bool mds_secret(const char *key) {
    return vyn_conf_match_key(key, kMdsKeys, std::size(kMdsKeys)) == kMdsPassword;
}

// Wipes the string values of the members that secret() names and removes them.
void strip_members(json_object *object, bool (*secret)(const char *key)) {
    // json_object_is_type also turns away a null pointer here, so array entries of other kinds can
    // be passed in as they are.
    if (!json_object_is_type(object, json_type_object)) return;
    // Each round removes one member and then starts over, because deleting inside the foreach
    // would invalidate the iteration.
    for (;;) {
        char key[256] = "";
        json_object_object_foreach(object, k, value) {
            if (!secret(k)) continue;
            // For a string, json-c returns its own storage, so the wipe reaches the stored bytes.
            // For other types the text would be a serialised form, so such members are just
            // removed.
            if (json_object_is_type(value, json_type_string)) {
                vyn_wipe(const_cast<char *>(json_object_get_string(value)),
                         static_cast<size_t>(json_object_get_string_len(value)));
            }
            // Copied because k belongs to the entry that the deletion below frees.
            snprintf(key, sizeof key, "%s", k);
            break;
        }
        // No member was found in this round. Neither predicate accepts an empty name, so an empty
        // copy cannot stand for a match.
        if (key[0] == '\0') return;
        json_object_object_del(object, key);
    }
}

}  // namespace

// Removes the local private keys from node-conf and the passwords from mds-conf, changing the tree
// in place. Call it after the configuration has been read, as the readers would no longer find
// these members.
void vyn_conf_strip_secrets(json_object *root) {
    json_object *node = nullptr;
    if (json_object_object_get_ex(root, "node-conf", &node)) strip_members(node, node_secret);
    json_object *mds = nullptr;
    if (json_object_object_get_ex(root, "mds-conf", &mds) &&
        json_object_is_type(mds, json_type_array)) {
        const size_t n = json_object_array_length(mds);
        for (size_t i = 0; i < n; ++i) strip_members(json_object_array_get_idx(mds, i), mds_secret);
    }
}

// Wipes before dropping the caller's reference. Anyone else who holds a reference to the same tree
// also loses the secret members.
void vyn_conf_put_wiped(json_object *root) {
    if (root == nullptr) return;
    vyn_conf_strip_secrets(root);
    json_object_put(root);
}

// Overwrites the characters up to the terminating zero but does not free the text, which stays
// with the caller.
void vyn_conf_wipe_text(char *text) {
    if (text != nullptr) vyn_wipe(text, strlen(text));
}

// Needs the exact lower-case word. Null quietly means none, while any other text, the empty one
// included, gives none with a warning.
uint32_t vyn_pqc_rekey_parse_mode(const char *text) {
    if (text == nullptr) return VYN_PQC_REKEY_NONE;
    if (strcmp(text, "none") == 0) return VYN_PQC_REKEY_NONE;
    if (strcmp(text, "light") == 0) return VYN_PQC_REKEY_LIGHT;
    if (strcmp(text, "full") == 0) return VYN_PQC_REKEY_FULL;
    fprintf(stderr, "[WARN] Invalid pqc-rekey-mode value: '%s', defaulting to 'none'\n", text);
    return VYN_PQC_REKEY_NONE;
}

// Reads a decimal number with an optional K, M or G in powers of 1024: "50M" gives 52428800. Only
// the first letter of the unit counts, so "10 KB" gives 10240, and an unknown unit leaves the
// number as it is.
uint64_t parse_byte_size(const char *text) {
    if (text == nullptr) return 0;
    char *end = nullptr;
    const uint64_t n = strtoull(text, &end, 10);
    // No digits at all, as in "M" or an empty text, gives 0.
    if (end == text) return 0;
    while (*end == ' ') ++end;
    uint64_t scale = 1;
    switch (*end) {
        case 'K':
        case 'k':
            scale = 1024ull;
            break;
        case 'M':
        case 'm':
            scale = 1048576ull;
            break;
        case 'G':
        case 'g':
            scale = 1073741824ull;
            break;
        default:
            break;
    }
    uint64_t out;
    // A product that does not fit 64 bits ends at the maximum instead of wrapping round to a small
    // size.
    if (__builtin_mul_overflow(n, scale, &out)) return UINT64_MAX;
    return out;
}

// Reads the mds-conf array into the record. Later entries overwrite earlier ones, so the result
// may combine members of several entries. finish_node_conf calls this only when node-type-fwd is
// exactly "true".
void vyn_check_local_node_type(vyn_conf *c, json_object *root) {
    json_object *mds = nullptr;
    if (!json_object_object_get_ex(root, "mds-conf", &mds) ||
        !json_object_is_type(mds, json_type_array))
        return;
    // The array's presence is enough to turn the worker on, even when it has no entries.
    c->mds_client_worker = 1;
    bool address = false, port = false, password = false;
    const size_t n = json_object_array_length(mds);
    for (size_t i = 0; i < n; ++i) {
        json_object *entry = json_object_array_get_idx(mds, i);
        if (!json_object_is_type(entry, json_type_object)) continue;
        json_object_object_foreach(entry, key, value) {
            const char *v = text_of(value);
            switch (vyn_conf_match_key(key, kMdsKeys, std::size(kMdsKeys))) {
                case 0:
                    copy_text(c->mds_url, sizeof c->mds_url, v);
                    address = true;
                    break;
                case 1:
                    copy_text(c->mds_address4, sizeof c->mds_address4, v);
                    address = true;
                    break;
                case 2:
                    copy_text(c->mds_address6, sizeof c->mds_address6, v);
                    address = true;
                    break;
                case 3:
                    // One configured port serves both address families.
                    c->mds_port4 = c->mds_port6 = static_cast<uint16_t>(read_u64(v));
                    port = true;
                    break;
                case 4:
                    copy_text(c->mds_password, sizeof c->mds_password, v);
                    password = true;
                    break;
                default:
                    break;
            }
        }
    }
    // The flags are collected over all entries and record that a member was present, not what it
    // contained. One address of any form is enough, together with a port and a password.
    if (address && port && password) c->local_node_type = 1;
}

namespace {

struct memory_profile {
    uint32_t payload_block_size;
    uint32_t heap_blocks;
};

// Inside this function the parameter hides the struct of the same name. Numbers without a case of
// their own, 0 and 2 among them, get the 16384 pair.
memory_profile profile_of(uint8_t memory_profile) {
    switch (memory_profile) {
        case 1:
            return {4096, 8192};
        case 3:
            return {32768, 32768};
        case 4:
            return {65536, 65536};
        default:
            return {16384, 16384};
    }
}

}  // namespace

// Answers for a profile number without needing a record. It shares profile_of with
// vyn_conf_apply_memory_profile, so the two cannot drift apart.
uint32_t vyn_conf_profile_block_size(uint8_t memory_profile) {
    return profile_of(memory_profile).payload_block_size;
}

// Replaces whatever the two fields held, so memory_profile must have its final value before this
// is called.
void vyn_conf_apply_memory_profile(vyn_conf *c) {
    const memory_profile p = profile_of(c->memory_profile);
    c->payload_block_size = p.payload_block_size;
    c->max_heap_blocks = p.heap_blocks;
}

// The largest mtu whose packet still fits one block of the profile, with the header, head room and
// trailer taken off and one more byte kept back. The block counts no further than
// VYN_PAYLOAD16_MAX_SIZE, so a larger profile does not raise the limit beyond that.
uint32_t vyn_conf_mtu_limit(uint8_t memory_profile) {
    uint32_t frame = vyn_conf_profile_block_size(memory_profile);
    if (frame > VYN_PAYLOAD16_MAX_SIZE) frame = VYN_PAYLOAD16_MAX_SIZE;
    return frame - VYN_PAYLOAD16_HEADER_LEN - VYN_ROUTE_HEAD_ROOM - VYN_IPFRAME_TRAILER_MAX - 1;
}

namespace {

// What reading node-conf carries from one key to the finishing steps.
struct NodeConfRead {
    Listener listen;
    // Set even when the configured name is empty, so that case does not pick a default name.
    bool ifname_set = false;
    // Kept for later because mds-conf is read in the finishing steps, after all of node-conf.
    bool node_type_fwd = false;
    // Borrowed from the text of the JSON value, which must live until set_file_names has copied
    // it.
    const char *ctl_block = nullptr;
};

// One node-conf value being read: its key number, its text and its JSON value.
struct NodeKeyValue {
    vyn_conf *c;
    NodeConfRead &r;
    // Needed by log_level, which serves 17 keys and works out from the number which slot to write.
    int k;
    const char *v;
    // Used by json_number, which asks json-c for the integer instead of going through the text.
    json_object *value;
};
using NodeKeyReader = void (*)(const NodeKeyValue &);

// decltype of a member access through a pointer is a reference type; without the reference it can
// serve as the target of the casts below.
template <typename T>
using field_type = std::remove_reference_t<T>;

// Readers by form, for a field of the record.
template <auto F>
void text(const NodeKeyValue &x) {
    // sizeof gives the room in the record, so F must name a char array and not a pointer.
    copy_text(x.c->*F, sizeof(x.c->*F), x.v);
}
// The file names are read to 4095 characters whatever their field holds.
template <auto F>
void path(const NodeKeyValue &x) {
    copy_text(x.c->*F, 4096, x.v);
}
// The number is read with 64 bits and then cast to the field's own type, so a value too large for
// an unsigned field loses its upper bits.
template <auto F>
void number(const NodeKeyValue &x) {
    x.c->*F = static_cast<field_type<decltype(x.c->*F)>>(read_u64(x.v));
}
// json-c also converts a number written as a string and gives 0 for text it cannot convert.
template <auto F>
void json_number(const NodeKeyValue &x) {
    x.c->*F = static_cast<field_type<decltype(x.c->*F)>>(json_object_get_int(x.value));
}
// Unknown text switches the field off even where the default is on: "quiet" with the value "yes"
// gives 0.
template <auto F>
void switch_on(const NodeKeyValue &x) {
    x.c->*F = on(x.v);
}
// The counterpart of switch_on for fields where unknown text should leave the switch on.
template <auto F>
void switch_on_off(const NodeKeyValue &x) {
    x.c->*F = on_off(x.v);
}
template <auto F>
void switch_true(const NodeKeyValue &x) {
    x.c->*F = is_true(x.v);
}

void log_level(const NodeKeyValue &x) {
    // For fragment-log-level i is 12 and the table gives slot 17. For websocket-log-level i is 13,
    // and the level goes to slots 12 and 13.
    const int i = x.k - K_LOG_LEVEL_FIRST;
    const auto level = static_cast<uint8_t>(read_u64(x.v));
    x.c->log_levels[kLogLevelSlots[i]] = level;
    if (i == kLogLevelWebsocketKey) x.c->log_levels[kLogLevelWebsocketServerSlot] = level;
}

// Adds to the flags already set instead of replacing them, so several keys that resolve to crypto
// add up. "none" clears the XOR and ARC4 flags and leaves the noise flag and its worker alone. Any
// text other than the three known words, the empty one included, selects ARC4.
void crypto(const NodeKeyValue &x) {
    vyn_conf *c = x.c;
    if (strcmp(x.v, "none") == 0) {
        c->crypto &= static_cast<uint8_t>(~(VYN_CRYPTO_XOR | VYN_CRYPTO_ARC4));
    } else if (strcmp(x.v, "xor") == 0) {
        c->crypto |= VYN_CRYPTO_XOR;
    } else if (strcmp(x.v, "noise") == 0) {
        c->crypto |= VYN_CRYPTO_NOISE;
        c->noise_worker = 1;
    } else {
        c->crypto |= VYN_CRYPTO_ARC4;
    }
}

void rekey_interval(const NodeKeyValue &x) {
    const auto sec = static_cast<uint32_t>(read_u64(x.v));
    // 0 is accepted quietly as off. Both limits are included, so 60 is taken, whereas 59 is
    // reported and also ends as off.
    if (sec == 0 || (sec >= 60 && sec <= 86400)) {
        x.c->pqc_rekey_interval = sec;
        return;
    }
    fprintf(stderr, "[WARN] pqc-rekey-interval-sec=%u out of range (60-86400), disabling\n", sec);
    x.c->pqc_rekey_interval = 0;
}

void rekey_bytes(const NodeKeyValue &x) {
    const uint64_t bytes = x.v[0] ? parse_byte_size(x.v) : 0;
    // The minimum is exactly what "50M" gives. "49M" gives 51380224 and is turned off with a
    // warning, and so is a plain "50", which means 50 bytes.
    if (bytes == 0 || bytes >= 52428800ull) {
        x.c->pqc_rekey_bytes = bytes;
        return;
    }
    fprintf(stderr, "[WARN] pqc-rekey-bytes=%llu below minimum (50Mb), disabling\n",
            static_cast<unsigned long long>(bytes));
    x.c->pqc_rekey_bytes = 0;
}

void rekey_grace(const NodeKeyValue &x) {
    const auto sec = static_cast<uint16_t>(read_u64(x.v));
    // Unlike the interval, 0 does not mean off here: it is out of range and gives the default of
    // 5.
    if (sec >= 1 && sec <= 60) {
        x.c->pqc_rekey_grace = sec;
        return;
    }
    fprintf(stderr, "[WARN] pqc-rekey-grace-sec=%u out of range (1-60), using default 5\n",
            static_cast<unsigned>(sec));
    x.c->pqc_rekey_grace = 5;
}

struct NodeKeyEntry {
    // Not used when a value is read. It lets readers_in_key_order compare the table with the key
    // numbers during compilation.
    NodeKey key;
    NodeKeyReader read;
};

// Every node-conf key with its reader, in the order of kNodeKeys.
constexpr NodeKeyEntry kNodeKeyReaders[] = {
    {K_CONF, text<&vyn_conf::conf_dir>},
    {K_NODEID, [](const NodeKeyValue &x) { x.c->node_id = read_u64(x.v); }},
    {K_LITEMODE, switch_on<&vyn_conf::lite_mode>},
    {K_ENTERPRISE_CRYPTO, switch_true<&vyn_conf::enterprise_crypto>},
    {K_ENTERPRISE_CRYPTO_FALLBACK, switch_true<&vyn_conf::enterprise_crypto_fallback>},
    {K_NON_PQC_FALLBACK, switch_true<&vyn_conf::non_pqc_fallback>},
    {K_PUBLIC_INDEX_SERVICE,
     [](const NodeKeyValue &x) {
         // The value may be shortened as well: "o" and the empty text count as on, while "once"
         // does not. Other text leaves the field alone instead of clearing it.
         const size_t n = strlen(x.v);
         if (n <= 2 && strncmp(x.v, "on", n) == 0) x.c->public_index_service = 1;
     }},
    {K_INDEX_ADDRESS, [](const NodeKeyValue &x) { vyn_conf_ext_lite.index_address = x.v; }},
    {K_NODE_ADDRESS, [](const NodeKeyValue &x) { vyn_conf_ext_lite.node_address = x.v; }},
    {K_NODE_ROUTE, [](const NodeKeyValue &x) { vyn_conf_ext_lite.node_route = x.v; }},
    {K_IFNAME,
     [](const NodeKeyValue &x) {
         // Only the name is stored here; the flag keeps finish_node_conf from replacing it with a
         // default.
         copy_text(x.c->if_name, sizeof x.c->if_name, x.v);
         x.r.ifname_set = true;
     }},
    {K_NODE_TYPE_FWD, [](const NodeKeyValue &x) { x.r.node_type_fwd = strcmp(x.v, "true") == 0; }},
    {K_IF_DRV,
     [](const NodeKeyValue &x) {
         x.c->if_drv = begins(x.v, "wintun") ? 11 : begins(x.v, "tap-windows") ? 10 : 0;
     }},
    {K_MTU, [](const NodeKeyValue &x) { x.c->mtu = static_cast<int32_t>(read_i64(x.v)); }},
    {K_CRYPTO, crypto},
    {K_PASSCODE, [](const NodeKeyValue &x) { vyn_build_passcode(x.c->passcode, x.v); }},
    {K_CRYPTO_KEY_UPDATE_INTERVAL,
     [](const NodeKeyValue &x) {
         x.c->key_update_interval = begins(x.v, "hour") ? 2 : begins(x.v, "minute") ? 1 : 0;
     }},
    {K_MULTI_INDEX_TYPE,
     [](const NodeKeyValue &x) {
         // The shortened words let longer spellings with the same beginning match. "full" has to
         // be exact, and unknown text gives 2, the same as an absent key.
         x.c->multi_index_type = begins(x.v, "simple-fault-tol")   ? 1
                                 : begins(x.v, "simple-load-bala") ? 2
                                 : strcmp(x.v, "full") == 0        ? 3
                                                                   : 2;
     }},
    {K_MULTI_FORWARD_TYPE,
     [](const NodeKeyValue &x) {
         // Unknown text gives 4, whereas an absent key leaves the 2 from vyn_conf_set_defaults.
         x.c->multi_forward_type = begins(x.v, "simple-fault-tolerant") ? 1
                                   : begins(x.v, "simple-latency")      ? 4
                                   : begins(x.v, "simple-load-balance") ? 2
                                                                        : 4;
     }},
    {K_SOCKET_IF_NAME, text<&vyn_conf::socket_if_name>},
    {K_ADDRESS_SECURE, switch_on_off<&vyn_conf::addr_secure>},
    {K_LISTEN, [](const NodeKeyValue &x) { read_listen(x.r.listen, x.v); }},
    {K_SUBNET_ROUTER_MODE,
     [](const NodeKeyValue &x) { x.c->subnet_router_mode = begins(x.v, "loadshare") ? 1 : 0; }},
    {K_CREATE_CTL_BLOCK, switch_on<&vyn_conf::create_ctl_block>},
    {K_CTL_BLOCK, [](const NodeKeyValue &x) { x.r.ctl_block = x.v; }},
    {K_IF_DUMP, switch_on<&vyn_conf::if_dump>},
    {K_DISCOVER_IN_LAN_INTERVAL, json_number<&vyn_conf::discover_in_lan_interval>},
    {K_PF_FILTER, switch_on<&vyn_conf::pf_filter>},
    {K_IP_CONNTRACK_LENGTH, json_number<&vyn_conf::ip_conntrack_length>},
    {K_IPV4_ONLY,
     [](const NodeKeyValue &x) {
         // A value that is not on changes nothing here. When ipv4-only and ipv6-only are both on,
         // the one that stands later in the document wins.
         if (begins(x.v, "on")) x.c->address_families = 1;
     }},
    {K_IPV6_ONLY,
     [](const NodeKeyValue &x) {
         if (begins(x.v, "on")) x.c->address_families = 2;
     }},
    {K_DAEMON, switch_on<&vyn_conf::daemon>},
    {K_QUIET, switch_on<&vyn_conf::quiet>},
    {K_SELFTEST, [](const NodeKeyValue &x) { is_self_test = on(x.v); }},
    {K_VERBOSE, [](const NodeKeyValue &x) { is_verbose = on(x.v); }},
    {K_TRACE, [](const NodeKeyValue &x) { is_trace = on(x.v); }},
    {K_NODE_WORKER_QUEUE, number<&vyn_conf::node_queue_len>},
    {K_INDEX_WORKER_QUEUE, number<&vyn_conf::index_queue_len>},
    {K_INDEX_WORKER_SERVICE_QUEUE, number<&vyn_conf::index_service_queue_len>},
    {K_INDEX_SERVICE_LRU_SIZE, number<&vyn_conf::index_service_lru_size>},
    {K_INDEX_SERVICE_LRU_MEMORY, number<&vyn_conf::index_service_lru_memory>},
    {K_PORT_DETECT_START, number<&vyn_conf::port_detect_start>},
    {K_PORT_DETECT_END, number<&vyn_conf::port_detect_end>},
    {K_PORT_DETECT_RANGE, number<&vyn_conf::port_detect_range>},
    {K_FULL_DETECT_INTERVAL_SEC, number<&vyn_conf::full_detect_interval>},
    {K_SET_TUN, switch_on_off<&vyn_conf::activate_tun>},
    {K_INDEX_WORKER, switch_on_off<&vyn_conf::index_worker>},
    {K_INDEX_SERVICE_WORKER, switch_on_off<&vyn_conf::index_service_worker>},
    {K_NODE_DETECT_WORKER, switch_on<&vyn_conf::detect_worker>},
    {K_MULTI_SOCKET, switch_on<&vyn_conf::multi_socket>},
    {K_SET_UR0, switch_on_off<&vyn_conf::accept_relay_by_address>},
    {K_PF_ROUTE, text<&vyn_conf::pf_route>},
    {K_UNIFIED_FORWARDING,
     [](const NodeKeyValue &x) {
         // Unknown text counts as "off".
         x.c->unified_forwarding = begins(x.v, "off")     ? 0
                                   : begins(x.v, "auto")  ? 2
                                   : begins(x.v, "force") ? 1
                                   : begins(x.v, "super") ? 3
                                   : begins(x.v, "hyper") ? 4
                                                          : 0;
     }},
    {K_DIRECT_FORWARDING, switch_on_off<&vyn_conf::direct_forwarding>},
    {K_PID_FILE, path<&vyn_conf::pid_file>},
    {K_NODE_CACHE_FILE, path<&vyn_conf::node_cache_file>},
    {K_LOG_FILE_PATH, text<&vyn_conf::log_path>},
    {K_LOG_UDP4,
     [](const NodeKeyValue &x) {
         // An empty text asks for the default target, while an absent key leaves the field as it
         // was.
         copy_text(x.c->log_udp4, sizeof x.c->log_udp4, x.v[0] ? x.v : VYN_CONF_DEFAULT_LOG_UDP4);
     }},
    {K_LOG_UDP_TYPE,
     [](const NodeKeyValue &x) { x.c->log_udp_type = strcmp(x.v, "binary") == 0 ? 1 : 0; }},
    {K_LOG_RETAIN_NUM_DAYS, number<&vyn_conf::log_retain_days>},
    {K_CONSOLE_LOG_LEVEL, log_level},
    {K_FILE_LOG_LEVEL, log_level},
    {K_UDP_LOG_LEVEL, log_level},
    {K_CORE_LOG_LEVEL, log_level},
    {K_PF_LOG_LEVEL, log_level},
    {K_MAIN_LOG_LEVEL, log_level},
    {K_NODE_LOG_LEVEL, log_level},
    {K_INDEX_LOG_LEVEL, log_level},
    {K_INDEX_SERVICE_LOG_LEVEL, log_level},
    {K_NODE_DETECT_LOG_LEVEL, log_level},
    {K_API_LOG_LEVEL, log_level},
    {K_NOISE_LOG_LEVEL, log_level},
    {K_FRAGMENT_LOG_LEVEL, log_level},
    {K_WEBSOCKET_LOG_LEVEL, log_level},
    {K_MDS_LOG_LEVEL, log_level},
    {K_PKT_TRACER_LOG_LEVEL, log_level},
    {K_DISCOVER_IN_LAN_LOG_LEVEL, log_level},
    {K_PQC_REKEY_MODE,
     [](const NodeKeyValue &x) { x.c->pqc_rekey_mode = vyn_pqc_rekey_parse_mode(x.v); }},
    {K_PQC_REKEY_INTERVAL_SEC, rekey_interval},
    {K_PQC_REKEY_BYTES, rekey_bytes},
    {K_PQC_REKEY_GRACE_SEC, rekey_grace},
    {K_PQC_DS_ALGO_TYPE,
     [](const NodeKeyValue &x) {
         // An empty text selects no scheme, and read_sign_key then ignores the signature keys that
         // follow.
         x.c->pqc_ds_algo_type =
             x.v[0] ? static_cast<uint32_t>(vyn_pqc_ds_parse_algo_name(x.v)) : 0;
     }},
    {K_PQC_KEM_ALGO_TYPE,
     [](const NodeKeyValue &x) {
         // The empty text gets no special treatment here, unlike for the signature scheme; the
         // parser decides what it means.
         x.c->pqc_kem_algo_type = static_cast<uint32_t>(vyn_pqc_kem_parse_algo_name(x.v));
     }},
    {K_PQC_SIGN_PUBLIC_KEY, [](const NodeKeyValue &x) { read_sign_key(x.c, x.v, true); }},
    {K_PQC_SIGN_PRIVATE_KEY, [](const NodeKeyValue &x) { read_sign_key(x.c, x.v, false); }},
    {K_DISCOVER_IN_LAN_WORKER, switch_on_off<&vyn_conf::discover_in_lan_worker>},
    {K_REASSEMBLY_WORKER, switch_on_off<&vyn_conf::reassembly_worker>},
    {K_NODE_WORKER, switch_on<&vyn_conf::node_worker>},
    {K_PKT_TRACER_WORKER, switch_on_off<&vyn_conf::pkt_tracer_worker>},
    {K_PF_ROUTE_MODE, number<&vyn_conf::pf_route_mode>},
};

// read_node_key uses the key number as an index, so two swapped rows would put values into the
// wrong fields. This check turns such a slip into a compile error.
constexpr bool readers_in_key_order() {
    for (int i = 0; i < K_COUNT; i++) {
        if (kNodeKeyReaders[i].key != i) return false;
    }
    return true;
}
static_assert(std::size(kNodeKeyReaders) == K_COUNT && readers_in_key_order(),
              "one reader per node-conf key, in the order of kNodeKeys");

// One node-conf key (its number k; v its text, value the JSON value) into the record.
void read_node_key(vyn_conf *c, NodeConfRead &r, int k, const char *v, json_object *value) {
    // There is no range check here: k must be a position found by vyn_conf_match_key, and the
    // caller filters out -1.
    kNodeKeyReaders[k].read(NodeKeyValue{c, r, k, v, value});
}

// The finishing steps after every key was read, in this order: defaults that depend on other
// values, the switches of the public index service, limits, listen defaults and file names.
void finish_node_conf(vyn_conf *c, json_object *root, NodeConfRead &r,
                      vyn_conf_ifname_fn free_ifname) {
    if (!r.ifname_set) default_ifname(c, free_ifname);
    if (root) {
        // Both readers can turn workers on, so they must run before the public index service
        // switches are applied.
        read_websocket_conf(c, root);
        if (r.node_type_fwd) vyn_check_local_node_type(c, root);
    }
    // Overrides what was configured: an index-service-worker set to off is turned on again, and
    // the tun device and the listed workers are turned off.
    if (c->public_index_service) {
        c->activate_tun = 0;
        c->node_worker = 0;
        c->index_worker = 0;
        c->detect_worker = 0;
        c->ws_client_worker = 0;
        c->ws_server_worker = 0;
        c->mds_client_worker = 0;
        c->pkt_tracer_worker = 0;
        c->index_service_worker = 1;
    }
    vyn_conf_apply_memory_profile(c);
    if (c->multi_socket) c->socket4_count = 5;
    // Moves a length into the range 15 to 8191: 0 becomes 15 and 20000 becomes 8191.
    auto clamp_queue = [](uint16_t q) -> uint16_t { return q < 15 ? 15 : q > 8191 ? 8191 : q; };
    c->node_queue_len = clamp_queue(c->node_queue_len);
    c->index_queue_len = clamp_queue(c->index_queue_len);
    // An mtu below the default is raised only for IPv6-only instances; with other address families
    // it stays as configured.
    if (c->address_families == 2 && c->mtu < VYN_CONF_DEFAULT_MTU) c->mtu = VYN_CONF_DEFAULT_MTU;
    // The default was set at the start, but an empty pf-route text has overwritten it.
    if (c->pf_route[0] == '\0')
        copy_text(c->pf_route, sizeof c->pf_route, VYN_CONF_DEFAULT_ROUTE_MODULE);
    // Reached also when just an IPv4 address was configured. The IPv6 side then listens on the
    // wildcard address and the default port, and the next block does the same the other way round.
    if (r.listen.n6 == 0) {
        if (c->listen6[0] == '\0') copy_text(c->listen6, sizeof c->listen6, "::");
        c->listen6_ports[0] = VYN_CONF_DEFAULT_PORT;
    }
    if (r.listen.n4 == 0) {
        if (c->listen4[0] == '\0') copy_text(c->listen4, sizeof c->listen4, "0.0.0.0");
        c->listen4_ports[0] = VYN_CONF_DEFAULT_PORT;
    }
    // Must follow the listen defaults, because the first IPv4 port can become part of the names.
    set_file_names(c, r.ctl_block);

    // The program is looked for in the current working directory; without it, or without a
    // directory for it, /tmp is used.
    if (access("./vyn", F_OK) != 0 || vyn_get_file_dir("./vyn", c->binary_dir) == nullptr)
        copy_text(c->binary_dir, sizeof c->binary_dir, "/tmp");
}

}  // namespace

// Builds a complete record; null means that memory ran out. A null root, or one without a
// node-conf object, gives the defaults. The caller owns the result and, before vyn_conf_release,
// must free its signature keys with vyn_conf_free_keys or pass them on with vyn_conf_move_keys.
vyn_conf *get_vyn_node_conf_from_json(json_object *root, vyn_conf_ifname_fn free_ifname) {
    auto *c = static_cast<vyn_conf *>(calloc(1, sizeof(vyn_conf)));
    if (c == nullptr) return nullptr;
    vyn_conf_set_defaults(c);
    vyn_conf_ext_lite = {nullptr, nullptr, nullptr};
    is_self_test = is_verbose = is_trace = 0;

    // The listener writes straight into the record; 4 and 16 are the numbers of ports it may store
    // there.
    NodeConfRead r{{c->listen6, sizeof c->listen6, c->listen4, sizeof c->listen4, c->listen6_ports,
                    4, c->listen4_ports, 16}};
    json_object *node = nullptr;
    if (root && json_object_object_get_ex(root, "node-conf", &node) &&
        json_object_is_type(node, json_type_object)) {
        // Members are read in document order, so of two keys that select the same single-valued
        // setting the later one wins.
        json_object_object_foreach(node, key, value) {
            const int k = vyn_conf_match_key(key, kNodeKeys, K_COUNT);
            // Unknown keys are skipped without a message.
            if (k >= 0) read_node_key(c, r, k, text_of(value), value);
        }
    }
    // Runs even without node-conf, since the listen ports, file names and block sizes are settled
    // there.
    finish_node_conf(c, root, r, free_ifname);
    return c;
}

// Wipes and frees both signature keys and their hex texts, but not the record itself. Null is
// accepted for the record and for each key.
void vyn_conf_free_keys(vyn_conf *c) {
    if (c == nullptr) return;
    // The length is needed for the wipe alone, so a null pointer with length 0 passes through
    // without effect.
    auto wipe = [](void *p, size_t n) {
        if (p) vyn_wipe(p, n);
        free(p);
    };
    wipe(c->pqc_sign_public_key, c->pqc_sign_public_key_len);
    wipe(c->pqc_sign_private_key, c->pqc_sign_private_key_len);
    wipe(c->pqc_sign_public_key_hex,
         c->pqc_sign_public_key_hex ? strlen(c->pqc_sign_public_key_hex) : 0);
    wipe(c->pqc_sign_private_key_hex,
         c->pqc_sign_private_key_hex ? strlen(c->pqc_sign_private_key_hex) : 0);
    // Cleared so that a second call, or a later read_sign_key, does not free the same memory
    // again.
    c->pqc_sign_public_key = c->pqc_sign_private_key = nullptr;
    c->pqc_sign_public_key_hex = c->pqc_sign_private_key_hex = nullptr;
    c->pqc_sign_public_key_len = c->pqc_sign_private_key_len = 0;
    c->pqc_sign_public_key_loaded = 0;
}

// Hands the key buffers over without copying them. The pointers in to are overwritten without
// being freed, so to must hold no keys, and the two records must be different ones.
void vyn_conf_move_keys(vyn_conf *to, vyn_conf *from) {
    to->pqc_sign_public_key = from->pqc_sign_public_key;
    to->pqc_sign_private_key = from->pqc_sign_private_key;
    to->pqc_sign_public_key_hex = from->pqc_sign_public_key_hex;
    to->pqc_sign_private_key_hex = from->pqc_sign_private_key_hex;
    to->pqc_sign_public_key_len = from->pqc_sign_public_key_len;
    to->pqc_sign_private_key_len = from->pqc_sign_private_key_len;
    to->pqc_sign_public_key_loaded = from->pqc_sign_public_key_loaded;
    // After this just one record owns the buffers, and vyn_conf_free_keys on from has nothing left
    // to free.
    from->pqc_sign_public_key = from->pqc_sign_private_key = nullptr;
    from->pqc_sign_public_key_hex = from->pqc_sign_private_key_hex = nullptr;
    from->pqc_sign_public_key_len = from->pqc_sign_private_key_len = 0;
    from->pqc_sign_public_key_loaded = 0;
}

// Wipes the mds password and frees the record. It does not follow the key pointers, so keys still
// attached would be lost without being wiped.
void vyn_conf_release(vyn_conf *c) {
    if (c == nullptr) return;
    vyn_wipe(c->mds_password, sizeof c->mds_password);
    free(c);
}

// Gives the time limit for interface scripts in milliseconds, straight from the document. The name
// is looked up exactly, because it is not in the node-conf table and has no shortened form.
uint32_t vyn_conf_script_limit_ms(json_object *document) {
    json_object *node = nullptr, *value = nullptr;
    if (document == nullptr || !json_object_object_get_ex(document, "node-conf", &node) ||
        !json_object_object_get_ex(node, "interface-script-timeout", &value))
        return VYN_SCRIPT_LIMIT_MS_DEFAULT;
    const uint64_t seconds = read_u64(text_of(value));
    // A value out of range gives the default instead of the nearest limit, and so does text
    // without digits, which reads as 0. The highest accepted value, 3600 seconds, becomes 3600000
    // and fits 32 bits.
    if (seconds < 1 || seconds > 3600) return VYN_SCRIPT_LIMIT_MS_DEFAULT;
    return static_cast<uint32_t>(seconds * 1000);
}
