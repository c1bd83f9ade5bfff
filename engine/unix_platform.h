// The engine's process operations: environment, child processes of the interface scripts,
// and the process id.
#pragma once

#include <sys/types.h>

#include <cstdint>

enum : int {
    VYN_EXEC_KEEP_STDIO = 0x01,  // leave standard input, output and error as they are
    VYN_EXEC_WAIT = 0x04,        // wait for the child to end
};

pid_t vyn_get_pid();
// 0 or -1.
int vyn_set_env(const char *name, const char *value);
int vyn_kill(pid_t pid);
// Starts path with the arguments (argv[0] first) in directory, without a shell, with the
// process environment plus the "NAME=value" texts of extra_env (null-terminated list, may be
// null). Returns the child's id, or -1 when it cannot be started.
pid_t vyn_exec(const char *path, const char *directory, int argc, const char *const *argv,
               int flags, const char *const *extra_env);
// Runs an interface script of the configuration folder ("scripts/<name>") and waits for it,
// only when it is a regular file owned by root (or by the user running the engine) that
// neither group nor others may write; a script that is missing is skipped. 0 when it ran or
// was skipped, -1 when it was refused.
int vyn_run_interface_script(const char *conf_dir, const char *name, const char *const *extra_env);
