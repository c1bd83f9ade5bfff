/*
 * Formats each log line once in a stack buffer and writes it to whichever of console, file and UDP
 * are switched on in the context. Setup fills paths, levels and retention before the first
 * rotation, because rotation opens the file and logs its own deletions through the same context;
 * UDP is turned on last. Descriptors and UDP targets are shared with threads that may be writing,
 * so they are swapped atomically, and a replaced log file stays open until a later rotate call.
 * Levels are not checked while writing: that is left to the VYN_LOGF gate.
 */
#include "vyn_log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyn_address.h"
#include "vyn_conf.h"
#include "vyn_time.h"
#include "vyn_wire.h"

// Indexed by message kind, so the order must follow the VYN_LOG_TYPE_ values; vyn_vlogf uses entry
// 0 for a kind outside 0..2.
const char *const log_type_string[3] = {"LOG", "DEBUG", "ERROR"};

namespace {

// Indexed by log id, in the order of the VYN_LOG_ID_ values. Setup copies each name into a 20-byte
// field, so one of more than 19 characters would be cut.
constexpr const char *kIdNames[VYN_LOG_ID_COUNT] = {
    "CORE",        "PF",
    "MAIN",        "NODE",
    "INDEX",       "INDEX_SERVICE",
    "FULL_DETECT", "API THREAD",
    "NOISE",       "WS_CLIENT",
    "WS_SERVER",   "MDS_CLIENT",
    "PKT_TRACER",  "DISCOVER_IN_LAN",
    "FRAGMENT",
};

// Ids whose unset level lite mode raises to 3.
constexpr bool kLiteDefault[VYN_LOG_ID_COUNT] = {
    true, true, true, true, true, true, false, false, false, true, true, true, true, true, false,
};

constexpr char kLogName[] = "network.log";
// Rotation builds names from this pair and deletion matches against it, so files made under
// another prefix would no longer be removed. "network.log" lacks the underscore and therefore
// never matches while it is live.
constexpr char kRotatedPrefix[] = "network_";
constexpr char kRotatedSuffix[] = ".log";

// The acquire pairs with the release in store_fd: whoever sees a new descriptor also sees what was
// stored before it.
int load_fd(const int *fd) {
    return __atomic_load_n(fd, __ATOMIC_ACQUIRE);
}
void store_fd(int *fd, int v) {
    __atomic_store_n(fd, v, __ATOMIC_RELEASE);
}

// Each line goes to the IPv4 target and, when one was set, to the IPv6 target. A port of 0
// means no IPv6 target.
void send_line(const vyn_log_ctx *ctx, const void *data, size_t len) {
    int s6 = load_fd(&ctx->udp6_sock);
    // Read before the address is copied: a nonzero port was stored with release after its address,
    // so the acquire makes that address visible.
    const uint16_t port6 = __atomic_load_n(&ctx->udp6_port, __ATOMIC_ACQUIRE);
    if (s6 >= 0 && port6 != 0) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        memcpy(&to.sin6_addr, ctx->udp6_addr, 16);
        to.sin6_port = port6;
        (void)sendto(s6, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                     sizeof(to));
    }
    int s4 = load_fd(&ctx->udp4_sock);
    // The send neither waits nor reports failure: when the socket has no room the line is lost,
    // and the logging thread is not held up.
    if (s4 >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = __atomic_load_n(&ctx->udp4_addr, __ATOMIC_RELAXED);
        to.sin_port = __atomic_load_n(&ctx->udp4_port, __ATOMIC_RELAXED);
        (void)sendto(s4, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                     sizeof(to));
    }
}

// Swapping in -1 before closing means that of two callers only one gets the descriptor, so it is
// never closed twice.
void close_fd(int *fd) {
    int old = __atomic_exchange_n(fd, -1, __ATOMIC_ACQ_REL);
    if (old >= 0) close(old);
}

// Only the dated files that rotation itself makes are ever removed from the log folder:
// "network_" + date (digits, '_' and '.') + ".log".
bool is_rotated_log_name(const char *name) {
    size_t len = strlen(name);
    size_t pre = sizeof(kRotatedPrefix) - 1, suf = sizeof(kRotatedSuffix) - 1;
    // The prefix is 8 characters and the suffix 4, so a match needs at least 13. This rules out an
    // empty date and keeps the lengths below from running under zero.
    if (len <= pre + suf) return false;
    if (strncmp(name, kRotatedPrefix, pre) != 0) return false;
    if (strcmp(name + len - suf, kRotatedSuffix) != 0) return false;
    // "network_2024_05_01.1.log" passes, since "2024_05_01.1" holds only allowed characters;
    // "network_old.log" fails at the "o".
    for (size_t i = pre; i < len - suf; i++) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
    }
    return true;
}

