// vyn_conf: the configuration record of one engine instance. It is stored byte for byte in the
// CONF zone of the control block file, so its layout is fixed: the offsets are checked below and
// gaps between fields are zero bytes. Texts are zero-terminated and truncated to their field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vyn_wire.h"

struct json_object;

// Order of the 18 log levels of the record: three global ones, then one per log id.
constexpr int VYN_CONF_LOG_CONSOLE = 0;
constexpr int VYN_CONF_LOG_FILE = 1;
constexpr int VYN_CONF_LOG_UDP = 2;
constexpr int VYN_CONF_LOG_FIRST_ID = 3;
constexpr int VYN_CONF_LOG_LEVELS = 18;
constexpr uint8_t VYN_CONF_LOG_LEVEL_UNSET = 255;

struct vyn_conf {
    char conf_dir[4096];                 //     0
    uint8_t public_index_service;        //  4096
    uint8_t lite_mode;                   //  4097
    uint8_t pad0[6];                     //
    uint64_t node_id;                    //  4104
    uint32_t local_node_type;            //  4112
    uint8_t pad1[4];                     //
    uint64_t ws_server_node_id;          //  4120
    char binary_dir[4096];               //  4128
    uint32_t create_ctl_block;           //  8224
    char map_file[4351];                 //  8228
    char pid_file[4351];                 // 12579
    char node_cache_file[4351];          // 16930
    char log_path[4096];                 // 21281
    uint8_t log_levels[18];              // 25377
    uint8_t log_udp_type;                // 25395
    uint16_t log_retain_days;            // 25396
    char log_udp4[24];                   // 25398
    char if_name[16];                    // 25422
    uint8_t reserved0[240];              // 25438
    char ws_server_if_name[16];          // 25678
    uint8_t reserved1[240];              // 25694
    char socket_if_name[16];             // 25934
    uint8_t pad2[2];                     //
    int32_t mtu;                         // 25952
    uint8_t crypto;                      // 25956: bit 0 xor, bit 1 arc4, bit 2 noise
    uint8_t key_update_interval;         // 25957
    uint8_t passcode[4];                 // 25958
    uint8_t compression;                 // 25962
    int8_t compression_level;            // 25963
    uint8_t memory_profile;              // 25964
    uint8_t pad3[3];                     //
    uint32_t payload_block_size;         // 25968
    uint32_t max_heap_blocks;            // 25972
    uint8_t multi_index_type;            // 25976
    uint8_t multi_forward_type;          // 25977
    uint8_t subnet_router_mode;          // 25978
    uint8_t if_dump;                     // 25979
    uint8_t pf_filter;                   // 25980
    uint8_t pad4[3];                     //
    uint32_t ip_conntrack_length;        // 25984
    uint8_t address_families;            // 25988: 1 IPv4, 2 IPv6, 3 both
    uint8_t multi_socket;                // 25989
    char pf_route[255];                  // 25990
    uint8_t pf_route_mode;               // 26245
    uint8_t unified_forwarding;          // 26246
    uint8_t direct_forwarding;           // 26247
    uint8_t if_drv;                      // 26248
    uint8_t activate_tun;                // 26249
    uint8_t node_worker;                 // 26250
    uint8_t index_worker;                // 26251
    uint8_t index_service_worker;        // 26252
    uint8_t detect_worker;               // 26253
    uint8_t noise_worker;                // 26254
    uint8_t ws_client_worker;            // 26255
    uint8_t ws_server_worker;            // 26256
    uint8_t mds_client_worker;           // 26257
    uint8_t pkt_tracer_worker;           // 26258
    uint8_t discover_in_lan_worker;      // 26259
    uint8_t reassembly_worker;           // 26260
    uint8_t pf_worker_count;             // 26261
    uint8_t enterprise_crypto;           // 26262
    uint8_t enterprise_crypto_fallback;  // 26263
    uint8_t accept_relay_by_address;     // 26264
    char listen6[56];                    // 26265
    char listen4[24];                    // 26321
    char ws_listen6[56];                 // 26345
    char ws_listen4[24];                 // 26401
    uint8_t pad5[1];                     //
    uint16_t listen6_ports[4];           // 26426
    uint16_t listen4_ports[16];          // 26434
    uint16_t ws_port6;                   // 26466
    uint16_t ws_port4;                   // 26468
    uint16_t mds_port6;                  // 26470
    uint16_t mds_port4;                  // 26472
    char mds_address6[56];               // 26474
    char mds_address4[24];               // 26530
    char mds_url[256];                   // 26554
    char mds_password[256];              // 26810
    uint16_t bound4_ports[16];           // 27066
    uint8_t socket6_count;               // 27098
    uint8_t socket4_count;               // 27099
    uint8_t pad6[4];                     //
    uint64_t ws_max_connections;         // 27104
    uint16_t pf_queue_len[2];            // 27112
    uint16_t node_queue_len;             // 27116
    uint16_t noise_queue_len;            // 27118
    uint16_t index_queue_len;            // 27120
    uint16_t index_service_queue_len;    // 27122
    uint32_t index_service_lru_size;     // 27124
    uint32_t index_service_lru_memory;   // 27128
    uint16_t ws_client_queue_len;        // 27132
    uint16_t ws_server_queue_len;        // 27134
    uint16_t pkt_tracer_queue_len;       // 27136
    uint16_t port_detect_range;          // 27138
    uint16_t port_detect_start;          // 27140
    uint16_t port_detect_end;            // 27142
    uint32_t detect_pause_usec;          // 27144
    uint32_t full_detect_interval;       // 27148
    uint8_t addr_secure;                 // 27152
    uint8_t daemon;                      // 27153
    uint8_t systemd_daemon;              // 27154
    uint8_t quiet;                       // 27155
    uint16_t discover_in_lan_interval;   // 27156
    // websocket-server "unsigned-auth": 1 "off" (refuse auth frames without a signature), 0
    // "on" (take them with a warning; older clients send no signature)
    uint8_t ws_refuse_unsigned_auth;     // 27158
    uint8_t pad7[1];                     //
    uint32_t pqc_ds_algo_type;           // 27160
    uint8_t pad8[4];                     //
    uint8_t *pqc_sign_public_key;        // 27168
    uint8_t *pqc_sign_private_key;       // 27176
    uint64_t pqc_sign_public_key_len;    // 27184
    uint64_t pqc_sign_private_key_len;   // 27192
    char *pqc_sign_public_key_hex;       // 27200
    char *pqc_sign_private_key_hex;      // 27208
    uint8_t pqc_sign_public_key_loaded;  // 27216
    uint8_t pad9[3];                     //
    uint32_t pqc_kem_algo_type;          // 27220
    uint32_t pqc_rekey_mode;             // 27224
    uint32_t pqc_rekey_interval;         // 27228
    uint64_t pqc_rekey_bytes;            // 27232
    uint16_t pqc_rekey_grace;            // 27240
    uint8_t pad10[1];                    //
    uint8_t pqc_capable_check;           // 27243
    uint8_t non_pqc_fallback;            // 27244
};

