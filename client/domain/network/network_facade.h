#pragma once
#include <QFuture>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "domain/core/response_model/list_account.h"
#include "domain/core/result.h"
#include "domain/network/cached_network_response.h"
#include "domain/network/network_response.h"
#include "domain/network/network_setting.h"

// The signed-in user's networks in the current account, with the per-user, per-account copy
// that every failure of the list road falls back to; the account list; a network's settings.
// Every operation answers on the user-interface thread and never throws.
class INetworkFacade {
  public:
    virtual ~INetworkFacade() = default;

    // The list road: daemon query, cloud, member registration, connected vyn ids, cache.
    virtual QFuture<Result<NetworkResponse>> getNetworks() = 0;
    // The road's answer, marked `isFromCache` with the cause whenever the cached list stands in.
    virtual QFuture<Result<CachedNetworkResponse>> getNetworksWithCache() = 0;
    // Writes the daemon's connected vyn ids into the networks; answers them in every case.
    virtual QFuture<std::vector<Network>> setConnectedNetworkVYNID(
        const QString &userId, std::vector<Network> networks) = 0;
    virtual QFuture<Result<ListAccountResponse>> getListAccount() = 0;
    // Posts the settings of the network `networkId`.
    virtual QFuture<Result<NetworkSetting>> updateNetworkSetting(
        const std::optional<std::string> &networkId, const NetworkSetting &setting) = 0;
};
