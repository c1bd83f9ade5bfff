// The instance's UDP sockets: binding them, and sending datagrams. A thread that handles many
// frames in one pass (a packet-filter worker) opens a send batch: its datagrams are then
// collected and leave together with sendmmsg when the pass ends or the batch fills, so a busy
// pass costs one system call per batch instead of one per frame. Without an open batch every
// send is one sendto.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct vyn_heap;

// SO_REUSEADDR, then bind to the address text (any address for null or empty) and port (host
// order). 0, or -1 after the system error was printed.
int vyn_bind_udp_socket_ipv4(int fd, const char *address, uint16_t port);
// The same with IPV6_V6ONLY.
int vyn_bind_udp_socket_ipv6(int fd, const char *address, uint16_t port);
// Gives a socket room for bursts: a pass of the select thread or a packet-filter worker moves
// up to a few hundred datagrams at once, more than the system's default buffers hold.
constexpr int VYN_UDP_SOCKET_BUFFER = 4 << 20;
void vyn_udp_socket_buffers(int fd);
// Lets the kernel hand over several datagrams of one sender and size in one receive (UDP GRO);
// the receiver then needs buffers of 64 KiB and the segment size of each message.
void vyn_udp_socket_coalesce(int fd);
// The port a socket is bound to (host order), or 0.
uint16_t vyn_udp_bound_port(int fd);

constexpr uint32_t VYN_UDP_BATCH_FRAMES = 64;
// Frames up to this size are copied into the batch; larger ones leave at once (after the
// batch, so their order is kept).
constexpr uint32_t VYN_UDP_BATCH_FRAME_MAX = 2048;

struct vyn_udp_batch;
struct vyn_drop_counters;

// A batch whose datagrams that the system refuses when it is sent are counted into drops
// (under their send reason), when drops is not null.
vyn_udp_batch *vyn_udp_batch_create(vyn_heap *heap, vyn_drop_counters *drops = nullptr);
void vyn_udp_batch_free(vyn_heap *heap, vyn_udp_batch *batch);
// Makes batch the calling thread's open batch (null closes it after a flush).
void vyn_udp_batch_open(vyn_udp_batch *batch);
// Sends what the calling thread's open batch holds, then releases the lock it holds (below).
void vyn_udp_batch_flush();

// Datagrams whose order on the wire matters (the counters of one Noise peer) are made and
// handed over under a lock that stays held until they have left. The lock belongs to the
// calling thread's open batch: vyn_udp_batch_lock takes it for the batch (at once when the
// batch holds it already), and the batch's next flush releases it after every datagram handed
// over before has been sent. A batch holds one such lock at a time: taking another flushes
// first. A thread without an open batch sends each datagram at once and takes no lock; every
// thread that seals for peers in parallel with others (the packet-filter workers, the select
// thread) has one.
void vyn_udp_batch_lock(pthread_mutex_t *lock);
// Whether the calling thread's batch holds such a lock (a thread must not sleep with it).
bool vyn_udp_batch_holds_lock();

// One datagram: into the calling thread's open batch, or at once. Returns the bytes handed to
// the system (or queued), or -1.
ssize_t vyn_udp_sendto(int fd, const void *data, size_t len, const sockaddr *to, socklen_t to_len);
