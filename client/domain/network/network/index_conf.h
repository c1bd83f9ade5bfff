#pragma once
#include "domain/core/json_record.h"

// An index node: tells peers each other's addresses.
struct IndexConf {
    JText nodeId;
    JText ipv4;
    JText ipv6;
    JInt port;

    ZELVOR_JSON_FIELDS(IndexConf) {
        v("nodeId", s.nodeId);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
        v("port", s.port);
    }
    ZELVOR_MAP_CODEC(IndexConf)
};
