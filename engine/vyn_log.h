// Engine log: one context per instance; every module writes through vyn_logf under its log id.
// A line can go to the console, to the instance's log file and to a UDP collector (plain text
// or a type-68 vyn_payload16 frame). Each log id has its own level per output; callers apply
// the gate (VYN_LOGF) before anything is formatted.
#pragma once

#include <cstdarg>
#include <cstdint>

struct vyn_conf;

enum : int {
    VYN_LOG_ID_CORE = 0,
    VYN_LOG_ID_PF = 1,
    VYN_LOG_ID_MAIN_WORKER = 2,
    VYN_LOG_ID_NODE_WORKER = 3,
    VYN_LOG_ID_INDEX_WORKER = 4,
    VYN_LOG_ID_INDEX_SERVICE_WORKER = 5,
    VYN_LOG_ID_DETECT_WORKER = 6,
    VYN_LOG_ID_API = 7,
    VYN_LOG_ID_NOISE = 8,
    VYN_LOG_ID_WS_CLIENT = 9,
    VYN_LOG_ID_WS_SERVER = 10,
    VYN_LOG_ID_MDS_CLIENT = 11,
    VYN_LOG_ID_PKT_TRACER = 12,
    VYN_LOG_ID_DISCOVER_IN_LAN = 13,
    VYN_LOG_ID_FRAGMENT = 14,
    VYN_LOG_ID_COUNT = 15,
};

// Message kinds, printed as the words of log_type_string.
enum : int { VYN_LOG_TYPE_LOG = 0, VYN_LOG_TYPE_DEBUG = 1, VYN_LOG_TYPE_ERROR = 2 };
extern const char *const log_type_string[3];

enum : uint8_t { VYN_LOG_OUT_CONSOLE = 0x1, VYN_LOG_OUT_FILE = 0x2, VYN_LOG_OUT_UDP = 0x4 };
enum : uint8_t { VYN_LOG_UDP_PLAIN = 0, VYN_LOG_UDP_BINARY = 1 };

// Longest line (prefix and message, without terminator); longer lines are dropped whole.
constexpr int VYN_LOG_LINE_MAX = 4096;
constexpr uint16_t VYN_LOG_UDP_DEFAULT_PORT = 9000;

struct vyn_log_id_entry {
    char name[20];
    uint8_t console;
    uint8_t file;
    uint8_t udp;
};

// Fields written while lines are in flight (output flags, levels, descriptors, UDP targets)
// are read and written with atomic loads and stores; setup runs before any worker.
struct vyn_log_ctx {
    uint8_t output;
    uint64_t node_id;
    char log_dir[4096];
    char log_file[4351];
    char debug_file[4351];
    char error_file[4351];
    int fd_std;    // the log file, for lines of every kind
    int prev_std;  // the file before the last rotation, closed by the next call
    int32_t last_mday;
    uint16_t retain_days;
    uint32_t udp4_addr;  // network order
    uint16_t udp4_port;  // network order
    uint8_t udp6_addr[16];
    uint16_t udp6_port;  // network order; 0: no IPv6 target
    int udp6_sock;
    int udp4_sock;
    uint8_t udp_type;
    uint8_t udp_payload_type;
    vyn_log_id_entry ids[VYN_LOG_ID_COUNT];
};
// A core may keep its context inside the control block's log context area.
static_assert(sizeof(vyn_log_ctx) <= 20184);

vyn_log_ctx *vyn_log_ctx_create();
// Closes the file and the UDP sockets and frees the context.
void vyn_log_ctx_free(vyn_log_ctx *ctx);

// Fills the context from the instance configuration and runs the first rotation, which opens
// the log file when file output is on. Returns 0.
int setup_log_ctx(const vyn_conf *conf, vyn_log_ctx *ctx);

// The call gate: the context exists, has an output on, and one of the three levels of the
// log id is at least the message's level.
inline bool vyn_log_enabled(const vyn_log_ctx *ctx, int id, int level) {
    if (ctx == nullptr || id < 0 || id >= VYN_LOG_ID_COUNT) return false;
    if (__atomic_load_n(&ctx->output, __ATOMIC_RELAXED) == 0) return false;
    const vyn_log_id_entry &e = ctx->ids[id];
    return __atomic_load_n(&e.console, __ATOMIC_RELAXED) >= level ||
           __atomic_load_n(&e.file, __ATOMIC_RELAXED) >= level ||
           __atomic_load_n(&e.udp, __ATOMIC_RELAXED) >= level;
}

// Formats one line and writes it to every output that is on. The level is not consulted here;
// a null context writes nothing.
void vyn_logf(vyn_log_ctx *ctx, int kind, int id, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

void vyn_vlogf(vyn_log_ctx *ctx, int kind, int id, int level, const char *format, va_list ap);

#define VYN_LOGF(ctx, kind, id, level, ...)                      \
    do {                                                         \
        if (vyn_log_enabled((ctx), (id), (level))) {             \
            vyn_logf((ctx), (kind), (id), (level), __VA_ARGS__); \
        }                                                        \
    } while (0)

// Daily move of the log file to a dated name and removal of old dated files. Returns 1 when
// file output is off and a rotation was due, else 0.
int vyn_log_file_rotate(vyn_log_ctx *ctx);
// Closes the log file (held in three roles) and any descriptor kept from the last rotation.
void close_log_file(vyn_log_ctx *ctx);

// Opens the IPv6 and IPv4 UDP sockets, points the IPv4 target at the local collector on port
// 9000 and clears the IPv6 target: lines go over IPv6 only once vyn_log_udp_set_addr6 names a
// target. Returns 0, or -1 when the IPv4 socket cannot be made.
int vyn_log_udp_open(vyn_log_ctx *ctx);
void vyn_log_udp_close(vyn_log_ctx *ctx);
// Set one target (port in host order); 0, or -1 for an address that does not parse. An IPv6
// port of 0 clears the IPv6 target.
int vyn_log_udp_set_addr4(vyn_log_ctx *ctx, const char *address, uint16_t port);
int vyn_log_udp_set_addr6(vyn_log_ctx *ctx, const char *address, uint16_t port);
// "a.b.c.d:port", at most 23 characters. -1 for a longer text or a port that does not convert
// (nothing changed); an address that does not parse keeps the previous one, the port is set.
int vyn_log_udp_set_addr4_string(vyn_log_ctx *ctx, const char *text);
