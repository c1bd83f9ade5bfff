#include "infrastructure/network/network_impl.h"

#include <QLoggingCategory>
#include <QPromise>

#include "domain/core/async.h"
#include "domain/network/connected_vynids.h"
#include "domain/service/preferences.h"
#include "domain/service/zelvord.h"
#include "infrastructure/core/api_constants.h"
#include "infrastructure/core/cloud_reply.h"

Q_LOGGING_CATEGORY(lcNetworkFacade, "zelvor.network")

namespace {

Failure text(const char *message) {
    return Failure::errorMessage(QString::fromUtf8(message));
}

// The answer to a signed-out list road: nothing to show, and no failure either.
NetworkResponse emptyList() {
    NetworkResponse response;
    response.succeeded = false;
    response.code = 0;
    return response;
}

template <class T>
void answer(const std::shared_ptr<QPromise<T>> &promise, T value) {
    promise->addResult(std::move(value));
    promise->finish();
}

// Whether the member registration made node keys (and so registered new members).
bool keysCreated(const std::optional<std::string> &reply) {
    if (!reply) return false;
    const Json parsed = Json::parse(*reply, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto it = parsed.find("haveKeysCreated");
    return it != parsed.end() && it->is_boolean() && it->get<bool>();
}

HttpError outerTimeout() {
    return HttpError{HttpError::Type::receiveTimeout, std::nullopt,
                     QStringLiteral("no answer within the facade's wait")};
}

}  // namespace

NetworkFacadeImpl::NetworkFacadeImpl(CloudClient &client, Zelvord &zelvord,
                                     Preferences &preferences, Clock &clock, QObject *parent)
    : QObject(parent),
      m_client(client),
      m_zelvord(zelvord),
      m_preferences(preferences),
      m_clock(clock) {}

void NetworkFacadeImpl::answerList(const std::shared_ptr<QPromise<RoadAnswer>> &promise,
                                   NetworkResponse response) {
    const QString userId = QString::fromStdString(response.userId.value_or(std::string()));
    auto networks = std::move(response.data.networkConf);
    whenDone(
        setConnectedNetworkVYNID(userId, std::move(networks)), this,
        [this, promise, response = std::move(response)](std::vector<Network> withVynids) mutable {
            response.data.networkConf = std::move(withVynids);
            m_preferences.cacheNetworks(response);
            answer(promise, RoadAnswer{std::move(response), std::nullopt});
        });
}

QFuture<NetworkFacadeImpl::RoadAnswer> NetworkFacadeImpl::road(bool mayRepeat) {
    const auto userId = m_preferences.value(QStringLiteral("userId"));
    const auto accountId = m_preferences.value(QStringLiteral("accountId"));
    const auto token = m_preferences.value(QStringLiteral("userToken"));
    if (!userId || !token) return readyFuture(RoadAnswer{emptyList(), std::nullopt});
    // Without an account the cloud path would name no account and no cache could be kept.
    if (!accountId) return readyFuture(RoadAnswer{text("Account id not found"), std::nullopt});

    auto promise = std::make_shared<QPromise<RoadAnswer>>();
    promise->start();
    // Every failure of the road: the cached list when there is one, else the failure.
    auto fallBack = [this, promise](Failure cause, Failure withoutCache) {
        if (auto cached = m_preferences.cachedNetworks()) {
            answer(promise, RoadAnswer{*cached, std::move(cause)});
        } else {
            answer(promise, RoadAnswer{std::move(withoutCache), std::nullopt});
        }
    };
    const std::string user = userId->toStdString();
    const std::string userToken = token->toStdString();
    const QString path = ApiConstants::withValues(ApiConstants::network(), {*accountId, *userId});

    auto query = within(m_zelvord.getNetworkQueryParams(user), stepTimeout, m_clock, this);
    whenDone(query, this, [=, this](std::optional<std::optional<Json>> reply) {
        const Json *data = nullptr;
        if (reply && *reply && (*reply)->is_object()) {
            auto it = (*reply)->find("data");
            if (it != (*reply)->end() && it->is_object()) data = &*it;
        }
        if (!data) {
            fallBack(text("Network query failed"),
                     text("Network query failed and no cached data available"));
            return;
        }
        Json body = Json::object();
        body["networks"] = data->contains("networks") ? data->at("networks") : Json();

        auto cloud = within(m_client.post(path, std::move(body)), stepTimeout, m_clock, this);
        whenDone(cloud, this, [=, this](std::optional<HttpResult> result) {
            if (!result || std::holds_alternative<HttpError>(*result)) {
                fallBack(text("API call failed"),
                         text("API call failed and no cached data available"));
                return;
            }
            NetworkResponse response;
            try {
                response = NetworkResponse::fromMap(std::get<HttpResponse>(*result).data);
            } catch (const std::exception &e) {
                fallBack(cloud_reply::description(e), cloud_reply::description(e));
                return;
            }
            if (!response.succeeded) {
                const Failure refused =
                    Failure::errorMessage(QString::fromStdString(response.message));
                fallBack(refused, refused);
                return;
            }
            // The daemon learns the networks and registers this device's keys (the binding
            // shows a message that is not "success").
            auto registered =
                within(m_zelvord.registerMemberZelvord(response.toJson(), user, userToken),
                       stepTimeout, m_clock, this);
            response.userId = user;
            whenDone(registered, this, [=, this](std::optional<std::string> reply) {
                // Keys made just now were registered after the cloud wrote this list, so it
                // lacks this device's members and the daemon would refuse to connect. A second
                // pass finds the keys and calls no cloud for them; should it fail, the first
                // list stands.
                if (!mayRepeat || !keysCreated(reply)) {
                    answerList(promise, response);
                    return;
                }
                whenDone(road(false), this, [=, this](RoadAnswer second) {
                    if (std::holds_alternative<NetworkResponse>(second.result) &&
                        !second.cachedBecause) {
                        answer(promise, std::move(second));
                    } else {
                        answerList(promise, response);
                    }
                });
            });
        });
    });
    return promise->future();
}

QFuture<Result<NetworkResponse>> NetworkFacadeImpl::getNetworks() {
    return road().then(QtFuture::Launch::Sync, [](RoadAnswer a) { return a.result; });
}

QFuture<Result<CachedNetworkResponse>> NetworkFacadeImpl::getNetworksWithCache() {
    auto promise = std::make_shared<QPromise<Result<CachedNetworkResponse>>>();
    promise->start();
    // A cached list is answered with the vyn ids the daemon has now, not the -1 of the cache.
    auto fromCache = [this, promise](NetworkResponse cached, Failure cause) {
        const auto userId = m_preferences.value(QStringLiteral("userId"));
        if (!userId) {
            answer(promise, Result<CachedNetworkResponse>(
                                CachedNetworkResponse{std::move(cached), std::move(cause), true}));
            return;
        }
        auto networks = cached.data.networkConf;
        whenDone(setConnectedNetworkVYNID(*userId, std::move(networks)), this,
                 [promise, cached, cause](std::vector<Network> withVynids) mutable {
                     cached.data.networkConf = std::move(withVynids);
                     answer(promise, Result<CachedNetworkResponse>(CachedNetworkResponse{
                                         std::move(cached), std::move(cause), true}));
                 });
    };
    whenDone(road(), this, [this, promise, fromCache](RoadAnswer a) {
        if (const auto *response = std::get_if<NetworkResponse>(&a.result)) {
            if (a.cachedBecause) {
                fromCache(*response, *a.cachedBecause);
            } else {
                answer(promise, Result<CachedNetworkResponse>(
                                    CachedNetworkResponse{*response, std::nullopt, false}));
            }
            return;
        }
        const Failure failure = std::get<Failure>(a.result);
        if (auto cached = m_preferences.cachedNetworks()) {
            fromCache(*cached, failure);
        } else {
            answer(promise, Result<CachedNetworkResponse>(failure));
        }
    });
    return promise->future();
}

QFuture<std::vector<Network>> NetworkFacadeImpl::setConnectedNetworkVYNID(
    const QString &userId, std::vector<Network> networks) {
    auto connected = within(m_zelvord.getConnectedNetworkZelvord(userId.toStdString()), stepTimeout,
                            m_clock, this);
    return connected.then(QtFuture::Launch::Sync, [networks = std::move(networks)](
                                                      std::optional<std::string> reply) mutable {
        if (!reply) return networks;
        try {
            applyConnectedList(*reply, networks);
        } catch (const std::exception &e) {
            // The networks updated so far keep their new ids.
            qCWarning(lcNetworkFacade) << "connected list:" << e.what();
        }
        return networks;
    });
}

QFuture<Result<ListAccountResponse>> NetworkFacadeImpl::getListAccount() {
    const auto userId = m_preferences.value(QStringLiteral("userId"));
    if (!userId) return readyFuture<Result<ListAccountResponse>>(text("User Id not found"));
    const QString path = ApiConstants::withValues(ApiConstants::listAccount(), {*userId});
    auto reply = within(m_client.get(path), stepTimeout, m_clock, this);
    return reply.then(QtFuture::Launch::Sync,
                      [errorText = m_client.errorText()](std::optional<HttpResult> result) {
                          auto read = [](const Json &body) -> Result<ListAccountResponse> {
                              ListAccountResponse list = ListAccountResponse::fromJson(body);
                              if (list.succeeded.value_or(false)) return list;
                              return cloud_reply::message(list.message);
                          };
                          return cloud_reply::readResult<Result<ListAccountResponse>>(
                              errorText, result.value_or(HttpResult(outerTimeout())), read);
                      });
}

QFuture<Result<NetworkSetting>> NetworkFacadeImpl::updateNetworkSetting(
    const std::optional<std::string> &networkId, const NetworkSetting &setting) {
    const auto userId = m_preferences.value(QStringLiteral("userId"));
    if (!userId) return readyFuture<Result<NetworkSetting>>(NetworkSetting::placeholder());
    if (!networkId || networkId->empty())
        return readyFuture<Result<NetworkSetting>>(text("Network id not found"));
    const QString path = ApiConstants::withValues(ApiConstants::networkSettings(),
                                                  {*userId, QString::fromStdString(*networkId)});
    auto reply = within(m_client.post(path, setting.toJson()), stepTimeout, m_clock, this);
    return reply.then(QtFuture::Launch::Sync,
                      [errorText = m_client.errorText()](std::optional<HttpResult> result) {
                          auto read = [](const Json &body) -> Result<NetworkSetting> {
                              const ZelvorResponse reply_body = ZelvorResponse::fromJson(body);
                              if (!reply_body.succeeded.value_or(false))
                                  return cloud_reply::message(reply_body.message);
                              return NetworkSetting::fromJson(reply_body.data);
                          };
                          return cloud_reply::readResult<Result<NetworkSetting>>(
                              errorText, result.value_or(HttpResult(outerTimeout())), read);
                      });
}
