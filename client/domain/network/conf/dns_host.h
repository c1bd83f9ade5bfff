#pragma once
#include <vector>

#include "domain/network/conf/node.h"

// A DNS server that serves a rule's targets. The cloud has sent "type" both as a number and as its
// decimal text.
struct DnsHost {
    JInt type;
    JText domain;
    JText ipv4;
    JText ipv6;
    std::optional<std::vector<Nodes>> nodes;

    ZELVOR_JSON_FIELDS(DnsHost) {
        v.looseInteger("type", s.type);
        v("domain", s.domain);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
        v("nodes", s.nodes);
    }
    ZELVOR_MAP_CODEC(DnsHost)
};
