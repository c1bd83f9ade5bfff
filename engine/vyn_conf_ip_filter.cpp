// The reader of "ip-filter-conf": the filter rules of the packet filter.
#include "vyn_conf_ip_filter.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_conf_file.h"
#include "vyn_conf_reader.h"
#include "vyn_conf_subnet.h"
#include "vyn_conf_text.h"
#include "vyn_core.h"
#include "vyn_crypto_ds.h"
#include "vyn_ctl_block.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_ip_filter_address.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pqc_algo.h"
#include "vyn_subnet.h"
#include "vyn_time.h"
#include "vyn_uuid_address_table.h"

namespace {

// Turns each object of the "ip-filter-conf" array into one rule and hands it to the filter list.
// Keys are matched against this table, and the switch in the reader uses the position in it as
// case number, so a new key belongs at the end or the cases must be renumbered. One pass over the
// keys collects values and notes which were given; defaults, masking and the check of the action
// follow after it, so the order of keys in the JSON does not matter. A malformed address or
// netmask ends the whole read, while a rule without a known action is merely skipped.
constexpr vyn_conf_key_name kFilterKeys[] = {
    {"action", false},
    {"enable-tracking", false},
    {"src-subnet-v4", false},
    {"dst-subnet-v4", false},
    {"src-subnet-v4-netmask", false},
    {"dst-subnet-v4-netmask", false},
    {"src-subnet-v6", false},
    {"dst-subnet-v6", false},
    {"dst-subnet-v6-prefixlen", false},
    {"src-subnet-v6-prefixlen", false},
    {"ruleId", false},
    {"src-port", false},
    {"dst-port", false},
    {"protocol", false},
};

}  // namespace

// ip-filter-conf -------------------------------------------------------------------------------

int ip_filter_config_from_json(vyn_core *core, json_object *document, vyn_ip_filter_list *list) {
    // The section is optional: without it the list stays as it is and the result is 0, which the
    // caller does not take for a failure.
    json_object *rules = array_of(document, "ip-filter-conf");
    if (rules == nullptr) return 0;
    const size_t n = json_object_array_length(rules);
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(rules, i);
        if (!json_object_is_type(element, json_type_object)) continue;
        // Zeroing matters: an action of 0 marks a rule without a usable action, and a port of 0
        // marks one that was not given. The protocol starts at -1 instead.
        vyn_ip_filter_rule r{};
        bool v6 = false, src = false, dst = false, src_mask = false, dst_mask = false;
        bool src_len = false, dst_len = false;
        int32_t protocol = -1;
        json_object_object_foreach(element, key, value) {
            const char *v = text_of(value);
            const int k = vyn_conf_match_key(key, kFilterKeys, std::size(kFilterKeys));
            switch (k) {
                case 0:
                    // The comparison ignores case, so "Deny" gives 2. Other text gives 0, which
                    // drops the rule after the loop.
                    r.action = strcasecmp(v, "accept") == 0 ? 1
                               : strcasecmp(v, "deny") == 0 ? 2
                               : strcasecmp(v, "log") == 0  ? 3
                                                            : 0;
                    break;
                case 1:
                    r.tracking = strcasecmp(v, "true") == 0 ? 1 : 0;
                    break;
                case 2:
                case 3: {
                    char a[16];
                    copy_text(a, sizeof a, v);
                    if (inet_pton(AF_INET, a, k == 2 ? r.src : r.dst) != 1) {
                        CONF_ERR("ip-filter param ipv4 address not valid\n");
                        // Rules of earlier array elements have already gone into the list and stay
                        // there; the rule being read is not added.
                        return -1;
                    }
                    (k == 2 ? src : dst) = true;
                    break;
                }
                case 4:
                case 5:
                    if (inet_pton(AF_INET, v, k == 4 ? r.src_netmask : r.dst_netmask) != 1) {
                        CONF_ERR("ip-filter param ipv4 netmask not valid\n");
                        return -1;
                    }
                    (k == 4 ? src_mask : dst_mask) = true;
                    break;
                case 6:
                case 7: {
                    char a[46];
                    copy_text(a, sizeof a, v);
                    if (inet_pton(AF_INET6, a, k == 6 ? r.src : r.dst) != 1) {
                        CONF_ERR("ip-filter param ipv6 address not valid\n");
                        return -1;
                    }
                    // An IPv6 key is enough to make the rule an IPv6 one, and a prefix length
                    // without an address does the same in the two cases below.
                    v6 = true;
                    (k == 6 ? src : dst) = true;
                    break;
                }
                case 8:
                    r.dst_prefix_len = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    dst_len = v6 = true;
                    break;
                case 9:
                    r.src_prefix_len = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    src_len = v6 = true;
                    break;
                case 10:
                    r.rule_id = static_cast<uint32_t>(json_object_get_int(value));
                    break;
                case 11:
                    r.src_port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    break;
                case 12:
                    r.dst_port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                    break;
                case 13:
                    // These are the IP protocol numbers from the packet header.
                    protocol = strcasecmp(v, "tcp") == 0      ? 6
                               : strcasecmp(v, "udp") == 0    ? 17
                               : strcasecmp(v, "icmp") == 0   ? 1
                               : strcasecmp(v, "icmpv6") == 0 ? 58
                                                              : -1;
                    break;
                default:
                    break;
            }
        }
        // With no protocol key, or with a name not listed above, the -1 is stored as 65535 in the
        // 16-bit field.
        r.protocol = static_cast<uint16_t>(protocol);
        if (v6) {
            r.type = VYN_AF_INET6;
            // An address that was not given becomes all ones, and a missing prefix length becomes
            // 128, the full length of the address.
            if (!src) memset(r.src, 0xff, 16);
            if (!dst) memset(r.dst, 0xff, 16);
            if (!src_len) r.src_prefix_len = 128;
            if (!dst_len) r.dst_prefix_len = 128;
            get_v6_network_from_prefix_len(r.src_prefix_len, r.src);
            get_v6_network_from_prefix_len(r.dst_prefix_len, r.dst);
        } else {
            r.type = VYN_AF_INET;
            if (!src) memset(r.src, 0xff, 4);
            if (!dst) memset(r.dst, 0xff, 4);
            if (!src_mask) memset(r.src_netmask, 0xff, 4);
            if (!dst_mask) memset(r.dst_netmask, 0xff, 4);
            for (int b = 0; b < 4; ++b) {
                r.src[b] &= r.src_netmask[b];
                r.dst[b] &= r.dst_netmask[b];
            }
        }
        // A port that is absent, zero or not a number arrives here as 0 and is stored as 65535.
        if (r.src_port == 0) r.src_port = 65535;
        if (r.dst_port == 0) r.dst_port = 65535;
        // This comes after the parsing, so a bad address still fails the read even in a rule that
        // would be skipped here.
        if (r.action < 1 || r.action > 3) continue;
        vyn_ip_filter_list_update(list, &r);
        char text[VYN_ADDRESS6_TEXT] = "";
        inet_ntop(v6 ? AF_INET6 : AF_INET, r.dst, text, sizeof text);
        CONF_LOG(3, "Add IP Filter Rules  %s \n", text);
    }
    // Counts array elements, not rules added: three elements of which one has an unknown action
    // still give 3.
    return static_cast<int>(n);
}
