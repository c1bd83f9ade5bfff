#pragma once
#include "domain/core/json_record.h"

// One MDS server (a Redis store of forward-node latencies).
struct CacheConf {
    JText host;
    JText ipv4;
    JText ipv6;
    JText password;
    JInt port;

    ZELVOR_JSON_FIELDS(CacheConf) {
        v("host", s.host);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
        v("password", s.password);
        v("port", s.port);
    }
    ZELVOR_MAP_CODEC(CacheConf)
};
