/*
 * Holds a node status and twelve change flags, one per configuration part, which travel inside
 * Network as its confUpdate.
 */
#pragma once
#include "domain/core/json_record.h"

// Which parts of a network changed since the versions the daemon holds.
struct ConfUpdate {
    JInt nodeStatus;
    // A flag is a JBool and can be absent as well as true or false, so test for a value before
    // reading it.
    JBool updateIndexConf;
    JBool updateForwardConf;
    JBool updateWebsocketConf;
    JBool updateMemberConf;
    JBool updateSubnetConf;
    JBool updateLogOptionConf;
    JBool updateMdsConf;
    JBool updateProxyConf;
    // The parameter configuration has this flag for the whole and three more for its sections;
    // nothing in the record ties them together.
    JBool updateParameterConf;
    JBool updateCommonParameterConf;
    JBool updateNetworkParameterConf;
    JBool updateNodeParameterConf;

    ZELVOR_JSON_FIELDS(ConfUpdate) {
        v("nodeStatus", s.nodeStatus);
        v("updateIndexConf", s.updateIndexConf);
        v("updateForwardConf", s.updateForwardConf);
        v("updateWebsocketConf", s.updateWebsocketConf);
        v("updateMemberConf", s.updateMemberConf);
        v("updateSubnetConf", s.updateSubnetConf);
        v("updateLogOptionConf", s.updateLogOptionConf);
        v("updateMdsConf", s.updateMdsConf);
        v("updateProxyConf", s.updateProxyConf);
        v("updateParameterConf", s.updateParameterConf);
        v("updateCommonParameterConf", s.updateCommonParameterConf);
        v("updateNetworkParameterConf", s.updateNetworkParameterConf);
        v("updateNodeParameterConf", s.updateNodeParameterConf);
    }
    ZELVOR_MAP_CODEC(ConfUpdate)
};
