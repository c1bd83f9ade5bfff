/*
 * Wraps the optional list of MDS servers, which Network carries as msdConf.
 */
#pragma once
#include <vector>

#include "domain/network/network/mds_conf/cache_conf.h"

struct MdsConf {
    std::optional<std::vector<CacheConf>> cacheConf;

    ZELVOR_JSON_FIELDS(MdsConf) { v("cacheConf", s.cacheConf); }
    ZELVOR_MAP_CODEC(MdsConf)
};
