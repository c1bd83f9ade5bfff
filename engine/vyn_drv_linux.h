// The tun driver: the table of operations through which an instance reaches its tun interface
// and the routes of its virtual network, and the Linux driver on /dev/net/tun, interface
// ioctls, SIOCADDRT/SIOCDELRT for IPv4 routes and rtnetlink for IPv6 routes.
//
// The table is the engine's seam to the tun device: tests install a driver of their own (an
// in-memory device on a socket pair) in core->tun_drv, and the rest of the engine only ever
// reads and writes core->tun_fd through read and write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct vyn_core;

struct vyn_tun_drv {
    int (*init)(vyn_core *core);  // sets the descriptor to -1
    // Creates and configures the device (addresses, up flag, MTU), runs the interface-up
    // script. 0; -1 when already open (descriptor unchanged) or when it cannot be created
    // (descriptor -1).
    int (*open)(vyn_core *core);
    // One packet. The descriptor is non-blocking: -1 with errno EAGAIN when none is waiting.
    ssize_t (*read)(vyn_core *core, void *buf, size_t size);
    ssize_t (*write)(vyn_core *core, const void *buf, size_t len);
    // Closes the descriptor when open and runs the interface-down script.
    int (*close)(vyn_core *core);
    void (*release)(vyn_core *core);
    // Routes through the tun interface: destination and netmask (network order), or the IPv6
    // destination and prefix length. 0; -1 when the kernel refuses the route; -2 when the
    // routing socket itself cannot be made, connected or written.
    int (*create_route_v4)(vyn_core *core, const uint8_t dst[4], const uint8_t mask[4]);
    int (*delete_route_v4)(vyn_core *core, const uint8_t dst[4], const uint8_t mask[4]);
    int (*create_route_v6)(vyn_core *core, const uint8_t dst[16], int prefix_len);
    int (*delete_route_v6)(vyn_core *core, const uint8_t dst[16], int prefix_len);
};

extern const vyn_tun_drv vyn_tun_drv_linux;

int init_tun_linux(vyn_core *core);
int open_tun_linux(vyn_core *core);
ssize_t read_tun_linux(vyn_core *core, void *buf, size_t size);
ssize_t write_tun_linux(vyn_core *core, const void *buf, size_t len);
int close_tun_linux(vyn_core *core);
void release_tun_linux(vyn_core *core);
int create_route_v4_linux(vyn_core *core, const uint8_t dst[4], const uint8_t mask[4]);
int delete_route_v4_linux(vyn_core *core, const uint8_t dst[4], const uint8_t mask[4]);
int create_route_v6_linux(vyn_core *core, const uint8_t dst[16], int prefix_len);
int delete_route_v6_linux(vyn_core *core, const uint8_t dst[16], int prefix_len);

// The rtnetlink request of an IPv6 route, built into buf (at least VYN_RTNL_REQUEST_MAX
// bytes) for the interface index; its length, or -1.
constexpr size_t VYN_RTNL_REQUEST_MAX = 4124;
int vyn_rtnl_route6_request(void *buf, int add, const uint8_t dst[16], int prefix_len,
                            int if_index);
