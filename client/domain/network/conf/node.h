#pragma once
#include "domain/core/json_record.h"

// A node that serves a proxy or DNS host.
struct Nodes {
    JText networkId;
    JText nodeId;

    ZELVOR_JSON_FIELDS(Nodes) {
        v("networkId", s.networkId);
        v("nodeId", s.nodeId);
    }
    ZELVOR_MAP_CODEC(Nodes)
};
