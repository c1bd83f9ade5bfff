/*
 * Runs child programs from an argument list and finds running processes through /proc. Callers
 * take the shared runner from GetCommandRunner, pass it an argv, wrapped by PrivilegedArgv where
 * root rights are needed, and get back exit status and output together. The runner pointer is
 * guarded by a mutex and created on demand, so setting it to null makes the next caller build a
 * real one.
 */
#include "command_runner.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "process.h"

namespace zelvor {

namespace {

constexpr size_t kMaxOutput = 1 << 20;

std::mutex runner_mutex;
std::shared_ptr<CommandRunner> runner;  // guarded by runner_mutex

std::string ExecutableOf(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating NUL, so the string is built from the returned length. It fails
    // for processes whose link this user may not read, and the empty result makes the search skip
    // them.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string exe(buf, static_cast<size_t>(n));
    // A program replaced on disk while it runs still counts as that program.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

}  // namespace

CommandResult ProcessCommandRunner::Run(const std::vector<std::string> &argv) {
    CommandResult result;
    if (argv.empty()) return result;
    std::string output;
    {
        // The callback keeps taking data after the cap and drops the excess, so a talkative child
        // does not stall on a full pipe.
        TinyProcessLib::Process process(
            argv, "",
            [&output](const char *bytes, size_t n) {
                if (output.size() < kMaxOutput)
                    output.append(bytes, std::min(n, kMaxOutput - output.size()));
            },
            [](const char *, size_t) {});
        result.exitStatus = process.get_id() > 0 ? process.get_exit_status() : -1;
    }  // the reader threads are joined here, so `output` is complete
    result.output = std::move(output);
    return result;
}

std::shared_ptr<CommandRunner> GetCommandRunner() {
    std::lock_guard<std::mutex> guard(runner_mutex);
    if (!runner) runner = std::make_shared<ProcessCommandRunner>();
    return runner;
}

void SetCommandRunner(std::shared_ptr<CommandRunner> replacement) {
    std::lock_guard<std::mutex> guard(runner_mutex);
    runner = std::move(replacement);
}

bool IsRunningAsRoot() {
    return ::geteuid() == 0;
}

bool IsSudoAvailable() {
    const char *path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With "a:" the last round starts at 2, equal to the size, and finds an empty entry, which is
    // skipped; start then becomes 3 and ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/sudo").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<std::string> PrivilegedArgv(std::vector<std::string> argv) {
    if (IsRunningAsRoot() || !IsSudoAvailable()) return argv;
    argv.insert(argv.begin(), {"sudo", "-n"});
    return argv;
}

std::vector<pid_t> FindProcessesByExecutable(const std::string &program) {
    std::vector<pid_t> pids;
    if (program.empty()) return pids;
    const bool by_path = program.find('/') != std::string::npos;
    std::string wanted = program;
    if (by_path) {
        std::error_code ec;
        // The /proc link shows a path with symbolic links resolved, so the wanted path is resolved
        // too; if that fails, it is compared as given.
        auto canonical = std::filesystem::weakly_canonical(program, ec);
        if (!ec) wanted = canonical.string();
    }
    const pid_t self = ::getpid();
    DIR *proc = ::opendir("/proc");
    if (!proc) return pids;
    while (struct dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries such as "self" or "meminfo", where strtol stops before the end of the
        // name.
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        std::string exe = ExecutableOf(static_cast<pid_t>(pid));
        if (exe.empty()) continue;
        bool match =
            by_path ? exe == wanted : std::filesystem::path(exe).filename().string() == program;
        if (match) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

}  // namespace zelvor
