/*
 * Compares, stores, formats and parses IPv4 and IPv6 addresses. The list functions pass the small
 * predicates below to the vyn_fixed_list templates, while the three-entry list does its own
 * shifting. Texts are built in layers: inet_ntop writes the address, mask_first_group hides a part
 * when asked, and the socket forms add the port. Ports stay in network byte order inside the
 * structures and are converted only where a text or a plain number is read or written.
 */
#include "vyn_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyn_fixed_list.h"
#include "vyn_node.h"

namespace {

// A type other than VYN_AF_INET counts as 16 bytes, so an entry with an unknown type is compared
// over the full width.
size_t address_bytes(uint32_t type) {
    return type == VYN_AF_INET ? 4 : 16;
}

// The type goes first because it fixes how many bytes count: an IPv4 entry compares 4 and ignores
// whatever the other 12 hold. Port and time play no part, so a peer that returns on a new port
// still matches its old entry.
bool same_address(const vyn_address &a, const vyn_address &b) {
    return a.type == b.type && memcmp(a.addr, b.addr, address_bytes(a.type)) == 0;
}

// A slot without a port is empty; the oldest address makes room first.
bool empty(const vyn_address &e) {
    return e.port == 0;
}

// With time stamps 50, 20 and 90 in a full list, the slot stamped 20 is the one reused.
uint64_t oldest_first(const vyn_address &e) {
    return e.time;
}

bool deletable(const vyn_address &stored, const vyn_address &e) {
    return stored.port == e.port && stored.type == e.type;
}

// Replaces the characters of text[from, to) with '*'.
void mask_range(char *text, size_t from, size_t to) {
    for (size_t i = from; i < to && text[i] != '\0'; i++) text[i] = '*';
}

// Masks from 'from' up to the first of the stop characters (or the end).
void mask_until(char *text, size_t from, const char *stops) {
    // strcspn yields the remaining length when no stop character occurs, so such a text is masked
    // to its end.
    size_t end = from + strcspn(text + from, stops);
    mask_range(text, from, end);
}

// Hides the first group of digits of the address text that starts at text + from: everything
// up to the first of the stop characters. Two IPv6 forms would show the whole address that
// way: one that ends in a dotted IPv4 address (::ffff:a.b.c.d, 64:ff9b::a.b.c.d), whose IPv4
// part has its first group hidden instead, and one that begins with "::" (::1), which has
// nothing in front of its first ':', so its first group behind the "::" is hidden.
void mask_first_group(char *text, size_t from, const char *stops) {
    char *t = text + from;
    const bool ipv6 = t[strcspn(t, ".:")] == ':';
    if (ipv6) {
        if (const char *dot = strchr(t, '.')) {
            size_t start = static_cast<size_t>(dot - t);
            while (t[start - 1] != ':') start--;
            mask_until(t, start, ".");
            return;
        }
        if (t[0] == ':' && t[1] == ':') {
            mask_until(t, 2, ":");
            return;
        }
    }
    mask_until(t, 0, stops);
}

}  // namespace

vyn_address_list *vyn_create_address_list(uint64_t capacity) {
    return vyn_fixed_list::create<vyn_address_list>(capacity);
}

void vyn_address_list_release(vyn_address_list *list) {
    free(list);
}

int vyn_address_list_find(const vyn_address_list *list, const vyn_address *addr) {
    return vyn_fixed_list::find(list, *addr, same_address);
}

int vyn_address_list_get_free_idx(const vyn_address_list *list) {
    return vyn_fixed_list::free_idx(list, empty, oldest_first);
}

int vyn_address_list_update(vyn_address_list *list, const vyn_address *addr) {
    return vyn_fixed_list::update(list, *addr, same_address, empty, oldest_first);
}

int vyn_address_list_del(vyn_address_list *list, const vyn_address *addr) {
    return vyn_fixed_list::del(list, *addr, same_address, deletable);
}

// Known addresses are looked up first, so that one never takes two of the three places; only an
// unknown one shifts the others.
int vyn_address_list3_fifo(vyn_address_list *list, const vyn_address *addr) {
    if (list->capacity < 3) return -1;
    const uint64_t n = list->count < 3 ? list->count : 3;
    for (uint64_t i = 0; i < n; i++) {
        if (same_address(list->entries[i], *addr)) {
            // A known address takes over the new port and time but keeps its place in the order.
            memcpy(&list->entries[i], addr, sizeof(vyn_address));
            return 0;
        }
    }
    // This function leaves a count of 1 to 3, so a larger one comes from other use of the list,
    // and the order of its entries cannot be relied on: it starts afresh.
    if (list->count > 3) list->count = 0;
    // At most two entries survive, which leaves room for the new one. With A, B, C stored and D
    // arriving, A and B move to slots 1 and 2, C drops out and D takes slot 0. The ranges overlap,
    // hence memmove.
    const uint64_t keep = list->count < 3 ? list->count : 2;
    memmove(&list->entries[1], &list->entries[0], keep * sizeof(vyn_address));
    memcpy(&list->entries[0], addr, sizeof(vyn_address));
    list->count = keep + 1;
    return 0;
}

