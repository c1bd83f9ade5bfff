// The daemon program run as a child process in a private working directory, for tests that
// talk to it as the desktop program and command-line callers do.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvor::test {

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A port that nothing listens on right now (bound once, then released).
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/zelvor-api-e2e-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

class DaemonProcess {
  public:
    // Starts the daemon in `folder` with the arguments; its standard output and error go to
    // files there. With `machineIdFile`, the daemon runs in a mount namespace of its own in
    // which that file stands in for /etc/machine-id, so that it reports a device id of its own
    // (several simulated machines on one host).
    DaemonProcess(const std::string &folder, const std::vector<std::string> &args,
                  const std::string &machineIdFile = "")
        : DaemonProcess(Program{ZELVORD_BIN}, folder, args, machineIdFile) {}
    // Another build of the service program (one with test seams).
    struct Program {
        std::string path;
    };
    DaemonProcess(const Program &program, const std::string &folder,
                  const std::vector<std::string> &args, const std::string &machineIdFile = "")
        : folder_(folder), out_(folder + "/daemon-" + std::to_string(Next()) + ".out") {
        std::string out = OutPath();
        // Made before the fork: a test may start daemons while other threads of it run.
        std::string path = program.path;
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        argv.push_back(path.data());
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!machineIdFile.empty() &&
                (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(machineIdFile.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0))
                _exit(126);
            if (::chdir(folder.c_str()) != 0) _exit(127);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(path.c_str(), argv.data());
            _exit(127);
        }
    }
    ~DaemonProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string OutPath() const { return out_; }
    std::string Output() const { return ReadAll(OutPath()); }

    // The port from "Server Up", or 0 when the daemon exited first or did not come up in time
    // (a guard for a loaded machine: the wait ends with the line).
    int WaitUp(int seconds = 120) {
        std::regex up("Server Up: 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < seconds * 20; ++i) {
            std::smatch m;
            std::string text = Output();
            if (std::regex_search(text, m, up)) return std::stoi(m[1]);
            if (Exited(0)) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // Whether it exited within the time; its status is then ExitStatus().
    bool Exited(int waitMs) {
        if (exited_) return true;
        for (int waited = 0;; waited += 20) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = status;
                return true;
            }
            if (waited >= waitMs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int ExitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    bool Signaled() const { return WIFSIGNALED(status_); }
    // Only a child we started and have not reaped: kill(-1) or kill(0) would reach every
    // process we may signal, the test runner among them.
    void Signal(int sig) {
        if (pid_ > 0 && !exited_) ::kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }

  private:
    static int Next() {
        static int count = 0;
        return ++count;
    }

    std::string folder_;
    std::string out_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// Runs a fixed command (arguments of the test's own making) and answers its output.
// The child does nothing but what is safe after a fork in a process of many threads (tests run
// commands from several at once): the arguments are made before it, and no other command's
// child inherits its pipe.
inline std::string RunCommand(const std::vector<std::string> &argv, int *exitCode = nullptr) {
    std::vector<std::string> copy = argv;
    std::vector<char *> args;
    for (auto &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return "";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(pipefd[0]);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace zelvor::test
