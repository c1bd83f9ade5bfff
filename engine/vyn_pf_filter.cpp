#include "vyn_pf_filter.h"

#include <pthread.h>

#include <cstring>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_lru32.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_route.h"

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

bool all_ones(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0xff) return false;
    }
    return true;
}

// (address AND mask) == network over n bytes; an all-ones network is "any address".
bool address_matches(const uint8_t *addr, const uint8_t *mask, const uint8_t *net, size_t n) {
    if (all_ones(net, n)) return true;
    for (size_t i = 0; i < n; i++) {
        if ((addr[i] & mask[i]) != net[i]) return false;
    }
    return true;
}

void prefix_mask(uint32_t prefix_len, uint8_t mask[16]) {
    if (prefix_len > 128) prefix_len = 128;
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t bits = prefix_len > 8 * i ? prefix_len - 8 * i : 0;
        mask[i] = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    }
}

bool port_matches(uint16_t port, uint16_t rule) {
    return rule == VYN_FILTER_ANY || port == rule;
}

uint16_t read_port(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Fills the flow key and the log record of a packet; false when it is no IPv4 or IPv6 packet
// or too short for the fields the filter reads.
bool parse_flow(const uint8_t *ip, uint32_t size, vyn_filter_flow_key *key,
                vyn_filter_log_record *rec, uint32_t *family) {
    if (ip == nullptr || size < 1 || (ip[0] & 0xD0) != 0x40) return false;
    memset(key, 0, sizeof *key);
    memset(rec, 0, sizeof *rec);
    if ((ip[0] >> 4) == 4) {
        if (size < 20) return false;
        *family = VYN_AF_INET;
        memcpy(key->src, ip + 12, 4);
        memcpy(key->dst, ip + 16, 4);
        key->protocol = ip[9];
        const uint32_t hl = (ip[0] & 0x0f) * 4u;
        if ((ip[9] == kTcp || ip[9] == kUdp) && hl >= 20 && size >= hl + 4) {
            key->src_port = read_port(ip + hl);
            key->dst_port = read_port(ip + hl + 2);
        }
        memcpy(rec->src4, key->src, 4);
        memcpy(rec->dst4, key->dst, 4);
    } else {
        if (size < 40) return false;
        *family = VYN_AF_INET6;
        memcpy(key->src, ip + 8, 16);
        memcpy(key->dst, ip + 24, 16);
        key->protocol = ip[6];
        // No extension headers are walked: the ports are read where a TCP or UDP header
        // directly after the fixed header has them.
        if ((ip[6] == kTcp || ip[6] == kUdp) && size >= 44) {
            key->src_port = read_port(ip + 40);
            key->dst_port = read_port(ip + 42);
        }
        memcpy(rec->src6, key->src, 16);
        memcpy(rec->dst6, key->dst, 16);
    }
    rec->family = *family;
    rec->src_port = key->src_port;
    rec->dst_port = key->dst_port;
    rec->protocol = key->protocol;
    rec->action = VYN_FILTER_ACCEPT;
    return true;
}

int filter_stage(vyn_core *core, const uint8_t *ip, uint32_t size, vyn_pf_ctx *ctx) {
    if (vyn_pf_filter_packet(core, ip, size) == VYN_FILTER_DENY) {
        return vyn_pf_refuse(ctx, VYN_DROP_FILTERED, VYN_PF_DROP);
    }
    return ctx->result;
}

int filter_setup(vyn_core *, vyn_pf *) {
    return 0;
}

// A packet read from the tun device: the route module has not parsed it yet, so the packet is
// found at its fixed place behind the head room.
int filter_tun_frame(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    vyn_payload16 *f = ctx->frame;
    if (f == nullptr) return ctx->result;
    const uint32_t data_len = vyn_payload16_data_len(f);
    if (data_len <= VYN_ROUTE_HEAD_ROOM) return ctx->result;
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(f) + VYN_IPFRAME_HEADER;
    return filter_stage(core, ip, data_len - VYN_ROUTE_HEAD_ROOM, ctx);
}

int filter_pass(vyn_core *, vyn_pf *, vyn_pf_ctx *ctx) {
    return ctx->result;
}

// A frame from the network, once the route stage has removed the end-to-end cipher layer. A
// frame this node relays for others is filtered too, but only where its packet is in clear
// here: Noise and the legacy ciphers seal it end to end for its destination, and rules matched
// against those bytes would drop frames at random. Such traffic is filtered where it ends.
int filter_inet_fwd(vyn_core *core, vyn_pf *, vyn_pf_ctx *ctx) {
    if (ctx->ip_packet == nullptr) return ctx->result;
    const bool transit = ctx->direction == VYN_PF_TO_INET;
    if (ctx->direction != VYN_PF_TO_TUN && !(transit && core->conf->crypto == 0)) {
        return ctx->result;
    }
    return filter_stage(core, ctx->ip_packet, ctx->ip_size, ctx);
}

}  // namespace

