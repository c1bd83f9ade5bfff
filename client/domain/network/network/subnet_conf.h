#pragma once
#include <vector>

#include "domain/core/json_record.h"

// A routed IPv4 subnet. The via list is carried as the cloud sends it and never absent.
struct Ipv4 {
    JText subnetId;
    JText networkAddress;
    JInt prefixLength;
    std::vector<Json> viaNodeIds;
    JText netmask;

    ZELVOR_JSON_FIELDS(Ipv4) {
        v("subnetId", s.subnetId);
        v("networkAddress", s.networkAddress);
        v("prefixLength", s.prefixLength);
        v.anyList("viaNodeIds", s.viaNodeIds);
        v("netmask", s.netmask);
    }
    ZELVOR_MAP_CODEC(Ipv4)
};

// A routed IPv6 subnet; the cloud names its via list "viaNodeIdss" and its netmask may be any
// JSON value.
struct Ipv6 {
    JText subnetId;
    JText networkAddress;
    JInt prefixLength;
    std::vector<Json> viaNodeIdss;
    Json netmask;

    ZELVOR_JSON_FIELDS(Ipv6) {
        v("subnetId", s.subnetId);
        v("networkAddress", s.networkAddress);
        v("prefixLength", s.prefixLength);
        v.anyList("viaNodeIdss", s.viaNodeIdss);
        v.anyValue("netmask", s.netmask);
    }
    ZELVOR_MAP_CODEC(Ipv6)
};

struct SubnetConf {
    std::optional<std::vector<Ipv4>> ipv4;
    std::optional<std::vector<Ipv6>> ipv6;

    ZELVOR_JSON_FIELDS(SubnetConf) {
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
    }
    ZELVOR_MAP_CODEC(SubnetConf)
};
