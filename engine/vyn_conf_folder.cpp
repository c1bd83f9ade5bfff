// The folder-based file configuration ("node.conf", "route.conf", "address.conf") and the node
// table that lite mode and the folder configuration build from route items.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vyn_address.h"
#include "vyn_conf.h"
#include "vyn_conf_file.h"
#include "vyn_conf_text.h"
#include "vyn_core.h"
#include "vyn_core_keys.h"
#include "vyn_ctl_block.h"
#include "vyn_dir.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_node.h"

namespace {

using vyn_conf_text::copy_text;
using vyn_conf_text::has_letter;

// Reads a node's settings, routes and addresses from plain text files in one folder and builds the
// node table from them. local_node_file_config fills vyn_conf from "node.conf". vyn_config_safe
// then needs that folder, node id and listen ports to create the nodes, find the local one, and
// attach relay routes and addresses. "route.conf" is read twice, because relay lines can only be
// attached to nodes that the first pass has created. apply_route_item does the work for one route
// and is shared with the lite mode's item text.
FILE *open_in(const char *folder, const char *name) {
    char path[VYN_PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    return fopen(path, "re");
}

}  // namespace

namespace {

// A plain listen port of "node.conf": the IPv6 side always listens on all addresses, the IPv4
// side only takes the any address when an address was already stored.
void file_listen(vyn_conf *c, const char *word, int *n6, int *n4) {
    // n6 and n4 count the ports stored so far and are the next free positions. Once 4 IPv6 or 16
    // IPv4 ports are stored, further ports are dropped, though the address is still overwritten by
    // the latest line.
    switch (check_listen_string(word)) {
        case VYN_LISTEN_IPV6: {
            uint16_t port = 0;
            // The text is split at its last ':', so "[fe80::1:5000]" gives the address "fe80::1"
            // and port 5000.
            vyn_setup_listen_addr_port(c->listen6, sizeof c->listen6, &port, word, AF_INET6);
            if (*n6 < 4) c->listen6_ports[(*n6)++] = port;
            break;
        }
        case VYN_LISTEN_IPV4: {
            uint16_t port = 0;
            vyn_setup_listen_addr_port(c->listen4, sizeof c->listen4, &port, word, AF_INET);
            if (*n4 < 16) c->listen4_ports[(*n4)++] = port;
            break;
        }
        default: {
            // A plain port such as "5000" goes into both port lists, so one line opens it for IPv6
            // and IPv4.
            const auto port = static_cast<uint16_t>(strtoul(word, nullptr, 10));
            copy_text(c->listen6, sizeof c->listen6, "::");
            if (c->listen4[0] != '\0') copy_text(c->listen4, sizeof c->listen4, "0.0.0.0");
            if (*n6 < 4) c->listen6_ports[(*n6)++] = port;
            if (*n4 < 16) c->listen4_ports[(*n4)++] = port;
            break;
        }
    }
}

// The position of a name is its index in log_levels, for example 4 for "pf-log-level", so the
// order must not change. A name must also stand in kFileKeys to be reached.
constexpr const char *kFileLogLevelKeys[] = {
    "console-log-level",    "file-log-level",  "udp-log-level",
    "core-log-level",       "pf-log-level",    "main-log-level",
    "node-log-level",       "index-log-level", "index-service-log-level",
    "node-detect-log-level"};

// One line of "node.conf" under one key; false when the line lacks the value the key needs.
bool file_key(vyn_conf *c, const char *key, const char *line, int *n6, int *n4) {
    // The first word of the line is skipped and the second, cut to 512 characters, becomes the
    // value. Without a value the word stays empty, so an on/off key given alone counts as off.
    char word[513] = "";
    const bool has_word = sscanf(line, "%*s %512s", word) == 1;
    auto on = [&] { return strcmp(word, "on") == 0 ? 1 : 0; };
    if (strcmp(key, "ifname") == 0) {
        if (!has_word) return false;
        copy_text(c->if_name, sizeof c->if_name, word);
    } else if (strcmp(key, "if-drv") == 0) {
        if (!has_word) return false;
        c->if_drv = strcmp(word, "wintun") == 0 ? 11 : strcmp(word, "tap-windows") == 0 ? 10 : 0;
    } else if (strcmp(key, "nodeid") == 0) {
        // Numbers are scanned from the line again, so a value that is not a number is reported as
        // a bad line and not taken as 0.
        unsigned long long id;
        if (sscanf(line, "%*s %llu", &id) != 1) return false;
        c->node_id = id;
    } else if (strcmp(key, "listen") == 0) {
        if (!has_word) return false;
        file_listen(c, word, n6, n4);
    } else if (strcmp(key, "ctl-block") == 0) {
        if (!has_word) return false;
        // Under systemd_daemon the path in the file is ignored but the line still counts as valid.
        // "pid-file" follows the same rule.
        if (!c->systemd_daemon) copy_text(c->map_file, sizeof c->map_file, word);
    } else if (strcmp(key, "socket-if-name") == 0) {
        if (!has_word) return false;
        copy_text(c->socket_if_name, sizeof c->socket_if_name, word);
    } else if (strcmp(key, "pid-file") == 0) {
        if (!has_word) return false;
        if (!c->systemd_daemon) copy_text(c->pid_file, sizeof c->pid_file, word);
    } else if (strcmp(key, "multi-socket") == 0) {
        c->multi_socket = on();
    } else if (strcmp(key, "direct-forwarding") == 0) {
        c->direct_forwarding = on();
    } else if (strcmp(key, "unified-forwarding") == 0) {
        // A missing or unknown word gives 2, the same as "auto". local_node_file_config later
        // forces 0 if packet workers are configured.
        c->unified_forwarding = strcmp(word, "off") == 0     ? 0
                                : strcmp(word, "auto") == 0  ? 2
                                : strcmp(word, "force") == 0 ? 1
                                : strcmp(word, "super") == 0 ? 3
                                : strcmp(word, "hyper") == 0 ? 4
                                                             : 2;
    } else if (strcmp(key, "ipv4-only") == 0) {
        // Only "on" has an effect; "off" does not undo an earlier line. If both family keys are
        // on, the later line wins.
        if (on()) c->address_families = 1;
    } else if (strcmp(key, "ipv6-only") == 0) {
        if (on()) c->address_families = 2;
    } else if (strcmp(key, "passcode") == 0) {
        if (!has_word) return false;
        // Cuts the passcode to its first 10 characters. A shorter one is unaffected, because the
        // rest of the buffer is already zero.
        word[10] = '\0';
        vyn_build_passcode(c->passcode, word);
    } else if (strcmp(key, "quiet") == 0) {
        c->quiet = on();
    } else if (strcmp(key, "daemon") == 0) {
        c->daemon = c->systemd_daemon ? 0 : on();
    } else if (strcmp(key, "mtu") == 0) {
        int mtu;
        if (sscanf(line, "%*s %d", &mtu) != 1) return false;
        c->mtu = mtu;
    } else if (strcmp(key, "set-tun") == 0) {
        c->activate_tun = on();
    } else if (strcmp(key, "address-secure") == 0) {
        c->addr_secure = on();
    } else if (strcmp(key, "node-worker") == 0) {
        c->node_worker = on();
    } else if (strcmp(key, "index-worker") == 0) {
        c->index_worker = on();
    } else if (strcmp(key, "index-service-worker") == 0) {
        c->index_service_worker = on();
    } else if (strcmp(key, "node-detect-worker") == 0) {
        c->detect_worker = on();
    } else if (strcmp(key, "pf-worker") == 0) {
        unsigned n;
        if (sscanf(line, "%*s %u", &n) != 1) return false;
        // The count is capped before it is narrowed to 8 bits; without the cap 300 would become 44
        // instead of 128.
        c->pf_worker_count = static_cast<uint8_t>(n > 128 ? 128 : n);
    } else if (strcmp(key, "port-detect") == 0) {
        unsigned short range, first, last;
        // All three numbers are needed, separated by commas, and nothing is stored unless all of
        // them parse.
        if (sscanf(line, "%*s %hu,%hu,%hu", &range, &first, &last) != 3) return false;
        c->port_detect_range = range;
        c->port_detect_start = first;
        c->port_detect_end = last;
    } else if (strcmp(key, "detect-interval-usec") == 0) {
        unsigned pause, interval;
        if (sscanf(line, "%*s %u,%u", &pause, &interval) != 2) return false;
        c->detect_pause_usec = pause;
        c->full_detect_interval = interval;
    } else if (strcmp(key, "log-file-path") == 0) {
        if (!has_word) return false;
        copy_text(c->log_path, sizeof c->log_path, word);
    } else if (strcmp(key, "log-udp4") == 0) {
        copy_text(c->log_udp4, sizeof c->log_udp4, has_word ? word : "127.0.0.1:9000");
    } else if (strcmp(key, "log-udp-type") == 0) {
        c->log_udp_type = strcmp(word, "binary") == 0 ? 1 : 0;
    } else if (strcmp(key, "pf-route") == 0) {
        if (!has_word) return false;
        word[128] = '\0';
        copy_text(c->pf_route, sizeof c->pf_route, word);
    } else if (strcmp(key, "crypto") == 0) {
        if (!has_word) return false;
        // "none" clears both cipher bits, while other words only add one. Two lines, "arc4" and
        // then "xor", leave both bits set. A word other than "none" and "arc4" selects XOR.
        if (strcmp(word, "none") == 0)
            c->crypto &= static_cast<uint8_t>(~(VYN_CRYPTO_XOR | VYN_CRYPTO_ARC4));
        else if (strcmp(word, "arc4") == 0)
            c->crypto |= VYN_CRYPTO_ARC4;
        else
            c->crypto |= VYN_CRYPTO_XOR;
    } else if (strcmp(key, "zip") == 0) {
        c->compression = strcmp(word, "force") == 0 ? 1 : 0;
    } else if (strcmp(key, "zip-level") == 0) {
        int level;
        if (sscanf(line, "%*s %d", &level) != 1) return false;
        // Levels outside -1 to 9 are moved to the nearer end, so 12 becomes 9 and -5 becomes -1.
        c->compression_level = static_cast<int8_t>(level < -1 ? -1 : level > 9 ? 9 : level);
    } else if (strcmp(key, "memory") == 0) {
        c->memory_profile = strcmp(word, "small") == 0   ? 2
                            : strcmp(word, "large") == 0 ? 3
                            : strcmp(word, "huge") == 0  ? 4
                                                         : 1;
    } else {
        // Reached by the log level keys and by names that no branch knows. An unknown name matches
        // nothing here and the function still returns true.
        for (size_t i = 0; i < std::size(kFileLogLevelKeys); ++i) {
            if (strcmp(key, kFileLogLevelKeys[i]) != 0) continue;
            unsigned level;
            if (sscanf(line, "%*s %u", &level) != 1) return false;
            c->log_levels[i] = static_cast<uint8_t>(level);
        }
    }
    return true;
}

// local_node_file_config passes only these names to file_key, so a new key needs both an entry
// here and a branch there.
constexpr const char *kFileKeys[] = {"ifname",
                                     "if-drv",
                                     "nodeid",
                                     "listen",
                                     "ctl-block",
                                     "socket-if-name",
                                     "pid-file",
                                     "multi-socket",
                                     "direct-forwarding",
                                     "unified-forwarding",
                                     "ipv4-only",
                                     "ipv6-only",
                                     "passcode",
                                     "quiet",
                                     "daemon",
                                     "mtu",
                                     "set-tun",
                                     "address-secure",
                                     "node-worker",
                                     "index-worker",
                                     "index-service-worker",
                                     "node-detect-worker",
                                     "pf-worker",
                                     "port-detect",
                                     "detect-interval-usec",
                                     "log-file-path",
                                     "log-udp4",
                                     "log-udp-type",
                                     "console-log-level",
                                     "file-log-level",
                                     "udp-log-level",
                                     "core-log-level",
                                     "pf-log-level",
                                     "main-log-level",
                                     "node-log-level",
                                     "index-log-level",
                                     "index-service-log-level",
                                     "node-detect-log-level",
                                     "pf-route",
                                     "crypto",
                                     "zip",
                                     "zip-level",
                                     "memory"};

}  // namespace

// Returns -1 for a missing file and -2 for the first bad line. Settings read before a bad line
// stay in the conf, but the defaults and adjustments at the end are then not applied.
int local_node_file_config(vyn_conf *c) {
    char path[VYN_PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", c->conf_dir, "node.conf");
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        printf("miss file [%s]\n", path);
        return -1;
    }
    int n6 = 0, n4 = 0;
    char line[1025];
    int rc = 0;
    // Reads up to 1024 characters of a line, leaving room for the terminator. The newline in the
    // format also consumes blank lines and the leading spaces of the next line.
    while (rc == 0 && fscanf(f, "%1024[^\n]\n", line) == 1) {
        if (line[0] == '#') continue;
        for (const char *key : kFileKeys) {
            if (strncmp(line, key, strlen(key)) != 0) continue;
            if (!file_key(c, key, line, &n6, &n4)) {
                printf("config %s error in [%s]\n", key, line);
                rc = -2;
                break;
            }
        }
    }
    fclose(f);
    if (rc != 0) return rc;
    if (c->multi_socket) {
        c->socket6_count = 1;
        c->socket4_count = 5;
    }
    // Port 0 in the first position means that no line gave a port for the family. A file with only
    // an IPv4 listen line therefore still gets the default port for IPv6.
    if (c->listen6_ports[0] == 0) c->listen6_ports[0] = VYN_CONF_DEFAULT_PORT;
    if (c->listen4_ports[0] == 0) c->listen4_ports[0] = VYN_CONF_DEFAULT_PORT;
    // The lines may come in any order, so this waits until all are read. Packet workers switch
    // unified forwarding off whatever its own line says.
    if (c->pf_worker_count > 0) c->unified_forwarding = 0;
    vyn_conf_apply_memory_profile(c);
    return 0;
}

namespace {

// A route item "node id|tun IPv4|netmask" (or with '/'): the node is made when new; an address
// that does not end in .0 is the node's own tun address (with its NAT64 IPv6 form), any other a
// network routed through it. make_node initialises a new slot. 0, 1 for an item that does not
// parse, -1 when the table is full.
int apply_route_item(vyn_core *core, const char *item, int ipv6_prefix_len) {
    // A route needs an address, so an item without '.' or ':' is not one. In "route.conf" such a
    // line describes relaying and is read by load_route_node_config.
    if (strpbrk(item, ".:") == nullptr) return 1;
    unsigned long long node_id = 0;
    char addr_text[17] = "", mask_text[17] = "";
    const int sep = vyn_test_field_separator(item);
    // The separator found first decides the format and must be used throughout the item. The
    // widths of 16 fit the 17-byte buffers with their terminator.
    const int got = sep == 1 ? sscanf(item, "%llu|%16[^|]|%16[^|]", &node_id, addr_text, mask_text)
                    : sep == 0
                        ? sscanf(item, "%llu/%16[^/]/%16[^/]", &node_id, addr_text, mask_text)
                        : 0;
    if (got < 3) return 1;
    uint8_t addr[4], mask[4];
    if (inet_pton(AF_INET, addr_text, addr) != 1 || inet_pton(AF_INET, mask_text, mask) != 1)
        return 1;
    vyn_node *node = vyn_node_find(core, node_id);
    // Several items may name the same node. Only the first creates it and raises node_count; later
    // ones add routes to it.
    if (node == nullptr) {
        node = vyn_node_init(core, node_id);
        if (node == nullptr || vyn_node_map_add(core, node) != 0) return -1;
        core->node_count++;
    }
    uint8_t subnet[4];
    for (int i = 0; i < 4; ++i) subnet[i] = addr[i] & mask[i];
    static const uint8_t none[4] = {};
    if (addr[3] != 0 && memcmp(node->tun_ipv4, none, 4) == 0) {
        memcpy(node->tun_ipv4, addr, 4);
        memcpy(node->tun_netmask, mask, 4);
        memcpy(node->tun_subnet, subnet, 4);
        // The well-known NAT64 prefix (RFC 6052) gives every lite node an IPv6 tun address.
        char nat64[64];
        snprintf(nat64, sizeof nat64, "64:ff9b::%s", addr_text);
        inet_pton(AF_INET6, nat64, node->tun_ipv6);
        // A length of 0, which vyn_route_items_apply passes, leaves the node's current prefix
        // length alone.
        if (ipv6_prefix_len) node->tun_ipv6_prefix_len = ipv6_prefix_len;
        if (vyn_node_map_add_tun4(core, addr, node) != 0) return -1;
    } else {
        if (vyn_node_map_add_class_route(core, subnet, mask, node) < 0) return -1;
    }
    return 0;
}

// The local node and its listen ports in network order; -1 when the table lacks it.
int find_local_node(vyn_core *core) {
    core->local_node = vyn_node_find(core, core->conf->node_id);
    if (core->local_node == nullptr) {
        printf("miss local_node[%llu] is NULL\n",
               static_cast<unsigned long long>(core->conf->node_id));
        fflush(stdout);
        return -1;
    }
    // Only the first port of each family is recorded on the node. The ports must have their
    // defaults by now, or 0 would be stored.
    core->local_node->addr6.sin6_port = htons(core->conf->listen6_ports[0]);
    core->local_node->addr4.sin_port = htons(core->conf->listen4_ports[0]);
    core->local_node->port4 = htons(core->conf->listen4_ports[0]);
    return 0;
}

}  // namespace

int vyn_route_items_apply(vyn_core *core, const char *text) {
    while (*text != '\0') {
        char item[1024];
        // The length is both the buffer size going in and the copied length coming out, so it must
        // be set again for each item.
        size_t len = sizeof item;
        text = vyn_string_pattern(text, item, &len);
        // An item that does not parse returns 1 and is passed over; only a full table ends the
        // loop.
        if (apply_route_item(core, item, 0) < 0) return -1;
    }
    return 0;
}

// Runs once the table is complete, because both the published node count and the per-node keys
// cover the nodes present at this moment. The local node is looked up last, so the other steps
// have taken effect even when -1 is returned.
int vyn_finish_node_table(vyn_core *core) {
    vyn_ctl_block_set_node_count(core->ctl, core->node_count);
    core->ctl->core->node_id = core->conf->node_id;
    vyn_init_node_key512(core);
    return find_local_node(core);
}

int load_route_config(vyn_core *core) {
    FILE *f = open_in(core->conf->conf_dir, "route.conf");
    if (f == nullptr) {
        VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, "miss route.conf\n");
        return -1;
    }
    // The count starts again because apply_route_item raises it for each node it creates.
    core->node_count = 0;
    char line[1025];
    int rc = 0;
    // Reading stops at white space, so a route must be written without spaces inside it.
    while (rc == 0 && fscanf(f, "%1024s", line) == 1) {
        if (line[0] == '#' || check_node_route(line) != nullptr) continue;
        // 96 is the length of the NAT64 prefix that apply_route_item puts before the IPv4 address.
        if (apply_route_item(core, line, 96) < 0) rc = -1;
    }
    fclose(f);
    return rc;
}

