// check_interface_status: whether the tun interface of a running instance is up, for the
// daemon.
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "vyn_engine.h"
#include "vyn_instance.h"

// Gets the instance's interface name, then searches the system's interface list for it. An
// interface missing from that list is no error: the call returns 0 and *out stays 0.
extern "C" int check_interface_status(uint64_t vynid, int *out) {
    // Set before the checks, so the error returns leave 0 here too.
    if (out != nullptr) *out = 0;
    if (vynid >= VYN_MAX_INSTANCES) {
        printf("Invalid vynid %ld\n", static_cast<long>(vynid));
        return -1;
    }
    char name[VYN_IFNAME_SIZE] = {0};
    if (vyn_instance_interface_name(vynid, name) != 1) {
        printf("For vynid = %ld, Thread is not running\n", static_cast<long>(vynid));
        return -1;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        perror("error getifaddrs failed");
        return -1;
    }
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs can list a name several times, once per address; the first match with IFF_UP
        // settles it.
        if (i->ifa_name != nullptr && strncmp(i->ifa_name, name, sizeof(name)) == 0 &&
            (i->ifa_flags & IFF_UP) != 0) {
            if (out != nullptr) *out = 1;
            break;
        }
    }
    freeifaddrs(list);
    return 0;
}
