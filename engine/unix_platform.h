// The engine's process operations: environment, the interface scripts (through the
// process launcher the daemon uses too),
// and the process id.
#pragma once

#include <sys/types.h>

#include <cstdint>

pid_t vyn_get_pid();
// 0 or -1.
int vyn_set_env(const char *name, const char *value);
// Runs an interface script of the configuration folder ("scripts/<name>") with the process
// environment plus the "NAME=value" texts of extra_env (null-terminated, may be null), only
// when it is a regular file owned by root (or by the user running the engine) that neither
// group nor others may write; a script that is missing is skipped. The script starts in a
// process group of its own with default signal dispositions; one that has not ended after
// limit_ms is killed with its whole group. 0 when it ran to a zero exit or was skipped; -1
// when it was refused, could not start, exited non-zero or was killed at the limit (each
// reported on standard output; the caller goes on either way).
int vyn_run_interface_script(const char *conf_dir, const char *name, const char *const *extra_env,
                             uint32_t limit_ms);
