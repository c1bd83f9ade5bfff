/*
 * Gathers the daemon's general helpers: text handling, terminal input, shell commands, files,
 * processes, local addresses and timed waits. File and process helpers first try the system call
 * themselves and turn to the command runner when that is refused or cannot do the job. The
 * interface and address waits all go through one polling loop. The state shared between calls is
 * the interface status function, which is atomic, and the tunnel path, which has a mutex.
 */
#include "misc_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "command_runner.h"
#include "engine_calls.h"
#include "unit_test_mode.h"

namespace zelvor {

namespace {

constexpr size_t kReadBuffer = 102400;
// Counts fgets calls, not bytes: each returns one line, or a piece of a line longer than the
// buffer.
constexpr int kShellPopenReads = 500;
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
// 26 + 26 + 10 characters; the array's closing zero byte is not counted, so it is never drawn.
constexpr int kAlphabetSize = 62;

std::atomic<InterfaceStatusFn> interface_status_fn{nullptr};

// When true, Mkdir and Mv leave access modes to the umask instead of making their result private
// to the owner.
bool KeepModes() {
    return isUnitTest() || IsSnapCommon();
}

int InterfaceStatus(uint64_t vynid) {
    // Loaded once, so the null test and the call below see the same pointer even if another thread
    // swaps it.
    InterfaceStatusFn fn = interface_status_fn;
    if (!fn) fn = GetEngineCalls().checkInterfaceStatus;
    int up = 0;
    // A failed query reads as 0, the value WaitForInterfaceDown waits for.
    if (fn(vynid, &up) != 0) return 0;
    return up;
}

}  // namespace

std::string StrTrim(const std::string &text) {
    const char *blanks = " \n\r\t";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// An empty part is never contained, unlike in std::string::find, which finds it at 0.
// StrNotContains therefore returns true for it.
bool StrContains(const std::string &text, const std::string &part) {
    if (text.empty() || part.empty()) return false;
    return text.find(part) != std::string::npos;
}

bool StrNotContains(const std::string &text, const std::string &part) {
    return !StrContains(text, part);
}

bool VectorContains(const std::vector<std::string> &list, const std::string &text) {
    for (const auto &element : list)
        if (element == text) return true;
    return false;
}

// Works left to right and does not look at inserted text again, so it ends even when the
// replacement holds the pattern: "aaa" with "aa" to "a" gives "aa".
std::string StrReplace(const std::string &text, const std::string &pattern,
                       const std::string &replacement) {
    if (text.empty() || pattern.empty()) return text;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(pattern, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += replacement;
        pos = hit + pattern.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Empty pieces are dropped: "a,,b," split at ',' gives "a" and "b".
std::vector<std::string> StrSplit(const std::string &text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Makes one shell word. Inside single quotes only the quote itself is special, so each one closes
// the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes
// ''.
std::string ShellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

char getChar(bool hidden) {
    struct termios saved {};
    // Stays false when standard input is no terminal, so piped input is read without touching any
    // settings.
    bool restore = hidden && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    int c = std::getchar();
    if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return static_cast<char>(c);
}

std::string ReadStr(const std::string &prompt, bool hidden, bool noNewline) {
    std::cout << prompt << ": " << std::flush;
    std::string text;
    for (;;) {
        // getChar returns a char, so the end of input arrives as 255, just like a real byte 0xFF;
        // only feof tells them apart.
        int c = std::char_traits<char>::to_int_type(getChar(hidden));
        // The end of the input ends the text like a newline would.
        if (c == '\n' || c == '\r' || std::feof(stdin)) break;
        text += static_cast<char>(c);
    }
    if (!noNewline) std::cout << std::endl;
    return text;
}

// The "&" makes the shell leave the command in the background, so pclose waits for the shell alone
// and a long-running command can outlive this call. Reading stops after `reads` lines or when the
// pipe's writers have closed it.
std::string DoCli(const std::string &command, int reads) {
    FILE *pipe = ::popen((command + " &").c_str(), "r");
    if (!pipe) return "Popen failed";
    std::string output;
    std::vector<char> buffer(kReadBuffer);
    for (int done = 0; done < reads && std::fgets(buffer.data(), kReadBuffer, pipe); ++done)
        output += buffer.data();
    ::pclose(pipe);
    return StrTrim(output);
}

// Unlike DoCli, this waits in pclose for the command to end and returns the output untrimmed. The
// exit status is dropped.
std::string DoShellPopen(const std::string &command) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string output;
    std::vector<char> buffer(kReadBuffer);
    for (int done = 0; done < kShellPopenReads && std::fgets(buffer.data(), kReadBuffer, pipe);
         ++done)
        output += buffer.data();
    ::pclose(pipe);
    return output;
}

void Mkdir(const std::string &path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    // Made private from the start, so there is no moment at which others could enter it.
    if (KeepModes()) {
        ::mkdir(path.c_str(), 0777);
        return;
    }
    ::mkdir(path.c_str(), 0700);
    // A folder that was already there is made private as well.
    struct stat st {};
    // lstat does not follow a link, so a link at this path leaves the mode of its target alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(path.c_str(), 0700);
}

void Rm(const std::string &path, bool sudo) {
    if (path.empty()) return;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    // errno is tested before IsRunningAsRoot, which could overwrite it. The "--" keeps a path
    // starting with "-" from being read as an option.
    if (sudo && (errno == EACCES || errno == EPERM) && !IsRunningAsRoot())
        GetCommandRunner()->Run(PrivilegedArgv({"rm", "--", path}));
}

void Mv(const std::string &from, const std::string &to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    // rename cannot move between file systems; mv copies and deletes instead.
    if (ec == std::errc::cross_device_link) GetCommandRunner()->Run({"mv", "--", from, to});
    if (KeepModes()) return;
    struct stat st {};
    // chmod follows links, so a moved link is left out, or its target would change mode.
    if (::lstat(to.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    ::chmod(to.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
}

void KillPid(int pid) {
    // kill gives 0 and negative numbers a wider meaning: 0 is the caller's whole process group, -1
    // every process it may signal.
    if (pid <= 0) return;
    if (::kill(pid, SIGKILL) == 0 || errno != EPERM || IsRunningAsRoot()) return;
    GetCommandRunner()->Run(PrivilegedArgv({"kill", "-KILL", std::to_string(pid)}));
}

void KillExe(const std::string &program) {
    for (pid_t pid : FindProcessesByExecutable(program)) KillPid(pid);
}

bool FileExists(const std::string &path) {
    std::ifstream in(path);
    return in.good();
}

// Adds a newline that ReadFile leaves out again, so text written here reads back unchanged. The
// old content is gone once the file is opened; WriteFileAtomically keeps it until the new one is
// complete.
void SaveFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return;
    out << text << '\n';
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "";
    std::string text, line;
    bool first = true;
    while (std::getline(in, line)) {
        if (!first) text += '\n';
        text += line;
        first = false;
    }
    return text;
}

bool IsSnapCommon() {
    const char *value = std::getenv("SNAP_COMMON");
    return value && !StrTrim(value).empty();
}

// The result ends in "/", and callers append names to it directly. A blank SNAP_COMMON counts as
// unset.
std::string GetWorkingDirectory() {
    const char *snap = std::getenv("SNAP_COMMON");
    if (snap) {
        std::string trimmed = StrTrim(snap);
        if (!trimmed.empty()) return trimmed + "/";
    }
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return cwd + "/";
}

namespace {
std::mutex tunnel_path_mutex;
std::string tunnel_path;  // guarded by tunnel_path_mutex; empty means the default
}  // namespace

std::string GetZelvorTunnelPath() {
    {
        std::lock_guard<std::mutex> guard(tunnel_path_mutex);
        if (!tunnel_path.empty()) return tunnel_path;
    }
    // Worked out anew on each call, so the default follows a change of working directory.
    return GetWorkingDirectory() + "zelvor-tunnel";
}

void SetZelvorTunnelPath(const std::string &path) {
    std::lock_guard<std::mutex> guard(tunnel_path_mutex);
    tunnel_path = path;
}

// Returns "" when the program passes, else the reason. The folders count too, because whoever can
// write to a folder can replace what is in it.
std::string CheckRootOwnedProgram(const std::string &path) {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::absolute(path, ec);
    if (ec) return "Cannot resolve " + path;
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return "Cannot find " + path;
    if (!S_ISREG(st.st_mode)) return path + " is not a file";
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0))
        return path + " must be owned by root and writable by root only";
    for (std::filesystem::path folder = program.parent_path();; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0) return "Cannot check folder " + folder.string();
        // The sticky bit stops others from renaming or deleting entries they do not own, so a
        // root-owned folder with mode 1777 passes.
        const bool othersWrite = (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX);
        const bool groupWrite = (st.st_mode & S_IWGRP) && st.st_gid != 0 && !(st.st_mode & S_ISVTX);
        if (st.st_uid != 0 || othersWrite || groupWrite)
            return "Folder " + folder.string() + " of " + path +
                   " must be owned by root and writable by root only";
        // The root folder is its own parent; stopping after the checks means it is examined as
        // well.
        if (folder == folder.parent_path()) break;
    }
    return "";
}

std::string GetWebServerFile(const std::string &name) {
    return GetWorkingDirectory() + "zelvor-proto/webserver/" + name;
}

bool isCliUsingHttps() {
    return true;
}

bool IsRoot() {
    if (IsRunningAsRoot()) return true;
    if (!IsSudoAvailable()) return false;
    // With -n, sudo fails instead of asking for a password, so this cannot block on a prompt.
    CommandResult r = GetCommandRunner()->Run({"sudo", "-n", "echo", "hi"});
    return StrTrim(r.output) == "hi";
}

// Compares address bytes, not text, so "::1" also matches "0:0:0:0:0:0:0:1". Text that is no
// address gives false, which WaitForIpDisconnected takes as disconnected.
bool IsSdWanConnected(const std::string &address) {
    std::string wanted = StrTrim(address);
    unsigned char v4[sizeof(in_addr)], v6[sizeof(in6_addr)];
    bool is_v4 = ::inet_pton(AF_INET, wanted.c_str(), v4) == 1;
    bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, wanted.c_str(), v6) == 1;
    if (!is_v4 && !is_v6) return false;
    struct ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs *it = list; it && !found; it = it->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null pointer here.
        if (!it->ifa_addr) continue;
        if (is_v4 && it->ifa_addr->sa_family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(it->ifa_addr);
            found = std::memcmp(&sin->sin_addr, v4, sizeof v4) == 0;
        } else if (is_v6 && it->ifa_addr->sa_family == AF_INET6) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(it->ifa_addr);
            found = std::memcmp(&sin6->sin6_addr, v6, sizeof v6) == 0;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::string RandomStr(int n) {
    std::string out;
    if (n <= 0) return out;
    std::mt19937 gen(std::random_device{}());
    while (static_cast<int>(out.size()) < n) {
        uint32_t r = gen();
        // Takes several characters from one draw as base-62 digits and drops a rest of 62 or less:
        // 200 gives index 14, 'o', and the remaining 3 leads to a new draw.
        while (r > kAlphabetSize && static_cast<int>(out.size()) < n) {
            out += kAlphabet[r % kAlphabetSize];
            r /= kAlphabetSize;
        }
    }
    return out;
}

int32_t GetRandomIndex(int32_t n) {
    if (n < 1) return 0;
    std::mt19937 gen(std::random_device{}());
    return static_cast<int32_t>(gen() % static_cast<uint32_t>(n));
}

// Tests before looking at the clock, so a timeout of 0 still tests once, and the last sleep can
// overrun the limit: with 100 and 60 the tests fall at about 0, 60 and 120 ms.
bool WaitForCondition(const std::function<bool()> &predicate, int64_t timeoutMs,
                      int64_t intervalMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (predicate()) return true;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        if (elapsed >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
}

bool WaitForInterfaceUp(uint64_t vynid, int64_t timeoutMs, int64_t intervalMs) {
    return WaitForCondition([vynid] { return InterfaceStatus(vynid) == 1; }, timeoutMs, intervalMs);
}

bool WaitForInterfaceDown(uint64_t vynid, int64_t timeoutMs, int64_t intervalMs) {
    return WaitForCondition([vynid] { return InterfaceStatus(vynid) == 0; }, timeoutMs, intervalMs);
}

bool WaitForIpConnected(const std::string &address, int64_t timeoutMs, int64_t intervalMs) {
    return WaitForCondition([&address] { return IsSdWanConnected(address); }, timeoutMs,
                            intervalMs);
}

bool WaitForIpDisconnected(const std::string &address, int64_t timeoutMs, int64_t intervalMs) {
    return WaitForCondition([&address] { return !IsSdWanConnected(address); }, timeoutMs,
                            intervalMs);
}

// Readers see either the old file or the complete new one, since the text goes to a temporary file
// that takes the name only at the end. With `exclusive`, an existing path is an error (EEXIST).
// Returns "" on success; on failure `error`, if given, receives the errno.
std::string WriteFileAtomically(const std::string &path, const std::string &text, unsigned mode,
                                bool exclusive, long group, int *error) {
    // Placed in the same folder because neither rename nor link works across file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600, only ours
    if (fd < 0) {
        if (error) *error = errno;
        return "Cannot write " + path + ": " + std::strerror(errno);
    }
    bool ok = true;
    // write may take only part of the text or be interrupted by a signal, so it continues from
    // what is done.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            ok = false;
    }
    // The group is set before the mode, so group rights never apply to the group the file was
    // created with. An owner of -1 means unchanged.
    if (ok && group >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0)
        ok = false;
    if (ok && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) ok = false;
    // Flushed before the name is switched, or a crash could leave the name on a file whose data
    // never reached the disk.
    if (ok && ::fsync(fd) != 0) ok = false;
    // Kept now because close and unlink may overwrite errno.
    int saved = errno;
    ::close(fd);
    // link refuses an existing name, while rename replaces it. After link the file has two names,
    // and the unlink below removes the temporary one.
    if (ok && (exclusive ? ::link(temp.c_str(), path.c_str())
                         : ::rename(temp.c_str(), path.c_str())) != 0) {
        saved = errno;
        ok = false;
    }
    ::unlink(temp.c_str());  // after a rename there is nothing left to remove
    if (!ok) {
        if (error) *error = saved;
        return "Cannot write " + path + ": " + std::strerror(saved);
    }
    // Syncing the folder makes the new name itself last through a crash. A failure here is not
    // reported, as the file is already in place.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return "";
}

// Null brings back the engine's own status call.
void SetInterfaceStatusFn(InterfaceStatusFn fn) {
    interface_status_fn = fn;
}

}  // namespace zelvor
