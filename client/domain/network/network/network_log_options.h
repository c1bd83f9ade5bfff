/*
 * Collects the engine's log levels by component, together with the retention time and the UDP
 * target of the log. It forms the engine half of LogOptionConf, beside the daemon's own options.
 */
#pragma once
#include "domain/core/json_record.h"

// The engine's log options; the two UDP addresses are carried as whatever JSON the cloud sends.
struct NetworkLogOptions {
    JInt apiLogLevel;
    JInt consoleLogLevel;
    JInt coreLogLevel;
    JInt discoverInLanLogLevel;
    JInt fileLogLevel;
    JInt indexLogLevel;
    JInt indexServiceLogLevel;
    JInt indexWorkerLogLevel;
    // A number of days, unlike the integers around it, which are log levels.
    JInt logRetainNumDays;
    // Plain Json rather than JText, so a string, an object or null all fit. Code that uses the
    // address must check which JSON type it holds.
    Json logUDPAddressV4;
    Json logUDPAddressV6;
    JText logUDPType;
    JInt mainLogLevel;
    JInt mdsClientLogLevel;
    JInt nodeDetectLogLevel;
    JInt nodeLogLevel;
    JInt noiseLogLevel;
    JInt pfLogLevel;
    JInt pktTracerLogLevel;
    JInt udpLogLevel;
    JInt wsClientLogLevel;
    JInt wsServerLogLevel;

    ZELVOR_JSON_FIELDS(NetworkLogOptions) {
        v("apiLogLevel", s.apiLogLevel);
        v("consoleLogLevel", s.consoleLogLevel);
        v("coreLogLevel", s.coreLogLevel);
        v("discoverInLanLogLevel", s.discoverInLanLogLevel);
        v("fileLogLevel", s.fileLogLevel);
        v("indexLogLevel", s.indexLogLevel);
        v("indexServiceLogLevel", s.indexServiceLogLevel);
        v("indexWorkerLogLevel", s.indexWorkerLogLevel);
        v("logRetainNumDays", s.logRetainNumDays);
        // The addresses go through anyValue because they have no fixed type to decode into; the
        // plain call used for the other members suits typed fields.
        v.anyValue("logUDPAddressV4", s.logUDPAddressV4);
        v.anyValue("logUDPAddressV6", s.logUDPAddressV6);
        v("logUDPType", s.logUDPType);
        v("mainLogLevel", s.mainLogLevel);
        v("mdsClientLogLevel", s.mdsClientLogLevel);
        v("nodeDetectLogLevel", s.nodeDetectLogLevel);
        v("nodeLogLevel", s.nodeLogLevel);
        v("noiseLogLevel", s.noiseLogLevel);
        v("pfLogLevel", s.pfLogLevel);
        v("pktTracerLogLevel", s.pktTracerLogLevel);
        v("udpLogLevel", s.udpLogLevel);
        v("wsClientLogLevel", s.wsClientLogLevel);
        v("wsServerLogLevel", s.wsServerLogLevel);
    }
    ZELVOR_MAP_CODEC(NetworkLogOptions)
};
