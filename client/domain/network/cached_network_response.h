#pragma once
#include <optional>

#include "domain/core/failure.h"
#include "domain/network/network_response.h"

// The network list as the list screen gets it: fresh from the cloud, or the cached copy
// together with the failure that made the facade fall back to it.
struct CachedNetworkResponse {
    std::optional<NetworkResponse> response;
    std::optional<Failure> failure;
    bool isFromCache = false;

    bool operator==(const CachedNetworkResponse &) const = default;
};
