#pragma once
#include <QObject>
#include <QPromise>
#include <chrono>

#include "domain/network/network_facade.h"

class Clock;
class CloudClient;
class Preferences;
class Zelvord;

// The network facade over the cloud client and the daemon binding. Each step of the list road
// is waited for at most a minute on top of the step's own bounds; a wait that ends does not stop
// the step.
class NetworkFacadeImpl final : public QObject, public INetworkFacade {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkFacadeImpl)

  public:
    static constexpr std::chrono::milliseconds stepTimeout{60000};

    NetworkFacadeImpl(CloudClient &client, Zelvord &zelvord, Preferences &preferences, Clock &clock,
                      QObject *parent = nullptr);

    QFuture<Result<NetworkResponse>> getNetworks() override;
    QFuture<Result<CachedNetworkResponse>> getNetworksWithCache() override;
    QFuture<std::vector<Network>> setConnectedNetworkVYNID(const QString &userId,
                                                           std::vector<Network> networks) override;
    QFuture<Result<ListAccountResponse>> getListAccount() override;
    QFuture<Result<NetworkSetting>> updateNetworkSetting(
        const std::optional<std::string> &networkId, const NetworkSetting &setting) override;

    // What the list road answers: the result, and when the cached list stands in for a failed
    // road, the failure that caused it.
    struct RoadAnswer {
        Result<NetworkResponse> result;
        std::optional<Failure> cachedBecause;
    };

  private:
    // The list road; when `mayRepeat` and the member registration made keys, it runs once more.
    QFuture<RoadAnswer> road(bool mayRepeat = true);
    // The road's last steps: the list with the connected vyn ids, cached and answered.
    void answerList(const std::shared_ptr<QPromise<RoadAnswer>> &promise, NetworkResponse response);

    CloudClient &m_client;
    Zelvord &m_zelvord;
    Preferences &m_preferences;
    Clock &m_clock;
};
