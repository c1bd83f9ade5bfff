#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "temp_dir.h"

namespace zelvor::test {

namespace {

constexpr const char *kPrefix = "zvt";
constexpr const char *kNetnsDir = "/run/netns";

// What the signal handler must undo. Fixed arrays and plain system calls only: the handler
// may run at any point of the program.
constexpr int kMaxNames = 128;
constexpr int kMaxPids = 512;
char g_names[kMaxNames][64];
std::atomic<bool> g_name_live[kMaxNames];
StartedChild g_children[kMaxPids];
std::atomic<bool> g_child_live[kMaxPids];  // set once the record is whole, cleared before it goes
std::atomic<int> g_child_count{0};
std::mutex g_registry_mutex;
std::atomic<int> g_seq{0};

void remove_netns_file(const char *name) noexcept {
    char path[128];
    size_t n = strlen(kNetnsDir);
    memcpy(path, kNetnsDir, n);
    path[n++] = '/';
    size_t m = strnlen(name, sizeof path - n - 1);
    memcpy(path + n, name, m);
    path[n + m] = '\0';
    umount2(path, MNT_DETACH);
    unlink(path);
}

// The start time of `pid` (clock ticks after boot, field 22 of /proc/PID/stat), or 0 when no
// process has that pid. Plain system calls only: the fatal-signal handler calls it.
unsigned long long start_time(pid_t pid) noexcept {
    if (pid <= 0) return 0;
    char path[32] = "/proc/";
    char digits[12];
    int n = 0;
    for (auto v = static_cast<unsigned>(pid); v != 0; v /= 10) digits[n++] = char('0' + v % 10);
    size_t at = strlen(path);
    while (n > 0) path[at++] = digits[--n];
    memcpy(path + at, "/stat", sizeof "/stat");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t len = read(fd, buf, sizeof buf);
    close(fd);
    // The command name may hold spaces and parentheses: the fields go on after the last ')'.
    const char *p = nullptr;
    for (ssize_t i = len - 1; i >= 0 && !p; --i) {
        if (buf[i] == ')') p = buf + i + 1;
    }
    if (!p) return 0;
    const char *end = buf + len;
    int field = 2;  // the name's; each space begins the next
    for (; p < end && field < 22; ++p) {
        if (*p == ' ') ++field;
    }
    unsigned long long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + unsigned(*p - '0');
    return field == 22 ? value : 0;
}

void on_fatal_signal(int sig) {
    // A child is killed only while it is still the one started: one that was reaped (a test
    // may wait for its children long before the teardown) has given its pid, and the number of
    // its process group, up to any other process.
    int children = g_child_count.load();
    for (int i = 0; i < children && i < kMaxPids; ++i) {
        if (g_child_live[i].load() && still_started(g_children[i]))
            kill(-g_children[i].pid, SIGKILL);
    }
    for (int i = 0; i < kMaxNames; ++i) {
        if (g_name_live[i].load()) remove_netns_file(g_names[i]);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    });
}

int register_name(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (int i = 0; i < kMaxNames; ++i) {
        if (!g_name_live[i].load()) {
            snprintf(g_names[i], sizeof g_names[i], "%s", name.c_str());
            g_name_live[i].store(true);
            return i;
        }
    }
    throw std::runtime_error("netns: too many namespaces at once");
}

void unregister_name(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (int i = 0; i < kMaxNames; ++i) {
        if (g_name_live[i].load() && name == g_names[i]) g_name_live[i].store(false);
    }
}

void register_pid(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // A child that the test reaped itself (get_exit_status) leaves its place, and its handle,
    // to the next one.
    const int count = g_child_count.load();
    int i = 0;
    for (; i < count; ++i) {
        if (!g_child_live[i].load()) break;
        if (!still_started(g_children[i])) {
            g_child_live[i].store(false);
            forget_child(g_children[i]);
            break;
        }
    }
    if (i == kMaxPids) return;
    g_children[i] = record_child(pid);
    g_child_live[i].store(true);
    if (i == count) g_child_count.store(count + 1);
}

void unregister_pid(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (int i = 0; i < g_child_count.load(); ++i) {
        if (g_child_live[i].load() && g_children[i].pid == pid) {
            g_child_live[i].store(false);
            forget_child(g_children[i]);
        }
    }
}

void must(const std::vector<std::string> &argv) {
    std::string out;
    int rc = run_command(argv, &out);
    if (rc != 0) {
        std::string cmd;
        for (const auto &a : argv) cmd += a + " ";
        throw std::runtime_error("netns: `" + cmd + "` failed (" + std::to_string(rc) +
                                 "): " + out);
    }
}

}  // namespace

bool running_as_root() {
    return geteuid() == 0;
}

StartedChild record_child(pid_t pid) {
    StartedChild child;
    child.pid = pid;
    child.start = start_time(pid);
    // glibc's header of this call lacks C linkage for C++: the system call itself.
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
    return child;
}

bool still_started(const StartedChild &child) noexcept {
    if (child.pid <= 0 || child.start == 0) return false;
    // Through the handle: only while that very process is this one's child and not reaped.
    // Without one (no descriptor was free when it started): only while the pid is a child of
    // this process not reaped, which a process that took the pid elsewhere never is.
    siginfo_t info{};
    const int rc =
        child.pidfd >= 0
            ? waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG | WNOWAIT)
            : waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // The start time stays as a second check: the handler may read a record whose descriptor
    // another thread has just closed, and whose number a new descriptor took.
    return rc == 0 && start_time(child.pid) == child.start;
}

void forget_child(StartedChild &child) noexcept {
    if (child.pidfd >= 0) close(child.pidfd);
    child.pidfd = -1;
}

