/*
 * Holds the node section of ParameterConf: switches, sizes and counts for a node. The switches
 * come in two forms, some as texts and some as booleans, while the sizes and counts are integers.
 */
#pragma once
#include "domain/core/json_record.h"

struct NodeParameterConf {
    /* An absent switch is distinct from false, and the record fills in no default, so the code
       that uses it decides what absence means. */
    JBool enterpriseCryptoEnabled;
    JBool enterpriseCryptoFallbackEnabled;
    JText nodeAddressSecure;
    JInt nodeDiscoverInLanIntervalSec;
    JText nodeIfDump;
    JInt nodeIpFilterConnectionTrackSize;
    JText nodeIpv4Only;
    JInt nodeMaxRoutes;
    JText nodeMmapControl;
    /* The record declares no range for its numbers; bounds are up to the code that applies them. */
    JInt nodeMtu;
    JText nodeMultiIndexType;
    JText nodeMultiSocket;
    JText nodePfFilter;
    JText nodeTrace;
    /* A boolean among text settings such as nodeTrace and nodeVerbose, so it is tested differently
       from them. */
    JBool nodeTypeFwd;
    JText nodeVerbose;
    JInt nodeWebsocketMaxConnections;
    JInt nodeMaxNodeInstances;

    ZELVOR_JSON_FIELDS(NodeParameterConf) {
        v("enterpriseCryptoEnabled", s.enterpriseCryptoEnabled);
        v("enterpriseCryptoFallbackEnabled", s.enterpriseCryptoFallbackEnabled);
        v("nodeAddressSecure", s.nodeAddressSecure);
        v("nodeDiscoverInLanIntervalSec", s.nodeDiscoverInLanIntervalSec);
        v("nodeIfDump", s.nodeIfDump);
        v("nodeIpFilterConnectionTrackSize", s.nodeIpFilterConnectionTrackSize);
        v("nodeIpv4Only", s.nodeIpv4Only);
        v("nodeMaxRoutes", s.nodeMaxRoutes);
        v("nodeMmapControl", s.nodeMmapControl);
        v("nodeMtu", s.nodeMtu);
        v("nodeMultiIndexType", s.nodeMultiIndexType);
        v("nodeMultiSocket", s.nodeMultiSocket);
        v("nodePfFilter", s.nodePfFilter);
        v("nodeTrace", s.nodeTrace);
        v("nodeTypeFwd", s.nodeTypeFwd);
        v("nodeVerbose", s.nodeVerbose);
        v("nodeWebsocketMaxConnections", s.nodeWebsocketMaxConnections);
        v("nodeMaxNodeInstances", s.nodeMaxNodeInstances);
    }
    ZELVOR_MAP_CODEC(NodeParameterConf)
};
