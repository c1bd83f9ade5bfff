#pragma once
#include <QString>
#include <cstdint>
#include <optional>
#include <variant>

#include "domain/core/failure.h"
#include "domain/network/network_data.h"

struct NetworkStateInitial {
    bool operator==(const NetworkStateInitial &) const = default;
};
struct NetworkShowLoading {
    bool operator==(const NetworkShowLoading &) const = default;
};
struct NetworkHideLoading {
    bool operator==(const NetworkHideLoading &) const = default;
};
// A fresh list. (The field's spelling is the one the screens know it by.)
struct NetworkListState {
    NetworkData netowrkData;
    QString userId;
    bool operator==(const NetworkListState &) const = default;
};
// The cached list, shown with the reason the fresh one is missing.
struct NetworkListWithCacheState {
    NetworkData networkData;
    QString userId;
    bool isFromCache = true;
    std::optional<QString> errorMessage;
    bool operator==(const NetworkListWithCacheState &) const = default;
};
struct NetworkFailure {
    Failure failure;
    bool operator==(const NetworkFailure &) const = default;
};
struct NetworkConnectedState {
    QString networkId;
    bool isConnected = false;
    std::int64_t networkGuid = -1;
    bool operator==(const NetworkConnectedState &) const = default;
};
// The list should be loaded again.
struct ReCollectNetworkList {
    bool operator==(const ReCollectNetworkList &) const = default;
};

using NetworkState = std::variant<NetworkStateInitial, NetworkShowLoading, NetworkHideLoading,
                                  NetworkListState, NetworkListWithCacheState, NetworkFailure,
                                  NetworkConnectedState, ReCollectNetworkList>;
