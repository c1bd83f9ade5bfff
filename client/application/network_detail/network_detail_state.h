/*
 * Holds the network id and details that NetworkDetailBloc publishes, compared as a whole.
 */
#pragma once
#include <optional>
#include <string>

#include "domain/core/result.h"
#include "domain/network/network_details.h"

struct NetworkDetailState {
    std::optional<std::string> networkId;
    NetworkDetails networkDetails;
    std::optional<Result<NetworkDetails>> networkOption;
    bool isLoading = false;

    bool operator==(const NetworkDetailState &) const = default;

    /* networkOption starts as a successful empty record, not as nullopt, so its presence does not
       prove that anything was loaded. */
    static NetworkDetailState initial() {
        return NetworkDetailState{std::nullopt, NetworkDetails{},
                                  Result<NetworkDetails>(NetworkDetails{}), false};
    }
};