static_assert(sizeof(vyn_conf) == VYN_CONF_RECORD_SIZE);
static_assert(
    offsetof(vyn_conf, public_index_service) == 4096 && offsetof(vyn_conf, node_id) == 4104 &&
    offsetof(vyn_conf, local_node_type) == 4112 && offsetof(vyn_conf, ws_server_node_id) == 4120 &&
    offsetof(vyn_conf, binary_dir) == 4128 && offsetof(vyn_conf, create_ctl_block) == 8224 &&
    offsetof(vyn_conf, map_file) == 8228 && offsetof(vyn_conf, pid_file) == 12579 &&
    offsetof(vyn_conf, node_cache_file) == 16930 && offsetof(vyn_conf, log_path) == 21281 &&
    offsetof(vyn_conf, log_levels) == 25377 && offsetof(vyn_conf, log_udp_type) == 25395 &&
    offsetof(vyn_conf, log_retain_days) == 25396 && offsetof(vyn_conf, log_udp4) == 25398 &&
    offsetof(vyn_conf, if_name) == 25422 && offsetof(vyn_conf, ws_server_if_name) == 25678 &&
    offsetof(vyn_conf, socket_if_name) == 25934 && offsetof(vyn_conf, mtu) == 25952);
static_assert(offsetof(vyn_conf, crypto) == 25956 && offsetof(vyn_conf, passcode) == 25958 &&
              offsetof(vyn_conf, memory_profile) == 25964 &&
              offsetof(vyn_conf, payload_block_size) == 25968 &&
              offsetof(vyn_conf, max_heap_blocks) == 25972 &&
              offsetof(vyn_conf, multi_index_type) == 25976 &&
              offsetof(vyn_conf, pf_filter) == 25980 &&
              offsetof(vyn_conf, ip_conntrack_length) == 25984 &&
              offsetof(vyn_conf, address_families) == 25988 &&
              offsetof(vyn_conf, pf_route) == 25990 && offsetof(vyn_conf, pf_route_mode) == 26245 &&
              offsetof(vyn_conf, if_drv) == 26248 && offsetof(vyn_conf, activate_tun) == 26249 &&
              offsetof(vyn_conf, reassembly_worker) == 26260 &&
              offsetof(vyn_conf, pf_worker_count) == 26261 &&
              offsetof(vyn_conf, accept_relay_by_address) == 26264 &&
              offsetof(vyn_conf, listen6) == 26265 && offsetof(vyn_conf, listen4) == 26321 &&
              offsetof(vyn_conf, ws_listen6) == 26345 && offsetof(vyn_conf, ws_listen4) == 26401);