// Writes only the first 4 address bytes; the others keep their old content, which address_bytes
// leaves out of comparisons.
void vyn_set_address4(vyn_address *addr, const sockaddr_in *sa) {
    addr->type = VYN_AF_INET;
    memcpy(addr->addr, &sa->sin_addr, 4);
    addr->port = sa->sin_port;
}

void vyn_set_address6(vyn_address *addr, const sockaddr_in6 *sa) {
    addr->type = VYN_AF_INET6;
    memcpy(addr->addr, &sa->sin6_addr, 16);
    addr->port = sa->sin6_port;
}

void vyn_get_address4string(const in_addr *a, char out[VYN_ADDRESS4_TEXT], int secure) {
    // A failed conversion becomes an empty text, which the masking below passes through unchanged.
    if (inet_ntop(AF_INET, a, out, VYN_ADDRESS4_TEXT) == nullptr) out[0] = '\0';
    if (secure) mask_first_group(out, 0, ".");
}

void vyn_get_address6string(const in6_addr *a, char out[VYN_ADDRESS6_TEXT], int secure) {
    if (inet_ntop(AF_INET6, a, out, VYN_ADDRESS6_TEXT) == nullptr) out[0] = '\0';
    if (secure) mask_first_group(out, 0, ":");
}

void vyn_get_socket4string(const sockaddr_in *sa, char out[VYN_SOCKET4_TEXT], int secure) {
    char a[VYN_ADDRESS4_TEXT];
    vyn_get_address4string(&sa->sin_addr, a, secure);
    snprintf(out, VYN_SOCKET4_TEXT, "%s:%d", a, ntohs(sa->sin_port));
}

void vyn_get_socket6string(const sockaddr_in6 *sa, char out[VYN_SOCKET6_TEXT], int secure) {
    char a[VYN_ADDRESS6_TEXT];
    vyn_get_address6string(&sa->sin6_addr, a, secure);
    // The port stands inside the brackets, unlike the usual [address]:port, so the last ':' is
    // what separates it. The longest text takes 1 + 45 + 1 + 5 + 1 characters and a zero, 54 of
    // the 55 bytes.
    snprintf(out, VYN_SOCKET6_TEXT, "[%s:%d]", a, ntohs(sa->sin6_port));
}

void vyn_get_sockaddress_string(const vyn_sockaddress *sa, char out[VYN_SOCKET6_TEXT], int secure) {
    if (sa->family == VYN_AF_INET) {
        vyn_get_socket4string(&sa->addr.v4, out, secure);
    } else if (sa->family == VYN_AF_INET6) {
        vyn_get_socket6string(&sa->addr.v6, out, secure);
    }
}

void vyn_get_ip_port_string(const vyn_address *addr, char out[VYN_SOCKET6_TEXT], int secure) {
    if (addr->type == VYN_AF_INET) {
        char a[VYN_ADDRESS6_TEXT];
        if (inet_ntop(AF_INET, addr->addr, a, sizeof(a)) == nullptr) a[0] = '\0';
        snprintf(out, VYN_SOCKET6_TEXT, "%s:%d", a, ntohs(addr->port));
        if (secure) mask_first_group(out, 0, ".:");
    } else if (addr->type == VYN_AF_INET6) {
        char a[VYN_ADDRESS6_TEXT];
        if (inet_ntop(AF_INET6, addr->addr, a, sizeof(a)) == nullptr) a[0] = '\0';
        snprintf(out, VYN_SOCKET6_TEXT, "[%s:%d]", a, ntohs(addr->port));
        // Starts at 1 to step over the '[', which would otherwise be masked and hide a leading
        // "::" from the test.
        if (secure) mask_first_group(out, 1, ".:");
    } else {
        snprintf(out, VYN_SOCKET6_TEXT, "NONE_ADDRESS");
    }
}

void vyn_hide_adrress_string(char *text) {
    mask_first_group(text, 0, ".:");
}

int vyn_cmp_sockaddr_in(const sockaddr_in *a, const sockaddr_in *b) {
    if (a->sin_port != b->sin_port) return 1;
    if (memcmp(&a->sin_addr, &b->sin_addr, 4) != 0) return 2;
    return 0;
}

