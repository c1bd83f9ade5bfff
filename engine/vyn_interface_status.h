// check_interface_status: whether the tun interface of a running instance is up, for the
// daemon.
#ifndef VYN_INTERFACE_STATUS_H
#define VYN_INTERFACE_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// *out becomes 1 when the interface of instance vynid exists and is up, else 0. 0, or -1 for
// an id of 32 or more, an instance that is not running, or interfaces that cannot be listed.
__attribute__((visibility("default"))) int check_interface_status(uint64_t vynid, int *out);

#ifdef __cplusplus
}
#endif

// How check_interface_status learns an instance's state and interface name; the instance
// table installs it. Returns 1 and fills name (16 bytes) for a running instance, else 0.
typedef int (*vyn_instance_if_fn)(uint64_t vynid, char name[16]);
extern vyn_instance_if_fn vyn_instance_if_lookup;

#endif
