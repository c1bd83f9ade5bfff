/*
 * Exercises the logger through its real outputs: captured console streams, files in temporary
 * directories and datagrams on loopback sockets. Apart from the UDP address parsing test, each
 * test adjusts a configuration from make_conf and hands it to setup_log_ctx, which resolves the
 * levels, chooses the outputs and, with a log path set, already performs the first rotation. Files
 * that this rotation is meant to find must therefore exist before setup. Tests that compare dates
 * use UTC and a fake clock started at kMarch5, which makes line prefixes and rotated file names
 * exact.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fake_clock.h"
#include "temp_dir.h"
#include "vyn_conf.h"
#include "vyn_log.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kMarch5 = 1709618828;  // 2024-03-05 06:07:08 UTC

// Gives each test a configuration with the levels unset and no output target, so a test only
// states what it is about.
std::unique_ptr<vyn_conf> make_conf() {
    auto conf = std::make_unique<vyn_conf>();
    // memset fills byte by byte, which works because a level is a single byte.
    memset(conf->log_levels, VYN_CONF_LOG_LEVEL_UNSET, sizeof(conf->log_levels));
    // This is an explicit 0, which differs from unset. The line format test still gets its API
    // line at level 1.
    conf->log_levels[VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_API] = 0;
    // The deletion test places its files 9 and 11 days back, one on each side of this limit.
    conf->log_retain_days = 10;
    conf->node_id = 42;
    return conf;
}

// Frees the context at the end of the scope, also when a failed ASSERT returns early. Tests
// declare it after their TempDir, so the context goes before the directory does.
struct LogCtx {
    vyn_log_ctx *ctx = vyn_log_ctx_create();
    ~LogCtx() { vyn_log_ctx_free(ctx); }
};

// A missing file reads as an empty string, so comparing with expected text fails in that case as
// well.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void touch(const std::string &path, int64_t mtime, const std::string &content = "old\n") {
    // The unnamed stream is closed at the end of this statement. It has to be, because a later
    // flush would overwrite the modification time set below.
    std::ofstream(path) << content;
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat looks at a link itself, so a symlink counts as present whatever its target is. The
    // deletion test needs to check the two separately.
    return lstat(path.c_str(), &st) == 0;
}

// A UDP socket bound to a loopback port that the kernel picks. If any step up to bind fails, the
// port stays 0 and ok() is false, which lets a test go on without IPv6.
class Receiver {
  public:
    explicit Receiver(int family) {
        m_fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0 in this zeroed address, which asks bind for a free one; getsockname
        // then reads back the choice.
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        }
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) return;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&ss), &len);
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
        // A datagram that never arrives makes recv return after two seconds instead of hanging the
        // test.
        timeval tv{2, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Receiver() {
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_port != 0; }
    uint16_t port() const { return m_port; }
    // Returns one datagram, or an empty string on a timeout, an error or, with MSG_DONTWAIT, an
    // empty queue. An empty datagram would look the same.
    std::string recv(int flags = 0) {
        char buf[8192];
        ssize_t n = ::recv(m_fd, buf, sizeof(buf), flags);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace

TEST(Log, ResolvesPerOutputLevelsOfALogId) {
    // In the first row, level 2 fits under the console limit of 3 and stays 2, but exceeds the
    // file and UDP limits of 1 and falls back to 1. In the second, level 4 equals the UDP limit
    // and is kept, so the limit is inclusive. The lite rows ignore the number given: fragment set
    // to 2 yields 5, and the index worker yields 3 despite global levels of 1.
    struct {
        const char *name;
        bool lite;
        uint8_t console, file, udp;  // global levels, 255 unset
        int id;
        uint8_t level;  // 255 unset
        uint8_t want_console, want_file, want_udp;
    } cases[] = {
        {"level above a global level stays 1", false, 3, 1, 1, VYN_LOG_ID_NODE_WORKER, 2, 2, 1, 1},
        {"mixed globals", false, 5, 2, 4, VYN_LOG_ID_CORE, 4, 4, 1, 4},
        {"PF takes its level everywhere", false, 255, 255, 255, VYN_LOG_ID_PF, 4, 4, 4, 4},
        {"PF level 0 leaves 1", false, 255, 255, 255, VYN_LOG_ID_PF, 0, 1, 1, 1},
        {"unset id", false, 5, 5, 5, VYN_LOG_ID_NOISE, 255, 1, 1, 1},
        {"lite fragment given", true, 255, 255, 255, VYN_LOG_ID_FRAGMENT, 2, 5, 5, 5},
        {"lite fragment unset", true, 255, 255, 255, VYN_LOG_ID_FRAGMENT, 255, 1, 1, 1},
        {"lite node unset", true, 255, 255, 255, VYN_LOG_ID_NODE_WORKER, 255, 3, 3, 3},
        {"lite noise unset", true, 255, 255, 255, VYN_LOG_ID_NOISE, 255, 1, 1, 1},
        {"lite given level", true, 1, 1, 1, VYN_LOG_ID_INDEX_WORKER, 5, 3, 3, 3},
    };
    for (const auto &c : cases) {
        auto conf = make_conf();
        conf->lite_mode = c.lite;
        conf->log_levels[VYN_CONF_LOG_CONSOLE] = c.console;
        conf->log_levels[VYN_CONF_LOG_FILE] = c.file;
        conf->log_levels[VYN_CONF_LOG_UDP] = c.udp;
        // In the configuration the ids follow the global slots, hence the offset; the context's
        // ids array is indexed by the id directly.
        conf->log_levels[VYN_CONF_LOG_FIRST_ID + c.id] = c.level;
        LogCtx log;
        setup_log_ctx(conf.get(), log.ctx);
        const vyn_log_id_entry &e = log.ctx->ids[c.id];
        EXPECT_EQ(e.console, c.want_console) << c.name;
        EXPECT_EQ(e.file, c.want_file) << c.name;
        EXPECT_EQ(e.udp, c.want_udp) << c.name;
    }
}

TEST(Log, OutputsFollowTheConfiguration) {
    // Either daemon or quiet turns the console off, and neither affects the file or UDP output, so
    // a quiet logger with a path still writes its file.
    struct {
        uint8_t daemon, quiet;
        bool path, udp;
        uint8_t want;
    } cases[] = {
        {0, 0, false, false, VYN_LOG_OUT_CONSOLE},
        {1, 0, false, false, 0},
        {0, 1, false, false, 0},
        {0, 1, true, false, VYN_LOG_OUT_FILE},
        {0, 0, true, true, VYN_LOG_OUT_CONSOLE | VYN_LOG_OUT_FILE | VYN_LOG_OUT_UDP},
    };
    for (const auto &c : cases) {
        TempDir dir;
        auto conf = make_conf();
        conf->daemon = c.daemon;
        conf->quiet = c.quiet;
        if (c.path) snprintf(conf->log_path, sizeof(conf->log_path), "%s", dir.path().c_str());
        // No line is logged in this test, so nothing has to listen on this port.
        if (c.udp) snprintf(conf->log_udp4, sizeof(conf->log_udp4), "127.0.0.1:9");
        LogCtx log;
        setup_log_ctx(conf.get(), log.ctx);
        EXPECT_EQ(log.ctx->output, c.want);
        // Setup itself creates network.log, before any line is written, and only when a path is
        // configured.
        EXPECT_EQ(exists(dir.file("network.log")), c.path);
    }
}

TEST(Log, LineFormatAndConsoleStreams) {
    use_utc();
    FakeClock clock(kMarch5);
    auto conf = make_conf();
    LogCtx log;
    setup_log_ctx(conf.get(), log.ctx);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_NODE_WORKER, 1, "ping %d\n", 7);
    vyn_logf(log.ctx, VYN_LOG_TYPE_DEBUG, VYN_LOG_ID_API, 1, "debug\n");
    vyn_logf(log.ctx, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_FRAGMENT, 1, "bad\n");
    // 3 is not one of the known line types. The full comparisons below show that such a line
    // reaches neither stream.
    vyn_logf(log.ctx, 3, VYN_LOG_ID_CORE, 1, "unknown kind\n");
    // Both captures end before the checks, so a failure message is printed normally instead of
    // being swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "24-03-05 06:07:08 LOG NODE nodeid(42) ping 7\n"
              "24-03-05 06:07:08 DEBUG API THREAD nodeid(42) debug\n");
    EXPECT_EQ(err, "24-03-05 06:07:08 ERROR FRAGMENT nodeid(42) bad\n");
}

TEST(Log, GateSuppressesWithoutFormatting) {
    auto conf = make_conf();
    conf->log_levels[VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_CORE] = 1;
    LogCtx log;
    setup_log_ctx(conf.get(), log.ctx);
    // Counts how often the macro evaluates its arguments. A suppressed call must leave it alone,
    // so costly arguments are only paid for when a line is written.
    int evaluated = 0;
    ::testing::internal::CaptureStdout();
    VYN_LOGF(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 2, "%d\n", ++evaluated);
    // The cast gives the null pointer a context type for the macro to work with; a null context
    // logs nothing.
    VYN_LOGF(static_cast<vyn_log_ctx *>(nullptr), VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%d\n",
             ++evaluated);
    // Level 1 passes the gate, and the printed 1 confirms that the two calls before it never
    // incremented the counter.
    VYN_LOGF(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%d\n", ++evaluated);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(evaluated, 1);
    // Searched for rather than compared whole, because this test leaves the clock running and the
    // date varies.
    EXPECT_NE(out.find("nodeid(42) 1\n"), std::string::npos);
}

TEST(Log, LinesLongerThanTheLimitAreDroppedEverywhere) {
    use_utc();
    FakeClock clock(kMarch5);
    TempDir dir;
    auto conf = make_conf();
    conf->quiet = 1;
    snprintf(conf->log_path, sizeof(conf->log_path), "%s", dir.path().c_str());
    LogCtx log;
    setup_log_ctx(conf.get(), log.ctx);
    const std::string prefix = "24-03-05 06:07:08 LOG CORE nodeid(42) ";
    // The limit includes the prefix, which is 38 characters here. This message fills the line to
    // exactly VYN_LOG_LINE_MAX, and the next one goes over by a single character.
    const std::string fits(VYN_LOG_LINE_MAX - prefix.size(), 'x');
    const std::string too_long(VYN_LOG_LINE_MAX - prefix.size() + 1, 'y');
    vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%s", fits.c_str());
    vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "%s", too_long.c_str());
    // The long line is missing entirely, not cut short, and no newline is added to the one that
    // fits.
    EXPECT_EQ(read_file(dir.file("network.log")), prefix + fits);
}

TEST(Log, FileIsOwnerOnlyAndRotatesDaily) {
    use_utc();
    FakeClock clock(kMarch5);
    TempDir dir;
    // The file was last changed the day before, yet the rotated name below carries the clock's
    // date, not the file's.
    touch(dir.file("network.log"), kMarch5 - kDay, "from an earlier run\n");
    auto conf = make_conf();
    conf->quiet = 1;
    snprintf(conf->log_path, sizeof(conf->log_path), "%s", dir.path().c_str());
    LogCtx log;
    setup_log_ctx(conf.get(), log.ctx);

    // The first rotation of a run moves the earlier file to today's name.
    EXPECT_EQ(read_file(dir.file("network_2024_03_05.log")), "from an earlier run\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("network.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "day one\n");
    // One hour takes the clock to 07:07 on the same date, so the rotation succeeds without moving
    // anything.
    clock.advance_sec(3600);
    EXPECT_EQ(vyn_log_file_rotate(log.ctx), 0);  // same day: nothing moves
    vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "still day one\n");
    EXPECT_NE(read_file(dir.file("network.log")).find("still day one"), std::string::npos);

    clock.advance_sec(kDay);
    EXPECT_EQ(vyn_log_file_rotate(log.ctx), 0);
    vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "day two\n");
    // The name has the day of the rotation, March 6, although the lines in the file were written
    // on March 5.
    const std::string moved = read_file(dir.file("network_2024_03_06.log"));
    EXPECT_NE(moved.find("day one"), std::string::npos);
    EXPECT_EQ(moved.find("day two"), std::string::npos);
    // After the move, logging must continue in the new network.log; a context still writing to the
    // old descriptor would add day two to the renamed file.
    EXPECT_NE(read_file(dir.file("network.log")).find("day two"), std::string::npos);
}

TEST(Log, RotationKeepsAnEarlierFileOfTheSameDate) {
    use_utc();
    FakeClock clock(kMarch5);
    TempDir dir;
    // Today's rotated name is already taken, so the second file gets .1 before its extension and
    // neither is overwritten. Both are under a minute or so old, far from the age limit.
    touch(dir.file("network_2024_03_05.log"), kMarch5 - 60, "rotated this morning\n");
    touch(dir.file("network.log"), kMarch5 - 30, "restarted\n");
    auto conf = make_conf();
    conf->quiet = 1;
    snprintf(conf->log_path, sizeof(conf->log_path), "%s", dir.path().c_str());
    LogCtx log;
    setup_log_ctx(conf.get(), log.ctx);
    EXPECT_EQ(read_file(dir.file("network_2024_03_05.log")), "rotated this morning\n");
    EXPECT_EQ(read_file(dir.file("network_2024_03_05.1.log")), "restarted\n");
}

TEST(Log, RotationDeletesOnlyOldRotatedLogs) {
    use_utc();
    FakeClock clock(kMarch5);
    TempDir dir;
    TempDir outside;
    // With ten days of retention, the file from February 23 is too old and the one from February
    // 25 is not. 2024 is a leap year, so eleven days before March 5 is February 23.
    const int64_t eleven = kMarch5 - 11 * kDay, nine = kMarch5 - 9 * kDay;
    touch(dir.file("network_2024_02_23.log"), eleven);
    touch(dir.file("network_2024_02_25.log"), nine);
    // This file and the next are as old as the deleted one, so only their names protect them.
    // network_backup.log even has the right start and ending, but no date.
    touch(dir.file("notes.txt"), eleven);
    touch(dir.file("network_backup.log"), eleven);
    touch(outside.file("target.log"), eleven);
    // The link has the name of an old rotated log and points to an old file in another directory.
    // Cleanup must neither remove the link nor follow it to the target.
    ASSERT_EQ(
        symlink(outside.file("target.log").c_str(), dir.file("network_2024_01_01.log").c_str()), 0);
    auto conf = make_conf();
    conf->quiet = 1;
    snprintf(conf->log_path, sizeof(conf->log_path), "%s", dir.path().c_str());
    LogCtx log;
    // The cleanup runs as part of setup; no separate rotate call is needed.
    setup_log_ctx(conf.get(), log.ctx);
    EXPECT_FALSE(exists(dir.file("network_2024_02_23.log")));
    EXPECT_TRUE(exists(dir.file("network_2024_02_25.log")));
    EXPECT_TRUE(exists(dir.file("notes.txt")));
    EXPECT_TRUE(exists(dir.file("network_backup.log")));
    EXPECT_TRUE(exists(dir.file("network_2024_01_01.log")));
    EXPECT_TRUE(exists(outside.file("target.log")));
}

TEST(Log, RotationWithFileOutputOffReportsIt) {
    auto conf = make_conf();
    LogCtx log;
    setup_log_ctx(conf.get(), log.ctx);
    // 1 tells the caller that there is no file to rotate, while a rotation on an open log returns
    // 0 even if nothing had to move.
    EXPECT_EQ(vyn_log_file_rotate(log.ctx), 1);
}

TEST(Log, UdpLinesReachTheConfiguredTargets) {
    // IPv4 loopback is required, IPv6 is optional: without it the IPv6 rows are skipped and the
    // others still run.
    Receiver r4(AF_INET), r6(AF_INET6);
    ASSERT_TRUE(r4.ok());
    struct {
        uint8_t type;
        bool ipv6;  // an IPv6 target is set besides the configured IPv4 one
    } cases[] = {{VYN_LOG_UDP_BINARY, true},
                 {VYN_LOG_UDP_PLAIN, true},
                 {VYN_LOG_UDP_BINARY, false},
                 {VYN_LOG_UDP_PLAIN, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " ipv6 " << c.ipv6);
        if (c.ipv6 && !r6.ok()) continue;  // no IPv6 loopback here
        auto conf = make_conf();
        conf->quiet = 1;
        conf->log_udp_type = c.type;
        snprintf(conf->log_udp4, sizeof(conf->log_udp4), "127.0.0.1:%u", r4.port());
        LogCtx log;
        setup_log_ctx(conf.get(), log.ctx);
        ASSERT_EQ(log.ctx->output, VYN_LOG_OUT_UDP);
        if (c.ipv6) {
            // The configuration only names the IPv4 target, so the IPv6 one is added after setup.
            ASSERT_EQ(vyn_log_udp_set_addr6(log.ctx, "::1", r6.port()), 0);
        } else {
            // Nothing goes to a local IPv6 port that no one configured.
            EXPECT_EQ(log.ctx->udp6_port, 0);
        }

        vyn_logf(log.ctx, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PKT_TRACER, 1, "abc");
        const std::string got = r4.recv();
        const size_t prefix = got.find("nodeid(42) abc");
        ASSERT_NE(prefix, std::string::npos);
        if (c.type == VYN_LOG_UDP_BINARY) {
            // The binary form wraps the line in a 4 byte header and 4 zero bytes. This line has 47
            // characters, so the datagram is 55 bytes long and starts with 0 and 55; the searched
            // text begins at 37 and ends at 51, which is 4 + 47.
            const size_t n = got.size() - 8;  // the line text
            ASSERT_EQ(prefix + strlen("nodeid(42) abc"), 4 + n);
            EXPECT_EQ(static_cast<uint8_t>(got[0]) << 8 | static_cast<uint8_t>(got[1]), n + 8);
            EXPECT_EQ(static_cast<uint8_t>(got[2]), 68);
            EXPECT_EQ(static_cast<uint8_t>(got[3]), VYN_LOG_ID_PKT_TRACER);
            EXPECT_EQ(got.substr(got.size() - 4), std::string(4, '\0'));
        } else {
            // The plain form is the line alone, so the datagram must end with the message.
            EXPECT_EQ(got.substr(prefix), "nodeid(42) abc");
            EXPECT_NE(got.find(" LOG PKT_TRACER nodeid(42) abc"), std::string::npos);
        }
        // The IPv6 line is sent first, so it is queued by the time the IPv4 one arrived.
        if (r6.ok()) {
            // Both targets get identical bytes, and a row without an IPv6 target must leave this
            // socket empty. Not waiting avoids the two second timeout.
            EXPECT_EQ(r6.recv(MSG_DONTWAIT), c.ipv6 ? got : std::string());
        }
        EXPECT_EQ(r4.recv(MSG_DONTWAIT), std::string()) << "one datagram per line";
    }
}

TEST(Log, UdpTargetText) {
    // Address and port fail differently. A bad address with a good port still returns 0 and
    // changes only the port, while a bad port returns -1 and changes nothing. Leaving the port out
    // sets it to 0 instead of keeping the old one.
    struct {
        const char *text;
        int rc;
        const char *addr;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:8666", 0, "127.0.0.1", 8666},
        {"10.1.2.3", 0, "10.1.2.3", 0},
        {"bogus:99", 0, "192.0.2.1", 99},    // address kept, port set
        {"10.1.2.3:x", -1, "192.0.2.1", 7},  // nothing changed
        {"10.1.2.3:70000", -1, "192.0.2.1", 7},
        {"255.255.255.255:655351", -1, "192.0.2.1", 7},  // 24 characters
        {"255.255.255.255:65535", 0, "255.255.255.255", 65535},
    };
    for (const auto &c : cases) {
        LogCtx log;
        // A known address and port are set first, so the checks below can tell a kept value from a
        // replaced one.
        ASSERT_EQ(vyn_log_udp_set_addr4(log.ctx, "192.0.2.1", 7), 0);
        EXPECT_EQ(vyn_log_udp_set_addr4_string(log.ctx, c.text), c.rc) << c.text;
        in_addr want{};
        inet_pton(AF_INET, c.addr, &want);
        // The context holds both values in network order, so the address is compared as it is and
        // the port is converted first.
        EXPECT_EQ(log.ctx->udp4_addr, want.s_addr) << c.text;
        EXPECT_EQ(ntohs(log.ctx->udp4_port), c.port) << c.text;
    }
}
