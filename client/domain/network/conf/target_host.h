#pragma once
#include <vector>

#include "domain/core/json_record.h"

// The destinations a proxy or DNS rule applies to.
struct TargetHost {
    std::optional<std::vector<std::string>> domain;
    std::optional<std::vector<std::string>> ipv4;
    std::optional<std::vector<std::string>> ipv6;

    ZELVOR_JSON_FIELDS(TargetHost) {
        v("domain", s.domain);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
    }
    ZELVOR_MAP_CODEC(TargetHost)
};
