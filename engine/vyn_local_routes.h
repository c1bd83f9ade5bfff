// The kernel's local IPv4 routes: which addresses are this host's own and which are broadcast
// addresses. The relay of relay-by-address frames asks it for every destination, so the set is
// read from the routing tables once and again only after the kernel has told of a change that
// can alter an answer (a local or broadcast route, an address; not the unicast routes that a
// routing daemon may replace all the time), on a socket that the select thread watches: a
// question costs no system call. The kernel is asked for the local and broadcast routes alone
// where it can filter a dump (strict checking); elsewhere it sends every route and the set
// keeps those.
#pragma once

#include <cstdint>

// The tables are read again at most once in this long (engine clock), however often local and
// broadcast routes and addresses change. A stranger who names a peer's address in
// relay-by-address frames asks for a read after every such change, and the kernel walks every route
// of every table for each of the two filtered dumps (local, broadcast) even though it copies out
// only those: with 200,000 routes a read takes the select thread 70 to 90 ms (a read that a change
// overtakes is not tried again until the next interval). Once a second keeps that near a tenth of
// its time on a host with a full table and steady churn. A frame that comes before the next read is
// due is refused as unchecked rather than judged by entries the kernel has said are out of date;
// the system's own nodes send no such frames, so only a universal relay's user waits, up to a
// second after a change.
constexpr uint64_t VYN_LOCAL_ROUTES_RELOAD_USEC = 1000000;

struct vyn_heap;
struct vyn_local_routes;

enum vyn_local_route : uint8_t {
    VYN_ROUTE_ELSEWHERE = 0,  // neither this host's nor a broadcast address
    VYN_ROUTE_LOCAL,          // an address of this host (a local route covers it)
    VYN_ROUTE_BROADCAST,      // a broadcast address: a subnet's, or one a broadcast route names
    VYN_ROUTE_UNKNOWN,        // the tables could not be read, or changed and are not read yet
};

// A set whose tables are read at its first question; null when its socket cannot be made.
vyn_local_routes *vyn_local_routes_open(vyn_heap *heap);
void vyn_local_routes_close(vyn_heap *heap, vyn_local_routes *routes);
// The socket on which the kernel tells of changes: when it is readable, call _drain.
int vyn_local_routes_fd(const vyn_local_routes *routes);
// Takes what the kernel told; a change of a local or broadcast route or of an address (a
// unicast route that replaced a local or broadcast one too), notices the socket had no room
// for, or what cannot be read as a notice has the tables read again before the next answer.
void vyn_local_routes_drain(vyn_local_routes *routes);
// What an IPv4 address (network order) is to this host, from the tables as they were when the
// socket was last drained. After a change that is not read yet the tables are read again when
// VYN_LOCAL_ROUTES_RELOAD_USEC have passed since the last read; until then the answer is
// VYN_ROUTE_UNKNOWN.
vyn_local_route vyn_local_routes_kind(vyn_local_routes *routes, uint32_t addr);
