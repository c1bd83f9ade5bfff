// Running programs on the machine without a shell, and finding processes by executable.
//
// Everything that changes or inspects the system through an outside program (system proxy,
// service control, device lookups) goes through one CommandRunner, so tests can put a fake in
// its place that records the commands instead of running them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zelvor {

struct CommandResult {
    int exitStatus = -1;  // -1 when the program could not be started
    std::string output;   // standard output; standard error is dropped
};

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // argv[0] is the program (a path or a name looked up in PATH); no shell is involved.
    virtual CommandResult Run(const std::vector<std::string> &argv) = 0;
};

// Runs each command as a child process and collects at most 1 MiB of its output.
class ProcessCommandRunner final : public CommandRunner {
  public:
    CommandResult Run(const std::vector<std::string> &argv) override;
};

// The process-wide runner; SetCommandRunner(nullptr) restores the real one.
std::shared_ptr<CommandRunner> GetCommandRunner();
void SetCommandRunner(std::shared_ptr<CommandRunner> runner);

bool IsRunningAsRoot();
// Whether a sudo program is on the PATH.
bool IsSudoAvailable();
// argv as it must run to act with root rights: unchanged as root; behind "sudo -n" (never
// prompting) when not root and sudo exists; unchanged otherwise, to fail on its own.
std::vector<std::string> PrivilegedArgv(std::vector<std::string> argv);

// Pids of the processes whose executable is exactly `program`: a path (compared with the
// resolved executable path) or, without "/", a file name (compared with the executable's file
// name). A process whose command line merely mentions the name never matches; the calling
// process is never listed.
std::vector<pid_t> FindProcessesByExecutable(const std::string &program);

}  // namespace zelvor