// Moves the log file to its dated name without replacing a file of that name already there
// (a restart on a day that was rotated before): later moves get ".1", ".2" ... before ".log".
void move_to_dated_name(const vyn_log_ctx *ctx) {
    // This is the date of the move, not of the lines: a file moved just after midnight carries the
    // new day's date.
    char date[32];
    vyn_now_timef("%Y_%m_%d", date, sizeof(date));
    char target[sizeof(ctx->log_dir) + 64];
    for (int n = 0; n < 1000; n++) {
        if (n == 0) {
            snprintf(target, sizeof(target), "%s/%s%s%s", ctx->log_dir, kRotatedPrefix, date,
                     kRotatedSuffix);
        } else {
            snprintf(target, sizeof(target), "%s/%s%s.%d%s", ctx->log_dir, kRotatedPrefix, date, n,
                     kRotatedSuffix);
        }
        // The kernel checks for the target and renames in one step, so no file can appear in
        // between and be overwritten. Only EEXIST leads to the next number; after ".999" the log
        // keeps its name and goes on being appended to.
        if (renameat2(AT_FDCWD, ctx->log_file, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST) return;  // no log file yet, or nothing we can do
    }
}

void delete_old_logs(vyn_log_ctx *ctx) {
    DIR *dir = opendir(ctx->log_dir);
    if (dir == nullptr) {
        perror("opendir");
        return;
    }
    const uint64_t now = vyn_timestamp_sec();
    // Widened before multiplying, since 65535 days in seconds do not fit in 32 bits. Seven days
    // give 604800.
    const uint64_t max_age = static_cast<uint64_t>(ctx->retain_days) * 86400;
    // Owned by dir and closed by closedir, so it must not be closed separately.
    const int dfd = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        if (!is_rotated_log_name(e->d_name)) continue;
        struct stat st {};
        // Looked up relative to the open folder without following links, so symbolic links and
        // directories with a matching name are left alone.
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // The first two tests keep the unsigned subtraction from wrapping for times before 1970 or
        // in the future. A file whose age equals the limit exactly is kept.
        if (st.st_mtime < 0 || now <= static_cast<uint64_t>(st.st_mtime) ||
            now - static_cast<uint64_t>(st.st_mtime) <= max_age) {
            continue;
        }
        char path[sizeof(ctx->log_dir) + 256 + 2];
        snprintf(path, sizeof(path), "%s/%s", ctx->log_dir, e->d_name);
        char when[64];
        time_t mtime = st.st_mtime;
        // The text from ctime_r ends in a newline, which is why the message below has none of its
        // own.
        if (ctime_r(&mtime, when) == nullptr) when[0] = '\0';
        VYN_LOGF(ctx, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_CORE, 3, "File: %s - Last modified: %s", path,
                 when);
        if (unlinkat(dfd, e->d_name, 0) == 0) {
            VYN_LOGF(ctx, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_CORE, 3,
                     "Delete Logs files older than %d days, file deleted successfully: %s\n",
                     ctx->retain_days, path);
        } else {
            // Saved because writing the log line may change errno before perror reads it.
            int err = errno;
            VYN_LOGF(ctx, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 3,
                     "Delete Logs files older than %d days, file deleted failed: %s\n",
                     ctx->retain_days, path);
            errno = err;
            perror("Error deleting file");
        }
    }
    closedir(dir);
}

}  // namespace

vyn_log_ctx *vyn_log_ctx_create() {
    auto *ctx = static_cast<vyn_log_ctx *>(calloc(1, sizeof(vyn_log_ctx)));
    if (ctx == nullptr) return nullptr;
    // The zeroed memory would otherwise name descriptor 0, which is a valid one that close_fd
    // would close.
    ctx->fd_std = ctx->prev_std = -1;
    ctx->udp6_sock = ctx->udp4_sock = -1;
    return ctx;
}