int vyn_cmp_sockaddr_in6(const sockaddr_in6 *a, const sockaddr_in6 *b) {
    if (a->sin6_port != b->sin6_port) return 1;
    if (memcmp(&a->sin6_addr, &b->sin6_addr, 16) != 0) return 2;
    return 0;
}

char get_netmask_class(uint32_t netmask) {
    const auto *b = reinterpret_cast<const uint8_t *>(&netmask);
    if (b[1] == 0 && b[2] == 0 && b[3] == 0) return 'a';
    if (b[2] == 0 && b[3] == 0) return 'b';
    if (b[3] == 0) return 'c';
    return 'n';
}

int vyn_set_sockaddress4(vyn_sockaddress *sa, int kind, const char *text, uint16_t port) {
    memset(sa, 0, sizeof(*sa));
    sa->family = VYN_AF_INET;
    sa->sock_type = kind == 2 ? 1 : 2;
    sa->addr.v4.sin_family = AF_INET;
    sa->addr.v4.sin_port = htons(port);
    sa->addr_len = sizeof(sockaddr_in);
    if (text == nullptr) {
        sa->addr.v4.sin_addr.s_addr = htonl(INADDR_ANY);
        return 1;
    }
    // For a bad text this is 0 although family, port and length are already filled in, so the
    // result, not the structure, tells whether the address was set.
    return inet_pton(AF_INET, text, &sa->addr.v4.sin_addr);
}

int vyn_set_sockaddress6(vyn_sockaddress *sa, int kind, const char *text, uint16_t port) {
    memset(sa, 0, sizeof(*sa));
    sa->family = VYN_AF_INET6;
    sa->sock_type = kind == 2 ? 1 : 2;
    sa->addr.v6.sin6_family = AF_INET6;
    sa->addr.v6.sin6_port = htons(port);
    sa->addr_len = sizeof(sockaddr_in6);
    if (text == nullptr) {
        sa->addr.v6.sin6_addr = in6addr_any;
        return 1;
    }
    return inet_pton(AF_INET6, text, &sa->addr.v6.sin6_addr);
}

vyn_address vyn_get_address4_from_string(const char *text) {
    vyn_address out{};
    // The length is checked before copying, so the text in buf is never a cut one that happens to
    // parse.
    if (text == nullptr || strlen(text) > VYN_ADDRESS4_PORT_TEXT_MAX) return out;
    char buf[VYN_ADDRESS4_PORT_TEXT_MAX + 1];
    snprintf(buf, sizeof(buf), "%s", text);
    char *colon = strchr(buf, ':');
    if (colon == nullptr) return out;
    *colon = '\0';
    uint16_t port = 0;
    if (vyn_parse_port(colon + 1, &port) != 0) return out;
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return out;
    out.type = VYN_AF_INET;
    memcpy(out.addr, &a, 4);
    out.port = htons(port);
    return out;
}

int vyn_parse_port(const char *text, uint16_t *out) {
    if (*text == '\0') return -1;
    unsigned long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Testing after each digit keeps v small however long the text is: 65536 is refused at its
        // last digit. Leading zeros pass, so 00080 gives 80.
        if (v > 65535) return -1;
    }
    *out = static_cast<uint16_t>(v);
    return 0;
}

int vyn_port_find(const vyn_node *node, const vyn_address *addr, int which) {
    if (node == nullptr || addr == nullptr || addr->port == 0) return -1;
    const bool v6 = addr->type == VYN_AF_INET6;
    if (!v6 && addr->type != VYN_AF_INET) return -1;
    // One of four stored addresses is chosen by purpose and family; only its port is then
    // compared, not its address bytes.
    const vyn_address &own = which == 1 ? (v6 ? node->ws_addr6 : node->ws_addr4)
                                        : (v6 ? node->conf_addr6 : node->conf_addr4);
    return own.port == addr->port ? 0 : -1;
}

// The counterpart of vyn_port_find: here the port is ignored, even a port of 0, and the address
// decides.
int ws_vyn_address_find(const vyn_node *node, const vyn_address *addr) {
    if (node == nullptr || addr == nullptr) return -1;
    const bool v6 = addr->type == VYN_AF_INET6;
    if (!v6 && addr->type != VYN_AF_INET) return -1;
    const vyn_address &own = v6 ? node->ws_addr6 : node->ws_addr4;
    return own.type == addr->type && memcmp(own.addr, addr->addr, v6 ? 16 : 4) == 0 ? 0 : -1;
}
