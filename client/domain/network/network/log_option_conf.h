/*
 * Pairs the engine's log options with the daemon's, each optional, so that one can be present
 * without the other.
 */
#pragma once
#include "domain/network/network/network_log_options.h"
#include "domain/network/network/zelvord_log_options.h"

struct LogOptionConf {
    std::optional<NetworkLogOptions> networkLogOptions;
    std::optional<ZelvordLogOptions> zelvordLogOptions;

    ZELVOR_JSON_FIELDS(LogOptionConf) {
        v("networkLogOptions", s.networkLogOptions);
        v("zelvordLogOptions", s.zelvordLogOptions);
    }
    ZELVOR_MAP_CODEC(LogOptionConf)
};