int load_route_node_config(vyn_core *core) {
    FILE *f = open_in(core->conf->conf_dir, "route.conf");
    if (f == nullptr) {
        printf("miss route.conf\n");
        return -1;
    }
    char line[1025];
    while (fscanf(f, "%1024s", line) == 1) {
        // This is the reverse of the test in load_route_config: lines with an address are skipped
        // and the relay lines are kept.
        if (line[0] == '#' || check_node_route(line) == nullptr) continue;
        unsigned long long node_id = 0;
        char text[513] = "";
        const int sep = vyn_test_field_separator(line);
        const int got = sep == 1   ? sscanf(line, "%llu|%512s", &node_id, text)
                        : sep == 0 ? sscanf(line, "%llu/%512s", &node_id, text)
                                   : 0;
        if (got < 2) continue;
        vyn_node *node = vyn_node_find(core, node_id);
        // A relay line for a node that the first pass did not create is ignored.
        if (node == nullptr) continue;
        // A digit starts a list of hops, as in "7|12,15"; otherwise the text holds mode words, as
        // in "7|auto,static".
        if (isdigit(static_cast<unsigned char>(text[0]))) {
            int group = -1;
            // Each hop line fills the first free route group, where a hop count of 0 means free.
            // When all groups are taken, further lines for the node are ignored.
            for (int g = 0; g < VYN_NODE_RELAY_ROUTES; ++g) {
                if (node->relay_hops[g] == 0) {
                    group = g;
                    break;
                }
            }
            if (group < 0) continue;
            const char *p = text;
            uint64_t hops[VYN_NODE_RELAY_HOPS + 1];
            int count = 0;
            // One hop more than VYN_NODE_RELAY_HOPS may be read, which lets a list that is too
            // long be noticed instead of silently cut.
            while (count <= VYN_NODE_RELAY_HOPS && *p != '\0') {
                char *end = nullptr;
                const unsigned long long id = strtoull(p, &end, 10);
                // Text that is not a number, or node id 0, ends the list, and the hops before it
                // are kept.
                if (end == p || id == 0) break;
                hops[count++] = id;
                // Skips one character after the number, whatever it is. For "12,15" this stores
                // 12, steps over the comma and stores 15.
                p = *end != '\0' ? end + 1 : end;
            }
            // The ttl of a relayed frame is its trailer's length: a route of five hops leaves
            // with ttl 6, which its first relay drops, so such a route would never deliver.
            if (count > VYN_NODE_RELAY_MAX_ROUTE) {
                VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1,
                         "relay route to node %llu refused: %d hops, at most %d\n", node_id, count,
                         VYN_NODE_RELAY_MAX_ROUTE);
                continue;
            }
            for (int hop = 0; hop < count; ++hop) node->relay_routes[group][hop] = hops[hop];
            // If the list had no valid hop, the count is 0 and the group stays free for the next
            // line.
            node->relay_hops[group] = static_cast<uint8_t>(count);
        } else {
            uint8_t mode = 0;
            if (strstr(text, "force") != nullptr) mode = VYN_RELAY_FORCE;
            // Clears the low two bits before setting automatic mode, so "auto" wins when a line
            // has both words. The balance and static bits are added on top.
            if (strstr(text, "auto") != nullptr)
                mode = static_cast<uint8_t>((mode & ~0x3) | VYN_RELAY_AUTO);
            if (strstr(text, "balance") != nullptr) mode |= VYN_RELAY_BALANCE;
            if (strstr(text, "static") != nullptr) mode |= VYN_RELAY_STATIC;
            // The mode is replaced as a whole, so words from an earlier line for the same node do
            // not carry over.
            node->relay_mode = mode;
        }
    }
    fclose(f);
    return 0;
}