// No thread may still be logging through the context, since the memory goes as soon as the
// descriptors are closed.
void vyn_log_ctx_free(vyn_log_ctx *ctx) {
    if (ctx == nullptr) return;
    close_log_file(ctx);
    vyn_log_udp_close(ctx);
    free(ctx);
}

void vyn_logf(vyn_log_ctx *ctx, int kind, int id, int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vyn_vlogf(ctx, kind, id, level, format, ap);
    va_end(ap);
}

void vyn_vlogf(vyn_log_ctx *ctx, int kind, int id, int /*level*/, const char *format, va_list ap) {
    if (ctx == nullptr || id < 0 || id >= VYN_LOG_ID_COUNT) return;
    // Loaded once, so a change of the flags midway does not affect the line being written.
    const uint8_t out = __atomic_load_n(&ctx->output, __ATOMIC_RELAXED);
    if (out == 0) return;

    // Header room for the framed UDP form in front, its trailer behind, the terminator of
    // vsnprintf after the longest line.
    char buf[VYN_PAYLOAD16_HEADER_LEN + VYN_LOG_LINE_MAX + VYN_UDP_LOG_TRAILER_LEN + 1];
    // The text starts behind the header room, so the binary frame is completed around it without a
    // second copy.
    char *line = buf + VYN_PAYLOAD16_HEADER_LEN;
    const size_t room = VYN_LOG_LINE_MAX + 1;

    char when[32];
    vyn_now_timef("%y-%m-%d %H:%M:%S", when, sizeof(when));
    const char *word = (kind >= 0 && kind <= 2) ? log_type_string[kind] : log_type_string[0];
    int n = snprintf(line, room, "%s %s %s nodeid(%llu) ", when, word, ctx->ids[id].name,
                     static_cast<unsigned long long>(ctx->node_id));
    if (n < 0 || static_cast<size_t>(n) >= room) return;
    int m = vsnprintf(line + n, room - static_cast<size_t>(n), format, ap);
    // A line of exactly VYN_LOG_LINE_MAX characters still fits, as room counts the terminator; one
    // more and it is dropped.
    if (m < 0 || static_cast<size_t>(n) + static_cast<size_t>(m) >= room) return;
    const size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);

    if (out & VYN_LOG_OUT_CONSOLE) {
        // A kind outside the three is labelled LOG yet skips the console; it still reaches the
        // file and UDP.
        if (kind == VYN_LOG_TYPE_LOG || kind == VYN_LOG_TYPE_DEBUG) {
            (void)!write(STDOUT_FILENO, line, len);
        } else if (kind == VYN_LOG_TYPE_ERROR) {
            (void)!write(STDERR_FILENO, line, len);
        }
    }
    if (out & VYN_LOG_OUT_FILE) {
        int fd = load_fd(&ctx->fd_std);
        if (fd >= 0) (void)!write(fd, line, len);
    }
    if (out & VYN_LOG_OUT_UDP) {
        if (ctx->udp_type == VYN_LOG_UDP_BINARY) {
            // The size covers header, text and trailer and goes out high byte first: 300 is sent
            // as 1, 44.
            const size_t size = len + VYN_PAYLOAD16_HEADER_LEN + VYN_UDP_LOG_TRAILER_LEN;
            buf[0] = static_cast<char>(size >> 8);
            buf[1] = static_cast<char>(size & 0xff);
            buf[2] = static_cast<char>(ctx->udp_payload_type);
            buf[3] = static_cast<char>(id);
            memset(line + len, 0, VYN_UDP_LOG_TRAILER_LEN);
            send_line(ctx, buf, size);
        } else {
            send_line(ctx, line, len);
        }
    }
}

