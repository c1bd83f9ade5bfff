// The tun driver: the table of operations through which an instance reaches its tun interface
// and the routes of its virtual network, and the Linux driver on /dev/net/tun, interface
// ioctls, SIOCADDRT/SIOCDELRT for IPv4 routes and rtnetlink for IPv6 routes.
//
// The table is the engine's seam to the tun device: tests install a driver of their own (an
// in-memory device on a socket pair) in core->tun_drv, and the rest of the engine only ever
// reads and writes the device through the table.
//
// The Linux driver opens the device with offloads where the kernel has them: a virtio-net
// header on every packet, TCP (and UDP) segmentation, so that one read hands over up to 64 KiB
// of one flow and one write takes coalesced segments (vyn_offload.h); and one queue per
// packet-filter worker (IFF_MULTI_QUEUE), which the kernel feeds by flow. What the kernel
// refuses is logged once and left off: without segmentation the device is opened as before,
// one plain packet per read and write.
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
    // The rest is optional: a driver of one queue without offloads leaves it null.
    // One packet (or super-packet) from, or to, queue q of a multi-queue device; queue 0 is
    // the descriptor that read and write use.
    ssize_t (*read_queue)(vyn_core *core, int queue, void *buf, size_t size);
    ssize_t (*write_queue)(vyn_core *core, int queue, const void *buf, size_t len);
    // The ioctl of the device's set-up. A test runs a copy of the Linux driver with its own to
    // play a kernel that lacks an offload or multiple queues.
    int (*setup_ioctl)(int fd, unsigned long request, unsigned long arg);
};

// What an open device does beyond one plain packet per read and write (core->tun_offload).
enum : uint8_t {
    // Every read and write carries a virtio-net header (vyn_vnet_hdr) in front of the packet.
    VYN_TUN_VNET_HDR = 0x01,
    // Reads may hand over TCP super-packets and packets with checksums left to finish; writes
    // may carry coalesced TCP segments.
    VYN_TUN_OFFLOAD_TCP = 0x02,
    // Reads may hand over UDP super-packets (the kernel's UDP segmentation offload).
    VYN_TUN_OFFLOAD_UDP = 0x04,
};

// The descriptor of queue q (0 is tun_fd), or -1.
int vyn_tun_queue_fd(const vyn_core *core, int queue);
// One read or write on queue q through the core's driver.
ssize_t vyn_tun_read(vyn_core *core, int queue, void *buf, size_t size);
ssize_t vyn_tun_write(vyn_core *core, int queue, const void *buf, size_t len);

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
ssize_t read_tun_queue_linux(vyn_core *core, int queue, void *buf, size_t size);
ssize_t write_tun_queue_linux(vyn_core *core, int queue, const void *buf, size_t len);

// The rtnetlink request of an IPv6 route, built into buf (at least VYN_RTNL_REQUEST_MAX
// bytes) for the interface index; its length, or -1.
constexpr size_t VYN_RTNL_REQUEST_MAX = 4124;
int vyn_rtnl_route6_request(void *buf, int add, const uint8_t dst[16], int prefix_len,
                            int if_index);
