// The start configuration check. It runs before an instance takes a slot, so nothing exists to
// log to: findings go to standard output, the first one ends the check. It looks first at the
// form of the values the readers would otherwise fail on half-way, then at the shape of the
// document: the sections an ordinary instance cannot start without and the types of every
// section the readers walk.
#include <arpa/inet.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vyn_conf.h"
#include "vyn_conf_text.h"

namespace {

using vyn_conf_text::text_of;

bool is_ipv4(const char *text) {
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}
bool is_ipv6(const char *text) {
    in6_addr a;
    return inet_pton(AF_INET6, text, &a) == 1;
}
bool is_ip(const char *text) {
    // The dot only chooses the family; inet_pton then checks the whole text, so an empty text
    // fails as IPv6.
    return strchr(text, '.') != nullptr ? is_ipv4(text) : is_ipv6(text);
}

// Only the start has to be a number, which matches how read_u64 reads an id: both take 1001 from
// "1001x".
bool starts_with_u64(const char *text) {
    unsigned long long v;
    return sscanf(text, "%llu", &v) == 1;
}

// Works on the JSON text, so the boolean true and the string "true" both pass.
bool true_or_false(const char *v) {
    return strncmp(v, "true", 4) == 0 || strncmp(v, "false", 5) == 0;
}

bool check_switch(const char *name, const char *v) {
    if (true_or_false(v)) return true;
    printf("Invalid %s value = %s (must be 'true' or 'false')\n", name, v);
    return false;
}

// "%u" from 1 to 65535 after the port separator.
bool port_text_ok(const char *text) {
    unsigned port = 0;
    return sscanf(text, "%u", &port) == 1 && port >= 1 && port <= 65535;
}

// A bare port: "%d" from 1 to 65535; an empty value reads as 0.
bool check_bare_port(const char *v) {
    int port = 0;
    // sscanf returns EOF and not 0 for an empty text, so that case leaves port at 0 and is refused
    // by the range test below.
    if (sscanf(v, "%d", &port) == 0) {
        printf("Invalid port = %s\n", v);
        return false;
    }
    if (port < 1 || port > 65535) {
        printf("Invalid port = %d\n", port);
        return false;
    }
    return true;
}

// Tells three forms apart in the same order as check_listen_string: a leading bracket, a colon, or
// else a bare port. The bracket form holds address and port inside the brackets, as in
// "[::1:9001]".
bool check_listen(const char *v) {
    std::string s(v);
    if (!s.empty() && s[0] == '[') {
        // For "[::1:9001]" this leaves "[::1:9001". The last colon, at index 4, then splits it
        // into the port "9001" and "[::1", whose address starts after the bracket. A lone "["
        // becomes empty, has no colon to find and is refused.
        s.pop_back();  // the closing bracket
        const size_t colon = s.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            printf("Invalid listen address %s\n", s.c_str());
            return false;
        }
        const std::string port = s.substr(colon + 1);
        s.resize(colon);
        if (!is_ipv6(s.c_str() + 1)) {
            printf("Invalid listen address %s\n", s.c_str());
            return false;
        }
        if (!port_text_ok(port.c_str())) {
            printf("Invalid listen port %s\n", s.c_str());
            return false;
        }
        return true;
    }
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        const std::string port = s.substr(colon + 1);
        s.resize(colon);
        if (!is_ipv4(s.c_str())) {
            printf("Invalid listen address %s\n", s.c_str());
            return false;
        }
        if (!port_text_ok(port.c_str())) {
            printf("Invalid listen port %s\n", s.c_str());
            return false;
        }
        return true;
    }
    return check_bare_port(v);
}

// Checks only the members that are present and stops at the first bad one; check_required later
// decides what must be there. The two channel keys are matched by their raw name, before the
// mapped names are looked at, and another key that maps to no name is passed over.
bool check_node_conf(json_object *node) {
    json_object_object_foreach(node, key, value) {
        const char *v = text_of(value);
        // Keys are checked under the name the node-conf reader will read them as.
        const char *name = vyn_conf_node_key_name(key);
        if (strcmp(key, "channel-public-key") == 0) {
            // Only the length is tested here: 64 hex digits make a 32-byte key.
            if (strlen(v) != 64) {
                printf("Invalid public key = %s\n", v);
                return false;
            }
        } else if (strcmp(key, "channel-private-key") == 0) {
            if (strlen(v) != 128) {
                printf("Invalid private key (the value is not shown)\n");
                return false;
            }
        } else if (name == nullptr) {
            continue;
        } else if (strcmp(name, "nodeid") == 0) {
            // An empty or blank value passes: it reads as no node id.
            if (strspn(v, " \t\n\v\f\r") != strlen(v) && !starts_with_u64(v)) {
                printf("Invalid nodeid = %s\n", v);
                return false;
            }
        } else if (strcmp(name, "ifname") == 0) {
            if (strlen(v) > VYN_CONF_IFNAME_MAX) {
                printf("Invalid length of ifname = %s\n", v);
                return false;
            }
        } else if (strcmp(name, "enterprise-crypto-enabled") == 0 ||
                   strcmp(name, "enterprise-crypto-fallback-enabled") == 0 ||
                   strcmp(name, "non-pqc-fallback-enabled") == 0) {
            if (!check_switch(name, v)) return false;
        } else if (strcmp(name, "listen") == 0) {
            if (!check_listen(v)) return false;
        } else if (strcmp(name, "mtu") == 0) {
            char *end = nullptr;
            const long mtu = strtol(v, &end, 10);
            // A packet longer than a frame carries would reach the packet path cut short;
            // the start configuration has no memory profile, so its frames are the standard.
            const long limit = vyn_conf_mtu_limit(0);
            if (end == v || mtu < 68 || mtu > limit) {
                printf("Invalid mtu = %s (must be 68 to %ld)\n", v, limit);
                return false;
            }
        }
    }
    return true;
}

