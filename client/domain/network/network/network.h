/*
 * Gathers what the cloud says about one network into a single record: its identity, the nested
 * configuration parts and their version texts. NetworkData holds a list of these, and
 * applyConnectedList later writes the engine slot into vynid. A freshly decoded network therefore
 * has vynid at -1 until the connected list has been applied.
 */
#pragma once
#include <vector>

#include "domain/network/network/conf_update.h"
#include "domain/network/network/forward_conf.h"
#include "domain/network/network/index_conf.h"
#include "domain/network/network/ip_filter_config/ip_filter_config.h"
#include "domain/network/network/log_option_conf.h"
#include "domain/network/network/mds_conf/mds_conf.h"
#include "domain/network/network/member_conf.h"
#include "domain/network/network/parameter_conf.h"
#include "domain/network/network/subnet_conf.h"
#include "domain/network/network/websocket_conf.h"

// One network of the user as the cloud describes it.
struct Network {
    JText accountId;
    JText networkId;
    JText networkName;
    JText networkDescription;
    JInt networkType;
    JInt createdTime;
    // An absent list and an empty one are different values, so code that walks the nodes must
    // first test whether the list is there.
    std::optional<std::vector<IndexConf>> indexConf;
    std::optional<std::vector<ForwardConf>> forwardConf;
    // The member and its JSON key are both spelt msdConf, while the version below is
    // mdsConfVersion. Changing the key on this side alone would stop the MDS servers from being
    // read.
    std::optional<MdsConf> msdConf;
    std::optional<WebsocketConf> websocketConf;
    std::optional<std::vector<MemberConf>> memberConf;
    std::optional<SubnetConf> subnetConf;
    std::optional<ConfUpdate> confUpdate;
    std::optional<LogOptionConf> logOptionConf;
    JText indexConfVersion;
    JText forwardConfVersion;
    JText websocketConfVersion;
    JText mdsConfVersion;
    JText memberConfVersion;
    // The proxy settings themselves are not in this record: they sit beside the networks in
    // NetworkData::proxyConf. The same holds for dnsConfVersion and NetworkData::dnsConf.
    JText proxyConfVersion;
    JText subnetConfVersion;
    JText logOptionConfVersion;
    std::optional<ParameterConf> parameterConf;
    JText parameterConfVersion;
    JText commonParameterConfVersion;
    JText networkParameterConfVersion;
    JText nodeParameterConfVersion;
    // Three versions follow: one for the whole filter configuration and one for each of the two
    // lists inside IpFilterConfig.
    std::optional<IpFilterConfig> ipFilterConf;
    JText ipFilterConfVersion;
    JText networkIpFilterConfVersion;
    JText nodeIpFilterConfVersion;
    JText dnsConfVersion;

    // The engine instance slot of the network while it is connected, -1 otherwise. It is ours,
    // not the cloud's: never read from or written to JSON, but part of equality so that a list
    // redraws when a network connects.
    std::int64_t vynid = -1;

    // A member declared above but not listed here takes no part in JSON, which is how vynid stays
    // local. A new cloud field therefore needs both a declaration and a line in this list.
    ZELVOR_JSON_FIELDS(Network) {
        v("accountId", s.accountId);
        v("networkId", s.networkId);
        v("networkName", s.networkName);
        v("networkDescription", s.networkDescription);
        v("networkType", s.networkType);
        v("createdTime", s.createdTime);
        v("indexConf", s.indexConf);
        v("forwardConf", s.forwardConf);
        v("msdConf", s.msdConf);
        v("websocketConf", s.websocketConf);
        v("memberConf", s.memberConf);
        v("subnetConf", s.subnetConf);
        v("confUpdate", s.confUpdate);
        v("logOptionConf", s.logOptionConf);
        v("indexConfVersion", s.indexConfVersion);
        v("forwardConfVersion", s.forwardConfVersion);
        v("websocketConfVersion", s.websocketConfVersion);
        v("mdsConfVersion", s.mdsConfVersion);
        v("memberConfVersion", s.memberConfVersion);
        v("proxyConfVersion", s.proxyConfVersion);
        v("subnetConfVersion", s.subnetConfVersion);
        v("logOptionConfVersion", s.logOptionConfVersion);
        v("parameterConf", s.parameterConf);
        v("parameterConfVersion", s.parameterConfVersion);
        v("commonParameterConfVersion", s.commonParameterConfVersion);
        v("networkParameterConfVersion", s.networkParameterConfVersion);
        v("nodeParameterConfVersion", s.nodeParameterConfVersion);
        v("ipFilterConf", s.ipFilterConf);
        v("ipFilterConfVersion", s.ipFilterConfVersion);
        v("networkIpFilterConfVersion", s.networkIpFilterConfVersion);
        v("nodeIpFilterConfVersion", s.nodeIpFilterConfVersion);
        v("dnsConfVersion", s.dnsConfVersion);
    }
    ZELVOR_MAP_CODEC(Network)
};
