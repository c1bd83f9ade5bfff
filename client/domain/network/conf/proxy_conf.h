#pragma once
#include <vector>

#include "domain/network/conf/proxy_host.h"
#include "domain/network/conf/target_host.h"

// One proxy rule: traffic to the targets goes through the proxy hosts.
struct ProxyConf {
    std::optional<TargetHost> targetHost;
    std::optional<std::vector<ProxyHost>> proxyHost;

    ZELVOR_JSON_FIELDS(ProxyConf) {
        v("targetHost", s.targetHost);
        v("proxyHost", s.proxyHost);
    }
    ZELVOR_MAP_CODEC(ProxyConf)
};
