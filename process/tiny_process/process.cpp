#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace TinyProcessLib {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_both() {
        for (int &f : fd) {
            if (f >= 0) ::close(f);
            f = -1;
        }
    }
};

void read_all(int fd, const Process::reader_type &reader) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            reader(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

Process::Process(const std::vector<string_type> &arguments, const string_type &path,
                 reader_type read_stdout, reader_type read_stderr, bool open_stdin)
    : read_stdout_(std::move(read_stdout)), read_stderr_(std::move(read_stderr)) {
    start(arguments, path, nullptr, open_stdin);
}

Process::Process(const std::vector<string_type> &arguments, const string_type &path,
                 const environment_type &environment, reader_type read_stdout,
                 reader_type read_stderr, bool open_stdin)
    : read_stdout_(std::move(read_stdout)), read_stderr_(std::move(read_stderr)) {
    start(arguments, path, &environment, open_stdin);
}

void Process::start(const std::vector<string_type> &arguments, const string_type &path,
                    const environment_type *environment, bool open_stdin) {
    if (arguments.empty()) return;
    Pipe in, out, err;
    if ((open_stdin && !in.open()) || (read_stdout_ && !out.open()) ||
        (read_stderr_ && !err.open())) {
        in.close_both();
        out.close_both();
        err.close_both();
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (open_stdin) posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    if (read_stdout_) posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    if (read_stderr_) posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    if (!path.empty()) posix_spawn_file_actions_addchdir_np(&actions, path.c_str());
    // The child has its three standard streams and nothing else: whatever else the parent
    // holds open without close-on-exec (sockets of its servers and clients, files another
    // thread opened) is not the child's to keep or use.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // Own process group, so that kill() reaches the child and whatever it starts; default
    // signal dispositions and an empty mask, whatever the daemon blocks or ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char *> envp;
    char **env = environ;
    if (environment) {
        for (const auto &[k, v] : *environment) env_text.push_back(k + "=" + v);
        for (auto &e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    if (open_stdin) ::close(in.fd[0]);
    if (read_stdout_) ::close(out.fd[1]);
    if (read_stderr_) ::close(err.fd[1]);
    if (rc != 0) {
        if (open_stdin) ::close(in.fd[1]);
        if (read_stdout_) ::close(out.fd[0]);
        if (read_stderr_) ::close(err.fd[0]);
        return;
    }
    pid_ = pid;
    if (open_stdin) stdin_fd_ = in.fd[1];
    if (read_stdout_) stdout_thread_ = std::thread(read_all, out.fd[0], read_stdout_);
    if (read_stderr_) stderr_thread_ = std::thread(read_all, err.fd[0], read_stderr_);
}

bool Process::record_status(int wait_status) noexcept {
    if (WIFEXITED(wait_status)) {
        exit_status_ = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        exit_status_ = 128 + WTERMSIG(wait_status);
    } else {
        return false;
    }
    reaped_ = true;
    return true;
}

int Process::get_exit_status() noexcept {
    if (pid_ <= 0) return -1;
    // Wait without reaping and without the lock, so that kill(), write() and close_stdin() from
    // other threads go on working meanwhile; the ended child stays a zombie until it is reaped
    // under the lock below, so its pid cannot pass to another process while signal() may still
    // aim at it.
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = -1;
    try_get_exit_status(status);
    join_readers();
    return status;
}

void Process::join_readers() noexcept {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (stdout_thread_.joinable()) stdout_thread_.join();
    if (stderr_thread_.joinable()) stderr_thread_.join();
}

bool Process::try_get_exit_status(int &exit_status) noexcept {
    if (pid_ <= 0) {
        exit_status = -1;
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            record_status(st);
        } else if (r < 0 && errno == ECHILD) {
            reaped_ = true;
        }
    }
    exit_status = exit_status_;
    return reaped_;
}

bool Process::wait_for(std::chrono::milliseconds limit, int &exit_status) noexcept {
    // Polled: a child's end cannot be waited for with a time limit without a signal handler
    // or a pidfd, and scripts take tens of milliseconds at the least.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (try_get_exit_status(exit_status)) {
            join_readers();
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    }
}

bool Process::write(const char *bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stdin_fd_ < 0) return false;
    while (n > 0) {
        ssize_t w = ::write(stdin_fd_, bytes, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Process::close_stdin() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void Process::signal(int signo) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never signal a pid that was reaped: it may belong to someone else by now.
    if (pid_ > 0 && !reaped_) ::kill(-pid_, signo);
}

void Process::kill(bool force) noexcept {
    signal(force ? SIGKILL : SIGINT);
}

Process::~Process() noexcept {
    close_stdin();
    int status = 0;
    if (try_get_exit_status(status)) {
        join_readers();
    } else if (stdout_thread_.joinable() || stderr_thread_.joinable()) {
        // The readers hand the child's output to callbacks that may not outlive this object:
        // the child goes with it.
        signal(SIGKILL);
        get_exit_status();
    } else if (pid_ > 0) {
        // A child without readers may outlive this object: reap it when it ends so that it
        // never lingers as a zombie.
        std::thread([pid = pid_] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

}  // namespace TinyProcessLib
