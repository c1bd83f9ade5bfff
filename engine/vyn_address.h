// Peer addresses: the packed vyn_address, its fixed-capacity list (with the three-entry
// recent-address list), address and socket texts with "address-secure" masking, and socket
// address helpers. Nothing here locks; callers serialise access to shared lists.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "vyn_wire.h"

struct vyn_node;

constexpr int VYN_ADDRESS4_TEXT = 16;           // "255.255.255.255"
constexpr int VYN_ADDRESS6_TEXT = 46;           // INET6_ADDRSTRLEN
constexpr int VYN_SOCKET4_TEXT = 24;            // "a.b.c.d:port"
constexpr int VYN_SOCKET6_TEXT = 55;            // "[v6:port]", also the size for any address text
constexpr int VYN_ADDRESS4_PORT_TEXT_MAX = 21;  // "255.255.255.255:65535"

// A zero-filled list of capacity entries (system allocator).
vyn_address_list *vyn_create_address_list(uint64_t capacity);
void vyn_address_list_release(vyn_address_list *list);
// Index of the first filled entry with the same type and address bytes (ports not compared),
// or -1.
int vyn_address_list_find(const vyn_address_list *list, const vyn_address *addr);
// First slot whose port is 0, else the slot with the smallest time stamp (the last of equal
// ones); -1 for a list without slots.
int vyn_address_list_get_free_idx(const vyn_address_list *list);
// Writes the address over its own entry, or into a free slot; returns the slot, or -1 for a
// list without slots.
int vyn_address_list_update(vyn_address_list *list, const vyn_address *addr);
// -1 when absent; 0 without change when the stored entry's port or type differs; else removes
// the entry (later ones move down) and returns 0.
int vyn_address_list_del(vyn_address_list *list, const vyn_address *addr);
// Newest-first list of the last three distinct addresses; 0, or -1 for a list of fewer than
// three slots.
int vyn_address_list3_fifo(vyn_address_list *list, const vyn_address *addr);

// Type, address and port from a socket address; other fields untouched.
void vyn_set_address4(vyn_address *addr, const sockaddr_in *sa);
void vyn_set_address6(vyn_address *addr, const sockaddr_in6 *sa);

// Texts; secure masks the first group of digits with '*': the characters before the first '.'
// or ':', but for an IPv6 address beginning with "::" the first group behind it, and for one
// ending in a dotted IPv4 address the first group of that (::*, ::ffff:***.0.2.1).
void vyn_get_address4string(const in_addr *a, char out[VYN_ADDRESS4_TEXT], int secure);
void vyn_get_address6string(const in6_addr *a, char out[VYN_ADDRESS6_TEXT], int secure);
void vyn_get_socket4string(const sockaddr_in *sa, char out[VYN_SOCKET4_TEXT], int secure);
void vyn_get_socket6string(const sockaddr_in6 *sa, char out[VYN_SOCKET6_TEXT], int secure);
// By address type one of the two above; any other type leaves out unchanged.
void vyn_get_sockaddress_string(const vyn_sockaddress *sa, char out[VYN_SOCKET6_TEXT], int secure);
// "%s:%d", "[%s:%d]" or "NONE_ADDRESS".
void vyn_get_ip_port_string(const vyn_address *addr, char out[VYN_SOCKET6_TEXT], int secure);
// Masks the first group of an address text in place, as secure does above.
void vyn_hide_adrress_string(char *text);

// 1 when the ports differ, else 2 when the addresses differ, else 0.
int vyn_cmp_sockaddr_in(const sockaddr_in *a, const sockaddr_in *b);
int vyn_cmp_sockaddr_in6(const sockaddr_in6 *a, const sockaddr_in6 *b);

// 'a', 'b', 'c' or 'n' for an IPv4 netmask in network order.
char get_netmask_class(uint32_t netmask);

// Fill a vyn_sockaddress (kind 2 gives socket type 1, any other kind 2) from an address text
// or, for null, the any address. Returns the result of inet_pton (1 for null).
int vyn_set_sockaddress4(vyn_sockaddress *sa, int kind, const char *text, uint16_t port);
int vyn_set_sockaddress6(vyn_sockaddress *sa, int kind, const char *text, uint16_t port);

// "a.b.c.d:port" (at most 21 characters) as a vyn_address of type 2; type 0 for a text that
// does not parse.
vyn_address vyn_get_address4_from_string(const char *text);
// The port of such a text: decimal digits only, 0 to 65535. 0, or -1 (out unchanged).
int vyn_parse_port(const char *text, uint16_t *out);

// Whether a configured address is the one a node record already holds: 0 when the address's
// port equals the node's configured UDP port of its family (which = 1: its websocket relay
// port of that family), else -1. A port of 0 matches nothing.
int vyn_port_find(const vyn_node *node, const vyn_address *addr, int which);
// 0 when the address (type and address bytes) is the node's websocket relay address of its
// family, else -1.
int ws_vyn_address_find(const vyn_node *node, const vyn_address *addr);