// Expects a JSON object, which check_array_section has made sure of for each route entry. Absent
// members pass, so an entry without node-id is no error here.
bool check_route_entry(json_object *entry) {
    json_object_object_foreach(entry, key, value) {
        const char *v = text_of(value);
        if (strcmp(key, "node-id") == 0) {
            if (!json_object_is_type(value, json_type_int) && !starts_with_u64(v)) {
                printf("Invalid nodeid = %s\n", v);
                return false;
            }
        } else if (strcmp(key, "tun-ipv4") == 0) {
            if (!is_ip(v)) {
                printf("Invalid tunnel-ip address %s\n", v);
                return false;
            }
        } else if (strcmp(key, "tun-ipv4-netmask") == 0) {
            if (!is_ipv4(v)) {
                printf("Invalid tunnel subnet %s\n", v);
                return false;
            }
        } else if (strcmp(key, "enterprise-crypto-enabled") == 0) {
            if (!check_switch("enterprise-crypto-enabled", v)) return false;
        } else if (strcmp(key, "tun-ipv6-prefix-len") == 0) {
            char *end = nullptr;
            const long len = strtol(v, &end, 10);
            // The end == v test is needed because strtol returns 0 when it finds no number, and 0
            // is a valid prefix length.
            if (end == v || len < 0 || len > 128) {
                printf("Invalid tun-ipv6-prefix-len = %s (must be 0 to 128)\n", v);
                return false;
            }
        }
    }
    return true;
}

bool check_address_entry(json_object *entry) {
    json_object_object_foreach(entry, key, value) {
        const char *v = text_of(value);
        if (strcmp(key, "attribute") == 0) {
            // At most 49 characters, each one of the letters f, i, n, r, s and u: "is" passes,
            // while "ix" stops strspn at 1 of 2 and fails. An empty attribute passes.
            if (strlen(v) > 49 || strspn(v, "finrsu") != strlen(v)) {
                printf("Invalid attribute = %s\n", v);
                return false;
            }
        } else if (strcmp(key, "node-id") == 0) {
            if (!starts_with_u64(v)) {
                printf("Invalid nodeid = %s\n", v);
                return false;
            }
        } else if (strcmp(key, "address-v4") == 0 || strcmp(key, "address-v6") == 0) {
            // JSON null reads as an empty text and is refused here, as it is for the port.
            if (!is_ip(v)) {
                printf("Invalid ip address = %s\n", v);
                return false;
            }
        } else if (strcmp(key, "port") == 0) {
            if (!check_bare_port(v)) return false;
        }
    }
    return true;
}

// A section that is present must be an array of objects (or an object, for the two that are).
bool check_array_section(json_object *parent, const char *name, json_object **out) {
    *out = nullptr;
    // An absent section is fine and leaves out null. A section given as JSON null counts as
    // present, is not of the array type and is refused.
    if (!json_object_object_get_ex(parent, name, out)) return true;
    if (!json_object_is_type(*out, json_type_array)) {
        printf("Invalid %s section: not an array\n", name);
        return false;
    }
    const size_t n = json_object_array_length(*out);
    for (size_t i = 0; i < n; ++i) {
        // The entry checks walk the members without testing the type of the entry, so one wrong
        // element has to end the check here.
        if (!json_object_is_type(json_object_array_get_idx(*out, i), json_type_object)) {
            printf("Invalid %s entry %zu: not an object\n", name, i);
            return false;
        }
    }
    return true;
}

bool check_object_section(json_object *parent, const char *name, json_object **out) {
    *out = nullptr;
    if (!json_object_object_get_ex(parent, name, out)) return true;
    if (!json_object_is_type(*out, json_type_object)) {
        printf("Invalid %s section: not an object\n", name);
        return false;
    }
    return true;
}

