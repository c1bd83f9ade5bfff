#pragma once
#include <vector>

#include "domain/network/conf/dns_conf.h"
#include "domain/network/conf/proxy_conf.h"
#include "domain/network/network/network.h"

// The payload of the network-configuration reply. The three lists are never absent.
struct NetworkData {
    std::vector<Network> networkConf;
    std::vector<ProxyConf> proxyConf;
    std::vector<DnsConf> dnsConf;

    ZELVOR_JSON_FIELDS(NetworkData) {
        v("networkConf", s.networkConf);
        v("proxyConf", s.proxyConf);
        v("dnsConf", s.dnsConf);
    }
    ZELVOR_MAP_CODEC(NetworkData)
};