int address_file_config(vyn_core *core) {
    FILE *f = open_in(core->conf->conf_dir, "address.conf");
    // The file is optional, so its absence is a success and not the -1 that a missing "route.conf"
    // gives.
    if (f == nullptr) return 0;
    char line[1025];
    while (fscanf(f, "%1024s", line) == 1) {
        if (line[0] == '#') continue;
        vyn_apply_address_item(core, line);
    }
    fclose(f);
    return 0;
}

// Each step relies on the ones before it: relay routes and addresses need the nodes, and the local
// node can only be found once the routes are loaded. The results of the address file and of the
// node cache are not checked, so neither can make the start fail.
int vyn_config_safe(vyn_core *core) {
    if (vyn_load_keypair(core) != 0) return -1;
    if (load_route_config(core) != 0) return -1;
    if (vyn_finish_node_table(core) != 0) return -1;
    if (load_route_node_config(core) != 0) return -1;
    address_file_config(core);
    if (core->conf->node_cache_file[0] != '\0') load_node_cache(core);
    return 0;
}

// Counts route lines and not nodes, so a node with a tun address and one routed network counts
// twice. It needs no core and can run before one exists.
int vyn_get_node_num_from_file(const char *folder) {
    FILE *f = open_in(folder, "route.conf");
    if (f == nullptr) {
        printf("miss route.conf\n");
        return -1;
    }
    int count = 0;
    char line[1025];
    while (fscanf(f, "%1024s", line) == 1) {
        if (line[0] == '#' || strpbrk(line, ".:") == nullptr) continue;
        unsigned long long id;
        char a[17], m[17];
        // The three values are scanned only to check the form of the line and are then dropped;
        // the addresses are not validated.
        if (sscanf(line, "%llu|%16[^|]|%16[^|]", &id, a, m) == 3) ++count;
    }
    fclose(f);
    return count;
}
