// A child process with the interface the daemon expects of tiny-process-library: the
// program is started from an argument vector (never through a shell), in a process group of
// its own, optionally with a pipe to its standard input and readers of its output; it can be
// killed and its exit status read, and it is always reaped. It inherits no descriptor but its
// standard input, output and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TinyProcessLib {

class Process {
  public:
    using id_type = pid_t;
    using string_type = std::string;
    using environment_type = std::map<std::string, std::string>;
    using reader_type = std::function<void(const char *bytes, size_t n)>;

    // arguments[0] is the program: a path, or a name looked up in PATH. The working folder
    // is `path` when not empty. With readers, standard output/error are read on threads of
    // this object; without them the child shares the parent's.
    Process(const std::vector<string_type> &arguments, const string_type &path = string_type(),
            reader_type read_stdout = nullptr, reader_type read_stderr = nullptr,
            bool open_stdin = false);
    Process(const std::vector<string_type> &arguments, const string_type &path,
            const environment_type &environment, reader_type read_stdout = nullptr,
            reader_type read_stderr = nullptr, bool open_stdin = false);
    // A child that still runs when its readers go with this object is killed; one without
    // readers goes on and is reaped when it ends.
    ~Process() noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // The child's pid, or 0 when it could not be started.
    id_type get_id() const noexcept { return pid_; }
    // Waits for the child (other threads may kill it meanwhile) and for its output to be read;
    // its exit status, 128 + signal when killed, -1 when never started.
    int get_exit_status() noexcept;
    // True and the status when the child has ended; false while it runs.
    bool try_get_exit_status(int &exit_status) noexcept;
    // Waits at most `limit` for the child to end: true and its status (as get_exit_status)
    // when it ended in time, false while it still runs. Output readers are joined only when
    // it ended.
    bool wait_for(std::chrono::milliseconds limit, int &exit_status) noexcept;
    bool write(const char *bytes, size_t n);
    bool write(const std::string &s) { return write(s.data(), s.size()); }
    void close_stdin() noexcept;
    // Signals the child's process group: SIGINT, or SIGKILL when forced.
    void kill(bool force = false) noexcept;
    // Sends an arbitrary signal to the child's process group.
    void signal(int signo) noexcept;

  private:
    void start(const std::vector<string_type> &arguments, const string_type &path,
               const environment_type *environment, bool open_stdin);
    bool record_status(int wait_status) noexcept;
    void join_readers() noexcept;

    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    reader_type read_stdout_, read_stderr_;
    std::thread stdout_thread_, stderr_thread_;
    std::mutex join_mutex_;  // serialises joining the readers
    std::mutex mutex_;       // guards the fields below and stdin_fd_
    bool reaped_ = false;
    int exit_status_ = -1;
};

}  // namespace TinyProcessLib
