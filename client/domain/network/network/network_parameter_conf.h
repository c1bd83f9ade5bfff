/*
 * Holds the network section of ParameterConf, which sits beside the common and the node section.
 * Its members are texts, except for netProxyAllowDualStack.
 */
#pragma once
#include "domain/core/json_record.h"

struct NetworkParameterConf {
    JText netDiscoverInLanWorker;
    /* The dump settings are texts, not booleans. That a value is present does not tell which text
       was sent, so compare the content. */
    JText netDumpForwardConf;
    JText netDumpIndexConf;
    JText netDumpLogUdpInfo;
    JText netDumpMdsConf;
    JText netDumpNativeConf;
    JText netDumpParameterConf;
    JText netDumpWebsocketConf;
    JText netZelvorHttpProxy;
    JText netZelvorSocksProxy;
    JText netDumpIpFilterConf;
    /* Carried as a boolean while its neighbours are texts, so code that handles the section in a
       uniform way must treat this one apart. */
    JBool netProxyAllowDualStack;
    JText netSubnetRouterMode;

    ZELVOR_JSON_FIELDS(NetworkParameterConf) {
        v("netDiscoverInLanWorker", s.netDiscoverInLanWorker);
        v("netDumpForwardConf", s.netDumpForwardConf);
        v("netDumpIndexConf", s.netDumpIndexConf);
        v("netDumpLogUdpInfo", s.netDumpLogUdpInfo);
        v("netDumpMdsConf", s.netDumpMdsConf);
        v("netDumpNativeConf", s.netDumpNativeConf);
        v("netDumpParameterConf", s.netDumpParameterConf);
        v("netDumpWebsocketConf", s.netDumpWebsocketConf);
        v("netZelvorHttpProxy", s.netZelvorHttpProxy);
        v("netZelvorSocksProxy", s.netZelvorSocksProxy);
        v("netDumpIpFilterConf", s.netDumpIpFilterConf);
        v("netProxyAllowDualStack", s.netProxyAllowDualStack);
        v("netSubnetRouterMode", s.netSubnetRouterMode);
    }
    ZELVOR_MAP_CODEC(NetworkParameterConf)
};