// Borrowed pointers into the parsed document, valid until validate_json releases it; null means
// that the section is absent.
struct Sections {
    json_object *node = nullptr;
    json_object *route = nullptr;
    json_object *address = nullptr;
    json_object *websocket = nullptr;
    json_object *ws_nodes = nullptr;
};

// The && chain stops at the first bad section, so one message is printed. websocket-conf has to
// come before its two members, since that call sets s.websocket and null skips them. unused takes
// the sections that only need their shape checked.
bool check_shape(json_object *root, Sections &s) {
    json_object *unused = nullptr;
    return check_object_section(root, "node-conf", &s.node) &&
           check_array_section(root, "route-conf", &s.route) &&
           check_array_section(root, "address-conf", &s.address) &&
           check_array_section(root, "subnet-conf", &unused) &&
           check_array_section(root, "ip-filter-conf", &unused) &&
           check_array_section(root, "mds-conf", &unused) &&
           check_object_section(root, "websocket-conf", &s.websocket) &&
           (s.websocket == nullptr ||
            (check_array_section(s.websocket, "websocket-nodes", &s.ws_nodes) &&
             check_object_section(s.websocket, "websocket-server", &unused)));
}

// What an ordinary instance (neither lite mode nor a public index service, which build their
// node tables elsewhere) cannot start without: its node id, the route entries with its own
// among them, and the address entries.
bool check_required(const Sections &s) {
    // Zero stands for no id, which is also what strtoull gives for the blank nodeid that
    // check_node_conf lets pass.
    unsigned long long node_id = 0;
    bool lite = false, index_service = false;
    if (s.node != nullptr) {
        json_object_object_foreach(s.node, key, value) {
            // Keys go through the same name mapping as in check_node_conf, and the flags are
            // judged after the loop, so the order of different members does not matter.
            const char *name = vyn_conf_node_key_name(key);
            const char *v = text_of(value);
            if (name == nullptr) continue;
            if (strcmp(name, "nodeid") == 0) node_id = strtoull(v, nullptr, 10);
            if (strcmp(name, "litemode") == 0) lite = strncmp(v, "on", 2) == 0;
            if (strcmp(name, "public-index-service") == 0)
                index_service = strlen(v) <= 2 && strncmp(v, "on", strlen(v)) == 0;
        }
    }
    // Either mode ends the check with success before node id, route-conf and address-conf are
    // asked for.
    if (lite || index_service) return true;
    if (node_id == 0) {
        printf("Missing nodeid in node-conf\n");
        return false;
    }
    if (s.route == nullptr) {
        printf("Missing route-conf section\n");
        return false;
    }
    // Presence is enough: an empty address-conf, or a websocket-nodes array under websocket-conf,
    // satisfies this.
    if (s.address == nullptr && s.ws_nodes == nullptr) {
        printf("Missing address-conf section\n");
        return false;
    }
    const size_t n = json_object_array_length(s.route);
    for (size_t i = 0; i < n; ++i) {
        json_object *id = nullptr;
        // Ids are compared as numbers, so the string "1003" and the number 1003 name the same
        // node.
        if (json_object_object_get_ex(json_object_array_get_idx(s.route, i), "node-id", &id) &&
            strtoull(text_of(id), nullptr, 10) == node_id)
            return true;
    }
    printf("Missing route-conf entry of the local node %llu\n", node_id);
    return false;
}

// The order matters: check_shape fills s and proves the types, and the entry checks rely on both.
// check_required runs last, on values whose form has already passed.
bool check(json_object *root) {
    if (!json_object_is_type(root, json_type_object)) {
        printf("Invalid JSON string: not an object\n");
        return false;
    }
    Sections s;
    if (!check_shape(root, s)) return false;
    if (s.node != nullptr && !check_node_conf(s.node)) return false;
    if (s.route != nullptr) {
        const size_t n = json_object_array_length(s.route);
        for (size_t i = 0; i < n; ++i) {
            if (!check_route_entry(json_object_array_get_idx(s.route, i))) return false;
        }
    }
    if (s.address != nullptr) {
        const size_t n = json_object_array_length(s.address);
        for (size_t i = 0; i < n; ++i) {
            if (!check_address_entry(json_object_array_get_idx(s.address, i))) return false;
        }
    }
    return check_required(s);
}

}  // namespace

int validate_json(const char *text) {
    json_object *root = vyn_json_parse_text(text);
    if (root == nullptr) {
        printf("Invalid JSON string\n");
        return -1;
    }
    // The result is taken before the document is released, since the pointers in Sections lead
    // into it. The document can hold the channel private key, so it is released through
    // vyn_conf_put_wiped.
    const bool ok = check(root);
    vyn_conf_put_wiped(root);
    // Pushes a buffered finding out before the caller acts on the result.
    fflush(stdout);
    return ok ? 0 : -1;
}
