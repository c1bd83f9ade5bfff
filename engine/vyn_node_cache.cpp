// The node cache file and address items: "letters|node id|address|port" items of lite mode
// and the remembered addresses of "node_cache.dump".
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
#include "vyn_ctl_block.h"
#include "vyn_dir.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_keys.h"
#include "vyn_log.h"
#include "vyn_node.h"

namespace {

using vyn_conf_text::copy_text;
using vyn_conf_text::has_letter;

// An address text of an item: family and bytes, or false for a text of neither family or one
// that does not parse.
bool item_address(const char *text, uint16_t port, vyn_address *out) {
    memset(out, 0, sizeof *out);
    out->port = htons(port);
    if (strchr(text, '.') != nullptr) {
        out->type = VYN_AF_INET;
        return inet_pton(AF_INET, text, out->addr) == 1;
    }
    if (strchr(text, ':') != nullptr) {
        out->type = VYN_AF_INET6;
        return inet_pton(AF_INET6, text, out->addr) == 1;
    }
    return false;
}

}  // namespace

void vyn_apply_address_item(vyn_core *core, const char *item) {
    char attribute[17] = "", address[47] = "";
    unsigned long long node_id = 0;
    unsigned short port = 0;
    const int sep = vyn_test_field_separator(item);
    // The widths 16 and 46 leave one byte of each buffer for the terminator. Text after the port
    // is ignored.
    const int got =
        sep == 1   ? sscanf(item, "%16[^|]|%llu|%46[^|]|%hu", attribute, &node_id, address, &port)
        : sep == 0 ? sscanf(item, "%16[^/]/%llu/%46[^/]/%hu", attribute, &node_id, address, &port)
                   : 0;
    if (got < 4 || check_domain_name(address) != nullptr) return;
    vyn_address addr;
    if (!item_address(address, port, &addr)) return;
    const bool local = node_id == core->conf->node_id;
    if (!local) {
        if (has_letter(attribute, 'i')) {
            vyn_address_list_update(core->index_addresses, &addr);
            if (has_letter(attribute, 'u')) vyn_address_list_update(core->relay_addresses, &addr);
        } else if (has_letter(attribute, 'u')) {
            vyn_address_list_update(core->relay_addresses, &addr);
        }
    }
    // The lists above are filled before this lookup, so an index or relay address counts even when
    // its node has no record.
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) return;
    vyn_address_list_update(node->static_addresses.list(), &addr);
    if (addr.type == VYN_AF_INET6) {
        // There is one configured address per family, so a later item replaces it.
        node->conf_addr6 = addr;
        vyn_node_set_udp_bits(node, VYN_UDP_CONF6);
    } else {
        node->conf_addr4 = addr;
        vyn_node_set_udp_bits(node, VYN_UDP_CONF4);
    }
    vyn_node_address_enter(core, node, &addr);
    if (has_letter(attribute, 'i')) node->type |= VYN_NODE_TYPE_INDEX;
    if (has_letter(attribute, 'r')) node->type |= VYN_NODE_TYPE_RELAY;
    if (has_letter(attribute, 's')) node->type |= VYN_NODE_TYPE_SILENT;
    // The local node never enters the forward ring through its own item.
    if (has_letter(attribute, 'f') && !local) {
        node->type |= VYN_NODE_TYPE_FORWARD;
        vyn_add_forward_node_ring(core, node_id);
    }
}

void setup_node_address(vyn_core *core, const char *text) {
    if (text == nullptr) return;
    while (*text != '\0') {
        char item[1024];
        // The length is passed by pointer, so it is set afresh for each item.
        size_t len = sizeof item;
        text = vyn_string_pattern(text, item, &len);
        vyn_apply_address_item(core, item);
    }
}

// Reads remembered addresses into the pushed lists of nodes that already have a record, so the
// node table must be filled first. A missing file counts as an empty cache and gives 0, while
// another open error gives -1. Bad items are skipped and do not fail the load.
int load_node_cache(vyn_core *core) {
    FILE *f = fopen(core->conf->node_cache_file, "re");
    if (f == nullptr) return errno == ENOENT ? 0 : -1;
    char line[1025];
    // Items end at white space, so an item cannot hold a blank.
    while (fscanf(f, "%1024s", line) == 1) {
        if (line[0] == '#') continue;
        char attribute[17] = "", address[47] = "", rest[129] = "";
        unsigned long long node_id = 0;
        unsigned short port = 0;
        const int sep = vyn_test_field_separator(line);
        const int got = sep == 1   ? sscanf(line, "%16[^|]|%llu|%46[^|]|%hu|%128s", attribute,
                                            &node_id, address, &port, rest)
                        : sep == 0 ? sscanf(line, "%16[^/]/%llu/%46[^/]/%hu/%128s", attribute,
                                            &node_id, address, &port, rest)
                                   : 0;
        // Unlike an address item, a cache item needs a fifth field, whose text is not used, and a
        // port other than 0.
        if (got < 5 || port == 0) continue;
        vyn_address addr;
        if (!item_address(address, port, &addr)) continue;
        if (vyn_node *node = vyn_node_find(core, node_id)) {
            vyn_address_list_update(node->pushed_addresses.list(), &addr);
            vyn_node_address_enter(core, node, &addr);
        }
    }
    fclose(f);
    return 0;
}