int setup_log_ctx(const vyn_conf *conf, vyn_log_ctx *ctx) {
    const bool lite = conf->lite_mode != 0;
    // Daemon and quiet mode silence only the console; the file and UDP flags are added below
    // regardless.
    ctx->output = (conf->daemon || conf->quiet) ? 0 : VYN_LOG_OUT_CONSOLE;
    ctx->node_id = conf->node_id;

    if (conf->log_path[0] != '\0') {
        // The precision bounds the read, so a path that fills its array without a terminator is
        // still copied correctly.
        snprintf(ctx->log_dir, sizeof(ctx->log_dir), "%.*s",
                 static_cast<int>(sizeof(conf->log_path)), conf->log_path);
        if (conf->public_index_service) {
            const int port = conf->listen4_ports[0];
            snprintf(ctx->log_file, sizeof(ctx->log_file), "%s/std.%d.log", ctx->log_dir, port);
            snprintf(ctx->debug_file, sizeof(ctx->debug_file), "%s/debug.%d.log", ctx->log_dir,
                     port);
            snprintf(ctx->error_file, sizeof(ctx->error_file), "%s/error.%d.log", ctx->log_dir,
                     port);
        } else {
            snprintf(ctx->log_file, sizeof(ctx->log_file), "%s/%s", ctx->log_dir, kLogName);
        }
        // Must be set before the rotation below, which opens no file while this flag is off.
        ctx->output |= VYN_LOG_OUT_FILE;
    } else {
        ctx->log_dir[0] = '\0';
    }

    // Global levels of the three outputs; unset ones fall back to 1 (3 in lite mode).
    uint8_t global[3];
    for (int o = 0; o < 3; o++) {
        uint8_t l = conf->log_levels[VYN_CONF_LOG_CONSOLE + o];
        global[o] = l == VYN_CONF_LOG_LEVEL_UNSET ? (lite ? 3 : 1) : l;
    }

    uint8_t per_id[VYN_LOG_ID_COUNT];
    for (int id = 0; id < VYN_LOG_ID_COUNT; id++) {
        per_id[id] = conf->log_levels[VYN_CONF_LOG_FIRST_ID + id];
        if (lite && per_id[id] == VYN_CONF_LOG_LEVEL_UNSET && kLiteDefault[id]) per_id[id] = 3;
    }

    for (int id = 0; id < VYN_LOG_ID_COUNT; id++) {
        vyn_log_id_entry &e = ctx->ids[id];
        snprintf(e.name, sizeof(e.name), "%s", kIdNames[id]);
        e.console = e.file = e.udp = 1;
        const uint8_t l = per_id[id];
        if (l == VYN_CONF_LOG_LEVEL_UNSET) continue;
        if (lite) {
            // In lite mode a level that is set only selects the id; its number is not used. A
            // configured 1 becomes 3, or 5 for the fragment id.
            e.console = e.file = e.udp = id == VYN_LOG_ID_FRAGMENT ? 5 : 3;
        } else if (id == VYN_LOG_ID_PF) {
            // This id is not capped by the global levels, and a 0 leaves it at the default 1.
            if (l != 0) e.console = e.file = e.udp = l;
        } else {
            // A level above an output's global level is ignored there, not lowered to it. With
            // globals 3, 1, 1 and an id level of 2, the console gets 2 while file and UDP stay at
            // 1.
            if (l <= global[0]) e.console = l;
            if (l <= global[1]) e.file = l;
            if (l <= global[2]) e.udp = l;
        }
    }

    ctx->retain_days = conf->log_retain_days;
    vyn_log_file_rotate(ctx);

    ctx->udp_payload_type = VYN_PAYLOAD_UDP_LOG;
    ctx->udp_type =
        conf->log_udp_type == VYN_LOG_UDP_BINARY ? VYN_LOG_UDP_BINARY : VYN_LOG_UDP_PLAIN;
    if (conf->log_udp4[0] != '\0') {
        char target[sizeof(conf->log_udp4) + 1];
        snprintf(target, sizeof(target), "%.*s", static_cast<int>(sizeof(conf->log_udp4)),
                 conf->log_udp4);
        // Opening resets the target to the default, so the configured one has to be set
        // afterwards. The output flag comes last.
        vyn_log_udp_open(ctx);
        vyn_log_udp_set_addr4_string(ctx, target);
        ctx->output |= VYN_LOG_OUT_UDP;
    }
    return 0;
}