static_assert(offsetof(vyn_conf, listen6_ports) == 26426 &&
              offsetof(vyn_conf, listen4_ports) == 26434 && offsetof(vyn_conf, ws_port6) == 26466 &&
              offsetof(vyn_conf, mds_port4) == 26472 && offsetof(vyn_conf, mds_address6) == 26474 &&
              offsetof(vyn_conf, mds_address4) == 26530 && offsetof(vyn_conf, mds_url) == 26554 &&
              offsetof(vyn_conf, mds_password) == 26810 &&
              offsetof(vyn_conf, bound4_ports) == 27066 &&
              offsetof(vyn_conf, socket6_count) == 27098 &&
              offsetof(vyn_conf, ws_max_connections) == 27104 &&
              offsetof(vyn_conf, pf_queue_len) == 27112 &&
              offsetof(vyn_conf, node_queue_len) == 27116 &&
              offsetof(vyn_conf, index_service_lru_size) == 27124 &&
              offsetof(vyn_conf, ws_client_queue_len) == 27132 &&
              offsetof(vyn_conf, port_detect_range) == 27138 &&
              offsetof(vyn_conf, detect_pause_usec) == 27144 &&
              offsetof(vyn_conf, full_detect_interval) == 27148);
static_assert(offsetof(vyn_conf, addr_secure) == 27152 && offsetof(vyn_conf, quiet) == 27155 &&
              offsetof(vyn_conf, discover_in_lan_interval) == 27156 &&
              offsetof(vyn_conf, pqc_ds_algo_type) == 27160 &&
              offsetof(vyn_conf, pqc_sign_public_key) == 27168 &&
              offsetof(vyn_conf, pqc_sign_private_key) == 27176 &&
              offsetof(vyn_conf, pqc_sign_public_key_len) == 27184 &&
              offsetof(vyn_conf, pqc_sign_public_key_hex) == 27200 &&
              offsetof(vyn_conf, pqc_sign_public_key_loaded) == 27216 &&
              offsetof(vyn_conf, pqc_kem_algo_type) == 27220 &&
              offsetof(vyn_conf, pqc_rekey_bytes) == 27232 &&
              offsetof(vyn_conf, pqc_rekey_grace) == 27240 &&
              offsetof(vyn_conf, pqc_capable_check) == 27243 &&
              offsetof(vyn_conf, non_pqc_fallback) == 27244);

// Defaults of the record that other modules share.
constexpr uint16_t VYN_CONF_DEFAULT_PORT = 9001;
constexpr int32_t VYN_CONF_DEFAULT_MTU = 1280;
constexpr char VYN_CONF_DEFAULT_IFNAME[] = "zs_tun";
// How many default names (VYN_CONF_DEFAULT_IFNAME followed by 0 .. 63) instances choose from.
constexpr int VYN_DEFAULT_IFNAMES = 64;
constexpr char VYN_CONF_DEFAULT_ROUTE_MODULE[] = "pf_route";
constexpr char VYN_CONF_DEFAULT_LOG_UDP4[] = "127.0.0.1:8666";
constexpr int VYN_CONF_IFNAME_MAX = 15;

// Cipher module bits of the record's crypto field.
enum : uint8_t { VYN_CRYPTO_XOR = 0x1, VYN_CRYPTO_ARC4 = 0x2, VYN_CRYPTO_NOISE = 0x4 };
// Re-key modes of "pqc-rekey-mode".
enum : uint32_t { VYN_PQC_REKEY_NONE = 0, VYN_PQC_REKEY_LIGHT = 1, VYN_PQC_REKEY_FULL = 2 };

