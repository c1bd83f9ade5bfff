/*
 * Describes one rule by an IPv4 source, an IPv6 destination, ports and an action, as an element of
 * IpFilterConfig.
 */
#pragma once
#include "domain/core/json_record.h"

// A network-wide ip-filter rule (its rule id is text, unlike a node rule's).
struct NetworkIpFilterConf {
    JText ruleId;
    JText action;
    JText srcSubnetV4;
    JText srcSubnetV4Netmask;
    JInt srcPort;
    JText dstSubnetV6;
    JInt dstSubnetV6PrefixLen;
    JInt dstPort;

    ZELVOR_JSON_FIELDS(NetworkIpFilterConf) {
        v("ruleId", s.ruleId);
        v("action", s.action);
        v("srcSubnetV4", s.srcSubnetV4);
        // The key has a hyphen, which a C++ member name cannot have, so the two differ here and
        // the key must stay as it is.
        v("srcSubnetV4-netmask", s.srcSubnetV4Netmask);
        v("srcPort", s.srcPort);
        v("dstSubnetV6", s.dstSubnetV6);
        v("dstSubnetV6PrefixLen", s.dstSubnetV6PrefixLen);
        v("dstPort", s.dstPort);
    }
    ZELVOR_MAP_CODEC(NetworkIpFilterConf)
};
