#pragma once
#include "domain/core/json_record.h"

// An ip-filter rule of one node (its rule id is an integer).
struct NodeIpFilterConf {
    JInt ruleId;
    JText action;
    JText dstSubnetV6;
    JInt dstSubnetV6PrefixLen;
    JInt dstPort;

    ZELVOR_JSON_FIELDS(NodeIpFilterConf) {
        v("ruleId", s.ruleId);
        v("action", s.action);
        v("dstSubnetV6", s.dstSubnetV6);
        v("dstSubnetV6PrefixLen", s.dstSubnetV6PrefixLen);
        v("dstPort", s.dstPort);
    }
    ZELVOR_MAP_CODEC(NodeIpFilterConf)
};
