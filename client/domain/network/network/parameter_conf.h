/*
 * Splits a network's parameters into common, network and node sections, each optional and decoded
 * by its own record. The version texts in Network follow the same split, with one for the whole
 * and one per section.
 */
#pragma once
#include "domain/network/network/common_parameter_conf.h"
#include "domain/network/network/network_parameter_conf.h"
#include "domain/network/network/node_parameter_conf.h"

// The network's switches, in three sections.
struct ParameterConf {
    std::optional<CommonParameterConf> commonParameterConf;
    std::optional<NetworkParameterConf> networkParameterConf;
    std::optional<NodeParameterConf> nodeParameterConf;

    ZELVOR_JSON_FIELDS(ParameterConf) {
        v("commonParameterConf", s.commonParameterConf);
        v("networkParameterConf", s.networkParameterConf);
        v("nodeParameterConf", s.nodeParameterConf);
    }
    ZELVOR_MAP_CODEC(ParameterConf)
};