int vyn_log_file_rotate(vyn_log_ctx *ctx) {
    const int mday = vyn_now_mday();
    // Later on the same day a call only closes the file kept from the last rotation. The day field
    // is read and written plainly, so calls must not overlap.
    if (mday == ctx->last_mday) {
        close_fd(&ctx->prev_std);
        return 0;
    }
    // Returns before the day is recorded, so a call after file output is switched on still
    // rotates.
    if (!(__atomic_load_n(&ctx->output, __ATOMIC_RELAXED) & VYN_LOG_OUT_FILE)) return 1;

    ctx->last_mday = mday;
    // The open descriptor follows the file through the rename, so lines written until the swap
    // below land in the dated file.
    move_to_dated_name(ctx);

    // Writers that loaded the old descriptor finish on it: it stays open until the next call.
    // A descriptor still kept from an earlier rotation is closed first so none is lost.
    close_fd(&ctx->prev_std);
    const int old = load_fd(&ctx->fd_std);
    // A symbolic link at this name is refused. If opening fails, -1 is stored and writers skip the
    // file output.
    int fd = open(ctx->log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    store_fd(&ctx->fd_std, fd);
    store_fd(&ctx->prev_std, old);

    // Runs after the swap so that its own messages go to the new file.
    delete_old_logs(ctx);
    return 0;
}

// The recorded day is kept, so a rotate call on the same day does not reopen the file.
void close_log_file(vyn_log_ctx *ctx) {
    close_fd(&ctx->fd_std);
    close_fd(&ctx->prev_std);
}

int vyn_log_udp_open(vyn_log_ctx *ctx) {
    vyn_log_udp_close(ctx);
    const int one = 1;

    int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s6 < 0) {
        perror("vyn_log_udp_open: socket(AF_INET6)");
    } else {
        // The port is left at 0, so the kernel picks a free one to send from.
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        if (bind(s6, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
            close(s6);
            s6 = -1;
        }
    }

    int s4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s4 < 0) {
        perror("vyn_log_udp_open: socket(AF_INET)");
        // Not yet stored in the context, so vyn_log_udp_close could not reach it. Failure of IPv6
        // alone is tolerated: s6 stays -1 and send_line skips it.
        if (s6 >= 0) close(s6);
        return -1;
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    setsockopt(s4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(s4, reinterpret_cast<sockaddr *>(&any4), sizeof(any4)) != 0) {
        close(s4);
        if (s6 >= 0) close(s6);
        return -1;
    }

    // Only the IPv4 target has a default. A line sent to a loopback port that nobody asked for
    // could be read by any local user who binds it first.
    vyn_log_udp_set_addr4(ctx, "127.0.0.1", VYN_LOG_UDP_DEFAULT_PORT);
    __atomic_store_n(&ctx->udp6_port, 0, __ATOMIC_RELEASE);
    // Published after the targets are set, so a writer that sees a descriptor also sees where to
    // send.
    store_fd(&ctx->udp6_sock, s6);
    store_fd(&ctx->udp4_sock, s4);
    return 0;
}

void vyn_log_udp_close(vyn_log_ctx *ctx) {
    close_fd(&ctx->udp6_sock);
    close_fd(&ctx->udp4_sock);
}

int vyn_log_udp_set_addr4(vyn_log_ctx *ctx, const char *address, uint16_t port) {
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) != 1) return -1;
    __atomic_store_n(&ctx->udp4_addr, a.s_addr, __ATOMIC_RELAXED);
    __atomic_store_n(&ctx->udp4_port, htons(port), __ATOMIC_RELAXED);
    return 0;
}

int vyn_log_udp_set_addr6(vyn_log_ctx *ctx, const char *address, uint16_t port) {
    in6_addr a{};
    if (inet_pton(AF_INET6, address, &a) != 1) return -1;
    // Lines in flight keep the old target: the port goes to 0 while the address changes.
    __atomic_store_n(&ctx->udp6_port, 0, __ATOMIC_RELEASE);
    memcpy(ctx->udp6_addr, &a, sizeof(a));
    // Stored last with release: a nonzero port tells send_line that the address is complete.
    __atomic_store_n(&ctx->udp6_port, htons(port), __ATOMIC_RELEASE);
    return 0;
}

int vyn_log_udp_set_addr4_string(vyn_log_ctx *ctx, const char *text) {
    if (text == nullptr || strlen(text) > 23) return -1;
    char address[24];
    snprintf(address, sizeof(address), "%s", text);
    uint16_t port = 0;
    if (char *colon = strchr(address, ':')) {
        *colon = '\0';
        // Checked before either field is stored, so a bad port leaves the old target whole.
        if (vyn_parse_port(colon + 1, &port) != 0) return -1;
    }
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) == 1) {
        __atomic_store_n(&ctx->udp4_addr, a.s_addr, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&ctx->udp4_port, htons(port), __ATOMIC_RELAXED);
    return 0;
}
