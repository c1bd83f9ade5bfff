#include "unix_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tiny_process/process.h"

extern char **environ;

pid_t vyn_get_pid() {
    return getpid();
}

int vyn_set_env(const char *name, const char *value) {
    return setenv(name, value, 1) == 0 ? 0 : -1;
}

namespace {

// A file or folder that only its owner may change, and that owner the system or this user.
bool trusted(const struct stat &st) {
    const bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
    return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int vyn_run_interface_script(const char *conf_dir, const char *name, const char *const *extra_env,
                             uint32_t limit_ms) {
    if (conf_dir == nullptr || conf_dir[0] == '\0' || name == nullptr) return 0;
    const std::string dir = std::string(conf_dir) + "/scripts";
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;  // no script: nothing to run
    struct stat dst {};
    // Scripts run as the engine's user (root in the daemon): one that someone else could have
    // written, or swapped through its folder, is refused.
    if (!S_ISREG(st.st_mode) || !trusted(st) || stat(dir.c_str(), &dst) != 0 || !trusted(dst)) {
        printf("interface script %s refused: not a file owned by root that only root may write\n",
               path.c_str());
        return -1;
    }
    TinyProcessLib::Process::environment_type env;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const char *const *e = extra_env; e != nullptr && *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    TinyProcessLib::Process script({path}, conf_dir, env);
    if (script.get_id() <= 0) {
        printf("interface script %s could not be started\n", path.c_str());
        return -1;
    }
    int status = -1;
    if (!script.wait_for(std::chrono::milliseconds(limit_ms), status)) {
        // A script that hangs would hold every start and stop of the process: it goes, with
        // whatever it started in its group.
        script.kill(true);
        script.get_exit_status();
        printf("interface script %s timed out after %u ms and was killed\n", path.c_str(),
               limit_ms);
        return -1;
    }
    if (status != 0) {
        printf("interface script %s ended with status %d\n", path.c_str(), status);
        return -1;
    }
    return 0;
}