// The three lite-mode texts of node-conf ("index-address", "node-address", "node-route"). They
// point into the configuration document and are valid only while the caller keeps it.
struct vyn_conf_lite_texts {
    const char *index_address;
    const char *node_address;
    const char *node_route;
};

// Values the node-conf reader leaves on the calling thread (the instance thread) besides the
// record.
extern thread_local vyn_conf_lite_texts vyn_conf_ext_lite;
extern thread_local int32_t is_self_test;
extern thread_local int32_t is_verbose;
extern thread_local int32_t is_trace;

// Key matching of every configuration reader: a key selects the name it equals; otherwise the
// first name in table order that begins with it (the empty key included), unless the name asks
// for the whole key. Returns the table index, or -1 when the key selects no name.
struct vyn_conf_key_name {
    const char *name;
    bool whole;
};
int vyn_conf_match_key(const char *key, const vyn_conf_key_name *names, size_t count);
// The node-conf name that a key selects, or null.
const char *vyn_conf_node_key_name(const char *key);
// Parses a whole text as one JSON value (white space around it allowed); null otherwise.
// The parser's own copy of the text's strings is wiped before it is freed.
json_object *vyn_json_parse_text(const char *text);
// Wipes and removes the secrets of a start configuration: the local private keys of
// "node-conf" and the MDS passwords of "mds-conf". What stays is what may be kept and shown.
void vyn_conf_strip_secrets(json_object *root);
// Wipes the secrets of a parsed start configuration, then frees it.
void vyn_conf_put_wiped(json_object *root);
// Wipes a text that held a start configuration (null is accepted); the caller frees it.
void vyn_conf_wipe_text(char *text);

// The instance configuration from the root document's "node-conf" (and the local parts of
// "websocket-conf" and "mds-conf"). Never fails on a value: unknown keys are ignored and unusable
// values give the defaults. A configuration that names no tun interface gets the name that
// free_ifname writes (the first free of "zs_tun0" .. "zs_tun99": the instance passes
// vyn_find_interface_name), or "zs_tun" when it writes none or is null: the reader itself asks
// the system nothing. A new record (release it with vyn_conf_release), or null when no memory
// is left.
typedef int (*vyn_conf_ifname_fn)(char *dst, const char *base);
vyn_conf *get_vyn_node_conf_from_json(json_object *root, vyn_conf_ifname_fn free_ifname = nullptr);
// Frees the record; the signature key buffers are not freed with it (see vyn_conf_free_keys).
void vyn_conf_release(vyn_conf *conf);
// Wipes and frees the signature key buffers that the reader allocated and clears their fields.
void vyn_conf_free_keys(vyn_conf *conf);
// Moves the signature key buffers (and their sizes, texts and loaded switch) from one record
// to another, leaving the source without them.
void vyn_conf_move_keys(vyn_conf *to, vyn_conf *from);
// Local MDS server settings of a forward node from the root's "mds-conf".
void vyn_check_local_node_type(vyn_conf *conf, json_object *root);
// Payload block size and heap block count of the record's memory profile (1, 3, 4; anything
// else is the standard 16 KB profile).
void vyn_conf_apply_memory_profile(vyn_conf *conf);
// The payload block size of a memory profile.
uint32_t vyn_conf_profile_block_size(uint8_t memory_profile);
// The largest tun MTU whose packets the frames of a memory profile carry whole: a frame holds
// its header, the route module's head room, the longest relay trailer and the packet, and the
// tun device is read with one byte to spare so that a longer packet shows.
uint32_t vyn_conf_mtu_limit(uint8_t memory_profile);
// "none" 0, "light" 1, "full" 2; null 0; any other text 0 with a warning on standard error.
uint32_t vyn_pqc_rekey_parse_mode(const char *text);
// A decimal number, scaled by a following K, M or G (either case, spaces allowed between);
// 0 when the text has no digits.
uint64_t parse_byte_size(const char *text);

// How long an interface script may run: node-conf "interface-script-timeout" in seconds (1 to
// 3600), else 10 s. The start waits for the instance at most twice this (a failed start runs
// the down script too) plus the time a core start takes.
constexpr uint32_t VYN_SCRIPT_LIMIT_MS_DEFAULT = 10000;
uint32_t vyn_conf_script_limit_ms(json_object *document);

// The defaults of every node-conf value that the start configuration does not set (the record
// is zero before).
void vyn_conf_set_defaults(vyn_conf *c);

// The start configuration check run before an instance is given a slot: 0 when the text may
// start an instance, -1 at the first finding, which is printed on standard output.
int validate_json(const char *text);
