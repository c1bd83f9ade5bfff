/*
 * Picks interface names and ties UDP sockets to an interface by asking the kernel. A name search
 * counts up from a base, skipping names the caller's predicate claims or the kernel reports as
 * point-to-point, and stops at the first one left. Nothing is reserved by the search, so a name is
 * free only as of the moment it was tested.
 */
#include "vyn_interface.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"

int vyn_check_interface_exist(const char *name) {
    if (name == nullptr || strlen(name) >= IFNAMSIZ) return -1;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    const int rc = ioctl(sock, SIOCGIFFLAGS, &ifr);
    close(sock);
    return rc == 0 && (ifr.ifr_flags & IFF_POINTOPOINT) != 0 ? 0 : -1;
}

int vyn_first_free_interface_name(char *dst, const char *base, int count,
                                  bool (*taken)(const char *name)) {
    for (int i = 0; i < count; i++) {
        char name[64];
        snprintf(name, sizeof(name), "%s%d", base, i);
        // Later numbers are never shorter, so the search ends here: a 14-character base fits with
        // 0 to 9 but not with 10.
        if (strlen(name) >= IFNAMSIZ) break;
        if ((taken != nullptr && taken(name)) || vyn_check_interface_exist(name) == 0) continue;
        snprintf(dst, IFNAMSIZ, "%s", name);
        return 0;
    }
    return -1;
}

int vyn_find_interface_name(char *dst, const char *base) {
    return vyn_first_free_interface_name(dst, base, 100, nullptr);
}

int bind_socket_if(vyn_core *core) {
    const vyn_conf *conf = core->conf;
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%.*s", static_cast<int>(sizeof(conf->socket_if_name)),
             conf->socket_if_name);
    if (name[0] == '\0') return 0;
    int rc = 0;
    auto bind_one = [&](int fd) {
        if (fd < 0) return;
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                       static_cast<socklen_t>(strlen(name))) != 0) {
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_MAIN_WORKER, 1,
                     "bind socket fd %d to interface %s failed\n", fd, name);
            // A failure does not end the loop, so the remaining sockets are still bound while the
            // caller gets -1.
            rc = -1;
        }
    };
    for (int fd : core->sock6) bind_one(fd);
    for (int fd : core->sock4) bind_one(fd);
    return rc;
}
