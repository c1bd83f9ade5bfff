/*
 * Describes one relay endpoint by node id, an address per IP family and a port; Network holds an
 * optional list of them.
 */
#pragma once
#include "domain/core/json_record.h"

// A forward (relay) node.
struct ForwardConf {
    JText nodeId;
    JText ipv4;
    JText ipv6;
    JInt port;

    ZELVOR_JSON_FIELDS(ForwardConf) {
        v("nodeId", s.nodeId);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
        v("port", s.port);
    }
    ZELVOR_MAP_CODEC(ForwardConf)
};
