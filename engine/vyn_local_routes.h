// The kernel's local IPv4 routes: which addresses are this host's own and which are broadcast
// addresses. The relay of relay-by-address frames asks it for every destination, so the set is
// read from the routing tables once and again only after the kernel has told of a change, on a
// socket that the select thread watches: a question costs no system call.
#pragma once

#include <cstdint>

struct vyn_heap;
struct vyn_local_routes;

enum vyn_local_route : uint8_t {
    VYN_ROUTE_ELSEWHERE = 0,  // neither this host's nor a broadcast address
    VYN_ROUTE_LOCAL,          // an address of this host (a local route covers it)
    VYN_ROUTE_BROADCAST,      // a broadcast address: a subnet's, or one a broadcast route names
    VYN_ROUTE_UNKNOWN,        // the tables could not be read
};

// A set whose tables are read at its first question; null when its socket cannot be made.
vyn_local_routes *vyn_local_routes_open(vyn_heap *heap);
void vyn_local_routes_close(vyn_heap *heap, vyn_local_routes *routes);
// The socket on which the kernel tells of changes: when it is readable, call _drain.
int vyn_local_routes_fd(const vyn_local_routes *routes);
// Takes what the kernel told; a change, or notices the socket had no room for, has the tables
// read again before the next answer.
void vyn_local_routes_drain(vyn_local_routes *routes);
// What an IPv4 address (network order) is to this host, from the tables as they were when the
// socket was last drained.
vyn_local_route vyn_local_routes_kind(vyn_local_routes *routes, uint32_t addr);