bool vyn_ip_filter_rule_matches(const vyn_ip_filter_rule *rule, uint32_t family,
                                const vyn_filter_flow_key *flow) {
    if (rule->type != family) return false;
    if (rule->protocol != VYN_FILTER_ANY && rule->protocol != flow->protocol) return false;
    if (!port_matches(flow->src_port, rule->src_port)) return false;
    if (!port_matches(flow->dst_port, rule->dst_port)) return false;
    if (family == VYN_AF_INET) {
        return address_matches(flow->src, rule->src_netmask, rule->src, 4) &&
               address_matches(flow->dst, rule->dst_netmask, rule->dst, 4);
    }
    uint8_t src_mask[16], dst_mask[16];
    prefix_mask(rule->src_prefix_len, src_mask);
    prefix_mask(rule->dst_prefix_len, dst_mask);
    return address_matches(flow->src, src_mask, rule->src, 16) &&
           address_matches(flow->dst, dst_mask, rule->dst, 16);
}

uint32_t vyn_pf_filter_packet(vyn_core *core, const uint8_t *ip, uint32_t size) {
    vyn_filter_flow_key key;
    vyn_filter_log_record rec;
    uint32_t family = 0;
    if (!parse_flow(ip, size, &key, &rec, &family)) return VYN_FILTER_ACCEPT;
    vyn_lru32 *cache = core->conntrack[family == VYN_AF_INET ? 0 : 1];

    if (cache != nullptr) {
        pthread_mutex_lock(&core->ip_filter_mutex);
        vyn_lru32_node *hit = vyn_lru32_get(cache, &key, sizeof key);
        uint32_t action = 0;
        if (hit != nullptr && hit->value != nullptr) {
            memcpy(
                &action,
                static_cast<const uint8_t *>(hit->value) + offsetof(vyn_filter_log_record, action),
                sizeof action);
        }
        pthread_mutex_unlock(&core->ip_filter_mutex);
        if (hit != nullptr) return action == VYN_FILTER_DENY ? VYN_FILTER_DENY : VYN_FILTER_ACCEPT;
    }

    // The rule list changes only under the core's write lock, which excludes the chain.
    const vyn_ip_filter_list *rules = core->ip_filters;
    if (rules != nullptr) {
        uint64_t count = 0;
        memcpy(&count, &rules->count, sizeof count);
        uint64_t capacity = 0;
        memcpy(&capacity, &rules->capacity, sizeof capacity);
        if (count > capacity) count = capacity;
        for (uint64_t i = 0; i < count; i++) {
            vyn_ip_filter_rule rule;
            memcpy(&rule, &rules->entries[i], sizeof rule);
            if (vyn_ip_filter_rule_matches(&rule, family, &key)) {
                rec.action = rule.action;
                break;
            }
        }
    }
    if (cache != nullptr) {
        pthread_mutex_lock(&core->ip_filter_mutex);
        vyn_lru32_fixed_store(cache, &key, sizeof key, &rec);
        pthread_mutex_unlock(&core->ip_filter_mutex);
    }
    return rec.action == VYN_FILTER_DENY ? VYN_FILTER_DENY : VYN_FILTER_ACCEPT;
}

void vyn_pf_filter_flush(vyn_core *core) {
    pthread_mutex_lock(&core->ip_filter_mutex);
    for (vyn_lru32 *c : core->conntrack) {
        if (c != nullptr) vyn_lru32_hash_pop_all(c);
    }
    pthread_mutex_unlock(&core->ip_filter_mutex);
}

const vyn_pf vyn_pf_filter = {
    "pf_filter", nullptr,     filter_setup, filter_setup,    filter_tun_frame, filter_pass,
    filter_pass, filter_pass, filter_pass,  filter_inet_fwd, filter_setup,
};
