// Text checks shared by the configuration readers: listen texts, host names, route lines and
// the items of comma-separated texts.
#include "vyn_conf_file.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
// The bracket is tested before the colon because an IPv6 address holds colons too. Null and a text
// without either count as a bare port.
int check_listen_string(const char *text) {
    if (text == nullptr) return VYN_LISTEN_PORT;
    if (text[0] == '[') return VYN_LISTEN_IPV6;
    if (strchr(text, ':') != nullptr) return VYN_LISTEN_IPV4;
    return VYN_LISTEN_PORT;
}

uint16_t vyn_setup_listen_addr_port(char *addr_out, size_t addr_size, uint16_t *port_out,
                                    const char *text, int family) {
    if (text == nullptr || addr_size == 0) return 0;
    if (family == AF_INET6) {
        if (text[0] != '[') return 0;
        ++text;
    }
    // The last colon splits off the port, as an IPv6 address has colons of its own: "[::1:9001]"
    // gives "::1" and 9001, with strtoul stopping at the closing bracket.
    const char *colon = strrchr(text, ':');
    if (colon == nullptr) return 0;
    size_t n = static_cast<size_t>(colon - text);
    if (n > addr_size - 1) n = addr_size - 1;
    memcpy(addr_out, text, n);
    addr_out[n] = '\0';
    const auto port = static_cast<uint16_t>(strtoul(colon + 1, nullptr, 10));
    if (port_out) *port_out = port;
    return port;
}

const char *check_domain_name(const char *text) {
    if (text == nullptr || strchr(text, ':') != nullptr) return nullptr;
    for (size_t i = 0; i < 255 && text[i] != '\0'; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') return text;
    }
    return nullptr;
}

const char *check_node_route(const char *text) {
    if (text == nullptr || strpbrk(text, ":.") != nullptr) return nullptr;
    return text;
}

int vyn_test_field_separator(const char *text) {
    const char *p = text ? strpbrk(text, "/|") : nullptr;
    if (p == nullptr) return -1;
    return *p == '/' ? 0 : 1;
}

// len carries the buffer size in and the item length out. With size 3, "abcd,e" gives the item
// "ab", length 2, and returns "e"; the last item returns a pointer to the ending zero.
const char *vyn_string_pattern(const char *text, char *item, size_t *len) {
    const size_t cap = *len;
    size_t n = 0;
    while (text[n] != '\0' && text[n] != ',' && n + 1 < cap) {
        item[n] = text[n];
        ++n;
    }
    if (cap > 0) item[n] = '\0';
    *len = n;
    const char *next = text + n;
    // An item longer than the buffer is cut; the rest of it up to its ',' is passed over.
    while (*next != '\0' && *next != ',') ++next;
    return *next == ',' ? next + 1 : next;
}
