/*
 * Collects the ip-filter rules of a network in two separate optional lists, because network-wide
 * rules and node rules differ in their fields and in the type of the rule id.
 */
#pragma once
#include <vector>

#include "domain/network/network/ip_filter_config/network_ip_filter_conf.h"
#include "domain/network/network/ip_filter_config/node_ip_filter_conf.h"

struct IpFilterConfig {
    std::optional<std::vector<NetworkIpFilterConf>> networkIpFilterConf;
    std::optional<std::vector<NodeIpFilterConf>> nodeIpFilterConf;

    ZELVOR_JSON_FIELDS(IpFilterConfig) {
        v("networkIpFilterConf", s.networkIpFilterConf);
        v("nodeIpFilterConf", s.nodeIpFilterConf);
    }
    ZELVOR_MAP_CODEC(IpFilterConfig)
};