int run_command(const std::vector<std::string> &argv, std::string *output) {
    std::mutex m;
    auto reader = [&](const char *b, size_t n) {
        std::lock_guard<std::mutex> lock(m);
        if (output) output->append(b, n);
    };
    TinyProcessLib::Process p(argv, "", reader, reader);
    if (p.get_id() <= 0) return -1;
    return p.get_exit_status();
}

NetnsTopology::NetnsTopology(int hosts) {
    if (hosts < 2) throw std::invalid_argument("netns: a topology needs at least two hosts");
    install_handlers();
    sweep_stale();
    std::string base = std::string(kPrefix) + std::to_string(getpid()) + "x" +
                       std::to_string(g_seq.fetch_add(1)) + "n";
    try {
        for (int i = 0; i < hosts; ++i) {
            NetnsHost h{base + std::to_string(i), "10.99.0." + std::to_string(i + 1),
                        "fd99::" + std::to_string(i + 1)};
            register_name(h.ns);
            hosts_.push_back(h);
            must({"ip", "netns", "add", h.ns});
            must({"ip", "-n", h.ns, "link", "set", "lo", "up"});
        }
        if (hosts == 2) {
            must({"ip", "-n", hosts_[0].ns, "link", "add", "eth0", "type", "veth", "peer", "name",
                  "eth0", "netns", hosts_[1].ns});
        } else {
            hub_ = base + "hub";
            register_name(hub_);
            must({"ip", "netns", "add", hub_});
            must({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"});
            must({"ip", "-n", hub_, "link", "set", "br0", "up"});
            for (int i = 0; i < hosts; ++i) {
                std::string port = "p" + std::to_string(i);
                must({"ip", "-n", hub_, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                      "netns", hosts_[i].ns});
                must({"ip", "-n", hub_, "link", "set", port, "master", "br0"});
                must({"ip", "-n", hub_, "link", "set", port, "up"});
            }
        }
        for (const auto &h : hosts_) {
            must({"ip", "-n", h.ns, "addr", "add", h.ipv4 + "/24", "dev", "eth0"});
            must({"ip", "-n", h.ns, "-6", "addr", "add", h.ipv6 + "/64", "dev", "eth0", "nodad"});
            must({"ip", "-n", h.ns, "link", "set", "eth0", "up"});
        }
    } catch (...) {
        teardown();
        throw;
    }
}

NetnsTopology::~NetnsTopology() {
    teardown();
}

void NetnsTopology::teardown() noexcept {
    for (auto &c : children_) {
        c->kill(true);
        c->get_exit_status();
        unregister_pid(c->get_id());
    }
    children_.clear();
    std::vector<std::string> names = namespaces();
    for (const auto &n : names) {
        // `ip netns del` unmounts and unlinks; the namespace, with its veth ends and bridge,
        // goes away with its last reference.
        if (run_command({"ip", "netns", "del", n}) != 0) remove_netns_file(n.c_str());
        unregister_name(n);
    }
    hosts_.clear();
    hub_.clear();
}

std::vector<std::string> NetnsTopology::namespaces() const {
    std::vector<std::string> out;
    for (const auto &h : hosts_) out.push_back(h.ns);
    if (!hub_.empty()) out.push_back(hub_);
    return out;
}

bool NetnsTopology::add_host_routes(int i, int count, int via) const {
    TempDir dir;
    const std::string batch = dir.file("routes");
    {
        std::ofstream out(batch);
        for (int n = 0; n < count; n++) {
            out << "route add 20." << ((n >> 16) & 255) << '.' << ((n >> 8) & 255) << '.'
                << (n & 255) << "/32 via " << host(via).ipv4 << '\n';
        }
        if (!out) return false;
    }
    return run(i, {"ip", "-batch", batch}) == 0;
}

int NetnsTopology::run(int i, const std::vector<std::string> &argv, std::string *output) const {
    std::vector<std::string> full = {"ip", "netns", "exec", host(i).ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full, output);
}

std::shared_ptr<TinyProcessLib::Process> NetnsTopology::spawn(
    int i, const std::vector<std::string> &argv, TinyProcessLib::Process::reader_type read_stdout,
    TinyProcessLib::Process::reader_type read_stderr, bool open_stdin) {
    std::vector<std::string> full = {"ip", "netns", "exec", host(i).ns};
    full.insert(full.end(), argv.begin(), argv.end());
    auto p = std::make_shared<TinyProcessLib::Process>(full, "", std::move(read_stdout),
                                                       std::move(read_stderr), open_stdin);
    if (p->get_id() <= 0) throw std::runtime_error("netns: cannot start " + argv.at(0));
    register_pid(p->get_id());
    children_.push_back(p);
    return p;
}

NetnsTopology::Enter::Enter(const NetnsTopology &topo, int i) {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string path = std::string(kNetnsDir) + "/" + topo.host(i).ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        if (saved_ >= 0) close(saved_);
        throw std::runtime_error("netns: cannot enter " + path + ": " + strerror(err));
    }
    close(fd);
}

NetnsTopology::Enter::~Enter() {
    setns(saved_, CLONE_NEWNET);
    close(saved_);
}

int NetnsTopology::sweep_stale() {
    DIR *d = opendir(kNetnsDir);
    if (!d) return 0;
    int removed = 0;
    const size_t plen = strlen(kPrefix);
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, kPrefix, plen) != 0) continue;
        char *end = nullptr;
        long pid = strtol(e->d_name + plen, &end, 10);
        if (end == e->d_name + plen || *end != 'x' || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        if (run_command({"ip", "netns", "del", e->d_name}) != 0) remove_netns_file(e->d_name);
        ++removed;
    }
    closedir(d);
    return removed;
}

}  // namespace zelvor::test
