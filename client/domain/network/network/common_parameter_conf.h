/*
 * Groups three texts that form the common section of ParameterConf, read and written under keys
 * equal to the member names.
 */
#pragma once
#include "domain/core/json_record.h"

struct CommonParameterConf {
    JText commonDumpDnsConf;
    JText commonDumpProxyConf;
    JText commonDumpTunnelConf;

    ZELVOR_JSON_FIELDS(CommonParameterConf) {
        v("commonDumpDnsConf", s.commonDumpDnsConf);
        v("commonDumpProxyConf", s.commonDumpProxyConf);
        v("commonDumpTunnelConf", s.commonDumpTunnelConf);
    }
    ZELVOR_MAP_CODEC(CommonParameterConf)
};
