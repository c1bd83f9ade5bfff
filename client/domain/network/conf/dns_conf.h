#pragma once
#include <vector>

#include "domain/network/conf/dns_host.h"
#include "domain/network/conf/target_host.h"

// One DNS rule: names of the targets are resolved by the DNS hosts.
struct DnsConf {
    std::optional<TargetHost> targetHost;
    std::optional<std::vector<DnsHost>> dnsHost;

    ZELVOR_JSON_FIELDS(DnsConf) {
        v("targetHost", s.targetHost);
        v("dnsHost", s.dnsHost);
    }
    ZELVOR_MAP_CODEC(DnsConf)
};
