// The tun driver: the table of operations through which an instance reaches its tun interface
// and the routes of its virtual network, and the Linux driver on /dev/net/tun, interface
// ioctls, SIOCADDRT/SIOCDELRT for IPv4 routes and rtnetlink for IPv6 routes.
//
// The table is the engine's seam to the tun device: tests install a driver of their own (an
// in-memory device on a socket pair) in core->tun_drv, and the rest of the engine only ever
// reads and writes the device through the table. A driver is handed the instance's tun part
// (vyn_tun_dev, which the core is made of) and sees nothing else of it.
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

struct vyn_conf;
struct vyn_log_ctx;
struct vyn_node;
struct vyn_tun_drv;

// The most queues a tun device gets: one per packet-filter worker, up to this many.
constexpr int VYN_TUN_QUEUES_MAX = 8;

// The instance as its tun driver sees it: the device, and what opening it and running the
// interface scripts take. The core is made of it (struct vyn_core : vyn_tun_dev).
struct vyn_tun_dev {
    const vyn_tun_drv *tun_drv;
    void *tun_priv;  // the driver's own
    int tun_fd;      // -1 when closed
    // The device's further queues (1 .. tun_queues - 1; -1 when closed) and what it offloads
    // (VYN_TUN_*), set by the driver's open.
    int tun_queue_fd[VYN_TUN_QUEUES_MAX];
    uint8_t tun_queues;
    uint8_t tun_offload;
    // Given by the instance: the tun interface name (256-byte text in the CORE zone), the
    // configuration, the log, the local node (its tun addresses), the queues to open (one per
    // packet-filter worker) and the interface scripts' environment ("NAME=value", made by
    // vyn_setup_env) and time limit (how long a script may run before it is killed with its
    // process group).
    char *if_name;
    vyn_conf *conf;
    vyn_log_ctx *log;
    vyn_node *local_node;  // null until the configuration has been read
    uint8_t pf_worker_count;
    char script_env[4][96];
    uint32_t script_limit_ms;
};

struct vyn_tun_drv {
    int (*init)(vyn_tun_dev *dev);  // sets the descriptor to -1
    // Creates and configures the device (addresses, up flag, MTU), runs the interface-up
    // script. 0; -1 when already open (descriptor unchanged) or when it cannot be created
    // (descriptor -1).
    int (*open)(vyn_tun_dev *dev);
    // One packet. The descriptor is non-blocking: -1 with errno EAGAIN when none is waiting.
    ssize_t (*read)(vyn_tun_dev *dev, void *buf, size_t size);
    ssize_t (*write)(vyn_tun_dev *dev, const void *buf, size_t len);
    // Closes the descriptor when open and runs the interface-down script.
    int (*close)(vyn_tun_dev *dev);
    void (*release)(vyn_tun_dev *dev);
    // Routes through the tun interface: destination and netmask (network order), or the IPv6
    // destination and prefix length. 0; -1 when the kernel refuses the route; -2 when the
    // routing socket itself cannot be made, connected or written.
    int (*create_route_v4)(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]);
    int (*delete_route_v4)(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]);
    int (*create_route_v6)(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len);
    int (*delete_route_v6)(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len);
    // The rest is optional: a driver of one queue without offloads leaves it null.
    // One packet (or super-packet) from, or to, queue q of a multi-queue device; queue 0 is
    // the descriptor that read and write use.
    ssize_t (*read_queue)(vyn_tun_dev *dev, int queue, void *buf, size_t size);
    ssize_t (*write_queue)(vyn_tun_dev *dev, int queue, const void *buf, size_t len);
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
int vyn_tun_queue_fd(const vyn_tun_dev *dev, int queue);
// One read or write on queue q through the core's driver.
ssize_t vyn_tun_read(vyn_tun_dev *dev, int queue, void *buf, size_t size);
ssize_t vyn_tun_write(vyn_tun_dev *dev, int queue, const void *buf, size_t len);

extern const vyn_tun_drv vyn_tun_drv_linux;

int init_tun_linux(vyn_tun_dev *dev);
int open_tun_linux(vyn_tun_dev *dev);
ssize_t read_tun_linux(vyn_tun_dev *dev, void *buf, size_t size);
ssize_t write_tun_linux(vyn_tun_dev *dev, const void *buf, size_t len);
int close_tun_linux(vyn_tun_dev *dev);
void release_tun_linux(vyn_tun_dev *dev);
int create_route_v4_linux(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]);
int delete_route_v4_linux(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]);
int create_route_v6_linux(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len);
int delete_route_v6_linux(vyn_tun_dev *dev, const uint8_t dst[16], int prefix_len);
ssize_t read_tun_queue_linux(vyn_tun_dev *dev, int queue, void *buf, size_t size);
ssize_t write_tun_queue_linux(vyn_tun_dev *dev, int queue, const void *buf, size_t len);

// The rtnetlink request of an IPv6 route, built into buf (at least VYN_RTNL_REQUEST_MAX
// bytes) for the interface index; its length, or -1.
constexpr size_t VYN_RTNL_REQUEST_MAX = 4124;
int vyn_rtnl_route6_request(void *buf, int add, const uint8_t dst[16], int prefix_len,
                            int if_index);
