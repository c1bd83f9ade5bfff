#include "unix_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

pid_t vyn_get_pid() {
    return getpid();
}

int vyn_set_env(const char *name, const char *value) {
    return setenv(name, value, 1) == 0 ? 0 : -1;
}

int vyn_kill(pid_t pid) {
    return kill(pid, SIGKILL);
}

pid_t vyn_exec(const char *path, const char *directory, int argc, const char *const *argv,
               int flags, const char *const *extra_env) {
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) args.push_back(const_cast<char *>(argv[i]));
    args.push_back(nullptr);
    std::vector<char *> env;
    std::vector<std::string> names;
    if (extra_env != nullptr) {
        for (const char *const *e = extra_env; *e != nullptr; e++) {
            const char *eq = strchr(*e, '=');
            names.emplace_back(*e, eq == nullptr ? strlen(*e) : static_cast<size_t>(eq - *e));
        }
    }
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        bool replaced = false;
        for (const std::string &n : names) {
            if (strncmp(*e, n.c_str(), n.size()) == 0 && (*e)[n.size()] == '=') replaced = true;
        }
        if (!replaced) env.push_back(*e);
    }
    if (extra_env != nullptr) {
        for (const char *const *e = extra_env; *e != nullptr; e++)
            env.push_back(const_cast<char *>(*e));
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory != nullptr && directory[0] != '\0') {
        posix_spawn_file_actions_addchdir_np(&actions, directory);
    }
    if ((flags & VYN_EXEC_KEEP_STDIO) == 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (flags & VYN_EXEC_WAIT) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return pid;
}

namespace {

// A file or folder that only its owner may change, and that owner the system or this user.
bool trusted(const struct stat &st) {
    const bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
    return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int vyn_run_interface_script(const char *conf_dir, const char *name, const char *const *extra_env) {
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
    const char *argv[] = {path.c_str()};
    vyn_exec(path.c_str(), conf_dir, 1, argv, VYN_EXEC_WAIT, extra_env);
    return 0;
}
